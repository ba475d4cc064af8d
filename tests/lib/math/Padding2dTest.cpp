/*
 * Checks Padding2d, the padding amounts on the four sides of an image, through its SAME
 * computation, accessors, comparison, binary form and text form. Expected values are literals, so
 * a change in rounding, byte order or wording shows up as a mismatch. Saving and loading are tied
 * together by one exact byte string, and a load that fails must leave the receiver as it was.
 */
#include "math/Padding2d.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

using namespace vostrine;
using vostrine::testing::bytes;

TEST(Padding2dTest, SameForDimFollowsTheRemainderRule)
{
  struct Case
  {
    int input, filter, stride, before, after;
  };
  // In these cases the total is filter - r, where r is input modulo stride, or stride itself when
  // that is 0. For {7, 4, 3} r is 1, so the total 3 splits into 1 and 2; for {6, 3, 2} r is 2, so
  // the total 1 goes wholly after.
  const Case cases[] = {
      {5, 3, 1, 1, 1}, {6, 3, 2, 0, 1},  {7, 4, 3, 1, 2}, // odd total: the extra unit goes after
      {4, 1, 1, 0, 0}, {28, 2, 2, 0, 0}, {5, 2, 4, 0, 1}, {3, 7, 1, 3, 3},
  };
  for (const Case& c : cases) {
    const auto [before, after] = Padding2d::sameForDim(c.input, c.filter, c.stride);
    EXPECT_EQ(before, c.before) << c.input << "," << c.filter << "," << c.stride;
    EXPECT_EQ(after, c.after) << c.input << "," << c.filter << "," << c.stride;
  }
}

TEST(Padding2dTest, SameAppliesRowsToUpDownAndColumnsToLeftRight)
{
  EXPECT_EQ(Padding2d::same(28, 28, 5, 5, 1, 1), Padding2d(2, 2, 2, 2));
  EXPECT_EQ(Padding2d::same(28, 28, 2, 2, 2, 2), Padding2d());
  // Unequal axes expose a swap: 5 rows at stride 1 need 1 and 1 for up and down, while 6 columns
  // at stride 2 need 0 and 1 for left and right.
  EXPECT_EQ(Padding2d::same(5, 6, 3, 3, 1, 2), Padding2d(0, 1, 1, 1));
}

TEST(Padding2dTest, NonPositiveStridesAreRefused)
{
  for (int stride : {0, -1, -7}) {
    EXPECT_THROW(Padding2d::sameForDim(5, 3, stride), std::invalid_argument) << stride;
    EXPECT_THROW(Padding2d::same(5, 5, 3, 3, stride, 1), std::invalid_argument) << stride;
    EXPECT_THROW(Padding2d::same(5, 5, 3, 3, 1, stride), std::invalid_argument) << stride;
  }
}

TEST(Padding2dTest, AccessorsSelectTheRightField)
{
  const Padding2d p(1, 2, 3, 4);
  EXPECT_EQ(p.getPadding(0, 0), 3);
  EXPECT_EQ(p.getPadding(0, 1), 4);
  EXPECT_EQ(p.getPadding(1, 0), 1);
  EXPECT_EQ(p.getPadding(1, 1), 2);
  // Indexes above 1 are accepted: (2, 7) gives the right padding, just as (1, 1) does.
  EXPECT_EQ(p.getPadding(2, 7), 2);
  EXPECT_EQ(p.getMaxLeftRight(), 2);
  EXPECT_EQ(p.getMaxUpDown(), 4);
  EXPECT_EQ(Padding2d(5, 1, 9, 2).getMaxLeftRight(), 5);
  EXPECT_EQ(Padding2d(5, 1, 9, 2).getMaxUpDown(), 9);
}

TEST(Padding2dTest, AllZeroAndEquality)
{
  Padding2d p(1, 2, 3, 4);
  EXPECT_FALSE(p.allZero());
  EXPECT_TRUE(Padding2d().allZero());
  p.set(0, 0, 0, 0);
  EXPECT_TRUE(p.allZero());
  EXPECT_EQ(p, Padding2d());
  EXPECT_TRUE(Padding2d(0, 0, 0, 1) != Padding2d());
  EXPECT_FALSE(Padding2d(0, 0, 0, 1).allZero());
  // Each field takes part in the comparison.
  EXPECT_NE(Padding2d(1, 0, 0, 0), Padding2d(0, 1, 0, 0));
  EXPECT_NE(Padding2d(0, 0, 1, 0), Padding2d(0, 0, 0, 1));
}

TEST(Padding2dTest, SavesRightBeforeLeftAndLoadsBack)
{
  std::ostringstream out;
  EXPECT_EQ(Padding2d(1, 2, 3, 4).save(out), 16);
  EXPECT_EQ(out.str(), bytes("02 00 00 00 01 00 00 00 03 00 00 00 04 00 00 00"));

  std::istringstream in(out.str());
  Padding2d loaded;
  EXPECT_EQ(loaded.load(in), 16);
  EXPECT_EQ(loaded.left, 1);
  EXPECT_EQ(loaded.right, 2);
  EXPECT_EQ(loaded.up, 3);
  EXPECT_EQ(loaded.down, 4);
}

TEST(Padding2dTest, TruncatedLoadFailsAndKeepsTheFields)
{
  // Ten bytes hold right and left whole but only half of up, so a load that assigned fields as it
  // read them would be caught here.
  std::istringstream in(bytes("02 00 00 00 01 00 00 00 03 00"));
  Padding2d p(7, 8, 9, 10);
  EXPECT_ANY_THROW(p.load(in));
  EXPECT_EQ(p, Padding2d(7, 8, 9, 10));
}

TEST(Padding2dTest, DebugPrint)
{
  const Padding2d p(1, 2, 0, 1);
  std::ostringstream plain;
  p.debugPrint("", VERBOSITY_REGULAR, plain);
  EXPECT_EQ(plain.str(), "Padding-2d(left=1, right=2, up=0, down=1)");

  std::ostringstream titled;
  p.debugPrint("pad", VERBOSITY_LOW, titled);
  EXPECT_EQ(titled.str(), "Padding-2d pad:(left=1, right=2, up=0, down=1)");

  std::ostringstream none;
  p.debugPrint("pad", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}
