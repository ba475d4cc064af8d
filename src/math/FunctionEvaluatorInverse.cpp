// Inverse, square root and one-hot indicators.

#include "math/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

namespace vostrine {

// The first failing test picks the message. NaN makes the three comparisons false and is caught by
// the finiteness test at the end. A lower bound of 0 is accepted as long as the upper bound is
// positive.
void FunctionEvaluator::inverseValidateBounds(double lowerBound, double upperBound)
{
  std::string problem;
  if (lowerBound > upperBound)
    problem = "The given \"lowerBound\" (" + std::to_string(lowerBound) +
              ") is larger than \"upperBound\" (" + std::to_string(upperBound) + ").";
  else if (lowerBound < 0)
    problem = "\"lowerBound\" must be non-negative, while the given \"lowerBound\" is " +
              std::to_string(lowerBound) + ".";
  else if (upperBound <= 0)
    problem = "\"upperBound\" must be strictly positive, while the given \"upperBound\" is " +
              std::to_string(upperBound) + ".";
  else if (!std::isfinite(lowerBound) || !std::isfinite(upperBound))
    problem = "\"lowerBound\" and \"upperBound\" must be finite, while the given bounds are " +
              std::to_string(lowerBound) + " and " + std::to_string(upperBound) + ".";
  if (!problem.empty())
    throw std::invalid_argument("FunctionEvaluator::inversePositive() failed: " + problem);
}

// With bounds 1 and 3, s is 0.5: x = 3 becomes 1.5, its inverse is about 0.667, and the second
// scaling gives 0.333. The closer a scaled value lies to 0 or 2, the more iterations the inverse
// needs.
void FunctionEvaluator::inversePositive(CTile& src,
                                        double lowerBound,
                                        double upperBound,
                                        int bitResolution) const
{
  inverseValidateBounds(lowerBound, upperBound);
  // Maps [lowerBound, upperBound] into (0, 2); 1/x = s * 1/(s x).
  const double s = 2 / (lowerBound + upperBound);
  src.multiplyScalar(s);
  inversePositiveWithoutScaling(src, bitResolution);
  src.multiplyScalar(s);
}

// With n = bitResolution >= 1 the product telescopes to (1 - c^(2^n)) / x, so the relative error
// is c^(2^n) and |c| < 1 is required. For x = 0.5 and n = 3 it is 1.5 * 1.25 * 1.0625 = 1.992,
// against the exact 2.
void FunctionEvaluator::inversePositiveWithoutScaling(CTile& src, int bitResolution) const
{
  if (verbosity > VERBOSITY_LOW)
    std::cout << "Starting FunctionEvaluator::inversePositiveWithoutScaling" << std::endl;
  src.debugPrint("src at start", verbosity, std::cout);
  // (2 - x)(1 + c^2)(1 + c^4)... with c = 1 - x.
  CTile c(src);
  c.negate();
  c.addScalar(1);
  src = c;
  src.addScalar(1);
  for (int i = 1; i < bitResolution; ++i) {
    src.debugPrint("src at start of iteration #" + std::to_string(i), verbosity, std::cout);
    c.debugPrint("c at start of iteration #" + std::to_string(i), verbosity, std::cout);
    // Squaring comes before the factor is built, so iteration i multiplies in 1 + c^(2^i); the
    // factor 1 + c is already in src.
    c.square();
    CTile factor(c);
    factor.addScalar(1);
    src.multiply(factor);
  }
}

// Each iteration keeps b + 1 = a^2 / x, so a tends to the square root as b tends to 0. For x =
// 0.25, b starts at -0.75; one step gives a = 0.34375 and b = -0.527. Zero iterations leave src
// unchanged.
void FunctionEvaluator::sqrt(CTile& src, int iterations) const
{
  // a <- a (1 - b/2), b <- b^2 (b - 3) / 4, from a = x and b = x - 1.
  CTile b(src);
  b.addScalar(-1);
  for (int i = 0; i < iterations; ++i) {
    if (he.getBootstrappable()) {
      const int minChainIndex = he.getMinChainIndexForBootstrapping();
      // b is handled first because the test for src reads b's chain index, which a bootstrap may
      // just have changed. The tests reserve two levels for b and one for src.
      if (b.getChainIndex() < minChainIndex + 2)
        b.bootstrap();
      if (std::min(b.getChainIndex() - 2, src.getChainIndex() - 1) < minChainIndex)
        src.bootstrap();
    }
    CTile t(b);
    t.multiplyScalar(0.5);
    t.negate();
    t.addScalar(1);
    src.multiply(t);
    // Saves b^2 before the next lines turn b into (b - 3) / 4. The update of src above likewise
    // needs the old b.
    CTile u(b);
    u.square();
    b.addScalar(-3);
    b.multiplyScalar(0.25);
    b.multiply(u);
  }
}

// Lagrange interpolation: res[i] is the product of (src - v[j]) / (v[i] - v[j]) over j != i, which
// is 1 where src equals v[i] and 0 at the other listed values. Slots holding an unlisted value
// give no clean 0 or 1.
void FunctionEvaluator::oneHot(std::vector<CTile>& res,
                               const CTile& src,
                               const std::vector<double>& possibleValues) const
{
  const int n = static_cast<int>(possibleValues.size());
  for (double v : possibleValues)
    if (!std::isfinite(v))
      throw std::invalid_argument("FunctionEvaluator::oneHot - the possible values must be finite");
  // Sorting a copy brings duplicates side by side while res keeps the caller's order. The
  // finiteness check has to precede it, since NaN breaks the ordering std::sort relies on.
  std::vector<double> sorted(possibleValues);
  std::sort(sorted.begin(), sorted.end());
  for (int i = 1; i < n; ++i) {
    if (sorted[i] == sorted[i - 1])
      throw std::invalid_argument(
          "FunctionEvaluator::oneHot - the possible values must be distinct, while " +
          std::to_string(sorted[i]) + " is given more than once");
  }

  // Arguments are checked by now, so a rejected call leaves res untouched. src must not be an
  // element of res, as it is read after this.
  res.clear();
  if (n == 0)
    return;
  const Encoder encoder(he);
  if (n == 1) {
    // The only value: the indicator is 1 everywhere.
    res.emplace_back(he);
    encoder.encodeEncrypt(res[0], std::vector<double>(he.slotCount(), 1.0), src.getChainIndex());
    return;
  }

  // Product tree in heap order: node 1 the root, leaves at size .. 2 size - 1.
  const int size = static_cast<int>(MathUtils::roundUpToPowerOf2(n));
  // For n = 5, size is 8: leaves occupy nodes 8 to 12, and 13 to 15 stay absent.
  std::vector<CTile> nodes(2 * size, CTile(he));
  // Which nodes exist; one byte each, so that threads set distinct nodes
  // without a lock.
  std::vector<char> flags(2 * size, false);

  parallelFor(n, [&](int i) {
    CTile leaf(src);
    PTile value(he);
    encoder.encode(value, possibleValues[i], -1);
    leaf.subPlain(value);
    nodes[size + i] = std::move(leaf);
    flags[size + i] = true;
  });

  // Inner levels bottom up; the root is never formed.
  for (int level = size / 2; level >= 2; level /= 2) {
    // Nodes of one level read just the level below, so they can run in parallel, but the levels
    // themselves must go in sequence.
    parallelFor(level, [&](int k) {
      const int j = level + k;
      const bool left = flags[2 * j];
      const bool right = flags[2 * j + 1];
      // Leaves fill from the left, so a missing left child means an empty subtree. A lone left
      // child is copied up without a multiplication.
      flags[j] = left;
      if (!left)
        return;
      CTile node(nodes[2 * j]);
      if (right)
        node.multiply(nodes[2 * j + 1]);
      nodes[j] = std::move(node);
    });
  }

  // res[i] = product of (src - values[j]) over j != i: the siblings along the
  // path of leaf i.
  int depth = 0;
  while ((1 << depth) < size)
    ++depth;
  res.assign(n, CTile(he));
  parallelFor(n, [&](int i) {
    const int top = (i >> (depth - 1)) & 1;
    // Node 3 exists without a flag test because n > size / 2. With n = 5, i = 2 takes nodes 3, 4
    // and 11, which cover values 4, 0 and 1, and 3.
    CTile product(nodes[top == 0 ? 3 : 2]);
    int node = 2 + top;
    for (int bit = depth - 2; bit >= 0; --bit) {
      node = 2 * node + ((i >> bit) & 1);
      const int sibling = node ^ 1;
      if (flags[sibling])
        product.multiply(nodes[sibling]);
    }
    res[i] = std::move(product);
  });

  // Denominators are computed in plaintext; distinct values keep each factor non-zero. For values
  // 1, 2, 4 and i = 1 the denominator is 1 * -2 = -2.
  std::vector<double> inverses(n);
  for (int i = 0; i < n; ++i) {
    double denominator = 1;
    for (int j = 0; j < n; ++j)
      if (j != i)
        denominator *= possibleValues[i] - possibleValues[j];
    inverses[i] = 1 / denominator;
  }
  parallelFor(n, [&](int i) { res[i].multiplyScalar(inverses[i]); });
}

} // namespace vostrine
