// Evaluation of polynomials by their roots, and the lookup of saved ones.

#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/functions/PolyRootsSaver.h"
#include "math/shape/CIBasedReducer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vostrine {

using Complex = std::complex<double>;

// Returns the first saved polynomial that matches within the relative tolerance. out keeps its old
// content when none does.
bool FunctionEvaluator::findSavedPolynomial(PolyRootsSaver& out, const std::vector<double>& coefs)
{
  for (const PolyRootsSaver& saved : savedPolynomials)
    if (saved.isClose(coefs, SAVED_POLY_REL_EPS)) {
      out = saved;
      return true;
    }
  return false;
}

// Returns the coefficients from x^0 upwards, with leading coefficient 1. Roots 1 and 2 give {-1,
// 1, 0} after the first and {2, -3, 1} after the second. No roots give the constant 1.
std::vector<Complex> FunctionEvaluator::expandPoly(const std::vector<Complex>& roots)
{
  const size_t k = roots.size();
  always_assert(k <= 30);
  // Multiplies the factors (x - r) in, one at a time.
  std::vector<Complex> coefs(k + 1, Complex(0));
  coefs[0] = 1;
  for (size_t i = 0; i < k; ++i) {
    // Runs downwards because coefs[j - 1] must still hold its value from before this root.
    for (size_t j = i + 1; j > 0; --j)
      coefs[j] = coefs[j - 1] - roots[i] * coefs[j];
    coefs[0] = -roots[i] * coefs[0];
  }
  return coefs;
}

// Sums coefs[i] * powersStore[i] and adds the constant. Entry 0 of the store is never read and may
// be empty. The top coefficient must be nonzero and the degree at least 1. res is written last, so
// it may be one of the stored powers.
void FunctionEvaluator::polyEvalInPlace(CTile& res,
                                        const std::vector<Complex>& coefs,
                                        const std::vector<CTile>& powersStore)
{
  validateFiniteCoefficients(coefs, "FunctionEvaluator::polyEvalInPlace");
  always_assert(coefs.size() > 1);
  always_assert((coefs.back().real() != 0) || (coefs.back().imag() != 0));
  always_assert(powersStore.size() >= coefs.size());
  for (size_t i = 1; i < powersStore.size(); ++i)
    always_assert(!powersStore[i].isEmpty());

  const size_t d = coefs.size() - 1;
  CTile sum(powersStore[d]);
  sum.multiplyScalar(coefs[d]);
  // The unsigned index is fine here because the degree is at least 1 and the loop stops once i
  // reaches 0.
  for (size_t i = d - 1; i >= 1; --i) {
    if (coefs[i] == Complex(0))
      continue;
    // A coefficient of 1 needs no scalar product or temporary copy.
    if (coefs[i] == Complex(1)) {
      sum.add(powersStore[i]);
      continue;
    }
    CTile term(powersStore[i]);
    term.multiplyScalar(coefs[i]);
    sum.add(term);
  }
  sum.addScalar(coefs[0]);
  res = std::move(sum);
}

// Computes leadingCoef times the product of (x - root) by splitting the roots into blocks,
// expanding each block into coefficients and multiplying the block values. All blocks share one
// table of powers of x.
void FunctionEvaluator::polyEvalByRootsInPlace(CTile& src,
                                               const std::vector<Complex>& roots,
                                               double leadingCoef,
                                               int blockSize) const
{
  validateFiniteRoots(roots, leadingCoef, "FunctionEvaluator::polyEvalByRootsInPlace");
  const int n = static_cast<int>(roots.size());
  if (n == 1) {
    src.addScalar(-roots[0]);
    if (leadingCoef != 1)
      src.multiplyScalar(leadingCoef);
    return;
  }
  always_assert(roots.size() > 0);
  // A value below 1 asks for an automatic choice, the rounded square root of n capped at 16: 20
  // roots give blocks of 4.
  if (blockSize < 1) {
    blockSize = std::min(16, static_cast<int>(std::round(std::sqrt(static_cast<double>(n)))));
    always_assert(blockSize >= 1);
  } else if (blockSize > 30) {
    throw std::invalid_argument(
        "polyEvalByRoots requires \"blockSize\" to be no more than 30. The given value is " +
        std::to_string(blockSize));
  }

  const int numBlocks = MathUtils::integerDivisionCeil(n, blockSize);
  // Spreads the size of the leading coefficient evenly: 10 roots in blocks of 4 make 3 blocks, and
  // a leading coefficient of 8 gives s = 2 for each. Its sign is restored at the end.
  const double s = std::pow(std::abs(leadingCoef), 1.0 / numBlocks);

  // powers[i] = x^i, except powers[blockSize] = s * x^blockSize.
  std::vector<CTile> powers(blockSize + 1, CTile(he));
  powers[1] = src;
  if (blockSize == 1 && s != 1)
    powers[1].multiplyScalar(s);
  for (int i = 2; i <= blockSize; ++i) {
    // Splits off the largest power of two below i, which keeps the depth logarithmic: x^7 is x^3 *
    // x^4 and x^8 is x^4 * x^4. Both source indices are below blockSize, so neither source carries
    // s.
    const int e = static_cast<int>(MathUtils::roundDownToPowerOf2(i - 1));
    CTile power(powers[i - e]);
    if (i == blockSize && s != 1)
      power.multiplyScalar(s);
    power.multiply(powers[e]);
    powers[i] = std::move(power);
  }

  // Every block evaluates s times its own factors.
  CIBasedReducer reducer(src, &CTile::multiply);
  for (int start = 0; start < n; start += blockSize) {
    const int end = std::min(n, start + blockSize);
    std::vector<Complex> c =
        expandPoly(std::vector<Complex>(roots.begin() + start, roots.begin() + end));
    // In a full block the top coefficient stays exactly 1, because powers[blockSize] already
    // carries s. A shorter last block does not reach that power, so its leading 1 becomes s here.
    for (size_t j = 0; j < c.size() && j < static_cast<size_t>(blockSize); ++j)
      c[j] *= s;
    CTile block(he);
    polyEvalInPlace(block, c, powers);
    reducer.push(block);
  }
  reducer.flush();
  if (leadingCoef < 0)
    src.negate();
}

void FunctionEvaluator::polyEvalByRoots(CTile& res,
                                        const CTile& src,
                                        const std::vector<Complex>& roots,
                                        double leadingCoef,
                                        int blockSize) const
{
  CTile r(src);
  polyEvalByRootsInPlace(r, roots, leadingCoef, blockSize);
  res = std::move(r);
}

} // namespace vostrine
