/*
 * Checks the evaluator's approximate inverse, square root and one-hot indicators on encrypted
 * tiles against values computed in the clear, plus two helpers that rescale coefficient lists. A
 * typical test encrypts a few slots, calls the evaluator, then compares the decrypted values
 * within a tolerance and the chain index, which shows how many levels the call spent. Fresh tiles
 * start at TOP, which is 10 here. Refusal tests read the tile or result vector again afterwards,
 * because bad arguments must be rejected before anything is modified.
 */
#include "FunctionEvaluatorTestSupport.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::fetest;
using vostrine::testing::messageOf;

namespace {

class FunctionEvaluatorInverseTest : public FunctionEvaluatorFixture
{};

} // namespace

TEST_F(FunctionEvaluatorInverseTest, InversePositive)
{
  const std::vector<double> values{0.5, 1, 1.5, 2};
  const CTile x = encrypt(values);
  CTile inv(x);
  // The scale is 2 / (0.5 + 2) = 0.8, which moves the bounds to 0.4 and 1.6, equally far from 1.
  // Five factors leave a relative error of (1 - 0.8v)^32, at most about 8e-8, so the expected
  // values are those of the truncated product and not 1 / v. Scaling adds two levels to the five,
  // hence index 3.
  fe.inversePositive(inv, 0.5, 2.0);
  EXPECT_EQ(3, inv.getChainIndex());
  std::vector<double> expected;
  for (double v : values)
    expected.push_back((1 - std::pow(1 - 0.8 * v, 32)) / v);
  EXPECT_TRUE(near(expected, decrypt(inv, 4), 1e-12));

  // One factor: 2 - x; three: (2 - x)(1 + (1 - x)^2)(1 + (1 - x)^4).
  CTile one = encrypt({0.25, 1.5});
  fe.inversePositiveWithoutScaling(one, 1);
  EXPECT_EQ((std::vector<double>{1.75, 0.5}), decrypt(one, 2));
  CTile three = encrypt({0.25});
  fe.inversePositiveWithoutScaling(three, 3);
  EXPECT_NEAR(1.75 * (1 + std::pow(0.75, 2)) * (1 + std::pow(0.75, 4)), decrypt(three, 1)[0],
              1e-14);
}

TEST_F(FunctionEvaluatorInverseTest, InverseBoundsAreRefusedBeforeAnyChange)
{
  struct Case
  {
    double lower;
    double upper;
    std::string text;
  };
  const std::string prefix = "FunctionEvaluator::inversePositive() failed: ";
  CTile x = encrypt({1});
  // Resolution 5 fits a fresh tile, so only the bounds can cause these refusals. The pair {0, 0}
  // is in order and not negative, so it gets as far as the check on the upper bound.
  for (const Case& c :
       {Case{2, 1, "The given \"lowerBound\" (2.000000) is larger than \"upperBound\" (1.000000)."},
        Case{5, 1, "The given \"lowerBound\" (5.000000) is larger than \"upperBound\" (1.000000)."},
        Case{-1, 2, "\"lowerBound\" must be non-negative, while the given \"lowerBound\" is -1.000000."},
        Case{0, 0, "\"upperBound\" must be strictly positive, while the given \"upperBound\" is 0.000000."}}) {
    EXPECT_EQ(prefix + c.text, messageOf<std::invalid_argument>(
                                   [&] { fe.inversePositive(x, c.lower, c.upper, 5); }));
  }
  EXPECT_TRUE(vostrine::testing::contains(
      messageOf<std::invalid_argument>([&] { fe.inversePositive(x, std::nan(""), 2, 5); }),
      "must be finite"));
  EXPECT_EQ(TOP, x.getChainIndex());
  EXPECT_EQ(1, decrypt(x, 1)[0]);
  // No scale brings 0 inside (0, 2); a lower bound that double precision
  // still tells from 0 is served.
  EXPECT_THROW(FunctionEvaluator::inverseValidateBounds(0, 2), std::invalid_argument);
  FunctionEvaluator::inverseValidateBounds(1e-15, 2);
}

TEST_F(FunctionEvaluatorInverseTest, ResolutionAndDepthAreCheckedBeforeAnyChange)
{
  struct Case
  {
    std::string name;
    std::function<void(CTile&)> call;
    std::string message;
  };
  // A scale other than 1 costs two levels, so resolution 9 needs 11. Bounds 0.5 and 1.5 give the
  // scale 2 / 2 = 1, which costs none, so there it takes resolution 11 to go one level over.
  const std::vector<Case> cases{
      {"scaled by 0.8", [&](CTile& x) { fe.inversePositive(x, 0.5, 2, 9); },
       "FunctionEvaluator::inversePositive with bitResolution 9 needs a tile at chain index 11 "
       "or above; the tile given is at chain index 10"},
      {"scaled by 1", [&](CTile& x) { fe.inversePositive(x, 0.5, 1.5, 11); },
       "FunctionEvaluator::inversePositive with bitResolution 11 needs a tile at chain index 11 "
       "or above; the tile given is at chain index 10"},
      {"unscaled", [&](CTile& x) { fe.inversePositiveWithoutScaling(x, 11); },
       "FunctionEvaluator::inversePositiveWithoutScaling with bitResolution 11 needs a tile at "
       "chain index 11 or above; the tile given is at chain index 10"},
      {"unscaled, resolution 0", [&](CTile& x) { fe.inversePositiveWithoutScaling(x, 0); },
       "FunctionEvaluator::inversePositiveWithoutScaling() failed: \"bitResolution\" must be at "
       "least 1, the number of factors of the iteration, while the given \"bitResolution\" is "
       "0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTile x = encrypt({1});
    EXPECT_EQ(c.message, messageOf<std::invalid_argument>([&] { c.call(x); }));
    EXPECT_EQ(TOP, x.getChainIndex());
    EXPECT_EQ(1, decrypt(x, 1)[0]);
  }

  // One level less than the cases above: every level is used.
  struct Deep
  {
    double lower;
    double upper;
    int bits;
  };
  // 8 + 2 and 10 + 0 levels both end at index 0. The remaining errors, 0.6^256 and 0.5^1024 at the
  // bounds, are far below 1e-12, so plain reciprocals can be expected.
  for (const Deep& d : {Deep{0.5, 2, 8}, Deep{0.5, 1.5, 10}}) {
    SCOPED_TRACE(d.bits);
    CTile x = encrypt({d.lower, 1, d.upper});
    fe.inversePositive(x, d.lower, d.upper, d.bits);
    EXPECT_EQ(0, x.getChainIndex());
    EXPECT_TRUE(near({1 / d.lower, 1, 1 / d.upper}, decrypt(x, 3), 1e-12));
  }
}

TEST_F(FunctionEvaluatorInverseTest, SquareRoot)
{
  CTile x = encrypt({0.25, 0.5, 1, 1.5});
  // Zero iterations must leave the tile as it is, so the next call still starts from the original
  // values.
  fe.sqrt(x, 0);
  EXPECT_EQ(TOP, x.getChainIndex());
  EXPECT_EQ((std::vector<double>{0.25, 0.5, 1, 1.5}), decrypt(x, 4));
  fe.sqrt(x, 4);
  EXPECT_TRUE(near({0.5, std::sqrt(0.5), 1, std::sqrt(1.5)}, decrypt(x, 4), 2e-3));
}

TEST_F(FunctionEvaluatorInverseTest, OneHotIndicators)
{
  const CTile src = encrypt({0, 1, 2, 2, 0});
  std::vector<CTile> res;
  // Each indicator is the product of (src - other) / (value - other) over the other values. The
  // denominator is (1 - 0)(1 - 2) = -1 for the value 1 but 2 for 0 and 2, whose indicators end one
  // level lower.
  fe.oneHot(res, src, {0, 1, 2});
  ASSERT_EQ(3u, res.size());
  EXPECT_EQ((std::vector<double>{1, 0, 0, 0, 1}), decrypt(res[0], 5));
  EXPECT_EQ((std::vector<double>{0, 1, 0, 0, 0}), decrypt(res[1], 5));
  EXPECT_EQ((std::vector<double>{0, 0, 1, 1, 0}), decrypt(res[2], 5));
  EXPECT_EQ(8, res[0].getChainIndex());
  EXPECT_EQ(9, res[1].getChainIndex());
  EXPECT_EQ(8, res[2].getChainIndex());

  // Two values: (src - v1) / (v0 - v1) and (src - v0) / (v1 - v0).
  fe.oneHot(res, encrypt({3, -1, 0.5}), {3, -1});
  ASSERT_EQ(2u, res.size());
  // The slot 0.5 is neither value and yields 1.5 / 4 and -2.5 / -4, so a result is a true
  // indicator only where the slot holds a listed value.
  EXPECT_EQ((std::vector<double>{1, 0, 0.375}), decrypt(res[0], 3));
  EXPECT_EQ((std::vector<double>{0, 1, 0.625}), decrypt(res[1], 3));

  // One value: 1 everywhere, at src's chain index.
  fe.oneHot(res, encrypt({5, 6}, 7), {3.0});
  ASSERT_EQ(1u, res.size());
  EXPECT_EQ(7, res[0].getChainIndex());
  EXPECT_EQ(std::vector<double>(16, 1.0), decrypt(res[0], 16));

  fe.oneHot(res, src, {});
  EXPECT_TRUE(res.empty());
}

// Many values run the tree levels and path products on several threads.
TEST_F(FunctionEvaluatorInverseTest, OneHotOfManyValuesOnSeveralThreads)
{
  const int previous = omp_get_max_threads();
  omp_set_num_threads(4);
  const std::vector<double> values{0, 1, 2, 3, 4, 5, 6};
  const std::vector<double> slots{6, 0, 3, 5, 1, 2, 4, 0};
  std::vector<CTile> res;
  fe.oneHot(res, encrypt(slots), values);
  // Restored ahead of the assertions, since a failing ASSERT_EQ returns at once and would leave
  // four threads set for later tests.
  omp_set_num_threads(previous);
  ASSERT_EQ(values.size(), res.size());
  for (size_t i = 0; i < values.size(); ++i) {
    std::vector<double> expected;
    for (double s : slots)
      expected.push_back(s == values[i] ? 1 : 0);
    EXPECT_TRUE(near(expected, decrypt(res[i], 8), 1e-9)) << "value " << values[i];
  }
}

TEST_F(FunctionEvaluatorInverseTest, OneHotRefusesRepeatedOrNonFiniteValues)
{
  std::vector<CTile> res;
  fe.oneHot(res, encrypt({1}), {1, 2});
  // A repeated value would put a zero in a denominator. In {0, 2, 1, 2} the repeats are apart, so
  // comparing neighbours would not find them. A message starting with "<no" counts as no refusal.
  for (const std::vector<double>& values :
       {std::vector<double>{1.0, 1.0}, std::vector<double>{0, 2, 1, 2},
        std::vector<double>{0, std::nan("")}})
    EXPECT_FALSE(messageOf<std::invalid_argument>([&] { fe.oneHot(res, encrypt({1}), values); })
                     .starts_with("<no"));
  EXPECT_EQ(2u, res.size());
}

TEST_F(FunctionEvaluatorInverseTest, ScalingCoefficientLists)
{
  std::vector<double> coefs{1, 1, 1};
  // Coefficient i is multiplied by 2^i, which turns p(x) into p(2x); scalePolyRes below multiplies
  // each coefficient alike and gives 2p(x).
  fe.scalePolyInput(coefs, 2);
  EXPECT_EQ((std::vector<double>{1, 2, 4}), coefs);
  coefs = {1, 1, 1};
  fe.scalePolyRes(coefs, 2);
  EXPECT_EQ((std::vector<double>{2, 2, 2}), coefs);
}
