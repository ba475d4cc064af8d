// The evaluator on the SEAL CKKS context agrees with the clear computation
// within the scheme's noise.

#include "FunctionEvaluatorTestSupport.h"
#include "TestUtils.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/functions/MinMaxEvaluator.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vostrine;
using namespace vostrine::fetest;

namespace {

// Absolute tolerance per slot. It is far wider than in the tests on the other fixture, because
// CKKS results are approximate by design.
constexpr double NOISE = 1e-4;

// One context is created for the whole suite and released after its last test. The encoder and
// evaluator are built anew for each test from that context, which works because GoogleTest runs
// SetUpTestSuite before it constructs the first fixture object.
class FunctionEvaluatorSealTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    he = std::make_shared<SealCkksContext>();
    he->init(HeConfigRequirement::insecure(16, 10, 40, 10));
  }
  static void TearDownTestSuite() { he.reset(); }
  inline static std::shared_ptr<SealCkksContext> he;

  Encoder encoder{*he};
  FunctionEvaluator fe{*he};

  CTile encrypt(const std::vector<double>& values) const
  {
    CTile c(*he);
    // With -1 the tile starts at the top chain index, from which the polynomial test counts the
    // levels spent.
    encoder.encodeEncrypt(c, values, -1);
    return c;
  }

  std::vector<double> decrypt(const CTile& c, size_t n) const
  {
    std::vector<double> values = encoder.decryptDecodeDouble(c);
    // Keeps the first n slots; the rest of the tile is not compared.
    values.resize(n);
    return values;
  }
};

} // namespace

TEST_F(FunctionEvaluatorSealTest, PolynomialsByEveryType)
{
  const std::vector<double> points{0.5, -0.75, 1, 0};
  const std::vector<std::vector<double>> polys{
      {1, 2, 3}, {0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739}, {1, 0, 0, 2, 1},
      {0, 5e-9, 1}, {4, 6, 2}};
  // Depth is checked as well as value: getPolyEvalMulDepth must predict exactly what each method
  // spends. The term 5e-9 x is far below NOISE, so only the depth can show a difference in how it
  // is handled. {4, 6, 2} is twice a saved polynomial, which gives NUMERICAL_STABILITY a list it
  // can match.
  for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY})
    for (const std::vector<double>& coefs : polys) {
      CTile x = encrypt(points);
      fe.polyEvalInPlace(x, coefs, type);
      std::vector<double> expected;
      for (double p : points)
        expected.push_back(evalPoly(coefs, p));
      EXPECT_TRUE(near(expected, decrypt(x, 4), NOISE))
          << "type " << type << " degree " << coefs.size() - 1;
      EXPECT_EQ(he->getTopChainIndex() - FunctionEvaluator::getPolyEvalMulDepth(coefs, type),
                x.getChainIndex())
          << "type " << type << " degree " << coefs.size() - 1;
    }
}

TEST_F(FunctionEvaluatorSealTest, SignCompareInverseAndOneHot)
{
  const CTile x = encrypt({1, 0.5, 0, -1});
  EXPECT_TRUE(near({0.987160741703516, 0.999623629481778, 0, -0.987160741703516},
                   decrypt(fe.sign(x, 1, 1), 4), NOISE));
  EXPECT_TRUE(near({0.5, 0.5}, decrypt(fe.compare(x, x, 1, 1, 1.0), 2), NOISE));

  CTile inv = encrypt({0.5, 1, 1.5, 2});
  fe.inversePositive(inv, 0.5, 2.0, 5);
  std::vector<double> expected;
  for (double v : {0.5, 1.0, 1.5, 2.0})
    expected.push_back((1 - std::pow(1 - 0.8 * v, 32)) / v);
  EXPECT_TRUE(near(expected, decrypt(inv, 4), NOISE));

  std::vector<CTile> res;
  fe.oneHot(res, encrypt({0, 1, 2, 2, 0}), {0, 1, 2});
  ASSERT_EQ(3u, res.size());
  EXPECT_TRUE(near({1, 0, 0, 0, 1}, decrypt(res[0], 5), NOISE));
  EXPECT_TRUE(near({0, 1, 0, 0, 0}, decrypt(res[1], 5), NOISE));
  EXPECT_TRUE(near({0, 0, 1, 1, 0}, decrypt(res[2], 5), NOISE));

  CTile sig(*he);
  fe.sigmoid(sig, encrypt({1, 0}), SIGMOID_DEGREE_9_POLYNOMIAL);
  EXPECT_TRUE(near({0.72060475583200, 0.5}, decrypt(sig, 2), NOISE));

  CTile mx(*he);
  CTile ind(*he);
  // Both inputs are the same tile, so the comparison gives one half in each slot, and the maximum
  // must still be x itself.
  MinMaxEvaluator(*he, fe, VERBOSITY_NONE).max(mx, ind, x, x, 1, 1, 1.0, false);
  EXPECT_TRUE(near({1, 0.5, 0, -1}, decrypt(mx, 4), NOISE));
}

TEST_F(FunctionEvaluatorSealTest, ProductOfCubicsAndQuartics)
{
  CTile y = encrypt({0.5, -0.8});
  const std::vector<std::vector<double>> polys{{1, 0, 0, 1}, {0.5, 0, 1, 2, 1}};
  // The tile is replaced by the product of the polynomials at its old value. At 0.5 that is 1.125
  // * 1.0625 = 1.1953125.
  FunctionEvaluator::evalProductOfPolyDeg4Or3(y, polys);
  const auto p = [&](double v) { return evalPoly(polys[0], v) * evalPoly(polys[1], v); };
  EXPECT_TRUE(near({p(0.5), p(-0.8)}, decrypt(y, 2), NOISE));
}

// NaN would pass the size thresholds as a zero coefficient; the ciphertext is
// left as it was, byte for byte.
TEST_F(FunctionEvaluatorSealTest, NonFiniteCoefficientsAreRefused)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> lists{{0.5, nan, 1}, {1, 1, nan}, {nan, 1}, {1, inf}};
  for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY})
    for (const std::vector<double>& coefs : lists) {
      SCOPED_TRACE(std::to_string(type) + ", " + std::to_string(coefs.size()) + " coefficients");
      CTile x = encrypt({1, 0.5});
      // CKKS encryption is randomised, so a second encryption of the same values would differ; the
      // bytes have to be compared with an earlier save of this very tile.
      const std::string before = vostrine::testing::savedBytes(x);
      EXPECT_THROW(fe.polyEvalInPlace(x, coefs, type), std::invalid_argument);
      EXPECT_EQ(before, vostrine::testing::savedBytes(x));
    }
}
