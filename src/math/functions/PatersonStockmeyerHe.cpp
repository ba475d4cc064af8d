#include "math/functions/PatersonStockmeyerHe.h"

#include "hebase/HeContext.h"
#include "math/MathUtils.h"
#include "math/functions/FunctionEvaluator.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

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
template <typename Tile>
void scaleBy(Tile& tile, double coef)
{
  if (coef != 1)
    tile.multiplyScalar(coef);
}

/// Stands in for a CTile to follow an evaluation without ciphertexts: the
/// chain index as the CTile operations change it, and a count of the
/// ciphertext products.
class LevelTile
{
public:
  LevelTile() = default;
  LevelTile(int chainIndex, int* products) : chainIndex(chainIndex), products(products) {}

  int getChainIndex() const { return chainIndex; }
  void multiply(const LevelTile& other)
  {
    chainIndex = std::min(chainIndex, other.chainIndex) - 1;
    ++*products;
  }
  void square()
  {
    --chainIndex;
    ++*products;
  }
  /// An integer scalar costs no level.
  void multiplyScalar(double scalar)
  {
    if (!MathUtils::isInt(scalar))
      --chainIndex;
  }
  void add(const LevelTile& other) { chainIndex = std::min(chainIndex, other.chainIndex); }
  void addScalar(double) {}

private:
  int chainIndex = 0;
  int* products = nullptr;
};

/// ceil(log2(n / k + 1)), the giant-step count of degree n with k baby steps.
int giantStepCount(int n, int k)
{
  return static_cast<int>(std::ceil(std::log2(static_cast<long double>(n) / k + 1.0L)));
}

/// babySteps[i] = x^i for i = 1..k (index 0 holds empty), and giantSteps[j] =
/// x^(2^j k) as far as degree n splits at them, for j below m.
template <typename Tile>
void buildPowers(const Tile& x,
                 const Tile& empty,
                 int n,
                 int k,
                 int m,
                 std::vector<Tile>& babySteps,
                 std::vector<Tile>& giantSteps)
{
  babySteps.clear();
  babySteps.push_back(empty);
  babySteps.push_back(x);
  for (int j = 2; j <= k; ++j) {
    const int b = largestPowerOf2Below(j);
    Tile power(babySteps[b]);
    power.multiply(babySteps[j - b]);
    babySteps.push_back(std::move(power));
  }
  giantSteps.clear();
  giantSteps.push_back(babySteps[k]);
  for (int j = 1; j < m && (static_cast<long long>(k) << j) <= n; ++j) {
    Tile square(giantSteps.back());
    square.square();
    giantSteps.push_back(std::move(square));
  }
}

/// The recursive evaluation over built tables, for CTile and LevelTile alike.
template <typename Tile>
class Splitter
{
public:
  Splitter(int k, const std::vector<Tile>& babySteps, const std::vector<Tile>& giantSteps)
      : k(k), babySteps(babySteps), giantSteps(giantSteps)
  {}

  /// p(x) for a polynomial of degree at least 1 whose last coefficient does
  /// not vanish, using giant steps below giantLimit.
  Tile evalPiece(std::span<const double> coefs, int giantLimit) const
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
    Tile res(giantSteps[j]);
    if (high.size() == 1)
      scaleBy(res, high[0]);
    else
      res.multiply(evalPiece(high, j));
    addPiece(res, coefs.first(h), j);
    return res;
  }

private:
  int k;
  const std::vector<Tile>& babySteps;
  const std::vector<Tile>& giantSteps;

  /// A polynomial of degree 1 to k - 1 as a sum of scaled baby steps.
  Tile evalBabyStepCombination(std::span<const double> coefs) const
  {
    const size_t n = coefs.size() - 1;
    Tile res(babySteps[n]);
    scaleBy(res, coefs[n]);
    for (size_t i = 1; i < n; ++i) {
      if (std::abs(coefs[i]) <= PatersonStockmeyerHe::ZERO_EPS)
        continue;
      Tile term(babySteps[i]);
      scaleBy(term, coefs[i]);
      res.add(term);
    }
    if (std::abs(coefs[0]) > PatersonStockmeyerHe::ZERO_EPS)
      res.addScalar(coefs[0]);
    return res;
  }

  /// res += p(x), p possibly zero or constant.
  void addPiece(Tile& res, std::span<const double> coefs, int giantLimit) const
  {
    const std::span<const double> p = withoutTrailingZeros(coefs);
    if (p.size() == 1)
      res.addScalar(p[0]);
    else if (p.size() > 1)
      res.add(evalPiece(p, giantLimit));
  }
};

/// The levels and products of p (degree at least 2, no trailing zeros) with
/// k baby steps.
PatersonStockmeyerHe::Plan planWith(std::span<const double> p, int k)
{
  const int n = static_cast<int>(p.size()) - 1;
  PatersonStockmeyerHe::Plan plan;
  plan.k = k;
  std::vector<LevelTile> babySteps;
  std::vector<LevelTile> giantSteps;
  buildPowers(LevelTile(0, &plan.products), LevelTile(), n, k, giantStepCount(n, k), babySteps,
              giantSteps);
  plan.levels = -Splitter<LevelTile>(k, babySteps, giantSteps)
                     .evalPiece(p, static_cast<int>(giantSteps.size()))
                     .getChainIndex();
  return plan;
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
  const int count = babyStepCount(n);
  const int m = giantStepCount(n, count);
  const double root = std::sqrt(static_cast<double>(half));
  if (count < std::floor(root) || count > std::ceil(root))
    throw std::runtime_error("was expecting that k \approx sqrt(n/2)");
  if (static_cast<long long>(count) * ((1LL << m) - 1) < n)
    throw std::runtime_error("was expecting that k(2^m - 1) >= n");
  return buildTables(x, n, count);
}

int PatersonStockmeyerHe::buildTables(const CTile& x, int n, int count)
{
  k = count;
  const int m = giantStepCount(n, k);
  buildPowers(x, CTile(he), n, k, m, babySteps, giantSteps);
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
  return Splitter<CTile>(k, babySteps, giantSteps).evalPiece(p, giants);
}

CTile PatersonStockmeyerHe::sp(const CTile& x, const std::vector<double>& coefs)
{
  FunctionEvaluator::validatePolynomial(coefs, "PatersonStockmeyerHe::sp");
  const Plan chosen = plan(coefs);
  const std::span<const double> p = withoutTrailingZeros(coefs);
  // Below degree 2 sp1 needs no tables.
  const int m = chosen.k > 0 ? buildTables(x, static_cast<int>(p.size()) - 1, chosen.k) : 0;
  return sp1(x, coefs, m);
}

PatersonStockmeyerHe::Plan PatersonStockmeyerHe::plan(const std::vector<double>& coefs)
{
  validateNotZeroPolynomial(coefs);
  const std::span<const double> p = withoutTrailingZeros(coefs);
  const int n = static_cast<int>(p.size()) - 1;
  if (n < 2) {
    // evalLinearPoly: c1 x + c0, or a fresh encryption of c0.
    Plan linear;
    linear.levels = n == 1 && !MathUtils::isInt(p[1]) ? 1 : 0;
    return linear;
  }
  Plan best;
  int previous = 0;
  for (int t = n; t <= 4 * n + 4; ++t) {
    const int count = babyStepCount(t);
    if (count == previous)
      continue;  // t grows, so equal counts come in a row
    previous = count;
    const Plan candidate = planWith(p, count);
    // Ties keep the smaller k, found first.
    if (best.k == 0 || candidate.levels < best.levels ||
        (candidate.levels == best.levels && candidate.products < best.products))
      best = candidate;
  }
  return best;
}

int PatersonStockmeyerHe::getMulDepth(const std::vector<double>& coefs)
{
  return plan(coefs).levels;
}
} // namespace vostrine
