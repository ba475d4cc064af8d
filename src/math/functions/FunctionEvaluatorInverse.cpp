// Inverse, square root and one-hot indicators.

#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

const std::string INVERSE_FAILED = "FunctionEvaluator::inversePositive() failed: ";

/// Maps [lowerBound, upperBound] around 1: 1/x = s * 1/(s x).
double inverseScale(double lowerBound, double upperBound)
{
  // Sends the midpoint of the bounds to 1: [1, 3] gives s = 0.5 and becomes [0.5, 1.5]. A sum that
  // overflows gives 0, which inverseValidateBounds rejects.
  return 2 / (lowerBound + upperBound);
}

/// The largest |1 - s x| on the bounds, in the double arithmetic the
/// iteration runs in: after n factors its relative error is at most this to
/// the power 2^n.
double inverseContraction(double lowerBound, double upperBound)
{
  const double s = inverseScale(lowerBound, upperBound);
  // Both distances from 1 are equal in exact arithmetic and can differ by rounding, so the larger
  // is taken. For [1, 7], s is 0.25 and the scaled bounds 0.25 and 1.75 give 0.75.
  return std::max(1 - s * lowerBound, s * upperBound - 1);
}

/// contraction^(2^n) by n squarings.
double inverseRelativeError(double contraction, int n)
{
  // A contraction of 0.5 with n = 2 goes 0.5, 0.25, 0.0625.
  double error = contraction;
  for (int i = 0; i < n; ++i)
    error *= error;
  return error;
}

/// The relative error a result must beat: at most 1/2, one correct bit.
constexpr double INVERSE_MAX_RELATIVE_ERROR = 0.5;

/// The least number of factors that brings the relative error to
/// INVERSE_MAX_RELATIVE_ERROR, for a contraction below 1 (at most about 53
/// in double precision).
int leastInverseResolution(double contraction)
{
  // Starts with the error of one factor and squares until it is small enough: 0.75 gives 0.5625,
  // still above 0.5, then about 0.316, so the answer is 2. A contraction of 1 would keep the loop
  // running forever, which is why the bounds have to be validated first.
  int n = 1;
  for (double error = contraction * contraction; error > INVERSE_MAX_RELATIVE_ERROR;
       error *= error)
    ++n;
  return n;
}

std::string inverseBoundsText(double lowerBound, double upperBound)
{
  return "[" + MathUtils::toString(lowerBound, 10) + ", " + MathUtils::toString(upperBound, 10) +
         "]";
}

/// The tile iteration does not bootstrap.
void validateTileDepth(const CTile& src, int needed, const std::string& operation)
{
  FunctionEvaluator::validateDepth(src.getHeContext(), src.getChainIndex(), needed, operation,
                                   "tile");
}

} // namespace

// Throws when chainIndex is below the depth needed, unless the context can restore levels. The
// depth arrives as a callable, so it is computed only if neither exemption applies.
void FunctionEvaluator::validateDepth(const HeContext& he,
                                      int chainIndex,
                                      const std::function<int()>& needed,
                                      const std::string& operation,
                                      const std::string& what,
                                      LevelsRegainedBy regained)
{
  if (he.getAutomaticBootstrapping())
    return;
  // Applies to operations that declare they bootstrap by themselves; for those a bootstrappable
  // context is enough, even without automatic bootstrapping.
  if (regained == LevelsRegainedBy::BOOTSTRAPPING && he.getBootstrappable())
    return;
  const int least = needed();
  // An index equal to the depth passes: depth 6 is accepted at index 6 and refused at index 5.
  if (chainIndex < least)
    throw std::invalid_argument(operation + " needs a " + what + " at chain index " +
                                std::to_string(least) + " or above; the " + what +
                                " given is at chain index " + std::to_string(chainIndex));
}

void FunctionEvaluator::validateDepth(const HeContext& he,
                                      int chainIndex,
                                      int needed,
                                      const std::string& operation,
                                      const std::string& what,
                                      LevelsRegainedBy regained)
{
  validateDepth(he, chainIndex, [needed] { return needed; }, operation, what, regained);
}

// The order of the tests matters. Scale and contraction are computed in the last two, when the
// bounds are known to be ordered, finite and positive. A NaN bound makes the first three
// comparisons false and is caught by the finiteness test. Two bounds of 1e308 are finite, yet
// their sum overflows and the scale becomes 0, which is not normal. Bounds 1e-20 and 1 give s = 2,
// and 1 - 2e-20 rounds to 1, so the contraction test refuses them.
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
  // No scale brings 0 inside (0, 2); the relative error of every
  // resolution tends to 1 near it.
  else if (lowerBound == 0)
    problem = "\"lowerBound\" must be strictly positive: 1/x grows without bound near 0, where "
              "no resolution approximates it.";
  else if (!std::isnormal(inverseScale(lowerBound, upperBound)))
    problem = "the bounds " + inverseBoundsText(lowerBound, upperBound) +
              " cannot be scaled around 1: 2 / (\"lowerBound\" + \"upperBound\") overflows "
              "or underflows double precision.";
  else if (!(inverseContraction(lowerBound, upperBound) < 1))
    problem = "the bounds " + inverseBoundsText(lowerBound, upperBound) +
              " are too far apart: scaled around 1, \"lowerBound\" is 0 in double precision, "
              "where no resolution approximates 1/x.";
  if (!problem.empty())
    throw std::invalid_argument(INVERSE_FAILED + problem);
}

// Takes the operation name without parentheses, since the message appends them.
void FunctionEvaluator::inverseValidateResolution(int bitResolution, const std::string& operation)
{
  if (bitResolution < 1)
    throw std::invalid_argument(
        operation + "() failed: \"bitResolution\" must be at least 1, the number of factors "
                    "of the iteration, while the given \"bitResolution\" is " +
        std::to_string(bitResolution) + ".");
}

// Bounds are checked first because the search for the least resolution ends only for a contraction
// below 1. For bounds [1, 7] the contraction is 0.75, so bitResolution 1 would leave an error of
// 0.5625 and is refused, while 2 is accepted.
void FunctionEvaluator::inverseValidateArguments(double lowerBound,
                                                 double upperBound,
                                                 int bitResolution)
{
  inverseValidateBounds(lowerBound, upperBound);
  inverseValidateResolution(bitResolution, "FunctionEvaluator::inversePositive");
  const double contraction = inverseContraction(lowerBound, upperBound);
  const int least = leastInverseResolution(contraction);
  if (bitResolution < least)
    throw std::invalid_argument(
        INVERSE_FAILED + "the given \"bitResolution\" " + std::to_string(bitResolution) +
        " leaves a relative error of up to " +
        MathUtils::toString(inverseRelativeError(contraction, bitResolution), 3) + " on " +
        inverseBoundsText(lowerBound, upperBound) + "; it must be at least " +
        std::to_string(least) + " for these bounds.");
}

// One factor is just 2 - x and needs no product. From two factors on, the i-th pass squares c to
// depth i and multiplies src by a factor at that depth, which puts src at depth i + 1; the last
// pass, i = bitResolution - 1, thus ends at bitResolution.
int FunctionEvaluator::getInverseWithoutScalingMulDepth(int bitResolution)
{
  return bitResolution < 2 ? 0 : bitResolution;
}

// The scaling counts twice because inversePositive multiplies by s before and after the iteration.
// Bounds [1, 3] with resolution 3 need 2 + 3 = 5 levels; [0.5, 1.5] has s = 1 and needs 3. The sum
// is formed in long long and capped, so a huge resolution cannot overflow the int.
int FunctionEvaluator::getInverseMulDepth(double lowerBound, double upperBound, int bitResolution)
{
  const int scaling = MathUtils::isInt(inverseScale(lowerBound, upperBound)) ? 0 : 1;
  const long long depth = 2LL * scaling + getInverseWithoutScalingMulDepth(bitResolution);
  return static_cast<int>(std::min<long long>(depth, std::numeric_limits<int>::max()));
}

// Uses 1/x = s * 1/(s x): for x = 2 in [1, 3], s is 0.5, the iteration inverts 1, and the second
// scaling gives 0.5. Arguments and depth for the whole chain are checked before src changes. The
// slot values must lie within the bounds; being encrypted, they cannot be checked here.
void FunctionEvaluator::inversePositive(CTile& src,
                                        double lowerBound,
                                        double upperBound,
                                        int bitResolution) const
{
  inverseValidateArguments(lowerBound, upperBound, bitResolution);
  validateTileDepth(src, getInverseMulDepth(lowerBound, upperBound, bitResolution),
                    "FunctionEvaluator::inversePositive with bitResolution " +
                        std::to_string(bitResolution));
  const double s = inverseScale(lowerBound, upperBound);
  src.multiplyScalar(s);
  inversePositiveWithoutScaling(src, bitResolution);
  src.multiplyScalar(s);
}

// Expects values strictly between 0 and 2, so that c = 1 - x is below 1 in size and its powers die
// out. For x = 0.5 and bitResolution 2, src starts at 1.5 and is multiplied by 1.25 to give 1.875,
// which is (1 - 0.0625) / 0.5.
void FunctionEvaluator::inversePositiveWithoutScaling(CTile& src, int bitResolution) const
{
  inverseValidateResolution(bitResolution, "FunctionEvaluator::inversePositiveWithoutScaling");
  validateTileDepth(src, getInverseWithoutScalingMulDepth(bitResolution),
                    "FunctionEvaluator::inversePositiveWithoutScaling with bitResolution " +
                        std::to_string(bitResolution));
  if (verbosity > VERBOSITY_LOW)
    std::cout << "Starting FunctionEvaluator::inversePositiveWithoutScaling" << std::endl;
  src.debugPrint("src at start", verbosity, std::cout);
  // (2 - x)(1 + c^2)(1 + c^4)... with c = 1 - x: (1 - c^(2^n)) / x.
  CTile c(src);
  c.negate();
  c.addScalar(1);
  // 1 + c equals 2 - x, so the first factor comes from an addition alone.
  src = c;
  src.addScalar(1);
  for (int i = 1; i < bitResolution; ++i) {
    src.debugPrint("src at start of iteration #" + std::to_string(i), verbosity, std::cout);
    c.debugPrint("c at start of iteration #" + std::to_string(i), verbosity, std::cout);
    // Squared before the factor is built: pass i must contribute 1 + c^(2^i), and the untouched c
    // already went into the first factor.
    c.square();
    CTile factor(c);
    factor.addScalar(1);
    src.multiply(factor);
  }
}

// Keeps a^2 = x (1 + b) true through each pass, so a approaches the square root of x as b
// approaches 0, which happens when b starts below 1 in size. For x = 0.64, b goes from -0.36 to
// about -0.109 and a from 0.64 to 0.7552 and then about 0.796, near 0.8. With zero iterations src
// stays x.
void FunctionEvaluator::sqrt(CTile& src, int iterations) const
{
  // a <- a (1 - b/2), b <- b^2 (b - 3) / 4, from a = x and b = x - 1.
  CTile b(src);
  b.addScalar(-1);
  for (int i = 0; i < iterations; ++i) {
    if (he.getBootstrappable()) {
      // One pass takes two levels from b, and src ends at the lower of b's index less 2 and its
      // own less 1. Each is bootstrapped beforehand if it would otherwise finish below the least
      // index from which bootstrapping is possible. b goes first because its new index enters the
      // test for src.
      const int minChainIndex = he.getMinChainIndexForBootstrapping();
      if (b.getChainIndex() < minChainIndex + 2)
        b.bootstrap();
      if (std::min(b.getChainIndex() - 2, src.getChainIndex() - 1) < minChainIndex)
        src.bootstrap();
    }
    // Taken from the old b, before the update of b below.
    CTile t(b);
    t.multiplyScalar(0.5);
    t.negate();
    t.addScalar(1);
    src.multiply(t);
    // The square also has to use the old b, so it is formed before 3 is subtracted.
    CTile u(b);
    u.square();
    b.addScalar(-3);
    b.multiplyScalar(0.25);
    b.multiply(u);
  }
}

// Builds one Lagrange polynomial for each value: res[i] is the product of (src - v_j) / (v_i -
// v_j) over j != i, which is 1 where src equals v_i and 0 where it equals another value. A slot
// holding none of the values gets some other number. The products share their partial results
// through a tree instead of being formed separately.
void FunctionEvaluator::oneHot(std::vector<CTile>& res,
                               const CTile& src,
                               const std::vector<double>& possibleValues) const
{
  const int n = static_cast<int>(possibleValues.size());
  for (double v : possibleValues)
    if (!std::isfinite(v))
      throw std::invalid_argument("FunctionEvaluator::oneHot - the possible values must be finite");
  std::vector<double> sorted(possibleValues);
  std::sort(sorted.begin(), sorted.end());
  // Sorting a copy puts equal values side by side and leaves the order of the results alone. A
  // duplicate would make a denominator below zero.
  for (int i = 1; i < n; ++i) {
    if (sorted[i] == sorted[i - 1])
      throw std::invalid_argument(
          "FunctionEvaluator::oneHot - the possible values must be distinct, while " +
          std::to_string(sorted[i]) + " is given more than once");
  }

  // Clearing comes after validation, so bad values leave res intact. src must not be an element of
  // res, since it is still read afterwards.
  res.clear();
  if (n == 0)
    return;
  const Encoder encoder(he);
  if (n == 1) {
    // The only value: the indicator is 1 everywhere.
    res.emplace_back(he);
    // Encrypted at the chain index of src, with a 1 in each slot.
    encoder.encodeEncrypt(res[0], std::vector<double>(he.slotCount(), 1.0), src.getChainIndex());
    return;
  }

  // Product tree in heap order: node 1 the root, leaves at size .. 2 size - 1.
  const int size = static_cast<int>(MathUtils::roundUpToPowerOf2(n));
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
    parallelFor(level, [&](int k) {
      const int j = level + k;
      const bool left = flags[2 * j];
      const bool right = flags[2 * j + 1];
      // Leaves are filled from the left, so a missing left child means the whole subtree is empty.
      // If just the right child is missing, the node is a copy of the left one.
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
  // Counts the levels below the root, the base-2 logarithm of size; it is at least 1 because n is
  // at least 2 here.
  while ((1 << depth) < size)
    ++depth;
  res.assign(n, CTile(he));
  parallelFor(n, [&](int i) {
    // The highest bit of i tells which half of the tree holds the leaf, and the product starts
    // from the other half. Nodes 2 and 3 both exist without a flag test because n is greater than
    // size / 2. With three values and i = 2, it starts from node 2, which covers values 0 and 1;
    // the walk then reaches node 6, whose sibling 7 is absent, and the product is complete.
    const int top = (i >> (depth - 1)) & 1;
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

  std::vector<double> inverses(n);
  // For values {0, 1, 2} and i = 1 the denominator is (1 - 0)(1 - 2) = -1. At src = 1 the tree
  // product is also -1, so the scaled result is 1.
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
