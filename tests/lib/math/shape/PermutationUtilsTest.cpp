/*
 * Checks the index arithmetic behind moving values between tile slots. Coordinates are flattened
 * to a single index in either dimension order, and permutations are held as lists of pairs, each
 * with a destination first and a source second. Reversing such a list swaps the two sides, and
 * composing two lists follows a source of the second through the destinations of the first. Bad
 * indices are expected to fail loudly, by assertion or by std::out_of_range.
 */
#include "TestUtils.h"

#include "math/shape/PermutationUtils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using namespace vostrine;
using vostrine::testing::expectAssertion;

namespace {

// Each row reads {destination tile, destination slot, source tile, source slot} and must have at
// least four entries, as they are read without a bounds check.
FlatIndexPairs pairs(const std::vector<std::vector<int>>& rows)
{
  FlatIndexPairs result;
  for (const auto& r : rows)
    result.emplace_back(FlatIndexDetails(r[0], r[1]), FlatIndexDetails(r[2], r[3]));
  return result;
}

} // namespace

TEST(FlatIndexDetailsTest, PrintsAndOrdersByTileThenSlot)
{
  std::ostringstream out;
  out << FlatIndexDetails(3, 5);
  EXPECT_EQ(out.str(), "Tile index: 3, index in tile: 5");
  // The tile decides first, so slot 9 of tile 0 still comes before slot 0 of tile 1. The order is
  // strict: an element is not less than itself, as ordered containers require.
  EXPECT_LT(FlatIndexDetails(0, 9), FlatIndexDetails(1, 0));
  EXPECT_LT(FlatIndexDetails(1, 2), FlatIndexDetails(1, 3));
  EXPECT_FALSE(FlatIndexDetails(1, 3) < FlatIndexDetails(1, 3));
  EXPECT_EQ(FlatIndexDetails(2, 4), FlatIndexDetails(2, 4));
  EXPECT_NE(FlatIndexDetails(2, 4), FlatIndexDetails(4, 2));
}

TEST(PermutationUtilsTest, CordsToFlatInBothOrders)
{
  struct Case
  {
    std::vector<int> cords;
    bool firstDimFastest;
    int flat;
  };
  // With sizes {2, 3}, coordinates {1, 2} give 1 + 2 * 2 = 5 when the first dimension runs fastest
  // and 1 * 3 + 2 = 5 otherwise. Since these agree, {1, 0} is what tells the orders apart: 1
  // against 3.
  for (const Case& c : std::vector<Case>{{{1, 2}, true, 5},
                                         {{1, 2}, false, 5},
                                         {{1, 0}, true, 1},
                                         {{1, 0}, false, 3},
                                         {{1, 0, 7}, true, 1}}) // extra entries ignored
    EXPECT_EQ(PermutationUtils::cordsToFlat({2, 3}, c.cords, c.firstDimFastest), c.flat)
        << c.cords[0] << "," << c.cords[1] << " " << c.firstDimFastest;
  // With no dimensions there is nothing to add up, so the result is 0 and the stray coordinate is
  // ignored.
  EXPECT_EQ(PermutationUtils::cordsToFlat({}, {4}, true), 0);

  expectAssertion([] { PermutationUtils::cordsToFlat({2, 3}, {1, 3}, true); },
                  "math/PermutationUtils.cpp", "cordsToFlat", "cords.at(dim) < dimSizes.at(dim)");
  expectAssertion([] { PermutationUtils::cordsToFlat({2, 3}, {-1, 0}, false); },
                  "math/PermutationUtils.cpp", "cordsToFlat", "cords.at(dim) >= 0");
  // Too few coordinates raise std::out_of_range, whereas a coordinate outside its dimension fails
  // an assertion.
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {1}, true), std::out_of_range);
}

TEST(PermutationUtilsTest, IdentityReverseAndCompose)
{
  const CoordinatePermutation identity = PermutationUtils::getIdentityPermutation({2, 1, 3});
  EXPECT_EQ(identity.size(), 6u);
  for (const auto& [key, value] : identity)
    EXPECT_EQ(key, value);
  EXPECT_TRUE(identity.contains({1, 0, 2}));
  // No dimensions still leave one coordinate, the empty one, which maps to itself. The outer
  // parentheses keep the macro from splitting the argument at the commas inside the braces.
  EXPECT_EQ(PermutationUtils::getIdentityPermutation({}),
            (CoordinatePermutation{{std::vector<int>{}, std::vector<int>{}}}));

  const FlatIndexPairs p = pairs({{0, 1, 2, 3}, {1, 0, 0, 2}});
  // Only the two sides of a pair are swapped; the pairs keep their places and are not sorted again
  // by destination.
  EXPECT_EQ(PermutationUtils::getReversedPermutation(p), pairs({{2, 3, 0, 1}, {0, 2, 1, 0}}));
  EXPECT_EQ(PermutationUtils::getReversedPermutation(PermutationUtils::getReversedPermutation(p)),
            p);

  // first: (0,0) <- (5,5), (0,1) <- (6,6), later pair for (0,1) wins;
  // second: (9,0) <- (0,1), (9,1) <- (3,3) (not a destination of first: dropped),
  // (9,2) <- (0,0).
  const FlatIndexPairs first = pairs({{0, 0, 5, 5}, {0, 1, 7, 7}, {0, 1, 6, 6}});
  const FlatIndexPairs second = pairs({{9, 0, 0, 1}, {9, 1, 3, 3}, {9, 2, 0, 0}});
  // Traced: (9,0) takes from (0,1), which first filled from (6,6), and (9,2) takes from (0,0),
  // filled from (5,5). The result follows the order of second.
  EXPECT_EQ(PermutationUtils::composePermutations(first, second),
            pairs({{9, 0, 6, 6}, {9, 2, 5, 5}}));
  // An empty first list acts as the identity. Under the dropping rule above it would instead
  // discard all of second's pairs.
  EXPECT_EQ(PermutationUtils::composePermutations({}, second), second);
  EXPECT_TRUE(PermutationUtils::composePermutations(first, {}).empty());

  // A negative index would address memory before the lookup table.
  EXPECT_THROW(PermutationUtils::composePermutations(first, pairs({{0, 0, 0, -1}})),
               std::out_of_range);
  EXPECT_THROW(PermutationUtils::composePermutations(pairs({{-1, 0, 0, 0}}), second),
               std::out_of_range);
}
