/*
 * Checks the sign approximation and what is built on it: comparison, absolute value, minimum and
 * maximum, ReLU and sigmoid. Sign is a chain of odd polynomials, giant steps first and baby steps
 * after them, on inputs that are first divided by a bound on their absolute value. Comparison
 * takes the sign of a difference and maps it from [-1, 1] to [0, 1]. The chain index is checked
 * throughout, since each step of degree 7 costs three levels and a scaling by a bound other than 1
 * costs one more.
 */
#include "FunctionEvaluatorTestSupport.h"
#include "TestUtils.h"

#include "hebase/PTile.h"
#include "math/functions/MinMaxEvaluator.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace vostrine;
using namespace vostrine::fetest;
using vostrine::testing::messageOf;

namespace {

class FunctionEvaluatorSignTest : public FunctionEvaluatorFixture
{};

/// A deeper context for the compositions of sign steps.
class FunctionEvaluatorDeepSignTest : public FunctionEvaluatorFixture
{
protected:
  // Tiles start at chain index 30 here while TOP keeps its value of 10, so tests on this fixture
  // count from 30 or TOP + 20.
  FunctionEvaluatorDeepSignTest() : FunctionEvaluatorFixture(30) {}
};

// The giant step in the clear, steep near 0 (slope 4589 / 1024, about 4.5) to push small inputs
// away from it. It does not keep 1 fixed: g3(1) = 766 / 1024 = 0.748046875.
double g3(double x)
{
  return (4589 * x - 16577 * std::pow(x, 3) + 25614 * std::pow(x, 5) - 12860 * std::pow(x, 7)) /
         1024;
}

// The baby step in the clear. It keeps 1 fixed, as (35 - 35 + 21 - 5) / 16 = 1, and its slope
// there is 0, so values already near 1 or -1 are drawn closer.
double f3(double x)
{
  return (35 * x - 35 * std::pow(x, 3) + 21 * std::pow(x, 5) - 5 * std::pow(x, 7)) / 16;
}

} // namespace

TEST_F(FunctionEvaluatorSignTest, PolynomialSigmoids)
{
  struct Case
  {
    SigmoidType type;
    double atOne;
    int chainIndex;
  };
  // The polynomials are 0.5 plus an odd part, so 0 gives exactly 0.5 and the results at 1 and -1
  // add up to 1. They cost 3, 4 and 5 levels.
  for (const Case& c : {Case{SIGMOID_DEGREE_3_POLYNOMIAL, 0.6485269921875, 7},
                        Case{SIGMOID_DEGREE_7_POLYNOMIAL, 0.70884309454441, 6},
                        Case{SIGMOID_DEGREE_9_POLYNOMIAL, 0.72060475583200, 5}}) {
    CTile res(*he);
    fe.sigmoid(res, encrypt({1, 0, -1}), c.type);
    EXPECT_EQ(c.chainIndex, res.getChainIndex()) << "type " << c.type;
    const std::vector<double> values = decrypt(res, 3);
    EXPECT_NEAR(c.atOne, values[0], 1e-12) << "type " << c.type;
    EXPECT_EQ(0.5, values[1]) << "type " << c.type;
    EXPECT_NEAR(1 - c.atOne, values[2], 1e-12) << "type " << c.type;
  }
  CTile x = encrypt({1});
  EXPECT_TRUE(vostrine::testing::contains(
      messageOf<assert_error>([&] { fe.sigmoidInPlace(x, static_cast<SigmoidType>(3)); }),
      "Assertion failed: false"));
}

TEST_F(FunctionEvaluatorSignTest, SignByGiantAndBabySteps)
{
  const CTile x = encrypt({1, 0.5, 0, -1});
  const CTile g = fe.sign(x, 1, 0);
  EXPECT_EQ(7, g.getChainIndex());
  EXPECT_TRUE(near({0.748046875, 0.900726318359375, 0, -0.748046875}, decrypt(g, 4), 1e-12));
  const CTile gf = fe.sign(x, 1, 1);
  EXPECT_EQ(4, gf.getChainIndex());
  EXPECT_TRUE(near({0.987160741703516, 0.999623629481778, 0, -0.987160741703516},
                   decrypt(gf, 4), 1e-12));
  // Fixes the order of composition: the giant step runs first and the baby step works on its
  // result.
  EXPECT_TRUE(near({f3(g3(0.5))}, {decrypt(gf, 2)[1]}, 1e-12));
  EXPECT_EQ(10, x.getChainIndex());
}

TEST_F(FunctionEvaluatorSignTest, BinaryResultMapsOnlyTheLastStep)
{
  const CTile x = encrypt({0.3, -0.6});
  struct Case
  {
    int gRep;
    int fRep;
  };
  // The last step is a giant one in the first case and a baby one in the others. Mapping s to (s +
  // 1) / 2 is part of that step and costs no level; doing it in an earlier step as well would feed
  // shifted values into the next one.
  for (const Case& c : {Case{2, 0}, Case{1, 1}, Case{0, 2}}) {
    const std::vector<double> plain = decrypt(fe.sign(x, c.gRep, c.fRep, 1, false), 2);
    const CTile binary = fe.sign(x, c.gRep, c.fRep, 1, true);
    EXPECT_EQ(TOP - 3 * (c.gRep + c.fRep), binary.getChainIndex());
    EXPECT_TRUE(near({(plain[0] + 1) / 2, (plain[1] + 1) / 2}, decrypt(binary, 2), 1e-12))
        << c.gRep << " " << c.fRep;
  }
  // Scaling by 1/4 costs one level and gives the same values.
  const CTile scaled = fe.sign(encrypt({1.2, -2.4}), 1, 1, 4);
  EXPECT_EQ(3, scaled.getChainIndex());
  EXPECT_TRUE(near(decrypt(fe.sign(x, 1, 1), 2), decrypt(scaled, 2), 1e-12));
}

TEST_F(FunctionEvaluatorSignTest, CompareOfEqualValuesIsOneHalf)
{
  const CTile a = encrypt({0.25, -0.5, 0.75});
  // The difference is 0, which an odd polynomial keeps at 0, so all 16 slots give exactly 0.5,
  // including those that were not set.
  const CTile res = fe.compare(a, a, 1, 1, 1.0);
  EXPECT_EQ(4, res.getChainIndex());
  EXPECT_EQ(std::vector<double>(16, 0.5), decrypt(res, 16));

}

// Invalid repetitions or bounds are refused before anything changes; a
// negative bound would silently give -sign.
TEST_F(FunctionEvaluatorSignTest, InvalidArgumentsAreRefusedBeforeAnyChange)
{
  const std::string repetitions = "FunctionEvaluator::signInPlace - given gRep and fRep are invalid.";
  CTile a = encrypt({0.5, -0.25});
  const CTile b = encrypt({0.25, 0.25});
  struct Case
  {
    int gRep;
    int fRep;
  };
  // {-1, 2} and {2, -1} have a positive sum, so each count must be checked on its own as well as
  // the total.
  for (const Case& c : {Case{0, 0}, Case{-1, 2}, Case{2, -1}}) {
    EXPECT_EQ(repetitions, messageOf<std::invalid_argument>(
                               [&] { fe.compareInPlace(a, b, c.gRep, c.fRep, 1); }));
    EXPECT_EQ(repetitions,
              messageOf<std::invalid_argument>([&] { fe.sign(a, c.gRep, c.fRep); }));
  }
  CTile res(*he);
  CTile ind(*he);
  std::vector<CTile> indicators;
  const std::vector<std::function<void(double)>> calls{
      [&](double m) { fe.sign(a, 1, 1, m); },
      [&](double m) { fe.compare(a, b, 1, 1, m); },
      [&](double m) { fe.compareInPlace(a, b, 1, 1, m); },
      [&](double m) { fe.abs(a, 1, 1, m); },
      [&](double m) { fe.compositeRemezDepth12Sign(a, m, false); },
      [&](double m) { fe.min(res, ind, a, b, 1, 1, m, false); },
      [&](double m) { fe.min(res, indicators, {a, b}, 1, 1, m); },
      [&](double m) { MinMaxEvaluator(*he, fe, VERBOSITY_NONE).max(res, ind, a, b, 1, 1, m, false); },
  };
  // Each call is given arguments that are valid apart from the bound. NaN compares false with
  // everything, so it needs a check that does not depend on an ordinary comparison being true.
  for (double m : {-1.0, 0.0, std::nan(""), std::numeric_limits<double>::infinity()})
    for (size_t i = 0; i < calls.size(); ++i)
      EXPECT_TRUE(vostrine::testing::contains(
          messageOf<std::invalid_argument>([&] { calls[i](m); }),
          "maximal absolute value must be positive and finite"))
          << "call " << i << " bound " << m;
  EXPECT_EQ((std::vector<double>{0.5, -0.25}), decrypt(a, 2));
  EXPECT_EQ(TOP, a.getChainIndex());
  EXPECT_TRUE(res.isEmpty());
  EXPECT_TRUE(ind.isEmpty());
}

TEST_F(FunctionEvaluatorSignTest, StepIndexes)
{
  CTile x = encrypt({0.5, -0.25});
  // Index 1 is a cubic and costs two levels instead of three. The factors 0.125 and 0.015625 are
  // 0.5^3 and 0.25^3.
  fe.signGiant(x, 1, false);
  EXPECT_EQ(8, x.getChainIndex());
  EXPECT_TRUE(near({2.076171875 * 0.5 - 1.3271484375 * 0.125,
                    -2.076171875 * 0.25 + 1.3271484375 * 0.015625},
                   decrypt(x, 2), 1e-12));
  EXPECT_EQ("Giant step functions for sign (g1, g2, ...) supported only for index 1 or 3 (i.e. "
            "g1 or g3)",
            messageOf<std::runtime_error>([&] { fe.signGiant(x, 2, false); }));
  EXPECT_EQ("baby step functions for sign (f1, f2, ...) supported only for index 3 (i.e. f3)",
            messageOf<std::runtime_error>([&] { fe.signBaby(x, 1, false); }));
}

TEST_F(FunctionEvaluatorDeepSignTest, CompareWithAPlaintextAndAbsoluteValue)
{
  const CTile a = encrypt({0.25, -0.5, 0.75});
  PTile b(*he);
  encoder.encode(b, std::vector<double>{0, 0.5, 0.5});
  CTile inPlace(a);
  // Dividing by the bound 2 takes one level and the four steps take twelve, 13 in all. The scaled
  // differences are 0.125, -0.5 and 0.125, which give 1, 0 and 1.
  fe.compareInPlace(inPlace, b, 2, 2, 2.0);
  EXPECT_EQ(30 - 13, inPlace.getChainIndex());
  EXPECT_TRUE(near({1, 0, 1}, decrypt(inPlace, 3), 1e-3));

  const CTile absolute = fe.abs(encrypt({0.5, -0.75}), 2, 2, 1);
  EXPECT_TRUE(near({0.5, 0.75}, decrypt(absolute, 2), 1e-3));
}

TEST_F(FunctionEvaluatorDeepSignTest, Depth12SignCostsTwelveLevels)
{
  const CTile x = encrypt({0.5, -0.25, 0.05, -1});
  const CTile s = fe.compositeRemezDepth12Sign(x, 1, false);
  EXPECT_EQ(30 - 12, s.getChainIndex());
  EXPECT_TRUE(near({1, -1, 1, -1}, decrypt(s, 4), 1e-2));
  // The thirteenth level pays for the scaling by the bound 2; the binary form adds none. The input
  // -2 lies right on the bound.
  const CTile binary = fe.compositeRemezDepth12Sign(encrypt({1, -0.5, 0.1, -2}), 2, true);
  EXPECT_EQ(30 - 13, binary.getChainIndex());
  EXPECT_TRUE(near({1, 0, 1, 0}, decrypt(binary, 4), 1e-2));
}

TEST_F(FunctionEvaluatorDeepSignTest, ReluSigmoidAndGeluBySign)
{
  const double range = 4;
  CTile relu = encrypt({range, -range, 2, -1});
  FunctionEvaluator::reluBySign15(relu, range);
  const std::vector<double> r = decrypt(relu, 4);
  // At the ends of the range the approximation is expected to miss 4 and 0 slightly, giving 3.9928
  // and -0.0072.
  EXPECT_NEAR(0.9982 * range, r[0], 1e-3 * range);
  EXPECT_NEAR(-0.0018 * range, r[1], 1e-3 * range);
  EXPECT_NEAR(2, r[2], 2e-2);
  EXPECT_NEAR(0, r[3], 2e-2);

  CTile sig = encrypt({0, 3, -3});
  FunctionEvaluator::sigmoidBySignScaled(sig, 30, 1);
  const std::vector<double> s = decrypt(sig, 3);
  EXPECT_NEAR(0.5, s[0], 1e-9);
  EXPECT_NEAR(1 / (1 + std::exp(-3.0)), s[1], 0.05);
  // The value at 3 is only a rough sigmoid, but the symmetry s(-x) = 1 - s(x) has to hold closely.
  EXPECT_NEAR(1 - s[1], s[2], 1e-9);

  CTile x = encrypt({1});
  for (double bad : {29.999, 31.0})
    EXPECT_EQ("Sigmoid approximation currently supports only range of [-30,30]",
              messageOf<std::runtime_error>([&] { FunctionEvaluator::geluBySigmoid(x, bad); }));
  EXPECT_EQ(TOP + 20, x.getChainIndex());

  const std::string product = "Expecting polynomial of degree 3 or a polynomial of degree 4 with "
                              "a non-zero coefficient for x^3 and a coefficient of 1 for x^4.";
  // The first list has 2 instead of 1 for x^4, the second has 0 for x^3. Each follows a valid
  // polynomial in the product, so an unchanged tile shows that the whole list is checked before
  // the first one is evaluated.
  for (const std::vector<double>& bad : {std::vector<double>{1, 2, 3, 4, 2},
                                         std::vector<double>{1, 2, 3, 0}}) {
    CTile y = encrypt({0.5});
    EXPECT_EQ(product, messageOf<std::runtime_error>([&] {
                FunctionEvaluator::evalProductOfPolyDeg4Or3(y, {{1, 0, 0, 1}, bad});
              }));
    EXPECT_EQ(0.5, decrypt(y, 1)[0]);
    EXPECT_EQ(30, y.getChainIndex());
  }
  CTile y = encrypt({0.5, -2});
  // At -2 the factors are 1 - 8 = -7 and 0.5 + 4 - 16 + 16 = 4.5, so the slot must hold -31.5.
  FunctionEvaluator::evalProductOfPolyDeg4Or3(y, {{1, 0, 0, 1}, {0.5, 0, 1, 2, 1}});
  const auto p = [](double v) { return evalPoly({1, 0, 0, 1}, v) * evalPoly({0.5, 0, 1, 2, 1}, v); };
  EXPECT_TRUE(near({p(0.5), p(-2)}, decrypt(y, 2), 1e-12));
}
