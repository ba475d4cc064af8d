#ifndef VOSTRINE_MATH_FUNCTIONS_TTFUNCTIONEVALUATOR_H
#define VOSTRINE_MATH_FUNCTIONS_TTFUNCTIONEVALUATOR_H

#include "hebase/CTile.h"
#include "math/functions/EvalType.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/SigmoidType.h"

#include <string>
#include <vector>

namespace vostrine {

class CTileTensor;
class HeContext;
class SortNetwork;
class TileTensor;

/// Evaluates polynomials and approximations of non-linear functions on every
/// slot of a ciphertext tile tensor, mostly by the matching FunctionEvaluator
/// operation applied tile by tile (in parallel when the tensor's policy says
/// so). Arguments are checked before any tile changes; a failed tile loop
/// leaves the tensor as it was. Bootstrapping is decided once per tensor,
/// never tile by tile. Holds no mutable state; the context must outlive it.
class TTFunctionEvaluator
{
public:
  explicit TTFunctionEvaluator(const HeContext& he);

  const FunctionEvaluator& getFunctionEvaluator() const { return fe; }

  // ----- Tile by tile -----

  /// src = p(src); coefs[0] is the free coefficient, added once at tensor
  /// level to the used slots. A polynomial that is a constant c0 makes src
  /// c0 in the used slots without consuming a level.
  void polyEvalInPlace(CTileTensor& src, const std::vector<double>& coefs, EvalType type) const;
  /// src = p(src) with encrypted coefficients (plus x^coefs.size() when
  /// normalized); coefs[0] is spread over the used slots and added.
  void polyEvalInPlace(CTileTensor& src, const std::vector<CTile>& coefs, bool normalized) const;
  /// src = src^degree (degree >= 0).
  void powInPlace(CTileTensor& src, int degree) const;
  void sigmoid3InPlace(CTileTensor& src) const;
  void sigmoid7InPlace(CTileTensor& src) const;
  void sigmoid9InPlace(CTileTensor& src) const;
  void sigmoidInPlace(CTileTensor& src, SigmoidType type) const;
  /// src ~ sign(src / maxAbsVal), or (sign + 1) / 2 with binaryRes. gRep and
  /// fRep non-negative, not both 0; maxAbsVal positive.
  void signInPlace(CTileTensor& src,
                   int gRep,
                   int fRep,
                   double maxAbsVal = 1,
                   bool binaryRes = false) const;
  /// Near 1 where a > b, near 0 where a < b (b a CTileTensor or PTileTensor,
  /// broadcast as in subtraction).
  CTileTensor compare(const CTileTensor& a,
                      const TileTensor& b,
                      int gRep,
                      int fRep,
                      double maxDiff) const;
  void sqrt(CTileTensor& src, int iterations) const;
  /// src ~ 1/src for values in [lowerBound, upperBound].
  void inversePositive(CTileTensor& src,
                       double lowerBound,
                       double upperBound,
                       int bitResolution = 5) const;
  /// src ~ max(src, 0) for values in [a, b] (not both 0).
  void relu(CTileTensor& src, double a, double b) const;
  /// src ~ sigmoid(scale * src); range must be 30.
  void sigmoidBySignScaled(CTileTensor& src, double range, double scale) const;
  /// src ~ src * sigmoid(1.702 * src); range must be 30.
  void geluBySigmoid(CTileTensor& src, double range) const;
  /// On a bootstrappable context, bootstraps src when fewer than depth
  /// levels are left above the bootstrapping minimum.
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(CTileTensor& src, int depth);

  // ----- Products and the inverse square root -----

  /// a = a * b; with automatic bootstrapping the product is bootstrapped when
  /// its chain index falls to chainIndexForBootstrapping or below, going
  /// through the bootstrap at 1/3000 of its value.
  void multiplyAndBootstrapIfNeeded(CTileTensor& a,
                                    const CTileTensor& b,
                                    int chainIndexForBootstrapping) const;
  /// res = the product of src (at least one tensor), tensors of equal chain
  /// index multiplied together first.
  void multiplyMany(CTileTensor& res, const std::vector<CTileTensor>& src) const;
  /// src ~ outputScale * sqrt(inputScale) / sqrt(src) for src in
  /// (0, maxAbsVal], by Newton steps whose factors are multiplied at the end.
  void goldschmitInverseSqrt(CTileTensor& src,
                             int iterations,
                             double maxAbsVal,
                             double inputScale,
                             double outputScale) const;

  // ----- Partial-sum indicators, vector reshaping, Lagrange basis -----

  void partialSumsIndicatorsGetLayerZero(CTileTensor& res, const CTileTensor& src) const;
  void partialSumsIndicatorsGetLayerOne(CTileTensor& res, const CTileTensor& src) const;
  void partialSumsIndicatorsGetLayer(CTileTensor& res,
                                     const CTileTensor& layerOne,
                                     const CTileTensor& prev,
                                     int layer) const;
  /// Entry i of the first dimension of src into slot 0 of tile i of res.
  void reshapeVectorHorizontalToVertical(CTileTensor& res, const CTileTensor& src) const;
  /// res = the Lagrange basis polynomial of points[index] on src; the number
  /// of points is a power of 2 plus one, 0 <= index < points.size().
  void computeLagrangeBasis(CTileTensor& res,
                            const CTileTensor& src,
                            const std::vector<double>& points,
                            int index) const;

  // ----- Sorting -----

  /// Sorts src along dim in non-increasing order by the stages of net, with
  /// comparisons of accuracy gRep, fRep on values divided by maxAbsVal. The
  /// network must have stages and cover the original size of dim. maxAbsVal
  /// bounds the differences of two values (the sign's input), not the values.
  void sortAlongDim(CTileTensor& src,
                    const SortNetwork& net,
                    int dim,
                    int gRep,
                    int fRep,
                    double maxAbsVal) const;

private:
  const HeContext& he;
  FunctionEvaluator fe;

  /// The sign steps of signInPlace, arguments already checked.
  void signSteps(CTileTensor& src, int gRep, int fRep, bool binaryRes) const;
  /// compare with a maxDiff of 1 that leaves unknown slots as they are: the
  /// sort's own pairs, whose costs stay those of its network.
  CTileTensor compareUnmasked(const CTileTensor& a, const CTileTensor& b, int gRep, int fRep) const;
  /// The two sign-polynomial products of ReLU.
  void reluSteps(CTileTensor& src) const;
  /// op(tile) on copies of every tile (a tile loop under the tensor's
  /// parallel policy), swapped in only when all succeeded.
  template <typename Op>
  static void applyPerTile(CTileTensor& src, const Op& op);
  /// Refuses a tensor of another context or one not packed.
  void validateTensor(const CTileTensor& src) const;
  /// Every tile a fresh encryption of 0 at its chain index.
  void zeroTiles(CTileTensor& src) const;
  /// value in every used slot and 0 in the unused ones, whatever src held.
  void fillUsedSlots(CTileTensor& src, double value) const;
  /// value in the unused slots of src, which must hold zero, by one
  /// plaintext addition; the shape flags them unknown.
  void fillUnusedSlots(CTileTensor& src, double value) const;
  /// p(factor * x) for the sigmoid of degree 7 or 9.
  void polynomialSigmoid(CTileTensor& src, SigmoidType type) const;
  /// The refusals of a sigmoid before anything changes: another context,
  /// complex packing, and a chain index below depth.
  void validateSigmoidInput(const CTileTensor& src, int depth, int degree) const;
  /// The refusals of a sign evaluation named operation, before anything
  /// changes: complex packing, and a chain index (of src, or of the
  /// difference that compare signs) below the depth it needs.
  /// clearsUnknowns: the sign first clears unknown unused slots (signInPlace),
  /// which costs a level when maxAbsVal is 1.
  void validateSignInput(const CTileTensor& src,
                         int chainIndex,
                         int gRep,
                         int fRep,
                         double maxAbsVal,
                         const std::string& operation,
                         bool clearsUnknowns = true) const;
};

} // namespace vostrine

#endif
