/*
 * Evaluates polynomials and integer powers on encrypted tiles, with coefficients given in clear or
 * as ciphertexts. The polyEvalInPlace overloads check the input, bootstrap the tile when the
 * levels left are too few, and pass on to polyEvalInPlaceWithoutBs; for clear coefficients that
 * one picks the method by EvalType. The depth functions predict the levels each method consumes,
 * so they must change together with the evaluation code. Powers are split by the largest power of
 * two below the exponent, and a vector indexed by exponent shares them between monomials. The
 * numerically stable method instead folds the root of each coefficient into x before raising it.
 */
#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/functions/PatersonStockmeyerHe.h"
#include "math/functions/PolyRootsSaver.h"
#include "math/shape/SimpleCTileReducer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <span>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vostrine {

namespace {

/// ceil(log2(n)) for n >= 1.
int ceilLog2(int64_t n)
{
  int d = 0;
  // For n = 5 the loop passes 1, 2 and 4 and stops at 8, giving 3; n = 1 gives 0.
  while ((int64_t{1} << d) < n)
    ++d;
  return d;
}

/// The largest power of two strictly below n (n >= 2).
int largestPowerOf2Below(int n)
{
  // Subtracting one makes the bound strict: 9 gives 8, while 8 gives 4 and not itself.
  return static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(n - 1)));
}

/// Levels left above the bootstrapping chain index.
int levelsLeft(const HeContext& he, const CTile& src)
{
  return src.getChainIndex() - he.getMinChainIndexForBootstrapping();
}

/// numCoefs < levels, with levels read as unsigned: a negative count of
/// levels never asks for a bootstrap.
bool fewerCoefsThanLevels(size_t numCoefs, int levels)
{
  // For example, levels = -2 is read as 4294967294, so the comparison holds for ordinary
  // coefficient counts.
  return numCoefs < static_cast<size_t>(static_cast<unsigned int>(levels));
}

/// The signed coef^(1/degree) of a numerically stable monomial.
double signedRoot(double coef, int degree)
{
  const double r = std::pow(std::abs(coef), 1.0 / degree);
  // An odd degree can carry the sign: -8 at degree 3 gives -2. An even degree cannot, so -16 at
  // degree 4 gives 2 and the caller has to negate the power.
  return coef < 0 && degree % 2 == 1 ? -r : r;
}

// The root is compared, not the coefficient itself, so a tiny coefficient can still matter at a
// high degree: 1e-10 at degree 10 has the root 0.1. The degree must be at least 1.
bool isNegligibleForStability(double coef, int degree)
{
  return std::pow(std::abs(coef), 1.0 / degree) <= FunctionEvaluator::epsilonMin;
}

/// The chain index of the lazy (raw) product coef * x^degree, degree >= 2,
/// for x at chainIndex: the scalar costs a level unless it is 1 or an
/// integer, and the powers ceil(log2 degree) - 1 before the raw product.
int lazyMonomialChainIndex(double coef, int degree, int chainIndex)
{
  const double v = signedRoot(coef, degree);
  const int scalarLevels = v == 1 || MathUtils::isInt(v) ? 0 : 1;
  // From chain index 10, 0.25x^2 has the root 0.5 and ends at 10 - 1 - 1 + 1 = 9, while x^5 needs
  // no scalar and ends at 10 - 3 + 1 = 8.
  return chainIndex - scalarLevels - ceilLog2(degree) + 1;
}

/// Multiplies by a coefficient; a scalar 1 changes nothing.
void applyCoef(CTile& tile, double coef)
{
  if (coef != 1)
    tile.multiplyScalar(coef);
}

void applyCoef(CTile& tile, const CTile& coef) { tile.multiply(coef); }

bool isOne(double coef) { return coef == 1; }

// The value of an encrypted coefficient is unknown, so it is never taken for one. This also keeps
// products with it out of the power cache.
bool isOne(const CTile&) { return false; }

/// coef * x^exp, building and caching the powers in powersStore (entry 1 is
/// x). A stored power serves a ciphertext coefficient or a scalar 1; another
/// scalar goes down into the deeper factor, where it costs no extra level.
template <typename Coef>
CTile monomialOf(const HeContext& he, int exp, std::vector<CTile>& powersStore, const Coef& coef)
{
  // The store must reach beyond exp and hold x in entry 1 before the first call; the recursion
  // ends there.
  always_assert(exp > 0 && exp < (int32_t)powersStore.size());
  always_assert(!powersStore[1].isEmpty());
  if (exp == 1 || (!powersStore[exp].isEmpty() && (std::is_same_v<Coef, CTile> || isOne(coef)))) {
    CTile res(powersStore[exp]);
    applyCoef(res, coef);
    return res;
  }
  // An exponent of 7 splits into g = 4 and d = 3, and 8 into 4 and 4. The remainder d is equal to
  // g only when exp is a power of two.
  const int g = largestPowerOf2Below(exp);
  const int d = exp - g;
  if (d == g) {
    if (powersStore[exp].isEmpty()) {
      CTile half = monomialOf(he, g, powersStore, 1.0);
      half.square();
      powersStore[exp] = std::move(half);
    }
    // A power of two has no shallower factor to hide the coefficient in, so a fractional scalar
    // costs one level more here. getPolyEvalMulDepth counts that level.
    CTile res(powersStore[exp]);
    applyCoef(res, coef);
    return res;
  }
  CTile res = monomialOf(he, g, powersStore, 1.0);
  CTile u(he);
  // Here d lies strictly between two powers of two, so the recursion never puts the coefficient on
  // a bare square. For c*x^7 it computes x^4 * (x^2 * (c*x)), which stays at depth 3.
  if (d > g / 2) {
    // The deeper factor takes the coefficient.
    u = monomialOf(he, d, powersStore, coef);
  } else {
    // The shallow factor has a spare level for the coefficient.
    u = monomialOf(he, d, powersStore, 1.0);
    // For c*x^5 the factor c*x reaches depth 1, still above the depth 2 of x^4, so the product
    // keeps depth 3.
    applyCoef(u, coef);
  }
  res.multiply(u);
  // Only pure powers may enter the store; a cached product with a coefficient would spoil the
  // later monomials built on it.
  if (isOne(coef))
    powersStore[exp] = res;
  return res;
}

/// The depth check of the tile evaluations of a polynomial.
void validatePolynomialDepth(const CTile& src,
                             const std::vector<double>& coefs,
                             EvalType type,
                             const std::string& operation)
{
  FunctionEvaluator::validateDepth(
      src.getHeContext(), src.getChainIndex(),
      [&] { return FunctionEvaluator::getPolyEvalMulDepth(coefs, type); },
      operation + " of this polynomial by this evaluation type", "tile");
}

[[noreturn]] void throwZeroPolynomial()
{
  throw std::runtime_error("Can't evaluate a zero polynomial (all coefficients are smaller than " +
                           MathUtils::toString(FunctionEvaluator::POLY_EVAL_EPS, 10) +
                           ") to a CTile: the result will be a clear-text zero");
}

} // namespace

FunctionEvaluator::FunctionEvaluator(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity)
{}

// ----- Dispatch and bootstrapping -----

void FunctionEvaluator::validateEvalType(EvalType type)
{
  // An EvalType can hold other values through a cast, so the known ones are listed explicitly.
  if (type != PATERSONSTOCKMAYER && type != EFFICIENT_POWERS && type != MIN_DEPTH &&
      type != NUMERICAL_STABILITY)
    throw std::runtime_error("Evaluation type not supported");
}

namespace {

/// "nan", "inf" or "-inf" (glibc would print "-nan" for some NaNs).
std::string nonFiniteText(double value)
{
  if (std::isnan(value))
    return "nan";
  return value < 0 ? "-inf" : "inf";
}

std::string valueText(double value)
{
  return std::isfinite(value) ? MathUtils::toString(value, 10) : nonFiniteText(value);
}

std::string valueText(const std::complex<double>& value)
{
  return "(" + valueText(value.real()) + ", " + valueText(value.imag()) + ")";
}

bool isFinite(double value) { return std::isfinite(value); }

bool isFinite(const std::complex<double>& value)
{
  return std::isfinite(value.real()) && std::isfinite(value.imag());
}

template <typename T>
void requireFinite(std::span<const T> values, const char* what, const char* operation)
{
  // Stops at the first value that is not finite and reports its index. An empty list passes. The
  // message appends an s to the given noun, so it must be passed in the singular.
  for (size_t i = 0; i < values.size(); ++i)
    if (!isFinite(values[i]))
      throw std::invalid_argument(std::string(operation) + " - " + what +
                                  "s must be finite, while " + what + " " + std::to_string(i) +
                                  " is " + valueText(values[i]) + ".");
}

} // namespace

void FunctionEvaluator::validateFiniteCoefficients(std::span<const double> coefs,
                                                   const char* operation)
{
  requireFinite(coefs, "polynomial coefficient", operation);
}

void FunctionEvaluator::validatePolynomial(std::span<const double> coefs, const char* operation)
{
  // The finiteness check accepts an empty list, so emptiness is refused separately, before code
  // that reads coefs[0] or the last entry.
  if (coefs.empty())
    throw std::invalid_argument(std::string(operation) +
                                " - the coefficient list is empty, while a polynomial needs at "
                                "least its free coefficient.");
  validateFiniteCoefficients(coefs, operation);
}

void FunctionEvaluator::validateFiniteCoefficients(std::span<const std::complex<double>> coefs,
                                                   const char* operation)
{
  requireFinite(coefs, "polynomial coefficient", operation);
}

void FunctionEvaluator::validateFiniteCoefficients(const std::vector<std::vector<double>>& polys,
                                                   const char* operation)
{
  // The index in the error counts within one polynomial and does not tell which polynomial of the
  // list it was.
  for (const std::vector<double>& poly : polys)
    validateFiniteCoefficients(poly, operation);
}

void FunctionEvaluator::validateFiniteRoots(std::span<const std::complex<double>> roots,
                                            double leadingCoef,
                                            const char* operation)
{
  requireFinite(roots, "root", operation);
  if (!std::isfinite(leadingCoef))
    throw std::invalid_argument(std::string(operation) +
                                " - the leading coefficient must be finite, while it is " +
                                nonFiniteText(leadingCoef) + ".");
}

void FunctionEvaluator::polyEvalInPlace(CTile& src,
                                        const std::vector<double>& coefs,
                                        EvalType type) const
{
  // All checks come before the bootstrap, so input that they refuse neither costs one nor changes
  // src.
  validateEvalType(type);
  validatePolynomial(coefs, "FunctionEvaluator::polyEvalInPlace");
  validatePolynomialDepth(src, coefs, type, "FunctionEvaluator::polyEvalInPlace");
  if (polyEvalNeedBs(src, coefs, type))
    src.bootstrap();
  polyEvalInPlaceWithoutBs(src, coefs, type);
}

void FunctionEvaluator::polyEvalInPlaceWithoutBs(CTile& src,
                                                 const std::vector<double>& coefs,
                                                 EvalType type) const
{
  // Checked again because this method can be called directly; such a caller gets neither the depth
  // check of polyEvalInPlace nor its bootstrap up front.
  validatePolynomial(coefs, "FunctionEvaluator::polyEvalInPlaceWithoutBs");
  switch (type) {
    case PATERSONSTOCKMAYER:
      src = PatersonStockmeyerHe(he).sp(src, coefs);
      break;
    case EFFICIENT_POWERS:
      efficientPowersPolyEvalInPlace(src, coefs);
      break;
    case MIN_DEPTH:
      minDepthPolyEvalInPlace(src, coefs);
      break;
    case NUMERICAL_STABILITY:
      numericalStabilityPolyEvalInPlace(src, coefs);
      break;
    default:
      throw std::runtime_error("Evaluation type not supported");
  }
}

void FunctionEvaluator::polyEval(CTile& res,
                                 const CTile& src,
                                 const std::vector<double>& coefs,
                                 EvalType type) const
{
  validatePolynomial(coefs, "FunctionEvaluator::polyEval");
  if (type != PATERSONSTOCKMAYER) {
    // The other methods work in place, so they get a copy: src stays unchanged, and res may be the
    // same tile as src.
    CTile r(src);
    polyEvalInPlace(r, coefs, type);
    res = std::move(r);
    return;
  }
  validatePolynomialDepth(src, coefs, type, "FunctionEvaluator::polyEval");
  // Paterson-Stockmeyer returns a new tile, so src is copied only when it must be bootstrapped.
  if (polyEvalNeedBs(src, coefs, type)) {
    CTile bootstrapped(src);
    bootstrapped.bootstrap();
    res = PatersonStockmeyerHe(he).sp(bootstrapped, coefs);
    return;
  }
  res = PatersonStockmeyerHe(he).sp(src, coefs);
}

CTile FunctionEvaluator::patersonStockmeyerPolyEval(const CTile& src,
                                                    const std::vector<double>& coefs) const
{
  // Goes straight to the method, with no depth check or bootstrap made here.
  return PatersonStockmeyerHe(he).sp(src, coefs);
}

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src,
                                       const std::vector<double>& coefs,
                                       EvalType type) const
{
  validatePolynomial(coefs, "FunctionEvaluator::polyEvalNeedBs");
  if (!he.getAutomaticBootstrapping())
    return false;
  const int levels = levelsLeft(he, src);
  // With fewer coefficients than levels the answer is no without working out the depth, which for
  // NUMERICAL_STABILITY can mean a trial evaluation. Five coefficients with six levels left stop
  // here.
  if (fewerCoefsThanLevels(coefs.size(), levels))
    return false;
  // Exactly enough levels is enough: a depth of 3 with 3 levels left needs no bootstrap, with 2 it
  // does.
  return levels < getPolyEvalMulDepth(coefs, type);
}

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src, int numCoefs, bool normalized) const
{
  if (!he.getAutomaticBootstrapping())
    return false;
  // This overload has no shortcut by coefficient count, so a negative number of levels does ask
  // for a bootstrap, unlike in the overload above.
  return levelsLeft(he, src) < getPolyEvalMulDepth(numCoefs, normalized);
}

void FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(CTile& src, int depth)
{
  const HeContext& context = src.getHeContext();
  // This depends on the context being able to bootstrap, not on the automatic setting. With a
  // minimum index of 3 and a depth of 2, a tile at 4 is bootstrapped and one at 5 is not.
  if (context.getBootstrappable() &&
      src.getChainIndex() < context.getMinChainIndexForBootstrapping() + depth)
    src.bootstrap();
}

// ----- Depth -----

int FunctionEvaluator::polyEvalGetMaxExponent(const std::vector<double>& coefs)
{
  validateFiniteCoefficients(coefs, "FunctionEvaluator::polyEvalGetMaxExponent");
  // Scans from the top, so trailing negligible coefficients do not raise the degree: {1, 2, 0}
  // gives 1. The decrement inside the condition lets an unsigned index stop after 0. If nothing
  // remains, including for an empty list, the call throws.
  for (size_t i = coefs.size(); i-- > 0;)
    if (std::abs(coefs[i]) > POLY_EVAL_EPS)
      return static_cast<int>(i);
  throwZeroPolynomial();
}

bool FunctionEvaluator::isNegligible(double coef, int exponent, EvalType type)
{
  // Each method has its own threshold, and the exponent matters only for NUMERICAL_STABILITY,
  // which judges the root of the coefficient.
  switch (type) {
    case PATERSONSTOCKMAYER:
      return std::abs(coef) <= PatersonStockmeyerHe::ZERO_EPS;
    case NUMERICAL_STABILITY:
      return isNegligibleForStability(coef, exponent);
    default:
      return std::abs(coef) <= POLY_EVAL_EPS;
  }
}

int FunctionEvaluator::getPolyEvalMulDepth(int numCoefs, bool normalized)
{
  // A normalized polynomial has one more term, an implied leading 1. Four coefficients mean degree
  // 3 and depth 2, but normalized they mean degree 4 and depth 3. The sum is 64-bit so that adding
  // one cannot overflow.
  return ceilLog2(static_cast<int64_t>(numCoefs) + (normalized ? 1 : 0));
}

// Degrees 0 and 1 multiply nothing. A negative degree also yields 0 here and is refused later by
// powInPlace.
int FunctionEvaluator::getPowMulDepth(int degree) { return degree < 2 ? 0 : ceilLog2(degree); }

int FunctionEvaluator::getPolyEvalMulDepth(const std::vector<double>& coefs, EvalType type)
{
  validatePolynomial(coefs, "FunctionEvaluator::getPolyEvalMulDepth");
  if (type == EFFICIENT_POWERS || type == MIN_DEPTH) {
    const int a = polyEvalGetMaxExponent(coefs);
    if (a == 0)
      return 0;
    const int depth = ceilLog2(a);
    // Only a leading power of two can lack a spare level for its coefficient: 0.5x^4 needs 3
    // levels, while 2x^4 and x^4 need 2. Lower powers of two have a level to spare.
    if (type == MIN_DEPTH)
      return MathUtils::isPowerOf2(a) && !MathUtils::isInt(coefs[a]) ? depth + 1 : depth;
    // A power of the top level costs a further level when its coefficient
    // is not an integer; a negligible one is skipped by the evaluation.
    const int first = static_cast<int>(MathUtils::roundDownToPowerOf2(a - 1)) + 1;
    // For a = 7 or a = 8 the scan starts at 5, since exponents 5 and up already need all 3 levels.
    // This method multiplies by the coefficient after the power is complete.
    for (int i = first; i <= a; ++i)
      if (std::abs(coefs[i]) > POLY_EVAL_EPS && !MathUtils::isInt(coefs[i]))
        return depth + 1;
    return depth;
  }
  if (type == PATERSONSTOCKMAYER)
    return PatersonStockmeyerHe::getMulDepth(coefs);
  if (type != NUMERICAL_STABILITY)
    always_assert(type == PATERSONSTOCKMAYER);
  // Measuring costs about as much as an evaluation on the mockup, and the same
  // polynomial (an activation) comes again and again: each thread keeps its
  // last answer.
  thread_local std::vector<double> lastCoefs;
  thread_local int lastDepth = -1;
  // The depth of -1 marks an empty cache; otherwise the whole list is compared. The pair is
  // replaced only after a measurement succeeds, so one that throws leaves the last answer intact.
  if (lastDepth >= 0 && coefs == lastCoefs)
    return lastDepth;
  const int depth = measureMulDepth([&](const CTile& x) {
    CTile y(x);
    FunctionEvaluator(x.getHeContext(), VERBOSITY_NONE).numericalStabilityPolyEvalInPlace(y, coefs);
    return y;
  });
  lastCoefs = coefs;
  lastDepth = depth;
  return depth;
}

// Runs the evaluation on a mockup context and takes the drop in chain index as the depth: from
// index 20 down to 17 is 3. The callback must therefore return a tile that was not bootstrapped on
// the way.
int FunctionEvaluator::measureMulDepth(const std::function<CTile(const CTile&)>& evaluate)
{
  EmptyContext empty;
  empty.init(HeConfigRequirement::insecure(1, 100, -1, -1));
  CTile x(empty);
  Encoder(empty).encodeEncrypt(x, std::vector<double>{}, -1);
  return x.getChainIndex() - evaluate(x).getChainIndex();
}

// ----- EFFICIENT_POWERS and MIN_DEPTH -----

void FunctionEvaluator::polyEvalPowerDeps(int exp, std::vector<int>& deps)
{
  // Marks exp and every smaller power its splits need. For 7 it marks 7, recurses into 4, which
  // marks 4, 2 and 1, then continues with the remainder 3 and stops at 1, already marked. The
  // vector must reach index exp, and exp must be at least 1.
  while (true) {
    deps[exp] = 1;
    if (exp < 2)
      return;
    const int h = largestPowerOf2Below(exp);
    if (deps[h] == 0)
      polyEvalPowerDeps(h, deps);
    exp -= h;
    if (deps[exp] != 0)
      return;
  }
}

void FunctionEvaluator::efficientPowersPolyEvalInPlace(CTile& src,
                                                       const std::vector<double>& coefs) const
{
  validatePolynomial(coefs, "FunctionEvaluator::efficientPowersPolyEvalInPlace");
  const int a = polyEvalGetMaxExponent(coefs);
  // A constant needs nothing from x, so src is replaced by a fresh encryption of it at the same
  // chain index.
  if (a == 0) {
    Encoder(he).encodeEncrypt(src, std::vector<double>(he.slotCount(), coefs[0]),
                              src.getChainIndex());
    return;
  }
  std::vector<int> deps(a + 1, 0);
  for (int i = 1; i <= a; ++i)
    if (std::abs(coefs[i]) > POLY_EVAL_EPS && deps[i] == 0)
      polyEvalPowerDeps(i, deps);

  std::vector<CTile> powers(a + 1, CTile(he));
  powers[1] = src;
  // Ascending order makes both factors ready, as j - b and b are smaller than j. They are also
  // marked, because polyEvalPowerDeps splits by the same rule; changing one split without the
  // other would multiply empty tiles.
  for (int j = 2; j <= a; ++j) {
    if (deps[j] == 0)
      continue;
    const int b = largestPowerOf2Below(j);
    powers[j] = powers[b];
    powers[j].multiply(powers[j - b]);
  }

  // The top power can be moved out because the loop below stops before a.
  CTile res = std::move(powers[a]);
  if (coefs[a] != 1)
    res.multiplyScalar(coefs[a]);
  if (std::abs(coefs[0]) > POLY_EVAL_EPS)
    res.addScalar(coefs[0]);
  for (int i = 1; i < a; ++i) {
    if (std::abs(coefs[i]) <= POLY_EVAL_EPS)
      continue;
    // Scaling the stored power in place is possible only now that all higher powers have been
    // built from it.
    if (coefs[i] != 1)
      powers[i].multiplyScalar(coefs[i]);
    res.add(powers[i]);
  }
  src = std::move(res);
}

void FunctionEvaluator::minDepthPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const
{
  validatePolynomial(coefs, "FunctionEvaluator::minDepthPolyEvalInPlace");
  const int a = polyEvalGetMaxExponent(coefs);
  if (a == 0) {
    Encoder(he).encodeEncrypt(src, std::vector<double>(he.slotCount(), coefs[0]),
                              src.getChainIndex());
    return;
  }
  // Entry i holds x^i once it is needed. The extra place makes exponent a valid, as monomialOf
  // wants exp below the size.
  std::vector<CTile> powersStore(a + 1, CTile(he));
  powersStore[1] = src;
  // The leading monomial goes first and leaves pure powers in the store, which the lower monomials
  // then reuse.
  CTile res = computeMonomial(a, powersStore, coefs[a]);
  if (std::abs(coefs[0]) > POLY_EVAL_EPS)
    res.addScalar(coefs[0]);
  for (int i = 1; i < a; ++i)
    if (std::abs(coefs[i]) > POLY_EVAL_EPS)
      res.add(computeMonomial(i, powersStore, coefs[i]));
  src = std::move(res);
}

CTile FunctionEvaluator::computeMonomial(int exp, std::vector<CTile>& powersStore, double coef) const
{
  // The single value is viewed as a list of one, to share the check used for whole polynomials.
  validateFiniteCoefficients(std::span<const double>(&coef, 1), "FunctionEvaluator::computeMonomial");
  return monomialOf(he, exp, powersStore, coef);
}

CTile FunctionEvaluator::computeMonomial(int exp,
                                         std::vector<CTile>& powersStore,
                                         const CTile& coef) const
{
  return monomialOf(he, exp, powersStore, coef);
}

void FunctionEvaluator::polyEvalInPlace(CTile& src,
                                        const std::vector<CTile>& coefs,
                                        bool normalized,
                                        bool ignoreFreeCoef) const
{
  if (coefs.empty())
    throw std::invalid_argument("FunctionEvaluator::polyEvalInPlace - no coefficients given");
  // The depth is judged from the number of coefficients alone, since the values of encrypted ones
  // cannot be inspected for zeros or integers.
  if (polyEvalNeedBs(src, static_cast<int>(coefs.size()), normalized))
    src.bootstrap();
  polyEvalInPlaceWithoutBs(src, coefs, normalized, ignoreFreeCoef);
}

void FunctionEvaluator::polyEvalInPlaceWithoutBs(CTile& src,
                                                 const std::vector<CTile>& coefs,
                                                 bool normalized,
                                                 bool ignoreFreeCoef) const
{
  const int m = static_cast<int>(coefs.size());
  if (m == 0)
    throw std::invalid_argument("FunctionEvaluator::polyEvalInPlace - no coefficients given");
  // One coefficient is a plain constant unless normalized, when it stands for x + coefs[0] and
  // goes on below. Leaving out the free coefficient is refused in both cases.
  if (m == 1) {
    always_assert(!ignoreFreeCoef);
    if (!normalized) {
      src = coefs[0];
      return;
    }
  }
  // A normalized polynomial reaches exponent m, which must be below the size of the store.
  std::vector<CTile> powersStore(m + 2, CTile(he));
  powersStore[1] = src;
  CTile res(he);
  int next;
  // Three coefficients stand for x^3 + c2*x^2 + c1*x + c0 when normalized, and for c2*x^2 + c1*x +
  // c0 otherwise. The leading term is built first and next is the exponent below it.
  if (normalized) {
    res = computeMonomial(m, powersStore, 1.0);
    next = m - 1;
  } else {
    res = computeMonomial(m - 1, powersStore, coefs[m - 1]);
    next = m - 2;
  }
  if (!ignoreFreeCoef)
    res.add(coefs[0]);
  // When next is 0 there are no middle terms and the loop does not run.
  for (int i = next; i >= 1; --i)
    res.add(computeMonomial(i, powersStore, coefs[i]));
  src = std::move(res);
}

// ----- NUMERICAL_STABILITY -----

bool FunctionEvaluator::multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(CTile& src,
                                                                       double scalar,
                                                                       bool raw) const
{
  // The return value tells whether the product can be nonzero, so that callers drop a vanished
  // term. A factor of 1 leaves the tile as it is, even in raw mode, so its scale is then not that
  // of a raw product.
  if (scalar == 1)
    return true;
  if (std::abs(scalar) >= epsilonMax) {
    if (raw)
      src.multiplyScalarRaw(scalar);
    else
      src.multiplyScalar(scalar);
    return true;
  }
  // Too small to be a scalar of the encoder's precision: an encoded plaintext.
  PTile p(he);
  // The plaintext is encoded at the chain index of the tile it will multiply.
  Encoder(he).encode(p, scalar, src.getChainIndex());
  if (raw)
    src.multiplyPlainRaw(p);
  else
    src.multiplyPlain(p);
  return scalar != 0;
}

bool FunctionEvaluator::numericallyStableComputeMonomial(CTile& res,
                                                         double coef,
                                                         const CTile& src,
                                                         int degree,
                                                         bool rescaleFirst,
                                                         bool lazy,
                                                         int chainIndex) const
{
  validateFiniteCoefficients(std::span<const double>(&coef, 1),
                             "FunctionEvaluator::numericallyStableComputeMonomial");
  if (degree < 1)
    throw std::invalid_argument("numericallyStableComputeMonomial - degree must be >= 1");
  const double r = std::pow(std::abs(coef), 1.0 / degree);
  // Callers filter out coefficients whose root is too small; one that still arrives here is an
  // error and not silently dropped.
  if (r < epsilonMin)
    throw std::runtime_error("expRootOfCoef: " + std::to_string(r) +
                             " smaller than epsilon: " + std::to_string(epsilonMin));
  // The sign goes into the base for an odd degree: -8x^3 is (-2x)^3. For an even degree it is
  // applied at the end: -16x^4 is -(2x)^4.
  const double v = coef < 0 && degree % 2 == 1 ? -r : r;
  res = src;
  if (degree == 1) {
    // In lazy mode the linear term moves to the common chain index before its raw product, to
    // match the other raw terms. A chainIndex of 0 means that no target is set.
    if (chainIndex != 0 && lazy)
      res.setChainIndex(chainIndex);
    return multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(res, v, lazy);
  }
  // This product is never raw, because powers are still to be taken of it; only the last
  // multiplication in powInPlace may stay raw.
  if (!multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(res, v, false))
    return false;
  powInPlace(res, degree, rescaleFirst, lazy, chainIndex);
  if (coef < 0 && degree % 2 == 0)
    res.negate();
  return true;
}

void FunctionEvaluator::numericalStabilityPolyEvalInPlace(CTile& src,
                                                          const std::vector<double>& coefs) const
{
  validatePolynomial(coefs, "FunctionEvaluator::numericalStabilityPolyEvalInPlace");
  bool lazy = lazyEvaluation;
  if (he.getAutomaticBootstrapping()) {
    const int levels = levelsLeft(he, src);
    // Applies the same test as polyEvalNeedBs: when the levels left do not cover the depth, the
    // products are not kept raw.
    if (!fewerCoefsThanLevels(coefs.size(), levels) &&
        levels < getPolyEvalMulDepth(coefs, NUMERICAL_STABILITY))
      lazy = false;
  }

  // Trailing coefficients the method neglects do not hide a saved polynomial.
  size_t size = coefs.size();
  // At least one coefficient is kept, so significant.back() below exists. The exponent of the last
  // entry is its size minus one.
  while (size > 1 && isNegligibleForStability(coefs[size - 1], static_cast<int>(size) - 1))
    --size;
  const std::vector<double> significant(coefs.begin(), coefs.begin() + size);
  PolyRootsSaver saved;
  // A polynomial with saved roots is evaluated by its factors and skips the monomials altogether.
  if (findSavedPolynomial(saved, significant)) {
    polyEvalByRootsInPlace(src, saved.getRoots(), significant.back(), -1);
    return;
  }

  const int n = static_cast<int>(coefs.size()) - 1;
  // In lazy mode every product stays raw at one chain index, the lowest that
  // any of them reaches, so that no tile is ever asked to go up.
  int target = 0;
  // For a tile at 10, 0.25x^2 would end at 9 and x^5 at 8, so both are computed at 8. Neglected
  // terms do not lower the target, and it stays 0, meaning unset, outside lazy mode.
  if (lazy && src.getChainIndex() >= 0) {
    int lowest = src.getChainIndex();
    for (int i = 2; i <= n; ++i)
      if (!isNegligibleForStability(coefs[i], i))
        lowest = std::min(lowest, lazyMonomialChainIndex(coefs[i], i, src.getChainIndex()));
    target = lowest;
  }

  CTile sum(he);
  SimpleCTileReducer reducer(sum, &CTile::add);
  int upper = 1;
  // Finds the highest term that counts, adds it first and records its exponent in upper. If there
  // is none, upper stays 1 and the later loop over lower terms does not run.
  for (int i = n; i >= 2; --i) {
    if (isNegligibleForStability(coefs[i], i))
      continue;
    CTile monomial(he);
    // The member lazyEvaluation is passed as rescaleFirst and the local flag as lazy. When lazy
    // mode was given up above, the last product is therefore rescaled before it is relinearized.
    if (numericallyStableComputeMonomial(monomial, coefs[i], src, i, lazyEvaluation, lazy,
                                         target)) {
      reducer.push(monomial);
      upper = i;
      break;
    }
  }

  // The linear term is kept apart because a coefficient of 1 leaves it without a scalar product,
  // and so at another scale than the raw sum.
  CTile linear(he);
  bool hasLinear = false;
  if (n >= 1 && std::abs(coefs[1]) > epsilonMin)
    hasLinear = numericallyStableComputeMonomial(linear, coefs[1], src, 1, false, lazy, target);

  for (int i = 2; i < upper; ++i) {
    if (isNegligibleForStability(coefs[i], i))
      continue;
    CTile monomial(he);
    if (numericallyStableComputeMonomial(monomial, coefs[i], src, i, lazyEvaluation, lazy,
                                         target))
      reducer.push(monomial);
  }

  const int pushed = reducer.getCount();
  // Raw products are added before relinearization, so one key switch serves them all.
  if (pushed > 0)
    sum.relinearize();
  // An unmultiplied x can join only after the raw sum has been rescaled. With another coefficient,
  // the linear term is a raw product too and is added before the shared rescale.
  if (n >= 1 && coefs[1] == 1) {
    if (lazy && pushed > 0)
      sum.rescale();
    if (pushed > 0)
      sum.add(linear);
    else
      sum = linear;
  } else {
    if (hasLinear)
      reducer.push(linear);
    if (lazy && reducer.getCount() > 0)
      sum.rescale();
  }

  // With no term in x left, the result is an encryption of the free coefficient alone.
  if (sum.isEmpty())
    Encoder(he).encodeEncrypt(sum, coefs[0], src.getChainIndex());
  else
    sum.addScalar(coefs[0]);
  src = std::move(sum);
}

// ----- Powers -----

void FunctionEvaluator::powInPlace(CTile& src,
                                   int degree,
                                   bool rescaleFirst,
                                   bool lazy,
                                   int chainIndex) const
{
  if (degree < 0)
    throw std::runtime_error("degree must be >= 0");
  // This exit is needed: the loop would square src once more and return x^3.
  if (degree == 1)
    return;
  if (degree == 0) {
    Encoder(he).encodeEncrypt(src, std::vector<double>(he.slotCount(), 1.0), src.getChainIndex());
    return;
  }

  // At the top of each round the result equals acc * src^n, with a missing acc counting as 1. For
  // degree 13, acc becomes x, src goes to x^2 and x^4, acc becomes x^5, and the last round squares
  // src to x^8 and multiplies to x^13.
  CTile acc(he);
  bool hasAcc = false;
  int n = degree;
  while (true) {
    // The value before halving is at most 3 in the last round.
    const bool last = n <= 3;
    if (n % 2 == 1) {
      if (hasAcc)
        acc.multiply(src);
      else
        acc = src;
      hasAcc = true;
      --n;
    }
    if (!last) {
      src.square();
      n /= 2;
      continue;
    }
    // Without acc the degree is a power of two and this square is the last product, so lazy mode
    // leaves it raw. With acc the last product comes after the loop, and the square must be
    // completed here.
    if (lazy && !hasAcc) {
      if (chainIndex != 0)
        src.setChainIndex(chainIndex);
      src.squareRaw();
    } else if (!lazy && rescaleFirst) {
      // Rescaling first drops a prime, so the relinearization works on a smaller ciphertext.
      src.squareRaw();
      src.rescale();
      src.relinearize();
    } else {
      src.square();
    }
    break;
  }
  // For a power of two, src already holds the result.
  if (!hasAcc)
    return;
  if (lazy) {
    if (chainIndex != 0)
      src.setChainIndex(chainIndex);
    src.multiplyRaw(acc);
  } else if (rescaleFirst) {
    src.multiplyRaw(acc);
    src.rescale();
    src.relinearize();
  } else {
    src.multiply(acc);
  }
}

void FunctionEvaluator::pow(CTile& res, const CTile& src, int degree) const
{
  validateDepth(he, src.getChainIndex(), getPowMulDepth(degree),
                "FunctionEvaluator::pow of degree " + std::to_string(degree), "tile");
  // The power is computed on a copy, so src stays unchanged even though powInPlace squares its
  // argument repeatedly.
  CTile r(src);
  powInPlace(r, degree, false, false, 0);
  res = std::move(r);
}

// ----- Small polynomials -----

void FunctionEvaluator::deg3PolyEvalInPlace(CTile& src, const std::vector<double>& coefs)
{
  validateFiniteCoefficients(coefs, "FunctionEvaluator::deg3PolyEvalInPlace");
  if (coefs.size() > 4)
    throw std::runtime_error("Expecting polynomial of degree 3 or lower");
  // Lists shorter than four read as zero at the top, so they then fail the check on the cubic
  // coefficient.
  const auto coef = [&](size_t i) { return i < coefs.size() ? coefs[i] : 0.0; };
  const double c3 = coef(3);
  // The factorisation divides by c3, so a negligible one has to be refused.
  if (std::abs(c3) <= epsilonMin)
    throw std::runtime_error("Expecting non negligent coefficient for monom of degree 3");
  // Two levels suffice: x^2 and c3*x each take at most one side by side, and their product takes
  // the second.
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 2);

  // (c3 x + c2)(x^2 + c1/c3) + (c0 - c2 c1/c3).
  const double ratio = coef(1) / c3;
  // The square is taken from the original x, so the copy has to precede the scaling of src. For
  // 2x^3 + 4x^2 + 6x + 5 the ratio is 3 and the free term 5 - 12 = -7, giving (2x + 4)(x^2 + 3) -
  // 7.
  CTile squared(src);
  squared.square();
  src.multiplyScalar(c3);
  if (std::abs(coef(2)) > epsilonMin)
    src.addScalar(coef(2));
  if (std::abs(ratio) > epsilonMin)
    squared.addScalar(ratio);
  src.multiply(squared);
  const double free = coef(0) - ratio * coef(2);
  if (std::abs(free) > epsilonMin)
    src.addScalar(free);
}

void FunctionEvaluator::compositePolynomialEvaluation(CTile& res,
                                                      const CTile& src,
                                                      const std::vector<std::vector<double>>& polys,
                                                      EvalType type) const
{
  CTile r(src);
  compositePolynomialEvaluationInPlace(r, polys, type);
  res = std::move(r);
}

void FunctionEvaluator::compositePolynomialEvaluationInPlace(
    CTile& src,
    const std::vector<std::vector<double>>& polys,
    EvalType type) const
{
  validateEvalType(type);
  // Every polynomial is checked before the first is evaluated, so a bad one late in the list does
  // not leave src partly processed.
  for (const std::vector<double>& poly : polys)
    validatePolynomial(poly, "FunctionEvaluator::compositePolynomialEvaluationInPlace");
  // Each polynomial consumes its levels from the result of the one before.
  validateDepth(
      he, src.getChainIndex(),
      [&] {
        int depth = 0;
        // Two polynomials of depth 3 need 6 levels in total, since the second runs on the output
        // of the first.
        for (const std::vector<double>& poly : polys)
          depth += getPolyEvalMulDepth(poly, type);
        return depth;
      },
      "FunctionEvaluator::compositePolynomialEvaluationInPlace of these polynomials by this "
      "evaluation type",
      "tile");
  // Evaluated in list order, the first polynomial being the innermost. Each step decides on its
  // own bootstrap, and an empty list leaves src unchanged.
  for (const std::vector<double>& poly : polys)
    polyEvalInPlace(src, poly, type);
}

// ----- Scaling coefficient lists -----

void FunctionEvaluator::scalePolyInput(std::vector<double>& coefs, double s) const
{
  // Turns p(x) into p(s*x) by multiplying coefficient i by s^i: {1, 2, 3} with s = 2 becomes {1,
  // 4, 12}.
  double power = 1;
  for (double& c : coefs) {
    c *= power;
    power *= s;
  }
}

void FunctionEvaluator::scalePolyRes(std::vector<double>& coefs, double s) const
{
  // Turns p(x) into s*p(x); unlike scalePolyInput, the free coefficient changes as well.
  for (double& c : coefs)
    c *= s;
}

} // namespace vostrine
