// Sigmoid, ReLU and GELU approximations.

#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/shape/CIBasedReducer.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

/// A sigmoid of the table: p(factor * x).
struct SigmoidPolynomial
{
  double factor;
  // Refers to the evaluator's static coefficient table without copying it, so the struct must not
  // outlive that table.
  const std::vector<double>& coefs;
};

// Single mapping from a type to its factor and coefficients, shared by the evaluation and the
// depth count so that the two agree. A value outside the three cases leaves the switch and reaches
// the throw.
SigmoidPolynomial sigmoidPolynomial(SigmoidType type)
{
  switch (type) {
    case SIGMOID_DEGREE_3_POLYNOMIAL:
      return {FunctionEvaluator::sig3Factor, FunctionEvaluator::sig3Coeffs};
    case SIGMOID_DEGREE_7_POLYNOMIAL:
      return {FunctionEvaluator::sig7Factor, FunctionEvaluator::sig7Coeffs};
    case SIGMOID_DEGREE_9_POLYNOMIAL:
      return {FunctionEvaluator::sig9Factor, FunctionEvaluator::sig9Coeffs};
  }
  throw std::invalid_argument("unknown sigmoid type " + std::to_string(static_cast<int>(type)));
}

void polynomialSigmoid(const FunctionEvaluator& fe, CTile& src, SigmoidType type)
{
  // The lookup comes first, so an unknown type throws before src is touched.
  const SigmoidPolynomial sigmoid = sigmoidPolynomial(type);
  // Also runs before src changes. The degree in the message is the coefficient count less one:
  // four coefficients give degree 3.
  FunctionEvaluator::validateDepth(src.getHeContext(), src.getChainIndex(),
                                   FunctionEvaluator::getSigmoidMulDepth(type),
                                   "FunctionEvaluator::sigmoidInPlace of degree " +
                                       std::to_string(sigmoid.coefs.size() - 1),
                                   "tile");
  src.multiplyScalar(sigmoid.factor);
  // Asked after the scaling, because a factor that is not an integer has already taken a level by
  // then.
  if (fe.polyEvalNeedBs(src, sigmoid.coefs, MIN_DEPTH))
    src.bootstrap();
  fe.minDepthPolyEvalInPlace(src, sigmoid.coefs);
}

} // namespace

// Adds the level of the scaling to the depth of the polynomial: with a factor that is not an
// integer and a polynomial of depth 3 the answer is 4. The MIN_DEPTH mode must match the one
// polynomialSigmoid evaluates with, or its depth check would test the wrong number.
int FunctionEvaluator::getSigmoidMulDepth(SigmoidType type)
{
  const SigmoidPolynomial sigmoid = sigmoidPolynomial(type);
  // A factor that is an integer costs no level.
  return (MathUtils::isInt(sigmoid.factor) ? 0 : 1) +
         getPolyEvalMulDepth(sigmoid.coefs, MIN_DEPTH);
}

void FunctionEvaluator::sigmoid3InPlace(CTile& src) const
{
  polynomialSigmoid(*this, src, SIGMOID_DEGREE_3_POLYNOMIAL);
}

void FunctionEvaluator::sigmoid7InPlace(CTile& src) const
{
  polynomialSigmoid(*this, src, SIGMOID_DEGREE_7_POLYNOMIAL);
}

void FunctionEvaluator::sigmoid9InPlace(CTile& src) const
{
  polynomialSigmoid(*this, src, SIGMOID_DEGREE_9_POLYNOMIAL);
}

void FunctionEvaluator::sigmoidInPlace(CTile& src, SigmoidType type) const
{
  if (applySigmoidOfType(*this, src, type))
    return;
  // Reached when applySigmoidOfType reports that it did not handle the type.
  always_assert(false);
}

// Works on a copy and assigns at the end, so res may be the same tile as src and keeps its old
// value if the evaluation throws.
void FunctionEvaluator::sigmoid(CTile& res, const CTile& src, SigmoidType type) const
{
  CTile r(src);
  sigmoidInPlace(r, type);
  res = std::move(r);
}

// Replaces src = x by the product of all given polynomials at x. The polynomials share one x^2 and
// one x^4, and each then costs a single ciphertext product, because a cubic is split into a linear
// factor times a shifted square plus a constant.
void FunctionEvaluator::evalProductOfPolyDeg4Or3(CTile& src,
                                                 const std::vector<std::vector<double>>& polys)
{
  TimerSection section("FunctionEvaluator::evalProductOfPolyDeg4Or3");
  if (polys.empty())
    throw std::invalid_argument("FunctionEvaluator::evalProductOfPolyDeg4Or3 - no polynomials given");
  // Every polynomial is checked before src may be bootstrapped.
  validateFiniteCoefficients(polys, "FunctionEvaluator::evalProductOfPolyDeg4Or3");
  // The x^3 coefficient is a divisor below, so it must exceed epsilonMin in size. The x^4
  // coefficient must be exactly 1 because x^4 is added as it is, without a scalar product.
  for (const std::vector<double>& c : polys)
    if (!(c.size() == 4 || (c.size() == 5 && c[4] == 1)) || !(std::abs(c[3]) > epsilonMin))
      throw std::runtime_error(
          "Expecting polynomial of degree 3 or a polynomial of degree 4 with a non-zero "
          "coefficient for x^3 and a coefficient of 1 for x^4.");
  const HeContext& he = src.getHeContext();
  // Contexts that need the default scale rescale every product at once.
  const bool fullProducts = he.getTraits().getArithmeticRequiresDefaultScale();
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);

  CTile product(src);
  // The reducer delivers the finished product into this tile once flushed, so src is assigned
  // after the flush.
  CIBasedReducer reducer(product, &CTile::multiply);
  CTile x2(src);
  if (fullProducts) {
    x2.square();
  } else {
    x2.squareRaw();
    x2.relinearize();
  }
  CTile x4(x2);
  if (fullProducts) {
    x4.square();
  } else {
    x4.squareRaw();
    x4.relinearize();
  }

  // (c3 x + c2)(x^2 + c1/c3) + (c0 - c2 c1/c3), plus x^4 for a monic quartic.
  for (const std::vector<double>& c : polys) {
    const bool quartic = c.size() == 5;
    // Worked example for coefficients {1, 2, 3, 4}: ratio is 2/4 = 0.5 and free is 1 - 0.5 * 3 =
    // -0.5, so (4x + 3)(x^2 + 0.5) - 0.5 = 4x^3 + 3x^2 + 2x + 1.
    const double ratio = c[1] / c[3];
    CTile t(src);
    t.multiplyScalar(c[3]);
    if (std::abs(c[2]) > epsilonMin)
      t.addScalar(c[2]);
    CTile u(x2);
    if (std::abs(ratio) > epsilonMin)
      u.addScalar(ratio);
    if (fullProducts) {
      t.multiply(u);
    } else {
      t.multiplyRaw(u);
      t.relinearize();
    }
    const double free = c[0] - ratio * c[2];
    if (std::abs(free) > epsilonMin)
      t.addScalar(free);
    if (quartic)
      t.add(x4);
    // The rescale waits until x^4 has been added, so one rescale serves the whole sum on this
    // path.
    if (!fullProducts)
      t.rescale();
    reducer.push(t);
  }
  reducer.flush();
  src = std::move(product);
}

// Computes x * (h + 0.5), where the two polynomial products turn x / range into h, about half the
// sign of x. For x = 3, h is near 0.5 and the result near 3; for x = -3, h is near -0.5 and the
// result near 0. Inputs must lie within [-range, range]. src is overwritten at the very end, so it
// is unchanged if a step throws.
void FunctionEvaluator::reluBySign15(CTile& src, double range)
{
  TimerSection section("reluBySign15");
  if (!(range > 0 && std::isfinite(range)))
    throw std::invalid_argument("FunctionEvaluator::reluBySign15 - range must be positive");
  CTile x(src);
  CTile s(src);
  s.multiplyScalar(1 / range);
  evalProductOfPolyDeg4Or3(s, sign15Apolys);
  evalProductOfPolyDeg4Or3(s, sign15Bpolys);
  s.addScalar(0.5);
  s.multiply(x);
  src = std::move(s);
}

// Chains three sign-like steps on the scaled input and lets the last one map [-1, 1] to [0, 1].
// Both checks precede the first change of src, and together they keep the scaled value within [-1,
// 1] for inputs in [-30, 30].
void FunctionEvaluator::sigmoidBySignScaled(CTile& src, double range, double scale)
{
  TimerSection section("sigmoidBySignScaled");
  if (range != 30)
    throw std::runtime_error("Sigmoid approximation currently supports only range of [-30,30]");
  validateSigmoidScale(range, scale, "FunctionEvaluator::sigmoidBySignScaled");
  const FunctionEvaluator fe(src.getHeContext(), VERBOSITY_NONE);
  src.multiplyScalar(scale / SIGMOID_FROM_SIGN_SCALE);
  fe.signGiant(src, 3, false);
  // The same cubic that signGiant evaluates for index 1 without the binary mapping.
  deg3PolyEvalInPlace(src, {0, 2.076171875, 0, -1.3271484375});
  fe.signBaby(src, 3, true);
}

// Accepts a scale when scale * range fits within SIGMOID_FROM_SIGN_SCALE in absolute value. The
// comparison is negated so that a NaN scale fails it too.
void FunctionEvaluator::validateSigmoidScale(double range, double scale, const char* operation)
{
  // The sign steps diverge fast outside [-1, 1]: a scale of 2 took 30 to
  // -8e11. A negative scale mirrors the sigmoid and 0 gives 0.5, both right.
  if (!(std::abs(scale) * range <= SIGMOID_FROM_SIGN_SCALE)) {
    const std::string largest = MathUtils::toString(SIGMOID_FROM_SIGN_SCALE / range, 10);
    throw std::invalid_argument(std::string(operation) + " - the scale must lie within [-" +
                                largest + ", " + largest + "] for the range [-" +
                                MathUtils::toString(range, 10) + "," +
                                MathUtils::toString(range, 10) + "], while it is " +
                                MathUtils::toString(scale, 10) + ".");
  }
}

// Computes x * sigmoid(1.702 x). The copy of x is needed because the sigmoid overwrites src. For
// large positive x the sigmoid nears 1 and the result x; for large negative x it nears 0. The
// range limits are those of sigmoidBySignScaled.
void FunctionEvaluator::geluBySigmoid(CTile& src, double range)
{
  TimerSection section("geluBySigmoid");
  CTile x(src);
  sigmoidBySignScaled(src, range, 1.702);
  src.multiply(x);
}

} // namespace vostrine
