#include "math/functions/PatersonStockmeyerHe.h"

#include "hebase/HeContext.h"
#include "math/MathUtils.h"
#include "math/functions/FunctionEvaluator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vostrine {

namespace {

/// The largest power of two strictly below j (j >= 2).
int largestPowerOf2Below(int j)
{
  return static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(j - 1)));
}

/// coefs without its trailing zero coefficients.
std::span<const double> withoutTrailingZeros(std::span<const double> coefs)
{
  size_t size = coefs.size();
  while (size > 0 && std::abs(coefs[size - 1]) <= PatersonStockmeyerHe::ZERO_EPS)
    --size;
  return coefs.first(size);
}

/// round(sqrt(n div 2)), the baby-step count of degree n.
int babyStepCount(int n)
{
  return static_cast<int>(std::round(std::sqrt(static_cast<double>(n / 2))));
}

/// tile *= coef; a scalar 1 changes nothing (an integer costs no level).
void scaleBy(CTile& tile, double coef)
{
  if (coef != 1)
    tile.multiplyScalar(coef);
}

} // namespace

PatersonStockmeyerHe::PatersonStockmeyerHe(const HeContext& he) : he(he), encoder(he) {}

bool PatersonStockmeyerHe::isZeroPolynomial(const std::vector<double>& coefs)
{
  return withoutTrailingZeros(coefs).empty();
}

void PatersonStockmeyerHe::validateNotZeroPolynomial(const std::vector<double>& coefs)
{
  if (isZeroPolynomial(coefs))
    throw std::runtime_error(
        "Can't evaluate a zero polynomial (all coefficients are smaller than " +
        MathUtils::toString(ZERO_EPS, 10) +
        ") to a CTile: the result will be a clear-text zero");
}

CTile PatersonStockmeyerHe::evalLinearPoly(const CTile& x, const std::vector<double>& coefs) const
{
  validateNotZeroPolynomial(coefs);
  if (coefs.size() == 2 && std::abs(coefs[1]) > ZERO_EPS) {
    CTile res(x);
    res.multiplyScalar(coefs[1]);
    res.addScalar(coefs[0]);
    return res;
  }
  CTile res(he);
  encoder.encodeEncrypt(res, std::vector<double>(he.slotCount(), coefs[0]), x.getChainIndex());
  return res;
}

CTile PatersonStockmeyerHe::horner(const CTile& x, const std::vector<double>& coefs) const
{
  CTile r(he);
  encoder.encodeEncrypt(r, std::vector<double>(he.slotCount(), 0.0), x.getChainIndex());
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
  if (n < 2)
    throw std::invalid_argument("PatersonStockmeyerHe::sp0 - the degree must be at least 2, "
                                "while it is " + std::to_string(n) + ".");
  const int half = n / 2;
  k = babyStepCount(n);
  const int m =
      static_cast<int>(std::ceil(std::log2(static_cast<long double>(n) / k + 1.0L)));
  const double root = std::sqrt(static_cast<double>(half));
  if (k < std::floor(root) || k > std::ceil(root))
    throw std::runtime_error("was expecting that k \approx sqrt(n/2)");
  if (static_cast<long long>(k) * ((1LL << m) - 1) < n)
    throw std::runtime_error("was expecting that k(2^m - 1) >= n");

  babySteps.clear();
  babySteps.emplace_back(he);
  babySteps.push_back(x);
  for (int j = 2; j <= k; ++j) {
    const int b = largestPowerOf2Below(j);
    CTile power(babySteps[b]);
    power.multiply(babySteps[j - b]);
    babySteps.push_back(std::move(power));
  }

  // giantSteps[j] = x^(2^j k), as far as degree n splits at them.
  giantSteps.clear();
  giantSteps.push_back(babySteps[k]);
  for (int j = 1; j < m && (static_cast<long long>(k) << j) <= n; ++j) {
    CTile square(giantSteps.back());
    square.square();
    giantSteps.push_back(std::move(square));
  }
  return m;
}

CTile PatersonStockmeyerHe::sp1(const CTile& x, const std::vector<double>& coefs, int m) const
{
  const std::span<const double> p = withoutTrailingZeros(coefs);
  if (p.size() < 3)
    return evalLinearPoly(x, std::vector<double>(p.begin(), p.end()));
  // Splitting at giant steps 0..J reaches degree k 2^(J+1) - 1.
  const int giants = std::min(m, static_cast<int>(giantSteps.size()));
  const long long maxDegree = giants > 0 ? (static_cast<long long>(k) << giants) - 1 : 0;
  if (static_cast<long long>(p.size()) - 1 > maxDegree)
    throw std::invalid_argument("PatersonStockmeyerHe::sp1 - the power tables reach degree " +
                                std::to_string(maxDegree) + ", while the polynomial has degree " +
                                std::to_string(p.size() - 1) + ": call sp0 for its degree first.");
  return evalPiece(p, giants);
}

CTile PatersonStockmeyerHe::evalPiece(std::span<const double> coefs, int giantLimit) const
{
  const int n = static_cast<int>(coefs.size()) - 1;
  if (n < k)
    return evalBabyStepCombination(coefs);
  // The largest giant step h = 2^j k <= n: p = Hi * x^h + Lo, Hi of degree
  // n - h < h.
  int j = 0;
  while (j + 1 < giantLimit && (static_cast<long long>(k) << (j + 1)) <= n)
    ++j;
  const int h = k << j;
  const std::span<const double> high = coefs.subspan(h);
  CTile res(giantSteps[j]);
  if (high.size() == 1)
    scaleBy(res, high[0]);
  else
    res.multiply(evalPiece(high, j));
  addPiece(res, coefs.first(h), j);
  return res;
}

CTile PatersonStockmeyerHe::evalBabyStepCombination(std::span<const double> coefs) const
{
  const size_t n = coefs.size() - 1;
  CTile res(babySteps[n]);
  scaleBy(res, coefs[n]);
  for (size_t i = 1; i < n; ++i) {
    if (std::abs(coefs[i]) <= ZERO_EPS)
      continue;
    CTile term(babySteps[i]);
    scaleBy(term, coefs[i]);
    res.add(term);
  }
  if (std::abs(coefs[0]) > ZERO_EPS)
    res.addScalar(coefs[0]);
  return res;
}

void PatersonStockmeyerHe::addPiece(CTile& res, std::span<const double> coefs, int giantLimit) const
{
  const std::span<const double> p = withoutTrailingZeros(coefs);
  if (p.size() == 1)
    res.addScalar(p[0]);
  else if (p.size() > 1)
    res.add(evalPiece(p, giantLimit));
}

CTile PatersonStockmeyerHe::sp(const CTile& x, const std::vector<double>& coefs)
{
  FunctionEvaluator::validatePolynomial(coefs, "PatersonStockmeyerHe::sp");
  return evaluate(x, coefs, getTablesDegree(coefs));
}

int PatersonStockmeyerHe::getTablesDegree(const std::vector<double>& coefs)
{
  const int degree = static_cast<int>(withoutTrailingZeros(coefs).size()) - 1;
  const int listDegree = static_cast<int>(coefs.size()) - 1;
  if (degree < 2 || babyStepCount(degree) == babyStepCount(listDegree))
    return degree;
  const auto depthWithTables = [&](int tablesDegree) {
    return FunctionEvaluator::measureMulDepth([&](const CTile& x) {
      return PatersonStockmeyerHe(x.getHeContext()).evaluate(x, coefs, tablesDegree);
    });
  };
  return depthWithTables(listDegree) < depthWithTables(degree) ? listDegree : degree;
}

CTile PatersonStockmeyerHe::evaluate(const CTile& x,
                                     const std::vector<double>& coefs,
                                     int tablesDegree)
{
  // Below degree 2 sp1 needs no tables.
  const int m = tablesDegree >= 2 ? sp0(x, tablesDegree) : 0;
  return sp1(x, coefs, m);
}

} // namespace vostrine
