/*
 * Evaluates functions over encrypted tile tensors: products that watch the chain index, an inverse
 * square root, counts of set entries in a window, a vector reshape, Lagrange basis polynomials and
 * sorting. The inverse square root refreshes its running term through the bootstrapping product
 * and hands its collected factors to the many-fold product. The indicator layers form a
 * recurrence, in which layer one and the previous layer together give the next. Results are
 * assembled in local tensors and moved to the output last, except in the bootstrapping product,
 * which works directly in its first operand.
 */
#include "math/functions/TTFunctionEvaluator.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/functions/SortNetwork.h"
#include "math/impl/TTTileGrids.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

namespace {

/// The scale a product goes through bootstrapping with, and its inverse.
constexpr double BOOTSTRAP_GUARD_SCALE = 0.0003333333333333333;
// Has to stay the reciprocal of the guard scale: a product of 2 is bootstrapped as 2 / 3000, about
// 0.00067, and comes back as 2.
constexpr int BOOTSTRAP_GUARD_INVERSE = 3000;

/// A fresh encryption of value in every slot.
CTile constantTile(const HeContext& he, int value)
{
  CTile tile(he);
  Encoder(he).encodeEncrypt(tile, std::vector<int>(he.slotCount(), value), -1);
  return tile;
}

/// The checks shared by layers 0 and 1 of the partial-sum indicators.
void validateIndicatorSource(const CTileTensor& src)
{
  // The layers address entries by tile and slot of an interleaved dimension 0, and layer one takes
  // src tiles by their index along that dimension alone. A second dimension of several tiles would
  // break that numbering.
  src.validatePacked();
  const TTShape& shape = src.getShape();
  if (shape.getNumDims() != 2)
    throw std::runtime_error("partialSumsIndicators: src must be of 2 dimension");
  if (!shape.getDim(0).isInterleaved())
    throw std::runtime_error("partialSumsIndicators: src must be interleaved.");
  if (shape.getDim(0).getOriginalSize() < 2)
    throw std::runtime_error("partialSumsIndicators: src must contain at least 2 entries");
  if (shape.getDim(1).getExternalSize() != 1)
    throw std::runtime_error("partialSumsIndicators: the second dimension of src must fit in one "
                             "tile");
}

/// Dimension 0 of dim0, and one tile per count 0 .. n - 1.
TTShape layerShape(const TTDim& dim0)
{
  TTShape shape;
  shape.addDim(dim0);
  // Tile size 1 gives each count its own tile, so counts can be combined tile by tile without
  // masks. For 5 entries the counts are 0 to 4; a count of 5 has no tile.
  shape.addDim(TTDim(dim0.getOriginalSize(), 1, 1, false, false, false));
  return shape;
}

/// The layer shape of src, after the checks of the context and of src.
TTShape checkedLayerShape(const HeContext& he, const CTileTensor& src)
{
  he.validateSameContext(src.getHeContext());
  validateIndicatorSource(src);
  return layerShape(src.getShape().getDim(0));
}

} // namespace

// ----- Products and the inverse square root -----

void TTFunctionEvaluator::multiplyAndBootstrapIfNeeded(CTileTensor& a,
                                                       const CTileTensor& b,
                                                       int chainIndexForBootstrapping) const
{
  const bool autoBs = he.getAutomaticBootstrapping();
  // A threshold under the minimum chain index would let the product sink too low for bootstrapping
  // before the test after the multiplication fires.
  if (autoBs)
    always_assert(chainIndexForBootstrapping >= he.getMinChainIndexForBootstrapping());
  validateTensor(a);
  validateTensor(b);
  const int ca = a.getChainIndex();
  const int cb = b.getChainIndex();
  // lo - 1 forecasts the chain index of the product at one level per multiplication: with a
  // threshold of 3, operands at 4 and 6 forecast 3 and turn scaling on. The higher operand must
  // lie above the minimum because the scaling itself may use a level.
  const int lo = std::min(ca, cb);
  const int hi = std::max(ca, cb);
  // The operand with more levels left takes the guard scale.
  const bool scaling = autoBs && lo - 1 <= chainIndexForBootstrapping &&
                       hi > he.getMinChainIndexForBootstrapping();
  if (scaling && ca < cb) {
    // b is const, so its scaled form is a copy; when a has the higher or an equal index, a is
    // scaled in place instead.
    CTileTensor scaled(b);
    scaled.multiplyScalar(BOOTSTRAP_GUARD_SCALE);
    a.multiply(scaled);
  } else {
    if (scaling)
      a.multiplyScalar(BOOTSTRAP_GUARD_SCALE);
    a.multiply(b);
  }
  // The chain index actually reached decides here, not the forecast. The guard scale is undone
  // afterwards whether or not a bootstrap took place, so a ends as the plain product on either
  // path.
  if (autoBs && a.getChainIndex() <= chainIndexForBootstrapping)
    a.bootstrap();
  if (scaling)
    a.multiplyScalar(BOOTSTRAP_GUARD_INVERSE);
}

// Multiplies all tensors of src while keeping the depth low, by pairing tensors of equal chain
// index first. At one level per product, four tensors at index 10 give two products at 9 and then
// one at 8, where a running product would end at 7. A single tensor is returned as it is, and src
// is left unchanged.
void TTFunctionEvaluator::multiplyMany(CTileTensor& res, const std::vector<CTileTensor>& src) const
{
  // Highest chain index first; equal keys keep their insertion order.
  std::multimap<int, CTileTensor, std::greater<int>> cIToCTileTensor;
  for (const CTileTensor& t : src) {
    int k = t.getChainIndex();
    cIToCTileTensor.emplace(k, t);
    // Tensors of one chain index pair up like carries of a binary counter.
    while (true) {
      auto it = cIToCTileTensor.find(k);
      always_assert(it != cIToCTileTensor.end());
      auto next = std::next(it);
      if (next == cIToCTileTensor.end() || next->first != k)
        break;
      // The product is taken out of the map and finished before both entries are erased, since
      // next is still read by the multiplication. Its lower index becomes the new k, so it may
      // pair again with a tensor already waiting there.
      CTileTensor product = std::move(it->second);
      product.multiply(next->second);
      cIToCTileTensor.erase(it, std::next(next));
      k = product.getChainIndex();
      cIToCTileTensor.emplace(k, std::move(product));
    }
  }
  // An empty src has no product to return and stops here.
  always_assert(!cIToCTileTensor.empty());
  // What remains has distinct chain indices. Joining the two highest first spends levels where
  // there are most: indices 10, 9 and 8 become 8 and 8, then 7.
  while (cIToCTileTensor.size() >= 2) {
    auto it = cIToCTileTensor.begin();
    auto next = std::next(it);
    CTileTensor product = std::move(it->second);
    product.multiply(next->second);
    cIToCTileTensor.erase(it, std::next(next));
    const int k = product.getChainIndex();
    cIToCTileTensor.emplace(k, std::move(product));
  }
  res = std::move(cIToCTileTensor.begin()->second);
}

// Replaces src, holding inputScale * v, by an approximation of outputScale / sqrt(v). Dividing by
// inputScale * maxAbsVal gives x = v / maxAbsVal, at most 1 for v within the bound, and the final
// factor outputScale / sqrt(maxAbsVal) undoes that normalization.
void TTFunctionEvaluator::goldschmitInverseSqrt(CTileTensor& src,
                                                int iterations,
                                                double maxAbsVal,
                                                double inputScale,
                                                double outputScale) const
{
  // Written as a negation so that NaN is rejected too.
  if (!(maxAbsVal > 0))
    throw std::invalid_argument("1/sqrt approximation failed: the given maxAbsVal (" +
                                std::to_string(maxAbsVal) + ") is not positive.");
  validateTensor(src);
  CTileTensor x(src);
  const double s = inputScale * maxAbsVal;
  // A scale of 1 within the tolerance is skipped, which saves a multiplication.
  if (!MathUtils::isEqual(s, 1, 1e-10))
    x.multiplyScalar(1 / s);
  const bool autoBs = he.getAutomaticBootstrapping();
  const int m = autoBs ? he.getMinChainIndexForBootstrapping() : 0;
  // Bootstrapping x here, before f0 and h are copied from it, lets both start with the refreshed
  // levels.
  if (autoBs && x.getChainIndex() < m + 2)
    x.bootstrap();

  // y_k = f0 f1 ... fk approaches 1/sqrt(x); h_k = (x/2) y_k^2, f_{k+1} = 1.5 - h_k.
  std::vector<CTileTensor> factors;
  // The first guess is 2 - x. For x = 0.25, f0 = 1.75 and h = 0.125 * 3.0625 = 0.3828, so f1 =
  // 1.1172 and their product is 1.955, already near 1/sqrt(0.25) = 2.
  CTileTensor f0(x);
  f0.negate();
  f0.addScalar(2.0, false);
  CTileTensor h(x);
  h.multiplyScalar(0.5);
  h.multiply(f0.getSquare());
  factors.push_back(std::move(f0));
  // At least one pass runs, so there are two or more factors. The first pass uses h as prepared
  // above, which already contains the square of f0; later passes multiply in the square of the
  // latest factor. As h nears 0.5, the factors near 1.
  for (int i = 0; i < std::max(iterations, 1); ++i) {
    if (i > 0)
      multiplyAndBootstrapIfNeeded(h, factors.back().getSquare(), m + 1);
    CTileTensor f(h);
    f.negate();
    f.addScalar(1.5, false);
    factors.push_back(std::move(f));
  }
  // Later factors come from a deeper h and can sit at other chain indices than earlier ones, which
  // is why the product is left to multiplyMany instead of being accumulated in the loop.
  CTileTensor product(he);
  multiplyMany(product, factors);
  const double r = outputScale / std::sqrt(maxAbsVal);
  if (!MathUtils::isEqual(r, 1, 1e-10))
    product.multiplyScalar(r);
  src = std::move(product);
}

// ----- Partial-sum indicators, vector reshaping, Lagrange basis -----

void TTFunctionEvaluator::partialSumsIndicatorsGetLayerZero(CTileTensor& res,
                                                            const CTileTensor& src) const
{
  const TTShape shape = checkedLayerShape(he, src);
  const CTile zero = constantTile(he, 0);
  const CTile one = constantTile(he, 1);
  CTileTensor layer(he, shape);
  layer.tiles = buildTiles(he, shape.getExternalSizes(), true, [&](CTile& tile, int i) {
    tile = i == 0 ? one : zero;
  });
  layer.internalSetPacked();
  res = std::move(layer);
}

// For a window of one entry the count is the entry itself: an entry of 1 puts 1 in count 1 and 0
// in count 0, an entry of 0 the reverse. This holds as an indicator only if src contains zeros and
// ones.
void TTFunctionEvaluator::partialSumsIndicatorsGetLayerOne(CTileTensor& res,
                                                           const CTileTensor& src) const
{
  const TTShape shape = checkedLayerShape(he, src);
  const int numTiles = src.getNumUsedTiles();
  const CTile zero = constantTile(he, 0);
  CTileTensor layer(he, shape);
  // Tile (a, b) has flat index a + numTiles * b.
  layer.tiles = buildTiles(he, shape.getExternalSizes(), true, [&](CTile& tile, int i) {
    const int a = i % numTiles;
    const int b = i / numTiles;
    if (b == 1) {
      tile = src.getTileByFlatIndex(a);
    } else if (b == 0) {
      // Computes 1 - entry as (entry - 1) * -1.
      tile = src.getTileByFlatIndex(a);
      tile.addScalar(-1);
      tile.multiplyScalar(-1);
    } else {
      tile = zero;
    }
  });
  layer.internalSetPacked();
  res = std::move(layer);
}

// Element a of the result tells, for each count b, whether exactly b of the entries a to a + layer
// - 1 are set. The caller must pass the result for layer - 1 as prev; only the shapes are compared
// here. res may be the same tensor as prev, as it is assigned last.
void TTFunctionEvaluator::partialSumsIndicatorsGetLayer(CTileTensor& res,
                                                        const CTileTensor& layerOne,
                                                        const CTileTensor& prev,
                                                        int layer) const
{
  validateTensor(layerOne);
  validateTensor(prev);
  const TTShape& shape = layerOne.getShape();
  if (shape.getNumDims() != 2 || prev.getShape() != shape)
    throw std::invalid_argument("partialSumsIndicators: layerOne and prev must be layers of one "
                                "indicator vector");
  // Element k lies in tile k mod e, slot k div e.
  const int e = shape.getDim(0).getExternalSize();
  const CTile zero = constantTile(he, 0);
  CTileTensor next(he, shape);
  next.tiles = buildTiles(he, shape.getExternalSizes(), true, [&](CTile& tile, int i) {
    const int a = i % e;
    const int b = i / e;
    // A window of layer entries cannot hold more than layer set ones.
    if (b > layer || layer < 0) {
      tile = zero;
      return;
    }
    // Count b from count b - 1 with entry a + layer - 1 set, or from count b
    // with it clear.
    const int r = (a + layer - 1) / e;
    const int q = (a + layer - 1) % e;
    CTile t1(zero);
    CTile t2(zero);
    // Count 0 has no lower count to come from, and count layer cannot come from the shorter
    // window, so each of these two ends uses one term. In between the terms exclude each other,
    // and their sum stays 0 or 1.
    if (b > 0) {
      t1 = layerOne.getTileByFlatIndex(q + e);
      t1.rotate(r);
      t1.multiply(prev.getTileByFlatIndex(a + e * (b - 1)));
    }
    if (b < layer) {
      t2 = layerOne.getTileByFlatIndex(q);
      t2.rotate(r);
      t2.multiply(prev.getTileByFlatIndex(a + e * b));
    }
    tile = std::move(t1);
    tile.add(t2);
  });
  next.internalSetPacked();
  res = std::move(next);
}

// Turns a vector packed along dimension 0 into n tiles, tile i having element i in its first slot.
// It uses rotations alone, without multiplying or masking.
void TTFunctionEvaluator::reshapeVectorHorizontalToVertical(CTileTensor& res,
                                                            const CTileTensor& src) const
{
  TimerSection timer("TTFunctionEvaluator::reshapeVectorHorizontalToVertical");
  validateTensor(src);
  if (src.getShape().getNumDims() != 2)
    throw std::runtime_error("reshapeVector: src must be of 2 dimension");
  const TTDim& srcDim = src.getShape().getDim(0);
  const int n = srcDim.getOriginalSize();
  const int slots = he.slotCount();
  const bool interleaved = srcDim.isInterleaved();
  const int numTiles = srcDim.getExternalSize();
  // The used tile count must match dimension 0, so that a tile index follows from the element
  // index alone. Without interleaving a tile must also span all slots, or the split by slots below
  // would pick wrong elements.
  if (src.getNumUsedTiles() != numTiles || (!interleaved && srcDim.getTileSize() != slots))
    throw std::runtime_error("reshapeVector: src must be a vector along its first dimension, "
                             "whose tiles fill the slots");
  TTDim dim0(1, slots, 1);
  dim0.setInterleaved(interleaved, 1);
  // The rotated tiles still carry the other elements in the slots after the first, so those slots
  // must not be taken for zeros.
  dim0.setAreUnusedSlotsUnknown(true);
  TTShape shape;
  shape.addDim(dim0);
  shape.addDim(TTDim(n, 1, 1));
  CTileTensor vertical(he, shape);
  vertical.tiles = buildTiles(he, shape.getExternalSizes(), true, [&](CTile& tile, int i) {
    // With 3 interleaved tiles, element 7 is in tile 1, slot 2; without interleaving and with 8
    // slots, element 10 is in tile 1, slot 2.
    if (interleaved) {
      tile = src.getTileByFlatIndex(i % numTiles);
      tile.rotate(i / numTiles);
    } else {
      tile = src.getTileByFlatIndex(i / slots);
      tile.rotate(i % slots);
    }
  });
  vertical.internalSetPacked();
  res = std::move(vertical);
}

// Evaluates the polynomial that is 1 at points[index] and 0 at the other points. For points 0, 1,
// 2 and index 1 it is x(x - 2) / -1, which gives 1 at x = 1.
void TTFunctionEvaluator::computeLagrangeBasis(CTileTensor& res,
                                               const CTileTensor& src,
                                               const std::vector<double>& points,
                                               int index) const
{
  const int m = static_cast<int>(points.size()) - 1;
  if (m <= 0 || !MathUtils::isPowerOf2(m))
    throw std::runtime_error("we don't support non powers of 2 right now");
  if (index < 0 || index > m)
    throw std::invalid_argument("computeLagrangeBasis: the index " + std::to_string(index) +
                                " is outside [0, " + std::to_string(m) + "]");
  for (int i = 0; i <= m; ++i)
    if (!std::isfinite(points[i]))
      throw std::invalid_argument("computeLagrangeBasis: point " + std::to_string(i) +
                                  " is not a finite number");
  // An equal point would make a denominator zero. Repeats among the other points are accepted.
  for (int i = 0; i <= m; ++i)
    if (i != index && points[i] == points[index])
      throw std::invalid_argument("computeLagrangeBasis: point " + std::to_string(i) +
                                  " equals the point of the index");
  validateTensor(src);
  std::vector<CTileTensor> factors;
  std::vector<double> denominators;
  for (int i = 0; i <= m; ++i) {
    if (i == index)
      continue;
    factors.push_back(src.getAddScalar(-points[i]));
    denominators.push_back(points[index] - points[i]);
  }
  // Folds the list from both ends: with four factors, 0 with 3 and 1 with 2, then 0 with 1. A
  // power of two keeps w even, so no factor is left over and the depth is log2(m).
  for (int w = m; w >= 2; w /= 2) {
    for (int j = 0; j < w / 2; ++j) {
      factors[j].multiply(factors[w - 1 - j]);
      denominators[j] *= denominators[w - 1 - j];
    }
  }
  // Dividing once by the collected denominator takes one scalar multiplication instead of one for
  // each factor.
  factors[0].multiplyScalar(1 / denominators[0]);
  res = std::move(factors[0]);
}

// ----- Sorting -----

void TTFunctionEvaluator::sortAlongDim(CTileTensor& src,
                                       const SortNetwork& net,
                                       int dim,
                                       int gRep,
                                       int fRep,
                                       double maxAbsVal) const
{
  validateTensor(src);
  const TTShape shape = src.getShape();
  shape.validateDimExists(dim);
  const TTDim& sortedDim = shape.getDim(dim);
  if (!sortedDim.isInterleaved() && sortedDim.getExternalSize() >= 2)
    shape.reportError("sortAlongDim is only supported on an interleaved dimension or on a "
                      "dimension whose external size is 1",
                      dim);
  FunctionEvaluator::validateSignArguments(gRep, fRep, maxAbsVal,
                                           "TTFunctionEvaluator::sortAlongDim");
  const std::vector<int> originalSizes = shape.getOriginalSizes(false);
  const int n = originalSizes[dim];
  if (net.getStages().empty())
    throw std::invalid_argument("sortAlongDim: the sorting network has no stages");
  // A network for more than n positions is accepted, because the masks below are requested for n
  // entries.
  if (net.getLargestEntry() < n)
    throw std::invalid_argument("sortAlongDim: the sorting network sorts " +
                                std::to_string(net.getLargestEntry()) +
                                " positions, fewer than the " + std::to_string(n) +
                                " entries of dimension " + std::to_string(dim));

  // Masks hold their value for position i of dim in every slot of that
  // position, whatever the other coordinates.
  std::vector<int> maskSizes(shape.getNumDims(), 1);
  maskSizes[dim] = n;
  // Using the tile sizes of src, and its interleaving along dim, makes each mask slot coincide
  // with the data slot it selects.
  TTShape maskShape(shape.getTileSizes());
  maskShape.setOriginalSizes(maskSizes, false);
  for (int d = 0; d < maskShape.getNumDims(); ++d) {
    if (d == dim)
      maskShape.getDim(d).setInterleaved(sortedDim.isInterleaved(), 1);
    else
      maskShape.getDim(d).setFullyDuplicated();
  }
  const TTEncoder encoder(he, NONE);
  const auto encodeMask = [&](DoubleTensor mask) {
    mask.reshape(maskSizes, false, true);
    PTileTensor plain(he);
    encoder.encode(plain, maskShape, mask, -1);
    return plain;
  };

  // The comparison works on values divided by maxAbsVal, hence in [-1, 1] when the bound holds;
  // the factor is restored after the last stage.
  CTileTensor work(src);
  if (maxAbsVal != 1)
    work.multiplyScalar(1 / maxAbsVal);
  for (const SortNetworkStage& stage : net.getStages()) {
    const int d = stage.getDist();
    always_assert(stage.getDist() > 0);
    // The pseudo-rotations fill unused slots that the masks below clear: the
    // shapes stay as they are.
    CTileTensor rot(work);
    rot.pseudoRotate(dim, d, false, false);
    const CTileTensor c = compareUnmasked(work, rot, gRep, fRep);
    CTileTensor nc(c);
    nc.negate();
    nc.addScalar(1, false);
    // The larger of each pair at its left index, the smaller at its right.
    CTileTensor hi = work.getMultiply(c);
    hi.add(rot.getMultiply(nc));
    // The smaller value is the sum minus the larger, which avoids two more ciphertext products.
    // For 3 at index 0 and 7 at index 2, hi is 7 at 0 and lo is 3, moved by -d to index 2.
    CTileTensor lo = work.getAdd(rot);
    lo.sub(hi);
    lo.pseudoRotate(dim, -d, false, false);

    const PTileTensor notTouched = encodeMask(stage.getNotTouchedMask(n));
    const PTileTensor left = encodeMask(stage.getLeftEntriesMask(n));
    const PTileTensor right = encodeMask(stage.getRightEntriesMask(n));
    // Each position must be covered by just one of the three masks, since the masked parts are
    // added: a gap would zero an entry and an overlap would add two values.
    const CTileTensor keep = work.getMultiplyPlain(notTouched);
    hi.multiplyPlain(left);
    lo.multiplyPlain(right);
    hi.add(lo);
    hi.add(keep);
    work = std::move(hi);
  }
  if (maxAbsVal != 1)
    work.multiplyScalar(maxAbsVal);
  src = std::move(work);
}

} // namespace vostrine
