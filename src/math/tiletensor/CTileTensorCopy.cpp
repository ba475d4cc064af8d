/*
 * Gives results as new tensors and leaves the source tensor unchanged. The short getters copy the
 * tensor and run the matching in-place method on the copy, so their checks and errors are those of
 * that method. Slicing works differently: it derives the smaller shape, finds a source tile and a
 * rotation for each result tile, and builds only those tiles.
 */
#include "math/tiletensor/CTileTensor.h"

#include "hebase/HeContext.h"
#include "math/OffsettingTensorIteratorTarget.h"
#include "math/TensorIterator.h"
#include "math/impl/TTTileGrids.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {

using std::to_string;

namespace {

/// A copy of src changed by op; src stays as it is.
template <typename Op>
CTileTensor changedCopy(const CTileTensor& src, const Op& op)
{
  // The copy is complete before op runs, so an exception from op discards the copy and reaches the
  // caller.
  CTileTensor res(src);
  op(res);
  return res;
}

} // namespace

// ----- Copying forms -----

CTileTensor CTileTensor::getRelinearize() const
{
  return changedCopy(*this, [](CTileTensor& t) { t.relinearize(); });
}

CTileTensor CTileTensor::getSumOverDim(int dim) const
{
  return changedCopy(*this, [&](CTileTensor& t) { t.sumOverDim(dim); });
}

CTileTensor CTileTensor::getSumTilesOverDim(int dim) const
{
  return changedCopy(*this, [&](CTileTensor& t) { t.sumTilesOverDim(dim); });
}

CTileTensor CTileTensor::getSumInTilesOverDim(int dim) const
{
  return changedCopy(*this, [&](CTileTensor& t) { t.sumInTilesOverDim(dim); });
}

CTileTensor CTileTensor::getMultiplyImaginaryUnit() const
{
  return changedCopy(*this, [](CTileTensor& t) { t.multiplyImaginaryUnit(); });
}

CTileTensor CTileTensor::getDuplicateOverDim(int dim) const
{
  return changedCopy(*this, [&](CTileTensor& t) { t.duplicateOverDim(dim); });
}

CTileTensor CTileTensor::getFlatten(int startDim, int endDim) const
{
  return changedCopy(*this, [&](CTileTensor& t) { t.flatten(startDim, endDim); });
}

CTileTensor CTileTensor::getReduceChainIndex() const
{
  return changedCopy(*this, [](CTileTensor& t) { t.reduceChainIndex(); });
}

CTileTensor CTileTensor::getSetChainIndex(const CTileTensor& other) const
{
  // Only the chain index of other is read, so its shape need not match.
  return changedCopy(*this, [&](CTileTensor& t) { t.setChainIndex(other.getChainIndex()); });
}

CTileTensor CTileTensor::getSetChainIndex(int chainIndex) const
{
  return changedCopy(*this, [&](CTileTensor& t) { t.setChainIndex(chainIndex); });
}

CTileTensor CTileTensor::getPseudoRotateAlongDim(int dim, int rot, bool isReal) const
{
  return changedCopy(*this, [&](CTileTensor& t) { t.pseudoRotateAlongDim(dim, rot, isReal); });
}

// ----- Slicing -----

CTileTensor CTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  // The tiles are read below: a tensor without them is refused here.
  validatePacked();
  // Negative dimensions count from the end: with 4 dimensions, -1 becomes 3.
  if (dim < 0)
    dim += shape.getNumDims();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {UNKNOWN_UNUSED_SLOTS},
                        "getSlice");
  shape.validateDimExists(dim);
  const TTDim& source = shape.getDim(dim);
  const int originalSize = source.getOriginalSize();
  const int tileSize = source.getTileSize();
  if (sliceDepth < 1)
    throw std::invalid_argument("Slice depth must be positive. Received: " + to_string(sliceDepth));
  if (startIndex < 0 || startIndex >= originalSize)
    shape.reportError("getSlice: Invalid startIndex " + to_string(startIndex), dim);
  // Added as long long, so a large startIndex plus a large sliceDepth cannot overflow and slip
  // past the check.
  if (static_cast<long long>(startIndex) + sliceDepth > originalSize)
    shape.reportError("getSlice: Invalid sliceDepth " + to_string(sliceDepth) +
                          " when startIndex is " + to_string(startIndex),
                      dim);
  // With one slot per tile, element k lies in tile k whether interleaved or not, so such a
  // dimension takes the simpler path without rotations.
  const bool interleaved = source.isInterleaved() && tileSize > 1;
  // This path copies whole tiles without turning them, so the slice must begin where a tile
  // begins. With tile size 4, startIndex 8 selects tile 2, while 6 is refused.
  if (!interleaved && startIndex % tileSize != 0)
    shape.reportError("getSlice: for a non-interleaved dimension, startIndex " +
                          to_string(startIndex) +
                          " must be a multiple of the current dimension's tile size",
                      dim);

  TTShape resultShape = shape;
  TTDim& sliced = resultShape.getDim(dim);
  sliced.setAreUnusedSlotsUnknown(false);
  sliced.setOriginalSize(sliceDepth, interleaved);
  // Tiles are copied whole, so slots past the slice may still hold old elements. Slicing 6
  // elements from index 4 of a plain dimension of 12 with tile size 4 takes tiles 1 and 2, and
  // elements 10 and 11 remain in the last one. The flag is computed from source, which still
  // describes the unsliced dimension.
  sliced.setAreUnusedSlotsUnknown(computeUnknownFlagAfterSlice(startIndex, sliceDepth, source));

  // Where each result tile comes from, and by how many slots it turns. In an
  // interleaved dim element k lies in tile k mod E at position k div E.
  const int externalSize = source.getExternalSize();
  const int rotateOffset = shape.getRotateOffsetOfDim(dim);
  const std::vector<int> extents = resultShape.getExternalSizes();
  TensorIterator from(shape.getExternalSizes(), true);
  OffsettingTensorIteratorTarget offsetting(
      from, dim, interleaved ? startIndex : startIndex / tileSize, interleaved);
  TensorIterator to(extents, true);
  // Ties the two iterators together: advancing to also moves from to the matching source tile, so
  // both positions can be read in the same pass.
  to.setTarget(offsetting);
  std::vector<int> sources(to.size());
  std::vector<int> rotations(to.size(), 0);
  do {
    sources[to.getPos()] = from.getPos();
    // With E = 3 and startIndex 4, result tile 0 begins with element 4, found in source tile 1 at
    // position 1, so it turns by (0 + 4) / 3 = 1 times the offset. Result tile 2 would begin with
    // element 6, at position 2 of source tile 0, and turn by twice the offset.
    if (interleaved)
      rotations[to.getPos()] = (to.getIndex(dim) + startIndex) / externalSize * rotateOffset;
  } while (to.next());

  CTileTensor res(*he);
  res.shape = resultShape;
  res.tiles = buildTiles(*he, extents, false, [&](CTile& tile, int i) {
    // The rotation acts on the result's own tile after the assignment; in the plain case its
    // amount stays 0.
    tile = tiles[sources[i]];
    tile.rotate(rotations[i]);
  });
  res.isPacked = true;
  return res;
}

} // namespace vostrine
