/*
 * Evaluates polynomials on an encrypted tile by splitting them recursively around large powers of
 * x, which takes few ciphertext multiplications. sp is the driver: fewer than 3 coefficients go to
 * evalLinearPoly, otherwise sp0 picks k and m and fills the power tables, getSafeDivisor picks a
 * scaling, and sp1 recurses while reading the tables. A direct call of sp1 therefore needs an
 * earlier sp0 for the same x, and the m it returned. horner uses no tables.
 */
#include "math/PatersonStockmeyerHe.h"

#include "hebase/HeContext.h"
#include "math/FunctionEvaluator.h"
#include "math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vostrine {

namespace {

/// Leading coefficients of the recursion smaller than this in absolute value
/// make its long divisions ill-conditioned.
constexpr double MIN_SAFE_LEADING = 0.25;

/// The largest power of two strictly below j (j >= 2).
int largestPowerOf2Below(int j)
{
  // Subtracting 1 first makes the bound strict: j = 8 gives 4, j = 5 gives 4 and j = 2 gives 1.
  return static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(j - 1)));
}

} // namespace

PatersonStockmeyerHe::PatersonStockmeyerHe(const HeContext& he) : he(he), encoder(he) {}

bool PatersonStockmeyerHe::isZeroPolynomial(const std::vector<double>& coefs)
{
  for (double c : coefs)
    if (std::abs(c) > ZERO_EPS)
      return false;
  return true;
}

CTile PatersonStockmeyerHe::evalLinearPoly(const CTile& x, const std::vector<double>& coefs) const
{
  // An empty vector is rejected here too, so coefs[0] exists below.
  if (isZeroPolynomial(coefs))
    throw std::runtime_error(
        "Can't evaluate a zero polynomial (all coefficients are smaller than " +
        MathUtils::toString(ZERO_EPS, 10) +
        ") to a CTile: the result will be a clear-text zero");
  if (coefs.size() == 2 && std::abs(coefs[1]) > ZERO_EPS) {
    CTile res(x);
    res.multiplyScalar(coefs[1]);
    res.addScalar(coefs[0]);
    return res;
  }
  CTile res(he);
  // x contributes only its chain index here, which puts the fresh constant at the level of the
  // tile it stands in for.
  encoder.encodeEncrypt(res, std::vector<double>(he.slotCount(), coefs[0]), x.getChainIndex());
  return res;
}

CTile PatersonStockmeyerHe::horner(const CTile& x, const std::vector<double>& coefs) const
{
  CTile r(he);
  encoder.encodeEncrypt(r, std::vector<double>(he.slotCount(), 0.0), x.getChainIndex());
  // For {1, 2, 3} the steps are 0 * x + 3, then 3x + 2, then (3x + 2)x + 1; empty coefs return the
  // encrypted zeros.
  for (size_t i = coefs.size(); i-- > 0;) {
    r.multiply(x);
    r.addScalar(coefs[i]);
  }
  return r;
}

void PatersonStockmeyerHe::psAssertEquals(const CTile& expected,
                                          const CTile& actual,
                                          const std::string& title) const
{
  const std::vector<double> values = encoder.decryptDecodeDouble(expected);
  encoder.assertEquals(actual, title, values, 1e-6, false);
}

int PatersonStockmeyerHe::sp0(const CTile& x, int n)
{
  // m is the smallest count with k(2^m - 1) >= n. For n = 6, half is 3, k is 2 and m is log2(4) =
  // 2, reaching exactly 6; n = 7 keeps k = 2 but needs m = 3, reaching 14.
  const int half = n / 2;
  k = static_cast<int>(std::round(std::sqrt(static_cast<double>(half))));
  const int m =
      static_cast<int>(std::ceil(std::log2(static_cast<long double>(n) / k + 1.0L)));
  const double root = std::sqrt(static_cast<double>(half));
  if (k < std::floor(root) || k > std::ceil(root))
    throw std::runtime_error("was expecting that k \approx sqrt(n/2)");
  if (static_cast<long long>(k) * ((1LL << m) - 1) < n)
    throw std::runtime_error("was expecting that k(2^m - 1) >= n");

  babySteps.clear();
  // A placeholder for x^0, so that babySteps[j] is x^j.
  babySteps.emplace_back(he);
  babySteps.push_back(x);
  for (int j = 2; j <= k; ++j) {
    // Splitting at a power of two keeps the multiplication depth of x^j at ceil(log2 j): x^7 is
    // x^4 * x^3, depth 3 rather than 6.
    const int b = largestPowerOf2Below(j);
    CTile power(babySteps[b]);
    power.multiply(babySteps[j - b]);
    babySteps.push_back(std::move(power));
  }

  // giantSteps[j] = x^(2^j k) for j < m (the unused x^(2^m k) is not built);
  // giantStepProducts[j] = x^((2^j - 1) k).
  giantSteps.clear();
  giantStepProducts.clear();
  CTile d(babySteps[k]);
  giantSteps.push_back(d);
  giantStepProducts.emplace_back(he);
  CTile t(d);
  // With k = 2 and m = 2 this leaves x^2, x^4 in giantSteps and x^2, x^6 at indexes 1 and 2 of
  // giantStepProducts.
  for (int i = 0; i < m; ++i) {
    if (i > 0)
      t.multiply(d);
    giantStepProducts.push_back(t);
    if (i + 1 < m) {
      d.square();
      giantSteps.push_back(d);
    }
  }
  return m;
}

CTile PatersonStockmeyerHe::sp1(const CTile& x, const std::vector<double>& coefs, int m) const
{
  // The recursion ends here: Q and S have degree k(2^(m-1) - 1), which is 0 once m - 1 is 0.
  const int n = static_cast<int>(coefs.size()) - 1;
  if (n <= 1)
    return evalLinearPoly(x, coefs);

  // P = p + x^D.
  const int D = k * ((1 << m) - 1);
  // Adding x^D brings the degree to exactly D, which the split below relies on; the last step
  // subtracts it again. sp0 ensures D >= n, and in the inner calls D equals n.
  std::vector<double> P(coefs);
  if (D > n) {
    P.resize(D, 0.0);
    P.push_back(1.0);
  } else {
    P[n] += 1.0;
  }

  // P = x^h * Q + L.
  const int h = k << (m - 1);
  const int degQ = D - h;
  std::vector<double> Q(P.begin() + h, P.end());
  std::vector<double> R(P.begin(), P.begin() + h);
  // degQ equals h - k, so the x^(h-k) removed here returns as the leading 1 of S. That gives S the
  // same full degree as Q, and P = (x^h + C) * Q + S.
  R[h - k] -= 1.0;

  // R = C * Q + S, by long division from the top.
  std::vector<double> C(k, 0.0);
  for (int i = h - 1; i >= degQ; --i) {
    // Q[degQ] is the leading coefficient of P; getSafeDivisor exists to keep it away from 0.
    const double q = R[i] / Q[degQ];
    C[i - degQ] = q;
    for (int j = 0; j <= degQ; ++j)
      R[i - degQ + j] -= q * Q[j];
  }
  std::vector<double> S(R.begin(), R.begin() + degQ);
  S.push_back(1.0);

  const CTile A = sp1(x, Q, m - 1);
  const CTile B = sp1(x, S, m - 1);

  // T becomes (x^h + C) * A + B - x^D. C[0] is added as a scalar because babySteps[0] holds no
  // power.
  CTile T(giantSteps[m - 1]);
  T.addScalar(C[0]);
  for (int i = 1; i < k; ++i) {
    if (std::abs(C[i]) < ZERO_EPS)
      continue;
    CTile term(babySteps[i]);
    term.multiplyScalar(C[i]);
    T.add(term);
  }
  T.multiply(A);
  T.add(B);
  T.sub(giantStepProducts[m]);
  return T;
}

int PatersonStockmeyerHe::getSafeDivisor(const std::vector<double>& coefs, int k, int m)
{
  const int n = static_cast<int>(coefs.size()) - 1;
  const double leading = coefs.back();
  // The leading coefficients along the recursion are leading / L + j for
  // j = 1, 2, ... while the degree is k(2^m - 1) exactly, else 1, 2, ...
  const auto isSafe = [&](int divisor) {
    // Follows the Q branch only, as S always starts from a leading 1. For leading = -1, n = 6, k =
    // 2, m = 2, divisor 1 gives -1 + 1 = 0 and fails; divisor 2 gives 0.5, then 1.5, and is
    // chosen.
    double top = leading / divisor;
    int degree = n;
    for (int level = m; degree > 1 && level > 0; --level) {
      const int D = k * ((1 << level) - 1);
      top = D > degree ? 1.0 : top + 1.0;
      if (!(std::abs(top) >= MIN_SAFE_LEADING))
        return false;
      degree = k * ((1 << (level - 1)) - 1);
    }
    return true;
  };
  if (!std::isfinite(leading))
    return 1;
  // The range grows with the leading coefficient, since a larger one needs a larger divisor to
  // shrink; the cap bounds the search and keeps the cast in range.
  const int limit = static_cast<int>(std::min(4.0 * (std::abs(leading) + m) + 2, 1e6));
  for (int divisor = 1; divisor <= limit; ++divisor)
    if (isSafe(divisor))
      return divisor;
  return 1;
}

CTile PatersonStockmeyerHe::sp(const CTile& x, const std::vector<double>& coefs)
{
  FunctionEvaluator::validateFiniteCoefficients(coefs, "PatersonStockmeyerHe::sp");
  if (coefs.size() < 3)
    return evalLinearPoly(x, coefs);
  const int m = sp0(x, static_cast<int>(coefs.size()) - 1);
  const int divisor = getSafeDivisor(coefs, k, m);
  if (divisor == 1)
    return sp1(x, coefs, m);
  // The tables depend on x and the degree alone, so they serve the scaled coefficients as well.
  std::vector<double> scaled(coefs);
  for (double& c : scaled)
    c /= divisor;
  CTile res = sp1(x, scaled, m);
  res.multiplyScalar(divisor);
  return res;
}

} // namespace vostrine
