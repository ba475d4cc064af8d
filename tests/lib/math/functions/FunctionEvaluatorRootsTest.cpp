/*
 * Checks polynomials that are kept together with their roots, and evaluation that multiplies (x -
 * root) factors instead of summing powers. Tests without a fixture work in the clear: they expand
 * the roots of the saved entries, look entries up by coefficients and try to build malformed ones.
 * Tests on the fixture evaluate encrypted slots and compare them with the same polynomial computed
 * in the clear. The two halves depend on each other, since a wrong match in the lookup would make
 * the encrypted evaluation use the roots of another polynomial.
 */
#include "FunctionEvaluatorTestSupport.h"
#include "TestUtils.h"

#include "math/functions/PolyRootsSaver.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vostrine;
using namespace vostrine::fetest;
using vostrine::testing::messageOf;

namespace {

using Complex = std::complex<double>;
using Coefs = std::vector<double>;

class FunctionEvaluatorRootsTest : public FunctionEvaluatorFixture
{};

/// The saved tables of degree 27, 15 and 29 as they were given: odd
/// coefficients and the free one, 0 at the other even indexes.
const std::vector<std::pair<size_t, std::vector<std::pair<int, double>>>> ODD_TABLES{
    {28, {{0, -9.27991756967991e-46}, {1, 16.8285511926011}, {27, -0.424938020467471}}},
    {16, {{0, -3.38572283433492e-47}, {1, 24.905214319375403}, {15, -16860.262134719}}},
    {30, {{0, 6.7287496871653e-48}, {1, 5.31755497689391}, {29, 0.17814215695649502}}},
};

} // namespace

// The roots of every saved polynomial, expanded and scaled by the leading
// coefficient, give back its stored coefficients.
TEST(FunctionEvaluatorSavedPolynomials, RootsExpandToTheStoredCoefficients)
{
  // Entries are held divided by their leading coefficient, so the last one is 1 and the plain
  // product of (x - root) factors can be compared with them directly.
  const std::vector<PolyRootsSaver>& saved = FunctionEvaluator::savedPolynomials;
  ASSERT_EQ(5u, saved.size());
  for (size_t t = 0; t < saved.size(); ++t) {
    const Coefs& stored = saved[t].getCoefficients();
    ASSERT_EQ(saved[t].getRoots().size() + 1, stored.size());
    EXPECT_EQ(1.0, stored.back());
    const std::vector<Complex> expanded = FunctionEvaluator::expandPoly(saved[t].getRoots());
    double largest = 0;
    for (double c : stored)
      largest = std::max(largest, std::abs(c));
    for (size_t i = 0; i < stored.size(); ++i) {
      // Odd coefficients are compared one by one; the even ones, 0 as given,
      // against the polynomial's largest.
      const double tolerance = 1e-9 * (i % 2 == 1 ? std::abs(stored[i]) : largest);
      EXPECT_NEAR(stored[i], expanded[i].real(), tolerance) << "table " << t << " index " << i;
      EXPECT_NEAR(0, expanded[i].imag(), 1e-9 * largest) << "table " << t << " index " << i;
    }
  }
  // The tables as given, in their own scale: free coefficient, first and last.
  for (size_t t = 0; t < ODD_TABLES.size(); ++t) {
    // The odd tables start at index 2 of the saved list. Multiplying by the leading coefficient
    // undoes the stored division, and EXPECT_DOUBLE_EQ allows for the rounding of both operations.
    const PolyRootsSaver& entry = saved[t + 2];
    ASSERT_EQ(ODD_TABLES[t].first, entry.getCoefficients().size());
    const double leading = ODD_TABLES[t].second.back().second;
    for (const auto& [index, value] : ODD_TABLES[t].second)
      EXPECT_DOUBLE_EQ(value, entry.getCoefficients()[index] * leading);
    // Starts at 2 because the free coefficient is tiny but not 0 in these tables.
    for (size_t i = 2; i < entry.getCoefficients().size(); i += 2)
      EXPECT_EQ(0, entry.getCoefficients()[i]);
  }
}

TEST(FunctionEvaluatorSavedPolynomials, LookupNeedsCloseAgreement)
{
  PolyRootsSaver out;
  // The lookup ignores a common factor: {4, 6, 2} divided by 2 is {2, 3, 1}, and {-2, 3, -1}
  // divided by -1 is {2, -3, 1}. The entry returned holds the divided form, so a caller has to
  // apply the leading coefficient itself.
  EXPECT_TRUE(FunctionEvaluator::findSavedPolynomial(out, {4, 6, 2}));
  EXPECT_EQ((Coefs{2, 3, 1}), out.getCoefficients());
  EXPECT_TRUE(FunctionEvaluator::findSavedPolynomial(out, {-2, 3, -1}));
  EXPECT_EQ((Coefs{2, -3, 1}), out.getCoefficients());
  // Even a deviation of 1e-6 in one coefficient is too much for the lookup. A zero leading
  // coefficient, a shorter list and NaN must also end in "not found" and not in an exception.
  for (const Coefs& other : {Coefs{2.009, 3, 1}, Coefs{2, 3, 1.02}, Coefs{2, 3 + 1e-6, 1},
                             Coefs{2, 3, 0}, Coefs{2, 3}, Coefs{2, std::nan(""), 1}})
    EXPECT_FALSE(FunctionEvaluator::findSavedPolynomial(out, other)) << other[0];

  const PolyRootsSaver& quadratic = FunctionEvaluator::savedPolynomials[0];
  // With an explicit tolerance the match can be looser: 2.009 is accepted at 0.01, though the
  // lookup above refuses it. A leading 1.02 fails because dividing by it moves the others to about
  // 1.961 and 2.941.
  EXPECT_TRUE(quadratic.isEqual({4, 6, 2}, 0.01));
  EXPECT_FALSE(quadratic.isEqual({2, 3, 1.02}, 0.01));
  EXPECT_TRUE(quadratic.isEqual({2.009, 3, 1}, 0.01));
  EXPECT_EQ((Coefs{0.5, 1}), PolyRootsSaver({2, 4}, {Complex(-0.5)}).getCoefficients());
  EXPECT_EQ("Can not create PolyRootsSaver: The number of coefficients should be greater by one "
            "than the number of roots. 3 coefficients are given, while 1 roots are given.",
            messageOf<std::invalid_argument>([] { PolyRootsSaver({1, 2, 3}, {Complex(1)}); }));
}

// A saved polynomial never holds NaN or infinity: non-finite coefficients or
// roots, and a leading 0 that the normalisation would divide by, are refused.
TEST(FunctionEvaluatorSavedPolynomials, NonFiniteFormsAreRefused)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    Coefs coefs;
    std::vector<Complex> roots;
    std::string message;
  };
  // The coefficients are checked both before and after the division. An infinite leading one is
  // reported as given, at index 2, while 1e-320 is finite and not 0 but makes 2 / 1e-320 overflow,
  // so the message names coefficient 0.
  const std::vector<Case> cases{
      {{2, nan, 1}, {1, 2}, "PolyRootsSaver - polynomial coefficients must be finite, while "
                            "polynomial coefficient 1 is nan."},
      {{2, 3, inf}, {1, 2}, "PolyRootsSaver - polynomial coefficients must be finite, while "
                            "polynomial coefficient 2 is inf."},
      {{2, 3, 1}, {1, Complex(0, nan)}, "PolyRootsSaver - roots must be finite, while root 1 is "
                                        "(0, nan)."},
      {{2, 3, 0}, {1, 2}, "PolyRootsSaver - the leading coefficient must not be 0."},
      {{2, 3, 1e-320}, {1, 2}, "PolyRootsSaver - polynomial coefficients must be finite, while "
                               "polynomial coefficient 0 is inf."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.message,
              messageOf<std::invalid_argument>([&] { PolyRootsSaver(c.coefs, c.roots); }));
}

// A polynomial close to a saved one, but not equal, is not taken for it.
TEST_F(FunctionEvaluatorRootsTest, NumericalStabilityUsesASavedPolynomialOnlyWhenItAgrees)
{
  // The first list is near a saved polynomial, and using that one's roots would give 2 instead of
  // 2.009 at x = 0, far outside 1e-12. The other two are 2 and -3 times a saved polynomial, so
  // they come out right only if the leading coefficient is multiplied back in.
  for (const Coefs& coefs : {Coefs{2.009, 3, 1}, Coefs{4, 6, 2}, Coefs{-6, 9, -3}}) {
    CTile x = encrypt({0, 1, -1.5});
    fe.polyEvalInPlace(x, coefs, NUMERICAL_STABILITY);
    EXPECT_TRUE(near({evalPoly(coefs, 0), evalPoly(coefs, 1), evalPoly(coefs, -1.5)},
                     decrypt(x, 3), 1e-12))
        << coefs[0];
  }
}

TEST_F(FunctionEvaluatorRootsTest, SavedSignPolynomialsByRoots)
{
  const std::vector<double> points{0.9, -0.5, 0.1, -0.02};
  for (size_t t = 2; t < 5; ++t) {
    const PolyRootsSaver& entry = FunctionEvaluator::savedPolynomials[t];
    Coefs coefs = entry.getCoefficients();
    // These are the last values of ODD_TABLES; they bring the stored coefficients back to the
    // scale in which the tables were given.
    const double leading = t == 2 ? -0.424938020467471 : t == 3 ? -16860.262134719 : 0.17814215695649502;
    for (double& c : coefs)
      c *= leading;
    CTile x = encrypt(points);
    fe.numericalStabilityPolyEvalInPlace(x, coefs);
    std::vector<double> expected;
    for (double p : points)
      expected.push_back(evalPoly(coefs, p));
    EXPECT_TRUE(near(expected, decrypt(x, 4), 1e-8)) << "table " << t;
  }
}

TEST_F(FunctionEvaluatorRootsTest, EvaluationByRootsInBlocks)
{
  // The complex roots form a conjugate pair, so the product is real and the lambda may drop the
  // imaginary part. At 0.5 with leading 1 it is (-0.5)(2.5)(1)(-2.5) = 3.125, where the 1 comes
  // from the pair.
  const std::vector<Complex> roots{1, -2, Complex(0.5, 1), Complex(0.5, -1), 3};
  const auto p = [&](double x, double leading) {
    Complex r = leading;
    for (const Complex& root : roots)
      r *= x - root;
    return r.real();
  };
  // The block size may change how the factors are grouped but not the value; 2 and 3 do not divide
  // the five roots evenly, and 5 covers them at once.
  for (int blockSize : {0, 1, 2, 3, 5}) {
    for (double leading : {1.0, -2.5}) {
      CTile res(*he);
      fe.polyEvalByRoots(res, encrypt({0.5, -1.25, 2}), roots, leading, blockSize);
      EXPECT_TRUE(near({p(0.5, leading), p(-1.25, leading), p(2, leading)}, decrypt(res, 3), 1e-12))
          << "block " << blockSize << " leading " << leading;
    }
  }
  // One root and leading 1: a subtraction, no level.
  CTile x = encrypt({0.5, 4});
  fe.polyEvalByRootsInPlace(x, {Complex(1.5)}, 1, -1);
  EXPECT_EQ(TOP, x.getChainIndex());
  EXPECT_EQ((std::vector<double>{-1, 2.5}), decrypt(x, 2));
  EXPECT_EQ("polyEvalByRoots requires \"blockSize\" to be no more than 30. The given value is 31",
            messageOf<std::invalid_argument>([&] { fe.polyEvalByRootsInPlace(x, roots, 1, 31); }));
  EXPECT_TRUE(vostrine::testing::contains(
      messageOf<assert_error>([&] { fe.polyEvalByRootsInPlace(x, {}, 1, 2); }),
      "Assertion failed: roots.size() > 0"));

  // Coefficients come lowest degree first: (x - 1)(x - 2) = 2 - 3x + x^2. The limit of 30 roots
  // checked next equals the largest block size accepted above.
  const std::vector<Complex> expanded = FunctionEvaluator::expandPoly({1, 2});
  EXPECT_EQ((std::vector<Complex>{2, -3, 1}), expanded);
  EXPECT_TRUE(vostrine::testing::contains(
      messageOf<assert_error>(
          [] { FunctionEvaluator::expandPoly(std::vector<Complex>(31, Complex(1))); }),
      "Assertion failed: k <= 30"));
}
