#include "math/functions/TTFunctionEvaluator.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/functions/PatersonStockmeyerHe.h"
#include "math/impl/TTComplexPackUtils.h"
#include "math/impl/TTSlotStates.h"
#include "math/impl/TTTileOps.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

namespace {

/// Whether coefs[first] and every later coefficient are negligible for the
/// method of type.
bool negligibleFrom(const std::vector<double>& coefs, EvalType type, size_t first)
{
  for (size_t i = first; i < coefs.size(); ++i)
    if (!FunctionEvaluator::isNegligible(coefs[i], static_cast<int>(i), type))
      return false;
  return true;
}

/// Whether every coefficient but the free one is negligible for the method
/// of type, so that the polynomial is the constant coefs[0].
bool isConstantPolynomial(const std::vector<double>& coefs, EvalType type)
{
  return negligibleFrom(coefs, type, 1);
}

/// The zero-polynomial error of the tile evaluation, raised before any tile
/// changes. It looks at the whole polynomial, free coefficient included, as
/// the tile evaluation does.
void validateNotZeroPolynomial(const std::vector<double>& coefs, EvalType type)
{
  if (type == EFFICIENT_POWERS || type == MIN_DEPTH)
    FunctionEvaluator::polyEvalGetMaxExponent(coefs);
  else if (type == PATERSONSTOCKMAYER)
    PatersonStockmeyerHe::validateNotZeroPolynomial(coefs);
}

/// Without automatic bootstrapping the tiles must hold every level the
/// method consumes: refused here, in the caller's terms and before any tile
/// changes, rather than by the context midway through the evaluation.
void validatePolynomialDepth(const CTileTensor& src,
                             const std::vector<double>& coefs,
                             EvalType type)
{
  FunctionEvaluator::validateDepth(
      src.getHeContext(), src.getChainIndex(),
      [&] { return FunctionEvaluator::getPolyEvalMulDepth(coefs, type); },
      "TTFunctionEvaluator::polyEvalInPlace of this polynomial by this evaluation type", "tensor");
}

/// The depth check of the tensor operations but the sign's.
void validateTensorDepth(const CTileTensor& src, int needed, const std::string& operation)
{
  FunctionEvaluator::validateDepth(src.getHeContext(), src.getChainIndex(), needed, operation,
                                   "tensor");
}

/// The levels of the degree-3 sigmoid at tensor level: the cube's scaled
/// factor and the square, multiplied.
constexpr int SIGMOID3_TENSOR_DEPTH = 2;

/// The chain index of a - b: the lower one when b is encrypted (a plaintext
/// is encoded at a's).
int differenceChainIndex(const CTileTensor& a, const TileTensor& b)
{
  const auto* encrypted = dynamic_cast<const CTileTensor*>(&b);
  return encrypted ? std::min(a.getChainIndex(), encrypted->getChainIndex()) : a.getChainIndex();
}

/// A function that is not linear mixes the two values that complex packing
/// holds in one slot (the real and the imaginary part), so it is refused.
void refuseNonLinearOnComplexPacking(const CTileTensor& src, const std::string& operation)
{
  TTComplexPackUtils::refuseComplexPacking(
      src.getShape(), operation,
      "a non-linear function of a slot mixes the two elements packed in it");
}

} // namespace

TTFunctionEvaluator::TTFunctionEvaluator(const HeContext& he) : he(he), fe(he, VERBOSITY_NONE) {}

template <typename Op>
void TTFunctionEvaluator::applyPerTile(CTileTensor& src, const Op& op)
{
  TileArray<CTile> result = changedTiles(src, op);
  src.tiles.swap(result);
}

void TTFunctionEvaluator::validateTensor(const CTileTensor& src) const
{
  he.validateSameContext(src.getHeContext());
  src.validatePacked();
}

void TTFunctionEvaluator::zeroTiles(CTileTensor& src) const
{
  const std::vector<double> zeros(he.slotCount(), 0.0);
  const Encoder encoder(he);
  applyPerTile(src,
               [&](CTile& tile) { encoder.encodeEncrypt(tile, zeros, tile.getChainIndex()); });
}

void TTFunctionEvaluator::fillUsedSlots(CTileTensor& src, double value) const
{
  zeroTiles(src);
  src.addScalar(value, true);
}

void TTFunctionEvaluator::fillUnusedSlots(CTileTensor& src, double value) const
{
  PTileTensor fill(he);
  TTEncoder(he, NONE).encodeUnusedSlotsFilled(fill, src.shape, value, src.getChainIndex(),
                                              TTEncoder::EqualTiles::SHARED);
  src.addPlain(fill);
}

// ----- Tile by tile -----

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& src,
                                          const std::vector<double>& coefs,
                                          EvalType type) const
{
  TimerSection timer("TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<double>, EvalType)");
  validateTensor(src);
  FunctionEvaluator::validateEvalType(type);
  FunctionEvaluator::validatePolynomial(coefs, "TTFunctionEvaluator::polyEvalInPlace");
  validateNotZeroPolynomial(coefs, type);
  if (!negligibleFrom(coefs, type, 2))
    refuseNonLinearOnComplexPacking(
        src, "TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<double>, EvalType)");
  std::vector<double> copy = coefs;
  const double c0 = coefs[0];
  const bool moveFree = !MathUtils::isEqual(c0, 0, 1e-10);
  if (moveFree)
    copy[0] = 0;
  if (moveFree && isConstantPolynomial(copy, type)) {
    fillUsedSlots(src, c0);
    return;
  }
  if (fe.polyEvalNeedBs(src.getTileByFlatIndex(0), copy, type))
    src.bootstrap();
  validatePolynomialDepth(src, copy, type);
  applyPerTile(src, [&](CTile& tile) { fe.polyEvalInPlaceWithoutBs(tile, copy, type); });
  if (moveFree)
    src.addScalar(c0, true);
}

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& src,
                                          const std::vector<CTile>& coefs,
                                          bool normalized) const
{
  TimerSection timer("TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<CTile>, bool)");
  validateTensor(src);
  if (coefs.empty())
    throw std::invalid_argument("TTFunctionEvaluator::polyEvalInPlace - no coefficients given");
  // Normalized, the list carries a further term x^coefs.size().
  if (coefs.size() + (normalized ? 1 : 0) > 2)
    refuseNonLinearOnComplexPacking(
        src, "TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<CTile>, bool)");
  const CTileTensor freeCoef = src.duplicateAndMaskTile(coefs[0]);
  if (coefs.size() > 1) {
    if (fe.polyEvalNeedBs(src.getTileByFlatIndex(0), static_cast<int>(coefs.size()), normalized))
      src.bootstrap();
    applyPerTile(src, [&](CTile& tile) {
      fe.polyEvalInPlaceWithoutBs(tile, coefs, normalized, true);
    });
  } else if (!normalized) {
    // The constant polynomial c0.
    zeroTiles(src);
  }
  src.add(freeCoef);
}

void TTFunctionEvaluator::powInPlace(CTileTensor& src, int degree) const
{
  TimerSection timer("TTFunctionEvaluator::powInPlace");
  validateTensor(src);
  if (degree < 0)
    throw std::runtime_error("degree must be >= 0");
  if (degree >= 2) {
    refuseNonLinearOnComplexPacking(src, "TTFunctionEvaluator::powInPlace");
    validateTensorDepth(src, FunctionEvaluator::getPowMulDepth(degree),
                        "TTFunctionEvaluator::powInPlace of degree " + std::to_string(degree));
  }
  // The tile power encrypts 1 in every slot, unused ones and imaginary parts
  // included: right only when the shape claims no zeros and packs no pairs.
  if (degree == 0 &&
      (TTSlotStates::claimsZeros(src.shape) || src.shape.getNumComplexPackedDims() > 0)) {
    fillUsedSlots(src, 1);
    return;
  }
  applyPerTile(src, [&](CTile& tile) { fe.powInPlace(tile, degree, false, false, 0); });
}

void TTFunctionEvaluator::sigmoid3InPlace(CTileTensor& src) const
{
  TimerSection timer("TTFunctionEvaluator::sigmoid3InPlace");
  validateSigmoidInput(src, SIGMOID3_TENSOR_DEPTH, 3);
  const std::vector<double>& c = FunctionEvaluator::sig3Coeffs;
  if (c.size() < 4)
    throw std::out_of_range("vector");
  const double f = FunctionEvaluator::sig3Factor;
  if (he.getAutomaticBootstrapping() &&
      src.getChainIndex() - he.getMinChainIndexForBootstrapping() <= 1)
    src.bootstrap();
  // c0 + c1 (f x) + c3 (f x)^3; c2 is 0.
  const CTileTensor x2 = src.getSquare();
  CTileTensor t = src.getMultiplyScalar(c[3] * f * f * f);
  t.multiply(x2);
  CTileTensor r = t.getAdd(src.getMultiplyScalar(c[1] * f));
  r.addScalar(c[0], true);
  src = std::move(r);
}

void TTFunctionEvaluator::sigmoid7InPlace(CTileTensor& src) const
{
  TimerSection timer("TTFunctionEvaluator::sigmoid7InPlace");
  polynomialSigmoid(src, SIGMOID_DEGREE_7_POLYNOMIAL);
}

void TTFunctionEvaluator::sigmoid9InPlace(CTileTensor& src) const
{
  TimerSection timer("TTFunctionEvaluator::sigmoid9InPlace");
  polynomialSigmoid(src, SIGMOID_DEGREE_9_POLYNOMIAL);
}

void TTFunctionEvaluator::polynomialSigmoid(CTileTensor& src, SigmoidType type) const
{
  const bool degree7 = type == SIGMOID_DEGREE_7_POLYNOMIAL;
  validateSigmoidInput(src, FunctionEvaluator::getSigmoidMulDepth(type), degree7 ? 7 : 9);
  src.multiplyScalar(degree7 ? FunctionEvaluator::sig7Factor : FunctionEvaluator::sig9Factor);
  polyEvalInPlace(src, degree7 ? FunctionEvaluator::sig7Coeffs : FunctionEvaluator::sig9Coeffs,
                  MIN_DEPTH);
}

void TTFunctionEvaluator::validateSigmoidInput(const CTileTensor& src, int depth, int degree) const
{
  validateTensor(src);
  const std::string operation = "TTFunctionEvaluator::sigmoidInPlace of degree " +
                                std::to_string(degree);
  refuseNonLinearOnComplexPacking(src, operation);
  validateTensorDepth(src, depth, operation);
}

void TTFunctionEvaluator::sigmoidInPlace(CTileTensor& src, SigmoidType type) const
{
  if (applySigmoidOfType(*this, src, type))
    return;
  always_assert_msg(false, "unknown sigmoid type " + std::to_string(static_cast<int>(type)));
}

void TTFunctionEvaluator::signInPlace(CTileTensor& src,
                                      int gRep,
                                      int fRep,
                                      double maxAbsVal,
                                      bool binaryRes) const
{
  TimerSection timer("TTFunctionEvaluator::signInPlace");
  validateTensor(src);
  FunctionEvaluator::validateSignArguments(gRep, fRep, maxAbsVal,
                                           "TTFunctionEvaluator::signInPlace");
  validateSignInput(src, src.getChainIndex(), gRep, fRep, maxAbsVal,
                    "TTFunctionEvaluator::signInPlace");
  // Unknown slots may hold values beyond maxAbsVal, on which the sign's
  // polynomials diverge, and on CKKS such a slot spoils every slot of its
  // tile: the scalar mask of the scaling clears them.
  const bool clearUnknowns = src.shape.containsUnknownUnusedSlots();
  src.shape.setAllUnusedSlotsUnknown();
  if (maxAbsVal != 1 || clearUnknowns) {
    src.multiplyScalar(1 / maxAbsVal);
    // The scalar mask zeroed the unused slots and cleared their flags; the
    // binary sign maps those zeros to 0.5.
    if (binaryRes)
      src.shape.setAllUnusedSlotsUnknown();
  }
  signSteps(src, gRep, fRep, binaryRes);
}

void TTFunctionEvaluator::validateSignInput(const CTileTensor& src,
                                            int chainIndex,
                                            int gRep,
                                            int fRep,
                                            double maxAbsVal,
                                            const std::string& operation,
                                            bool clearsUnknowns) const
{
  refuseNonLinearOnComplexPacking(src, operation);
  // The tensor scaling is a plaintext mask: a level even for an integer.
  const bool masks =
      maxAbsVal != 1 || (clearsUnknowns && src.getShape().containsUnknownUnusedSlots());
  FunctionEvaluator::validateSignDepth(he, chainIndex, gRep, fRep, masks, operation, "tensor");
}

void TTFunctionEvaluator::signSteps(CTileTensor& src, int gRep, int fRep, bool binaryRes) const
{
  for (int i = 0; i < gRep; ++i) {
    const bool last = binaryRes && fRep == 0 && i == gRep - 1;
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    applyPerTile(src, [&](CTile& tile) { fe.signGiant(tile, 3, last); });
  }
  for (int i = 0; i < fRep; ++i) {
    const bool last = binaryRes && i == fRep - 1;
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    applyPerTile(src, [&](CTile& tile) { fe.signBaby(tile, 3, last); });
  }
}

CTileTensor TTFunctionEvaluator::compare(const CTileTensor& a,
                                         const TileTensor& b,
                                         int gRep,
                                         int fRep,
                                         double maxDiff) const
{
  TimerSection timer("TTFunctionEvaluator::compare");
  validateTensor(a);
  FunctionEvaluator::validateSignArguments(gRep, fRep, maxDiff, "TTFunctionEvaluator::compare");
  refuseNonLinearOnComplexPacking(a, "TTFunctionEvaluator::compare");
  // The difference has unknown slots where a's unused slots meet b's values,
  // even when a has none: clearing them is a mask, so its depth is checked.
  CTileTensor r = a.getSubTileTensor(b);
  validateSignInput(r, r.getChainIndex(), gRep, fRep, maxDiff, "TTFunctionEvaluator::compare");
  signInPlace(r, gRep, fRep, maxDiff, true);
  return r;
}

CTileTensor TTFunctionEvaluator::compareUnmasked(const CTileTensor& a,
                                                 const CTileTensor& b,
                                                 int gRep,
                                                 int fRep) const
{
  validateSignInput(a, differenceChainIndex(a, b), gRep, fRep, 1.0,
                    "TTFunctionEvaluator::compare", false);
  CTileTensor r = a.getSubTileTensor(b);
  r.shape.setAllUnusedSlotsUnknown();
  signSteps(r, gRep, fRep, true);
  return r;
}

void TTFunctionEvaluator::sqrt(CTileTensor& src, int iterations) const
{
  TimerSection timer("TTFunctionEvaluator::sqrt");
  validateTensor(src);
  refuseNonLinearOnComplexPacking(src, "TTFunctionEvaluator::sqrt");
  applyPerTile(src, [&](CTile& tile) { fe.sqrt(tile, iterations); });
}

void TTFunctionEvaluator::inversePositive(CTileTensor& src,
                                          double lowerBound,
                                          double upperBound,
                                          int bitResolution) const
{
  TimerSection timer("TTFunctionEvaluator::inversePositive");
  validateTensor(src);
  FunctionEvaluator::inverseValidateArguments(lowerBound, upperBound, bitResolution);
  refuseNonLinearOnComplexPacking(src, "TTFunctionEvaluator::inversePositive");
  // The iteration doubles a value outside the bounds at every step: an
  // unused slot would end near 2^bitResolution over the midpoint, beyond
  // the integer precision of a later product on CKKS. Unused slots get the
  // midpoint instead, which the iteration maps to its inverse exactly.
  const double midpoint = (lowerBound + upperBound) / 2;
  const bool clearUnknowns = src.shape.containsUnknownUnusedSlots();
  // Nothing here bootstraps: only automatic bootstrapping regains levels.
  // The scalar mask that clears unknown slots costs a level even where the
  // tile scaling by an integer costs none.
  const int masking = clearUnknowns && MathUtils::isInt(1 / midpoint) ? 1 : 0;
  const long long needed =
      FunctionEvaluator::getInverseMulDepth(lowerBound, upperBound, bitResolution) + masking;
  validateTensorDepth(
      src, static_cast<int>(std::min<long long>(needed, std::numeric_limits<int>::max())),
      "TTFunctionEvaluator::inversePositive with bitResolution " + std::to_string(bitResolution));
  if (clearUnknowns) {
    // The tile inverse starts by scaling src by 1 / midpoint: here the
    // scalar mask does it, which zeroes the unused slots on the way.
    src.multiplyScalar(1 / midpoint);
    fillUnusedSlots(src, 1);
    applyPerTile(src, [&](CTile& tile) {
      fe.inversePositiveWithoutScaling(tile, bitResolution);
      tile.multiplyScalar(1 / midpoint);
    });
    return;
  }
  if (TTSlotStates::claimsZeros(src.shape))
    fillUnusedSlots(src, midpoint);
  src.shape.setAllUnusedSlotsUnknown();
  applyPerTile(src, [&](CTile& tile) {
    fe.inversePositive(tile, lowerBound, upperBound, bitResolution);
  });
}

void TTFunctionEvaluator::relu(CTileTensor& src, double a, double b) const
{
  const double range = std::max(std::abs(a), std::abs(b));
  FunctionEvaluator::validateMaxAbsVal(range, "TTFunctionEvaluator::relu");
  validateTensor(src);
  refuseNonLinearOnComplexPacking(src, "TTFunctionEvaluator::relu");
  const CTileTensor x(src);
  src.multiplyScalar(1 / range);
  reluSteps(src);
  src.addScalar(0.5, false);
  src.multiply(x);
}

void TTFunctionEvaluator::reluSteps(CTileTensor& src) const
{
  for (const auto* polys : {&FunctionEvaluator::sign15Apolys, &FunctionEvaluator::sign15Bpolys}) {
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
    applyPerTile(src,
                 [&](CTile& tile) { FunctionEvaluator::evalProductOfPolyDeg4Or3(tile, *polys); });
  }
}

void TTFunctionEvaluator::sigmoidBySignScaled(CTileTensor& src, double range, double scale) const
{
  if (range != 30)
    throw std::runtime_error("GeLU approximation currently supports only range of [-30,30]");
  FunctionEvaluator::validateSigmoidScale(range, scale, "TTFunctionEvaluator::sigmoidBySignScaled");
  validateTensor(src);
  refuseNonLinearOnComplexPacking(src, "TTFunctionEvaluator::sigmoidBySignScaled");
  src.multiplyScalar(scale / FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE);
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
  applyPerTile(src, [&](CTile& tile) { fe.signGiant(tile, 3, false); });
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 2);
  applyPerTile(src, [&](CTile& tile) { fe.signGiant(tile, 1, false); });
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
  applyPerTile(src, [&](CTile& tile) { fe.signBaby(tile, 3, true); });
}

void TTFunctionEvaluator::geluBySigmoid(CTileTensor& src, double range) const
{
  if (range != 30)
    throw std::runtime_error("GeLU approximation currently supports only range of [-30,30]");
  validateTensor(src);
  refuseNonLinearOnComplexPacking(src, "TTFunctionEvaluator::geluBySigmoid");
  const CTileTensor x(src);
  sigmoidBySignScaled(src, range, 1.702);
  src.multiply(x);
}

void TTFunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(CTileTensor& src,
                                                                            int depth)
{
  const HeContext& context = src.getHeContext();
  if (context.getBootstrappable() &&
      src.getChainIndex() < context.getMinChainIndexForBootstrapping() + depth)
    src.bootstrap();
}

} // namespace vostrine
