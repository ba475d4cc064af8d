/*
 * Checks encrypted maximum and minimum on a mockup context: of two tiles slot by slot, of a list
 * of tiles, and of blocks of slots inside one tile. Comparisons are approximate, so most values go
 * through near; exact equality is used where the answer does not depend on how well a comparison
 * converges. Two fixtures share one setup and differ in levels: 10 for equal or refused inputs, 80
 * for the deeper calls.
 */
#include "FunctionEvaluatorTestSupport.h"
#include "TestUtils.h"

#include "math/functions/MinMaxEvaluator.h"

#include <gtest/gtest.h>

using namespace vostrine;
using namespace vostrine::fetest;
using vostrine::testing::messageOf;

namespace {

constexpr int DEEP = 80;

class MinMaxEvaluatorTest : public FunctionEvaluatorFixture
{
protected:
  MinMaxEvaluatorTest() : FunctionEvaluatorFixture(DEEP) {}
  // he and fe belong to the base class and are built before this initialiser reads them.
  MinMaxEvaluator mm{*he, fe, VERBOSITY_NONE};
};

class MinMaxEvaluatorShallowTest : public FunctionEvaluatorFixture
{
protected:
  MinMaxEvaluator mm{*he, fe, VERBOSITY_NONE};
};

} // namespace

// The difference is 0 in all 16 slots, so the indicator is exactly 0.5 and the maximum is a
// itself. The indicator takes 7 of the 10 levels and the value one more, which leaves 3 and 2.
TEST_F(MinMaxEvaluatorShallowTest, MaxOfEqualTiles)
{
  const CTile a = encrypt({0.25, -0.5, 0.75});
  CTile res(*he);
  CTile ind(*he);
  mm.max(res, ind, a, a, 1, 1, 1.0, false);
  EXPECT_EQ(2, res.getChainIndex());
  EXPECT_EQ(3, ind.getChainIndex());
  EXPECT_EQ(decrypt(a, 16), decrypt(res, 16));
  EXPECT_EQ(std::vector<double>(16, 0.5), decrypt(ind, 16));
}

// The repetition counts are checked before an output is written: both tiles are still empty after
// two refusals.
TEST_F(MinMaxEvaluatorShallowTest, InvalidRepetitionsLeaveTheOutputs)
{
  const CTile a = encrypt({0.25});
  CTile res(*he);
  CTile ind(*he);
  EXPECT_EQ("Invalid gRep",
            messageOf<std::invalid_argument>([&] { mm.max(res, ind, a, a, -1, 1, 1.0, false); }));
  EXPECT_EQ("Invalid fRep",
            messageOf<std::invalid_argument>([&] { mm.min(res, ind, a, a, 1, -1, 1.0, false); }));
  EXPECT_TRUE(res.isEmpty());
  EXPECT_TRUE(ind.isEmpty());
}

TEST_F(MinMaxEvaluatorTest, MaxAndMinOfTwoTiles)
{
  const CTile a = encrypt({0.8, 0.1});
  const CTile b = encrypt({0.2, 0.6});
  // The indicator is 1 where the first operand is chosen: for max, 0.8 > 0.2 gives 1 in slot 0 and
  // 0.1 < 0.6 gives 0 in slot 1; for min it is the reverse. Skipping the halving returns twice the
  // value, 2 * 0.8 = 1.6.
  struct Case
  {
    bool isMax;
    bool skipHalving;
    std::vector<double> value;
    std::vector<double> indicator;
  };
  for (const Case& c : {Case{true, false, {0.8, 0.6}, {1, 0}}, Case{true, true, {1.6, 1.2}, {1, 0}},
                        Case{false, false, {0.2, 0.1}, {0, 1}}}) {
    CTile res(*he);
    CTile ind(*he);
    if (c.isMax)
      mm.max(res, ind, a, b, 3, 3, 1.0, c.skipHalving);
    else
      mm.min(res, ind, a, b, 3, 3, 1.0, c.skipHalving);
    EXPECT_TRUE(near(c.value, decrypt(res, 2), 1e-4)) << c.isMax << c.skipHalving;
    EXPECT_TRUE(near(c.indicator, decrypt(ind, 2), 1e-4)) << c.isMax << c.skipHalving;
  }
  // An output may be an input.
  CTile x(a);
  CTile ind(*he);
  mm.max(x, ind, x, b, 3, 3, 1.0, false);
  EXPECT_TRUE(near({0.8, 0.6}, decrypt(x, 2), 1e-4));
}

TEST_F(MinMaxEvaluatorTest, MinimumOfAList)
{
  std::vector<CTile> indicators;
  CTile res(*he);
  // A list of one needs no comparison: the value comes back exactly, with a constant 1 as its
  // indicator at the full 80 levels.
  mm.min(res, indicators, {encrypt({0.3, -0.2})}, 1, 1, 1.0);
  EXPECT_EQ((std::vector<double>{0.3, -0.2}), decrypt(res, 2));
  ASSERT_EQ(1u, indicators.size());
  EXPECT_EQ(DEEP, indicators[0].getChainIndex());
  EXPECT_EQ(std::vector<double>(16, 1.0), decrypt(indicators[0], 16));

  // Tile 1 passes the first round without a partner.
  const std::vector<std::vector<double>> values{{0.1, 0.5, 0.9}, {0.4, 0.2, 0.6}, {0.7, 0.8, 0.3}};
  std::vector<CTile> cs;
  for (const std::vector<double>& v : values)
    cs.push_back(encrypt(v));
  // The indicator list still holds one tile from the call above and comes back with three. Slot 1
  // has 0.5, 0.2 and 0.8, so its minimum belongs to tile 1 and indicators[1] is near 1 there.
  mm.min(res, indicators, cs, 3, 3, 1.0);
  EXPECT_TRUE(near({0.1, 0.2, 0.3}, decrypt(res, 3), 1e-4));
  ASSERT_EQ(3u, indicators.size());
  EXPECT_TRUE(near({1, 0, 0}, decrypt(indicators[0], 3), 1e-4));
  EXPECT_TRUE(near({0, 1, 0}, decrypt(indicators[1], 3), 1e-4));
  EXPECT_TRUE(near({0, 0, 1}, decrypt(indicators[2], 3), 1e-4));

  EXPECT_FALSE(messageOf<std::invalid_argument>([&] { mm.min(res, indicators, {}, 1, 1, 1.0); })
                   .starts_with("<no"));
}

TEST_F(MinMaxEvaluatorTest, IndicatorConstantsCostNothing)
{
  // A new Indicator stands for the constant 1, so multiplying it takes over the other factor
  // without spending a level.
  Indicator one(*he);
  Indicator cipher(*he);
  cipher.tile = encrypt({0.25});
  cipher.isOne = false;
  one.multiply(cipher);
  EXPECT_FALSE(one.isOne);
  EXPECT_EQ(DEEP, one.tile.getChainIndex());
  EXPECT_EQ(0.25, decrypt(one.tile, 1)[0]);

  Indicator zero(*he);
  zero.negate();
  EXPECT_TRUE(zero.isZero);
  one.multiply(zero);
  EXPECT_TRUE(one.isZero);
  EXPECT_TRUE(one.tile.isEmpty());
  zero.negate();
  EXPECT_TRUE(zero.isOne);

  // Operand and target are the same object, so both factors must come from the old value: 0.25 *
  // (1 - 0.25) = 0.1875.
  cipher.multiplyNeg(cipher);
  EXPECT_EQ(0.25 * 0.75, decrypt(cipher.tile, 1)[0]);

  // isOne is still set when the tile is assigned, so two states hold at once; cipher above clears
  // the flag for that reason.
  Indicator broken(*he);
  broken.tile = encrypt({1});
  EXPECT_TRUE(vostrine::testing::contains(messageOf<assert_error>([&] { broken.negate(); }),
                                          "Assertion failed: numSetFlags == 1"));
}

TEST_F(MinMaxEvaluatorTest, TournamentMax)
{
  CTile src = encrypt({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.35, 0.05, 0.25, 0.15});
  CTile ind(*he);
  // Slots 0 to 7 and 8 to 15 are reduced as separate blocks, and the second fills with its own
  // maximum, 0.35. src is overwritten; ind marks slot 7, where 0.8 stood.
  mm.tournamentMax(src, ind, 1, 8, 3, 3, 1.0);
  EXPECT_TRUE(near(std::vector<double>(8, 0.8), decrypt(src, 8), 1e-3));
  EXPECT_TRUE(near({0, 0, 0, 0, 0, 0, 0, 1}, decrypt(ind, 8), 1e-3));
  const std::vector<double> all = decrypt(src, 16);
  EXPECT_TRUE(near(std::vector<double>(8, 0.35), {all.begin() + 8, all.end()}, 1e-3));
  EXPECT_TRUE(vostrine::testing::contains(
      messageOf<assert_error>([&] { mm.tournamentMax(src, ind, 3, 8, 1, 1, 1.0); }),
      "Assertion failed: MathUtils::isPowerOf2(startRot)"));
}
