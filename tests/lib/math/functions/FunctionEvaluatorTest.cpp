/*
 * Evaluates polynomials on encrypted vectors by several methods and compares the decrypted slots
 * with values computed in the clear. Most tests also read the chain index afterwards: it falls by
 * one for each level consumed, so it shows whether a method keeps to the depth it announces.
 * Fixture tests start at TOP unless they pass a chain index to encrypt, while the others build
 * their own mockup context with the slots, depth or bootstrapping they need. Operation counts are
 * read from the context's run statistics, so tracking has to start before the evaluation under
 * test. Further tests cover refused input, which must leave the operand as it was.
 */
#include "FunctionEvaluatorTestSupport.h"
#include "TestUtils.h"

#include "hebase/RunStats.h"
#include "math/functions/PatersonStockmeyerHe.h"
#include "math/shape/CIBasedReducer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <functional>
#include <limits>
#include <numeric>

using namespace vostrine;
using namespace vostrine::fetest;
using vostrine::testing::messageOf;

namespace {

using Coefs = std::vector<double>;

// Adds nothing to the shared fixture and only gives these tests a suite name of their own.
class FunctionEvaluatorPolyTest : public FunctionEvaluatorFixture
{};

// Multiples of one half, which doubles hold exactly, so a polynomial with small whole coefficients
// can be compared for equality instead of within a tolerance.
const std::vector<double> SAMPLES{0, 1, 2, -1, 0.5, 3, -2, 1.5};

} // namespace

TEST(FunctionEvaluatorDepth, ComputedAndMeasuredDepths)
{
  struct Case
  {
    Coefs coefs;
    EvalType type;
    int depth;
  };
  const Coefs eightOnes(8, 1.0);
  // The pairs differ in one property each. x^4 takes two levels, and a coefficient of 0.3 on it
  // costs a third, while a coefficient of 1 costs none. Likewise 1 + 2x needs no level under
  // MIN_DEPTH but 1 + 2.5x needs one. Trailing zeros, as in {1, 2.5, 0, 0, 0}, add no depth.
  const std::vector<Case> cases{
      {{0, 0.5, 0, 0, 1}, MIN_DEPTH, 2},         {{0, 0.5, 0, 0, 0.3}, MIN_DEPTH, 3},
      {{0, 1, 0, 1}, EFFICIENT_POWERS, 2},       {{0, 1, 0, 0.5}, EFFICIENT_POWERS, 3},
      {{1, 2, 0}, MIN_DEPTH, 0},                 {{1, 2.5}, MIN_DEPTH, 1},
      {{5}, MIN_DEPTH, 0},
      {{0, 0.5}, EFFICIENT_POWERS, 1},           {eightOnes, PATERSONSTOCKMAYER, 3},
      {eightOnes, NUMERICAL_STABILITY, 3},       {eightOnes, MIN_DEPTH, 3},
      {{1, 2.5, 0, 0, 0}, PATERSONSTOCKMAYER, 1}, {{1, 2.5}, PATERSONSTOCKMAYER, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.depth, FunctionEvaluator::getPolyEvalMulDepth(c.coefs, c.type))
        << "type " << c.type << " degree " << c.coefs.size() - 1;
  // Degree 4 by itself takes ceil(log2 4) = 2 levels, and the flag adds one more.
  EXPECT_EQ(3, FunctionEvaluator::getPolyEvalMulDepth(4, true));
  EXPECT_EQ(2, FunctionEvaluator::getPolyEvalMulDepth(4, false));
  // The trailing zero does not count, so the highest exponent in use is 1, not 2.
  EXPECT_EQ(1, FunctionEvaluator::polyEvalGetMaxExponent({1, 2, 0}));
}

// Measured depths are kept per thread: each polynomial and type asked in turn
// still gets its own.
TEST(FunctionEvaluatorDepth, MeasuredDepthsOfPolynomialsAskedInTurn)
{
  const Coefs eightOnes(8, 1.0);
  const Coefs linear{1, 2.5};
  const Coefs quartic{0, 0, 0, 0, 0.3};
  // The order matters: eightOnes is repeated at once, then linear comes between two requests for
  // it, so an answer kept from the previous polynomial would show up as 3 instead of 1 or the
  // reverse. The second round asks again when the depths have already been measured.
  for (int round = 0; round < 2; ++round)
    for (EvalType type : {PATERSONSTOCKMAYER, NUMERICAL_STABILITY}) {
      EXPECT_EQ(3, FunctionEvaluator::getPolyEvalMulDepth(eightOnes, type)) << type;
      EXPECT_EQ(3, FunctionEvaluator::getPolyEvalMulDepth(eightOnes, type)) << type;
      EXPECT_EQ(1, FunctionEvaluator::getPolyEvalMulDepth(linear, type)) << type;
      EXPECT_EQ(3, FunctionEvaluator::getPolyEvalMulDepth(eightOnes, type)) << type;
    }
  EXPECT_EQ(3, FunctionEvaluator::getPolyEvalMulDepth(quartic, PATERSONSTOCKMAYER));
  EXPECT_EQ(3, FunctionEvaluator::getPolyEvalMulDepth(quartic, NUMERICAL_STABILITY));
}

TEST(FunctionEvaluatorDepth, ZeroPolynomialAndUnknownTypeAreRefused)
{
  // The limit itself counts as zero: -1e-8 is refused along with 1e-9. The exponent query gives
  // the same message for an empty list, whereas the depth query rejects an empty list with
  // std::invalid_argument.
  const std::string zero = "Can't evaluate a zero polynomial (all coefficients are smaller than "
                           "1e-08) to a CTile: the result will be a clear-text zero";
  EXPECT_EQ(zero, messageOf<std::runtime_error>(
                      [] { FunctionEvaluator::getPolyEvalMulDepth({1e-9, 0, -1e-8}, MIN_DEPTH); }));
  EXPECT_EQ(zero, messageOf<std::runtime_error>(
                      [] { FunctionEvaluator::polyEvalGetMaxExponent({}); }));
  // A type outside the enumeration ends in an assertion here, while polyEvalInPlace reports it as
  // a runtime_error.
  EXPECT_TRUE(vostrine::testing::contains(
      messageOf<assert_error>(
          [] { FunctionEvaluator::getPolyEvalMulDepth({1, 2}, static_cast<EvalType>(7)); }),
      "Assertion failed: type == PATERSONSTOCKMAYER"));
}

// The depth each type announces is the depth its evaluation consumes.
TEST_F(FunctionEvaluatorPolyTest, AnnouncedDepthIsConsumed)
{
  // A dense quadratic, an odd-power polynomial of degree 7 with a free term, a lone monomial, a
  // sparse degree 8 and a dense degree 5, so that both gaps and full lists pass through each
  // method.
  const std::vector<Coefs> polys{{1, 2, 3},
                                 {0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739},
                                 {0, 0, 0, 0, 0.3},
                                 {1, 0.25, 0, 0, 0, 0, 0, 0, 1},
                                 {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}};
  for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY})
    for (const Coefs& coefs : polys) {
      CTile x = encrypt({0.5, -0.25});
      fe.polyEvalInPlace(x, coefs, type);
      // For 0.3x^4 with PATERSONSTOCKMAYER the announced depth is 3, so the chain index must end
      // at TOP - 3. An announcement that is too low would let a caller run out of levels, and one
      // that is too high would cause needless bootstraps.
      EXPECT_EQ(TOP - FunctionEvaluator::getPolyEvalMulDepth(coefs, type), x.getChainIndex())
          << "type " << type << " degree " << coefs.size() - 1;
      EXPECT_TRUE(near({evalPoly(coefs, 0.5), evalPoly(coefs, -0.25)}, decrypt(x, 2), 1e-12))
          << "type " << type << " degree " << coefs.size() - 1;
    }
}

TEST_F(FunctionEvaluatorPolyTest, QuadraticByEveryType)
{
  const Coefs coefs{1, 2, 3};
  // 1 + 2x + 3x^2 at the samples: x = 2 gives 1 + 4 + 12 = 17 and x = -2 gives 1 - 4 + 12 = 9.
  const std::vector<double> expected{1, 6, 17, 2, 2.75, 34, 9, 10.75};
  struct Case
  {
    EvalType type;
    int chainIndex;
    bool exact;
  };
  // NUMERICAL_STABILITY works a root of the coefficient into x before raising it to the power. For
  // 3x^2 that is the square root of 3, which costs one more level and is not exact in doubles,
  // hence index 8 and a tolerance.
  for (const Case& c : {Case{MIN_DEPTH, 9, true}, Case{EFFICIENT_POWERS, 9, true},
                        Case{PATERSONSTOCKMAYER, 9, true}, Case{NUMERICAL_STABILITY, 8, false}}) {
    const CTile x = encrypt(SAMPLES);
    CTile res(*he);
    fe.polyEval(res, x, coefs, c.type);
    EXPECT_EQ(c.chainIndex, res.getChainIndex()) << "type " << c.type;
    if (c.exact)
      EXPECT_EQ(expected, decrypt(res, 8)) << "type " << c.type;
    else
      EXPECT_TRUE(near(expected, decrypt(res, 8), 1e-12)) << "type " << c.type;
    // polyEval writes to res alone, so the operand must keep both its values and its chain index.
    EXPECT_EQ(SAMPLES, decrypt(x, 8));
    EXPECT_EQ(TOP, x.getChainIndex());
  }
}

TEST_F(FunctionEvaluatorPolyTest, ConstantPolynomialIsAFreshEncryptionAtTheSameChainIndex)
{
  for (EvalType type : {MIN_DEPTH, EFFICIENT_POWERS}) {
    CTile x = encrypt({1, 2}, 7);
    // 1e-9 lies below the 1e-8 limit, so the polynomial is the constant 2.5. It fills all 16
    // slots, not just the two that were encrypted, and stays at index 7.
    fe.polyEvalInPlace(x, {2.5, 1e-9}, type);
    EXPECT_EQ(7, x.getChainIndex()) << "type " << type;
    EXPECT_EQ(std::vector<double>(16, 2.5), decrypt(x, 16)) << "type " << type;
  }
  CTile x = encrypt({1});
  EXPECT_EQ("Evaluation type not supported",
            messageOf<std::runtime_error>(
                [&] { fe.polyEvalInPlace(x, {1, 2}, static_cast<EvalType>(4)); }));
}

// Lazy NUMERICAL_STABILITY lowers every monomial to the lowest chain index any
// of them reaches: 2x^3 (scalar, then two levels) lies below x^4.
TEST_F(FunctionEvaluatorPolyTest, NumericalStabilityNeverRaisesAChainIndex)
{
  // The second list mixes a whole negative, a fractional and a whole positive coefficient with two
  // powers of coefficient 1, so its monomials reach different chain indexes before they are added.
  for (const Coefs& coefs : {Coefs{1, 0, 0, 2, 1}, Coefs{0, -3, 0.5, 2, 1, 0, 0, 0, 1}}) {
    CTile x = encrypt({0, 1, 2, -1});
    fe.numericalStabilityPolyEvalInPlace(x, coefs);
    std::vector<double> expected;
    for (double v : {0.0, 1.0, 2.0, -1.0})
      expected.push_back(evalPoly(coefs, v));
    EXPECT_TRUE(near(expected, decrypt(x, 4), 1e-12));
  }
  CTile x = encrypt({0, 1, 2, -1});
  // The same polynomial through the general entry point, with values worked out by hand: at 2, 1 +
  // 2 * 8 + 16 = 33, and at -1, 1 - 2 + 1 = 0.
  fe.polyEvalInPlace(x, {1, 0, 0, 2, 1}, NUMERICAL_STABILITY);
  EXPECT_TRUE(near({1, 4, 33, 0}, decrypt(x, 4), 1e-12));
}

// A linear coefficient below 1e-8 is multiplied as an encoded plaintext; in
// lazy mode that product does not change the chain index and must not be
// taken for a vanished monomial.
TEST_F(FunctionEvaluatorPolyTest, TinyLinearCoefficientIsKept)
{
  // The inputs are large so that a lost term is visible: 5e-9 * 1e6 = 0.005, which stands out
  // beside the free coefficient 2. In the last list the tiny term is the whole polynomial.
  for (const Coefs& coefs : {Coefs{2, 5e-9}, Coefs{0, 5e-9, 1}, Coefs{0, -3e-9}}) {
    CTile x = encrypt({1e6, -3e5});
    fe.numericalStabilityPolyEvalInPlace(x, coefs);
    EXPECT_TRUE(near({evalPoly(coefs, 1e6), evalPoly(coefs, -3e5)}, decrypt(x, 2), 1e-15));
  }
  CTile x = encrypt({4});
  // The return value tells whether a term remains. It is true for 1e-12 as well as for 1, which
  // needs no product, and false for an exact 0, so callers must not judge by the chain index.
  EXPECT_TRUE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(x, 1e-12, true));
  EXPECT_TRUE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(x, 1, false));
  EXPECT_FALSE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(x, 0, false));
}

TEST_F(FunctionEvaluatorPolyTest, NumericallyStableMonomialSigns)
{
  struct Case
  {
    double coef;
    int degree;
  };
  // Negative coefficients need care with roots: -8x^3 equals (-2x)^3, but -16 has no real fourth
  // root, so there the sign has to be applied apart from the power of 2x. Inputs of both signs
  // tell the two cases apart.
  for (const Case& c : {Case{-8, 3}, Case{-16, 4}, Case{0.5, 2}, Case{-3, 1}}) {
    CTile res(*he);
    // A false return would mean that the monomial vanished and res holds no value to decrypt, so
    // the test stops here in that case.
    ASSERT_TRUE(fe.numericallyStableComputeMonomial(res, c.coef, encrypt({1.5, -2}), c.degree,
                                                    false, false, 0));
    EXPECT_TRUE(near({c.coef * std::pow(1.5, c.degree), c.coef * std::pow(-2, c.degree)},
                     decrypt(res, 2), 1e-12))
        << c.coef << " x^" << c.degree;
  }
  CTile res(*he);
  // The square root of 1e-70 is 1e-35, too small to scale x by. Both numbers print as 0.000000
  // because the message shows six decimals.
  EXPECT_EQ("expRootOfCoef: 0.000000 smaller than epsilon: 0.000000",
            messageOf<std::runtime_error>(
                [&] { fe.numericallyStableComputeMonomial(res, 1e-70, encrypt({1}), 2, false, false, 0); }));
}

TEST_F(FunctionEvaluatorPolyTest, PowersConsumeCeilLog2Levels)
{
  struct Case
  {
    int degree;
    int levels;
  };
  // The level count is ceil(log2 degree): 8 still takes three levels and 9 already a fourth.
  // Degrees such as 7 and 15, whose binary digits are all ones, must not cost more than that.
  for (const Case& c : {Case{2, 1}, Case{3, 2}, Case{5, 3}, Case{6, 3}, Case{7, 3}, Case{8, 3},
                        Case{9, 4}, Case{15, 4}, Case{17, 5}}) {
    CTile res(*he);
    fe.pow(res, encrypt({1.25, -1}), c.degree);
    EXPECT_EQ(TOP - c.levels, res.getChainIndex()) << "degree " << c.degree;
    EXPECT_TRUE(near({std::pow(1.25, c.degree), std::pow(-1, c.degree)}, decrypt(res, 2), 1e-14))
        << "degree " << c.degree;
  }
  CTile res(*he);
  // Powers of these inputs are exact in doubles, for instance 0.5^5 = 0.03125 and 3^5 = 243, so
  // the comparison is for equality.
  fe.pow(res, encrypt({2, -1, 0.5, 3}), 5);
  EXPECT_EQ(7, res.getChainIndex());
  EXPECT_EQ((std::vector<double>{32, -1, 0.03125, 243}), decrypt(res, 4));

  CTile x = encrypt({3, 4}, 6);
  // Degree 0 replaces the contents by ones in all 16 slots, including those never filled, without
  // using a level. Degree 1 leaves the chain index alone too.
  fe.powInPlace(x, 0, false, false, 0);
  EXPECT_EQ(6, x.getChainIndex());
  EXPECT_EQ(std::vector<double>(16, 1.0), decrypt(x, 16));
  fe.powInPlace(x, 1, false, false, 0);
  EXPECT_EQ(6, x.getChainIndex());
  EXPECT_EQ("degree must be >= 0",
            messageOf<std::runtime_error>([&] { fe.powInPlace(x, -1, false, false, 0); }));
}

TEST_F(FunctionEvaluatorPolyTest, LazyPowerStopsRawAtTheTargetChainIndex)
{
  for (int degree : {4, 7}) {
    CTile x = encrypt({1.5});
    // From TOP, degree 4 needs two levels and degree 7 three, so both could stop above 5. The
    // power is brought down to the requested index instead, which lets it be added to other raw
    // terms there.
    fe.powInPlace(x, degree, true, true, 5);
    EXPECT_EQ(5, x.getChainIndex()) << "degree " << degree;
    // The power comes back raw, so the final relinearization and rescaling are left to the caller.
    x.relinearize();
    x.rescale();
    EXPECT_EQ(std::pow(1.5, degree), decrypt(x, 1)[0]);
  }
}

// Leading coefficients of -1 and near it: 3x - x^3 and -2x^6 once met a
// division by a vanishing coefficient.
TEST_F(FunctionEvaluatorPolyTest, PatersonStockmeyerWithLeadingCoefficientMinusOne)
{
  CTile x = encrypt({0, 0.5, 1, -1});
  // 3x - x^3 at 0.5 is 1.5 - 0.125 = 1.375, and at -1 it is -3 + 1 = -2.
  fe.polyEvalInPlace(x, {0, 3, 0, -1}, PATERSONSTOCKMAYER);
  EXPECT_TRUE(near({0, 1.375, 2, -2}, decrypt(x, 4), 1e-12));

  // The last list has a leading coefficient close to -1 but not equal to it, so a special case for
  // exactly -1 would not cover it.
  for (const Coefs& coefs : {Coefs{1, 0.5, 0.25, 1, 0, 0, -2}, Coefs{1, 0, 0, 0, 0, 0, -1},
                             Coefs{0, 1, 0, -1.0000001}}) {
    CTile y(*he);
    fe.polyEval(y, encrypt({0.5, -1, 0.75}), coefs, PATERSONSTOCKMAYER);
    EXPECT_TRUE(near({evalPoly(coefs, 0.5), evalPoly(coefs, -1), evalPoly(coefs, 0.75)},
                     decrypt(y, 3), 1e-12));
  }
}

namespace {

/// p(x) in quadruple precision, far below the rounding of doubles.
double exactPoly(const Coefs& coefs, double x)
{
  // Horner's scheme from the highest coefficient down. The accumulator stays in quadruple
  // precision and is rounded to double just once, on return; an empty list gives 0.
  __float128 r = 0;
  for (size_t i = coefs.size(); i-- > 0;)
    r = r * x + coefs[i];
  return static_cast<double>(r);
}

/// sum |c_i| |x|^i over the coefficients at most maxCoef in absolute value.
double termSum(const Coefs& coefs, double x, double maxCoef)
{
  // maxCoef is inclusive, and infinity takes in all terms. For {1, -2, 3} at x = -2 the full sum
  // is 1 + 4 + 12 = 17, and with maxCoef 2 it is 1 + 4 = 5. The small terms bound what an
  // evaluation can lose by dropping them.
  long double sum = 0;
  for (size_t i = 0; i < coefs.size(); ++i)
    if (std::abs(coefs[i]) <= maxCoef)
      sum += std::abs(coefs[i]) * std::pow(std::abs(static_cast<long double>(x)), i);
  return static_cast<double>(sum);
}

/// Horner's rounding bound in doubles, gamma(2n) * sum |c_i| |x|^i.
double hornerBound(const Coefs& coefs, double x)
{
  // Two roundings per degree, with at least one degree assumed so that a constant still gets a
  // nonzero bound. A quartic has k = 8, so the factor is about 8.9e-16. The list must not be
  // empty, because size() - 1 is unsigned and would wrap around.
  const double k = 2.0 * std::max<size_t>(coefs.size() - 1, 1);
  const double u = std::ldexp(1.0, -53);
  return k * u / (1 - k * u) * termSum(coefs, x, std::numeric_limits<double>::infinity());
}

} // namespace

// Coefficients of 1e-9 next to 1e6, and inputs in the thousands: padding and
// dividing the polynomial once made quotients far larger than its own
// coefficients, off by 7.6e17 and 2e7 times this bound.
TEST(FunctionEvaluatorPatersonStockmeyer, WithinRoundingOfTheExactValue)
{
  const auto he = mocktest::makeMockup({.slots = 8, .depth = 12});
  const Encoder encoder(*he);
  const FunctionEvaluator fe(*he);
  struct Case
  {
    Coefs coefs;
    std::vector<double> xs;
  };
  // Degree 17 mixes tiny and huge coefficients at inputs within -1 .. 1, the quartic has ordinary
  // coefficients at inputs up to 3000, and degree 32 combines zeros, tiny and huge coefficients
  // with the end points -1, 0 and 1.
  const std::vector<Case> cases{
      {{1.014e-09, -7.82e-07, 1.109e-06, 353.0, 1.464e-06, -2.1e-10, 509000.0, 1174000.0,
        1329000.0, -1.94e-10, -744000.0, 343000.0, -589000.0, 1268.0, 903.0, 657.0, 234000.0,
        -1178000.0},
       {0.628, 0.602, -0.478, -0.058, -0.61, -0.675, 0.384, 0.089}},
      {{0.3, -1.2, 0.7, 1.1, -0.9}, {3000, -3000, 886, -1234.5, 0.5}},
      {{1, 0.5, 0.25, 1, 0, 0, -2, 1e6, -1e-9, 0, 3e5, 0.125, 7, -1e6, 0, 2, 1, 0.5, -1e-9,
        1e6, 0, 0, 0.75, -1, 1e-9, 2e5, -3, 0, 1, 5e5, -2, 0.5, -1e6},
       {-1, -0.93, -0.5, -0.07, 0, 0.31, 0.77, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("degree " + std::to_string(c.coefs.size() - 1));
    CTile x(*he);
    encoder.encodeEncrypt(x, c.xs);
    fe.polyEvalInPlace(x, c.coefs, PATERSONSTOCKMAYER);
    const std::vector<double> values = encoder.decryptDecodeDouble(x);
    // Four times the bound, plus the terms the method leaves out.
    for (size_t j = 0; j < c.xs.size(); ++j)
      EXPECT_LE(std::abs(values[j] - exactPoly(c.coefs, c.xs[j])),
                4 * hornerBound(c.coefs, c.xs[j]) +
                    termSum(c.coefs, c.xs[j], PatersonStockmeyerHe::ZERO_EPS))
          << "x = " << c.xs[j];
  }
}

// What the method took, at a list of degree n, when it padded the polynomial
// and divided it: its depth and ciphertext products with coefficients 0.5.
struct FormerPatersonStockmeyer
{
  int depth;
  int products;

  static FormerPatersonStockmeyer at(int n)
  {
    struct Row
    {
      // A row covers the degrees after the previous row's up to this one, so the rows must stay in
      // ascending order. The figures do not grow steadily, as degree 25 took depth 6 and degree 26
      // took 5, so rows can't be merged or interpolated.
      int lastDegree;
      FormerPatersonStockmeyer former;
    };
    static const std::vector<Row> rows{{3, {2, 3}},   {5, {3, 7}},   {6, {3, 6}},
                                       {13, {4, 12}}, {21, {5, 13}}, {25, {6, 23}},
                                       {26, {5, 14}}, {28, {6, 14}}, {32, {6, 24}}};
    // Finds the first row that reaches n: degree 4 falls in the row ending at 5, with depth 3 and
    // 7 products. n must not exceed 32, since past the last row there is nothing to dereference.
    return std::find_if(rows.begin(), rows.end(), [n](const Row& r) { return n <= r.lastDegree; })
        ->former;
  }
};

// Coefficients 0.5 of degrees 2 to 32, with up to 4 trailing zeros: the depth
// measured on the empty context is the depth consumed, and neither it nor the
// count of ciphertext products is above the former method's on the same list;
// trailing zeros cost no level.
TEST(FunctionEvaluatorPatersonStockmeyer, DepthAndProductsNeverAboveTheFormerMethod)
{
  const auto he = mocktest::makeMockup({.slots = 8, .depth = 12});
  const Encoder encoder(*he);
  const FunctionEvaluator fe(*he);
  for (int n = 2; n <= 32; ++n) {
    const int depthWithoutZeros =
        FunctionEvaluator::getPolyEvalMulDepth(Coefs(n + 1, 0.5), PATERSONSTOCKMAYER);
    // Padding stops at list degree 32, the last one in the table of former figures.
    for (int zeros = 0; zeros <= 4 && n + zeros <= 32; ++zeros) {
      SCOPED_TRACE("degree " + std::to_string(n) + ", " + std::to_string(zeros) + " zeros");
      Coefs coefs(n + 1, 0.5);
      coefs.resize(n + 1 + zeros, 0.0);
      // Looked up by the padded length, because the former method counted trailing zeros as part
      // of the list.
      const FormerPatersonStockmeyer former = FormerPatersonStockmeyer::at(n + zeros);
      const int depth = FunctionEvaluator::getPolyEvalMulDepth(coefs, PATERSONSTOCKMAYER);
      CTile x(*he);
      encoder.encodeEncrypt(x, std::vector<double>{0.75, -0.5});
      // Tracking starts after the encryption and again for each list, as the products compared
      // must be those of this one evaluation.
      he->startOperationCountTrack();
      fe.polyEvalInPlace(x, coefs, PATERSONSTOCKMAYER);
      const auto stats = he->getRunStats();
      // Squarings are recorded under a counter of their own, so leaving them out would understate
      // the number of ciphertext products.
      const int products = stats->getOperationCount(RunStats::multiplyRaw) +
                           stats->getOperationCount(RunStats::squareRaw);
      EXPECT_EQ(12 - depth, x.getChainIndex());
      EXPECT_LE(depth, former.depth);
      EXPECT_LE(depth, depthWithoutZeros);
      EXPECT_LE(products, former.products);
      std::vector<double> values = encoder.decryptDecodeDouble(x);
      // Just two of the eight slots were filled, and the comparison needs lists of equal length.
      values.resize(2);
      EXPECT_TRUE(near({exactPoly(coefs, 0.75), exactPoly(coefs, -0.5)}, values, 1e-15));
    }
  }
}

TEST_F(FunctionEvaluatorPolyTest, EmptyCoefficientListIsRefusedBeforeAnyWork)
{
  const std::string message = "FunctionEvaluator::polyEvalInPlace - the coefficient list is "
                              "empty, while a polynomial needs at least its free coefficient.";
  for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY}) {
    SCOPED_TRACE(type);
    CTile x = encrypt({0.5, -0.25});
    EXPECT_EQ(message, messageOf<std::invalid_argument>([&] { fe.polyEvalInPlace(x, {}, type); }));
    // The operand is a copy and x is the result, so the checks after this also show that a refused
    // call leaves its result untouched.
    EXPECT_THROW(fe.polyEval(x, CTile(x), {}, type), std::invalid_argument);
    EXPECT_THROW(FunctionEvaluator::getPolyEvalMulDepth(Coefs{}, type), std::invalid_argument);
    EXPECT_EQ(TOP, x.getChainIndex());
    EXPECT_EQ((std::vector<double>{0.5, -0.25}), decrypt(x, 2));
  }
  // Nothing of a composition is applied before its empty list is found.
  CTile y = encrypt({3});
  // The first list is valid and would turn 3 into 1 + 2 * 3 = 7. The value still being 3 shows
  // that all lists are checked before the first is applied.
  EXPECT_THROW(fe.compositePolynomialEvaluationInPlace(y, {{1, 2}, {}}, MIN_DEPTH),
               std::invalid_argument);
  EXPECT_EQ(3, decrypt(y, 1)[0]);
  PatersonStockmeyerHe ps(*he);
  EXPECT_THROW(ps.sp(y, {}), std::invalid_argument);
}

TEST_F(FunctionEvaluatorPolyTest, PatersonStockmeyerSplitAndLinearPieces)
{
  struct Case
  {
    int n;
    int k;
    int m;
  };
  PatersonStockmeyerHe ps(*he);
  // In these cases m is the smallest number with k * (2^m - 1) >= n. For n = 27 and k = 4, m = 2
  // reaches just 12 while m = 3 reaches 28.
  for (const Case& c : {Case{2, 1, 2}, Case{3, 1, 2}, Case{7, 2, 3}, Case{27, 4, 3}}) {
    EXPECT_EQ(c.m, ps.sp0(encrypt({1}), c.n)) << "n " << c.n;
    // Read after sp0, which chooses the split for the degree it was given; reusing one object
    // shows that a later call replaces the earlier choice.
    EXPECT_EQ(c.k, ps.getK()) << "n " << c.n;
  }
  EXPECT_TRUE(PatersonStockmeyerHe::isZeroPolynomial({}));
  // The limit in this class is 1e-10, tighter than the 1e-8 of the evaluator's depth query, so
  // 2e-10 counts as a coefficient here. An empty list counts as zero.
  EXPECT_TRUE(PatersonStockmeyerHe::isZeroPolynomial({0, 1e-11}));
  EXPECT_FALSE(PatersonStockmeyerHe::isZeroPolynomial({0, 2e-10}));

  // With a negligible linear coefficient the result is the constant in all 16 slots, at the chain
  // index of the input.
  const CTile constant = ps.evalLinearPoly(encrypt({3}, 4), {1.5, 1e-11});
  EXPECT_EQ(4, constant.getChainIndex());
  EXPECT_EQ(std::vector<double>(16, 1.5), decrypt(constant, 16));
  EXPECT_EQ("Can't evaluate a zero polynomial (all coefficients are smaller than 1e-10) to a "
            "CTile: the result will be a clear-text zero",
            messageOf<std::runtime_error>([&] { ps.evalLinearPoly(encrypt({3}), {0, 1e-11}); }));

  const Coefs coefs{0.3, -1, 0.25, 2, 0, -0.5, 1, 0.125};
  const CTile x = encrypt({0.5, -0.75});
  EXPECT_TRUE(near(decrypt(ps.horner(x, coefs), 2), decrypt(ps.sp(x, coefs), 2), 1e-12));

  EXPECT_EQ("PatersonStockmeyerHe::sp0 - the degree must be at least 2, while it is 1.",
            messageOf<std::invalid_argument>([&] { ps.sp0(x, 1); }));
  // Tables for degree 4 (x, x^2, x^4) reach degree 7.
  EXPECT_EQ(3, ps.sp0(x, 4));
  // sp1 works from the power tables left by the preceding sp0 on the same x, and takes the number
  // sp0 returned. Eight coefficients make degree 7, exactly what those tables reach, while the
  // nine used below go one degree too far.
  EXPECT_TRUE(near(decrypt(ps.horner(x, coefs), 2), decrypt(ps.sp1(x, coefs, 3), 2), 1e-12));
  EXPECT_EQ("PatersonStockmeyerHe::sp1 - the power tables reach degree 7, while the polynomial "
            "has degree 8: call sp0 for its degree first.",
            messageOf<std::invalid_argument>([&] { ps.sp1(x, Coefs(9, 0.5), 3); }));
}

TEST_F(FunctionEvaluatorPolyTest, EfficientPowersAndMinDepthSkipNegligibleTerms)
{
  // Only x^5 and x^1 are needed; x^3 below 1e-8 is left out.
  const Coefs coefs{0, 2, 0, 5e-9, 0, 1};
  for (EvalType type : {EFFICIENT_POWERS, MIN_DEPTH}) {
    CTile x = encrypt({2, -1});
    fe.polyEvalInPlace(x, coefs, type);
    // At 2 this is 4 + 32 = 36. The x^3 term would add 5e-9 * 8 = 4e-8, so strict equality shows
    // that it was dropped.
    EXPECT_EQ((std::vector<double>{36, -3}), decrypt(x, 2)) << "type " << type;
  }
  // Entry i is set to 1 when x^i is needed on the way to the requested power: 7 = 4 + 3, 4 = 2 + 2
  // and 3 = 2 + 1, so 5 and 6 stay 0. The caller sizes the vector to hold the requested power.
  std::vector<int> deps(8, 0);
  FunctionEvaluator::polyEvalPowerDeps(7, deps);
  EXPECT_EQ((std::vector<int>{0, 1, 1, 1, 1, 0, 0, 1}), deps);
}

TEST_F(FunctionEvaluatorPolyTest, CiphertextCoefficients)
{
  // Element i holds the coefficients of x^i, one per slot, so each slot evaluates a polynomial of
  // its own.
  const std::vector<CTile> coefs{encrypt({1, 2}), encrypt({3, -1}), encrypt({0.5, 2})};
  const CTile x0 = encrypt({2, -1});
  struct Case
  {
    bool normalized;
    bool ignoreFree;
    std::vector<double> expected;
  };
  // 1 + 3x + 0.5x^2 and 2 - x + 2x^2, at 2 and -1; normalized adds x^3.
  for (const Case& c : {Case{false, false, {9, 5}}, Case{false, true, {8, 3}},
                        Case{true, false, {17, 4}}}) {
    CTile x(x0);
    fe.polyEvalInPlace(x, coefs, c.normalized, c.ignoreFree);
    EXPECT_EQ(c.expected, decrypt(x, 2)) << c.normalized << c.ignoreFree;
  }
  CTile x(x0);
  // A single coefficient has no power of x to multiply. The plain result is the coefficient
  // itself, the normalized one is x plus it, 2 + 1 = 3 and -1 + 2 = 1, and leaving out the free
  // coefficient would leave nothing, hence the assertion.
  fe.polyEvalInPlace(x, {coefs[0]}, false, false);
  EXPECT_EQ((std::vector<double>{1, 2}), decrypt(x, 2));
  x = x0;
  fe.polyEvalInPlace(x, {coefs[0]}, true, false);
  EXPECT_EQ((std::vector<double>{3, 1}), decrypt(x, 2));
  EXPECT_TRUE(vostrine::testing::contains(
      messageOf<assert_error>([&] { fe.polyEvalInPlace(x, {coefs[0]}, false, true); }),
      "Assertion failed: !ignoreFreeCoef"));
}

TEST_F(FunctionEvaluatorPolyTest, CubicInDepthTwoAndCompositions)
{
  CTile x = encrypt({0.5, -2});
  FunctionEvaluator::deg3PolyEvalInPlace(x, {1, -1, 2, 3});
  EXPECT_EQ(8, x.getChainIndex());
  EXPECT_TRUE(near({evalPoly({1, -1, 2, 3}, 0.5), evalPoly({1, -1, 2, 3}, -2)}, decrypt(x, 2),
                   1e-13));
  // Five coefficients mean degree 4, which is too high. Three are refused as well, because this
  // method needs a cubic term that is not negligible.
  EXPECT_EQ("Expecting polynomial of degree 3 or lower",
            messageOf<std::runtime_error>(
                [&] { FunctionEvaluator::deg3PolyEvalInPlace(x, {1, 2, 3, 4, 5}); }));
  EXPECT_EQ("Expecting non negligent coefficient for monom of degree 3",
            messageOf<std::runtime_error>(
                [&] { FunctionEvaluator::deg3PolyEvalInPlace(x, {1, 2, 3}); }));

  // The first list is applied first: (1 + 2x)^2, not 1 + 2x^2.
  CTile res(*he);
  // With x = 3 the right order gives 7^2 = 49, while the reverse order would give 1 + 2 * 9 = 19.
  fe.compositePolynomialEvaluation(res, encrypt({3}), {{1, 2}, {0, 0, 1}}, MIN_DEPTH);
  EXPECT_EQ(49, decrypt(res, 1)[0]);
}

namespace {

/// 16 slots, depth 10, bootstrapping on its own when the levels run out.
HeConfigRequirement automaticBootstrappingRequirement()
{
  mocktest::MockupOptions options{.slots = 16, .depth = 10,
                                  .bootstrap = mocktest::bootstrapConfigWith(0, 4)};
  HeConfigRequirement req = mocktest::mockupRequirement(options);
  // Lets the evaluator bootstrap an operand that is short of levels. The test of non-finite
  // coefficients relies on it too, to show that a refusal comes before any bootstrap.
  req.automaticBootstrapping = true;
  return req;
}

} // namespace

TEST(FunctionEvaluatorAutomaticBootstrap, BootstrapsWhenTheLevelsLeftDoNotSuffice)
{
  MockupContext he;
  he.init(automaticBootstrappingRequirement());
  Encoder encoder(he);
  FunctionEvaluator fe(he);
  he.startOperationCountTrack();

  CTile x(he);
  // Index 2 is one level short of the three that degree 7 takes. Ending at 1 after those three
  // levels means that the bootstrap brought the operand to 4.
  encoder.encodeEncrypt(x, std::vector<double>{0.5, 1, -1, 0.25}, 2);
  fe.polyEvalInPlace(x, Coefs(8, 1.0), MIN_DEPTH);
  EXPECT_EQ(1, x.getChainIndex());
  std::vector<double> values = encoder.decryptDecodeDouble(x);
  values.resize(4);
  // The sum 1 + x + ... + x^7 equals (1 - x^8) / (1 - x) for x other than 1, so 0.5 gives 2 * (1 -
  // 1/256) = 1.9921875.
  EXPECT_EQ((std::vector<double>{1.9921875, 8, 0, 1.33331298828125}), values);
  EXPECT_EQ(1, he.getRunStats()->getOperationCount(RunStats::bootstrap));

  // Enough levels: no bootstrap.
  encoder.encodeEncrypt(x, std::vector<double>{0.5}, 4);
  // Four levels are left. Degree 7 takes three and degree 17 takes five. Degree 16 takes four,
  // which just fits, and the flag adds a fifth that does not.
  EXPECT_FALSE(fe.polyEvalNeedBs(x, Coefs(8, 1.0), MIN_DEPTH));
  EXPECT_TRUE(fe.polyEvalNeedBs(x, Coefs(18, 1.0), MIN_DEPTH));
  EXPECT_TRUE(fe.polyEvalNeedBs(x, 16, true));
  EXPECT_FALSE(fe.polyEvalNeedBs(x, 16, false));
}

TEST(FunctionEvaluatorCIBasedReducer, EqualChainIndexesMergeLikeCarries)
{
  auto he = mocktest::makeMockup({.slots = 4, .depth = 10});
  Encoder encoder(*he);
  const auto tile = [&](double v, int ci) {
    CTile c(*he);
    encoder.encodeEncrypt(c, std::vector<double>{v}, ci);
    return c;
  };
  CTile result(*he);
  CIBasedReducer reducer(result, &CTile::multiply);
  // Two tiles at index 5 merge at once into 6 at index 4. The 5 pushed at index 4 meets that
  // product and gives 30 at index 3. The 7 at index 8 finds no partner and waits for flush, which
  // yields 30 * 7 = 210 one level below the lower tile, at index 2.
  reducer.push(tile(2, 5));
  reducer.push(tile(3, 5));
  ASSERT_EQ(1u, reducer.getTiles().size());
  EXPECT_EQ(4, reducer.getTiles().begin()->first);
  reducer.push(tile(5, 4));
  ASSERT_EQ(1u, reducer.getTiles().size());
  EXPECT_EQ(3, reducer.getTiles().begin()->first);
  reducer.push(tile(7, 8));
  EXPECT_EQ(2u, reducer.getTiles().size());
  reducer.flush();
  EXPECT_EQ(210, encoder.decryptDecodeDouble(result)[0]);
  EXPECT_EQ(2, result.getChainIndex());
  // Counts the tiles pushed, not the products made or the tiles still held.
  EXPECT_EQ(4, reducer.getCount());

  CTile other(*he);
  // With nothing pushed there is no tile to hand over as the result, so flush asserts.
  CIBasedReducer empty(other, &CTile::multiply);
  EXPECT_TRUE(vostrine::testing::contains(messageOf<assert_error>([&] { empty.flush(); }),
                                          "Assertion failed"));
}

// NaN passes every size threshold of the evaluations as a zero coefficient:
// [0.5, nan, 1] at x = 1 would give 1.5. Every evaluator taking coefficients
// refuses a non-finite one before the operand changes, automatic
// bootstrapping included.
TEST(FunctionEvaluatorNonFiniteCoefficients, RefusedBeforeTheOperandChanges)
{
  MockupContext he;
  he.init(automaticBootstrappingRequirement());
  he.startOperationCountTrack();
  const Encoder encoder(he);
  const FunctionEvaluator fe(he);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The non-finite value appears first, in the middle and last, so a check of just one position
  // would miss some of the lists.
  const std::vector<Coefs> lists{{0.5, nan, 1}, {1, 1, nan}, {nan, 1}, {1, 2, 3, inf}, {-inf, 1}};

  // One way of evaluating, under a name for the failure trace. Every call stores its outcome in
  // its first argument, so a single check on that tile serves for all of them.
  struct Entry
  {
    std::string name;
    std::function<void(CTile&, const Coefs&)> call;
  };
  std::vector<Entry> entries;
  for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY}) {
    // type is captured by value because the lambda runs after this loop has ended; the evaluator
    // outlives the entries and can be held by reference.
    entries.push_back({"polyEvalInPlace " + std::to_string(type),
                       [&fe, type](CTile& x, const Coefs& c) { fe.polyEvalInPlace(x, c, type); }});
    entries.push_back({"polyEval " + std::to_string(type), [&fe, type](CTile& x, const Coefs& c) {
                         fe.polyEval(x, CTile(x), c, type);
                       }});
    entries.push_back({"polyEvalInPlaceWithoutBs " + std::to_string(type),
                       [&fe, type](CTile& x, const Coefs& c) {
                         fe.polyEvalInPlaceWithoutBs(x, c, type);
                       }});
  }
  // The finite list comes first, so the refusal has to look at all lists before applying any of
  // them. The product of cubics below is arranged the same way.
  entries.push_back({"composite", [&fe](CTile& x, const Coefs& c) {
                       fe.compositePolynomialEvaluationInPlace(x, {{1, 2}, c}, MIN_DEPTH);
                     }});
  entries.push_back({"degree 3", [](CTile& x, const Coefs& c) {
                       FunctionEvaluator::deg3PolyEvalInPlace(x, c);
                     }});
  entries.push_back({"product of cubics", [](CTile& x, const Coefs& c) {
                       FunctionEvaluator::evalProductOfPolyDeg4Or3(x, {{1, 2, 3, 4}, c});
                     }});
  entries.push_back({"Paterson-Stockmeyer", [&he](CTile& x, const Coefs& c) {
                       x = PatersonStockmeyerHe(he).sp(x, c);
                     }});
  // A single coefficient: the sum, not finite for every list.
  entries.push_back({"monomial", [&fe](CTile& x, const Coefs& c) {
                       std::vector<CTile> powers(3, CTile(x.getHeContext()));
                       powers[1] = x;
                       // powers is indexed by exponent, so entry 1 holds x and entry 0 is just a
                       // placeholder. The assignment to x happens only if nothing is thrown.
                       x = fe.computeMonomial(2, powers, std::accumulate(c.begin(), c.end(), 0.0));
                     }});
  // The coefficients but the last as roots, the last as the leading coefficient.
  entries.push_back({"by roots", [&fe](CTile& x, const Coefs& c) {
                       // In the second and fourth lists the non-finite value is the leading
                       // coefficient and in the others it is among the roots, so both arguments
                       // are checked.
                       fe.polyEvalByRootsInPlace(
                           x, std::vector<std::complex<double>>(c.begin(), c.end() - 1), c.back(), -1);
                     }});

  const std::vector<double> values{0.5, 1, -1, 0.25};
  for (const Entry& entry : entries)
    for (const Coefs& coefs : lists) {
      SCOPED_TRACE(entry.name + ", " + std::to_string(coefs.size()) + " coefficients");
      CTile x(he);
      // Chain index 2: every evaluation above would bootstrap first.
      encoder.encodeEncrypt(x, values, 2);
      const std::string message = messageOf<std::invalid_argument>([&] { entry.call(x, coefs); });
      // Just this part of the message is compared, since the rest depends on which evaluator
      // refused.
      EXPECT_TRUE(vostrine::testing::contains(message, "must be finite")) << message;
      EXPECT_EQ(2, x.getChainIndex());
      std::vector<double> kept = encoder.decryptDecodeDouble(x);
      kept.resize(values.size());
      EXPECT_EQ(values, kept);
    }
  // Counted over all entries and lists together, as tracking began before the first of them.
  EXPECT_EQ(0, he.getRunStats()->getOperationCount(RunStats::bootstrap));

  // Coefficients are numbered from 0, so 1 is the second one. The NaN is passed with its sign
  // flipped, yet the message must read plain nan.
  EXPECT_EQ("FunctionEvaluator::polyEvalInPlace - polynomial coefficients must be finite, while "
            "polynomial coefficient 1 is nan.",
            messageOf<std::invalid_argument>([&] {
              CTile x(he);
              encoder.encodeEncrypt(x, values, 2);
              fe.polyEvalInPlace(x, {0.5, -nan, 1}, MIN_DEPTH);
            }));
  // These two queries have no operand to protect, but a non-finite coefficient would make their
  // answer meaningless, so they refuse it as well.
  for (const Coefs& coefs : lists) {
    EXPECT_THROW(FunctionEvaluator::getPolyEvalMulDepth(coefs, NUMERICAL_STABILITY),
                 std::invalid_argument);
    EXPECT_THROW(FunctionEvaluator::polyEvalGetMaxExponent(coefs), std::invalid_argument);
  }
}
