/*
 * Rotates the elements of an encrypted tile tensor along one dimension, by moving whole tiles and
 * by rotating the slots inside them. rotateAlongDim goes through pseudoRotateAlongDim, which
 * checks the dimension and hands over to pseudoRotateAlongInterleavedDim. An amount that is a
 * multiple of the external size needs slot rotation alone; for other amounts prepareRotateOffsets
 * computes a destination and a slot rotation per tile and doRotations applies them. New tiles are
 * built aside and swapped in last, so the old ones stay readable meanwhile.
 */
#include "math/CTileTensor.h"

#include "hebase/HeContext.h"
#include "math/impl/TTTileGrids.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {

namespace {

/// A slot rotation as an int: unchanged when it fits, else reduced modulo the
/// slot count (CTile::rotate reduces it so anyway).
int rotationSlots(long long slots, const HeContext& he)
{
  if (slots >= INT_MIN && slots <= INT_MAX)
    return static_cast<int>(slots);
  return static_cast<int>(slots % he.slotCount());
}

/// Elements move between tiles only along an interleaved dim; a dim of basic
/// tiling must lie in one tile.
void validateRotatableDim(const TTShape& shape, int dim)
{
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  if (!d.isInterleaved() && d.getExternalSize() != 1)
    shape.reportError("pseudo-rotation failed: When the rotated dimension is not interleaved, it "
                      "must have an external size of 1",
                      dim);
}

} // namespace

// pseudoRotateAlongInterleavedDim tests the same two conditions before it accepts isReal, so a
// change to one test must be made to the other.
bool CTileTensor::isRealRotate(int dim) const
{
  shape.validateDimExists(dim);
  return shape.getDim(dim).getNumUnusedSlots() == 0 && shape.isFirstNonDegenerateTileDim(dim);
}

void CTileTensor::rotateTilesAlongDim(int dim, int k)
{
  validatePacked();
  shape.validateDimExists(dim);
  // The product is formed in long long because k times the slot offset can exceed an int before it
  // is reduced.
  const int rot = rotationSlots(static_cast<long long>(k) * shape.getRotateOffsetOfDim(dim), *he);
  if (rot == 0)
    return;
  TileArray<CTile> result =
      buildTiles(*he, tiles.getExtents(), shouldParallelize(), [&](CTile& tile, int i) {
        tile = tiles[i];
        tile.rotate(rot);
      });
  tiles.swap(result);
}

// Computes, for each old tile, the flat index it moves to and the slot rotation it needs. With e =
// 3 and rot = 4, coordinate 0 gives d = -4, wraps = -2 and destination 2, so its slots rotate by
// twice the offset; coordinate 1 gives d = -3, wraps = -1 and destination 0, with one offset.
void CTileTensor::prepareRotateOffsets(TileArray<int>& tileOffsets,
                                       TileArray<int>& rotOffsets,
                                       int dim,
                                       int rot)
{
  shape.validateDimExists(dim);
  const std::vector<int> extents = shape.getExternalSizes();
  TileArray<int> destinations(extents, 0);
  TileArray<int> rotations(extents, 0);
  const long long e = extents[dim];
  const long long stride = destinations.getStrides()[dim];
  const long long offset = shape.getRotateOffsetOfDim(dim);
  for (int flat = 0; flat < destinations.size(); ++flat) {
    const long long coordinate = flat / stride % e;
    const long long d = coordinate - rot;
    // Floor division and a non-negative remainder.
    const long long wraps = d >= 0 ? d / e : -((-d + e - 1) / e);
    const long long destination = d - wraps * e;
    // Only the coordinate along dim changes, so adding the difference times the stride preserves
    // the other coordinates.
    destinations[flat] = static_cast<int>(flat + (destination - coordinate) * stride);
    rotations[flat] = rotationSlots(-wraps * offset, *he);
  }
  tileOffsets.swap(destinations);
  rotOffsets.swap(rotations);
}

void CTileTensor::doRotations(const TileArray<int>& tileOffsets, const TileArray<int>& rotOffsets)
{
  validatePacked();
  if (tileOffsets.getExtents() != tiles.getExtents() ||
      rotOffsets.getExtents() != tiles.getExtents())
    throw std::invalid_argument("doRotations: the offsets must have the extents of the tile grid");
  // Every new tile must come from exactly one old tile.
  std::vector<int> source(tiles.size(), -1);
  for (int k = 0; k < tileOffsets.size(); ++k) {
    const int to = tileOffsets[k];
    if (to < 0 || to >= tiles.size() || source[to] != -1)
      throw std::invalid_argument("doRotations: the tile offsets are not a permutation");
    // There are as many entries as tiles, so distinct destinations within range leave no -1 in
    // source.
    source[to] = k;
  }
  TileArray<CTile> result =
      buildTiles(*he, tiles.getExtents(), shouldParallelize(), [&](CTile& tile, int i) {
        tile = tiles[source[i]];
        // Rotations are stored by old position, so this lookup goes through source too.
        tile.rotate(rotOffsets[source[i]]);
      });
  tiles.swap(result);
}

void CTileTensor::pseudoRotateAlongInterleavedDim(int dim, int rot, bool isReal)
{
  validatePacked();
  validateRotatableDim(shape, dim);
  const TTDim& d = shape.getDim(dim);
  if (isReal && (d.getNumUnusedSlots() > 0 || !shape.isFirstNonDegenerateTileDim(dim)))
    shape.reportError("Real rotation is only supported when dim is the first non-trivial "
                      "dimension and it doesn't contain any unused slots.",
                      dim);
  const int e = d.getExternalSize();
  // An external size of 1 always takes this branch, so a dimension with basic tiling never has
  // tiles moved. With e = 4, rot = -8 becomes -2 steps inside the tiles.
  if (rot % e == 0) {
    rotateTilesAlongDim(dim, rot / e);
    return;
  }
  TileArray<int> tileOffsets;
  TileArray<int> rotOffsets;
  prepareRotateOffsets(tileOffsets, rotOffsets, dim, rot);
  doRotations(tileOffsets, rotOffsets);
}

void CTileTensor::pseudoRotateAlongDim(int dim, int rot, bool isReal)
{
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {UNKNOWN_UNUSED_SLOTS},
                        "pseudoRotateAlongDim");
  if (rot == 0)
    return;
  validateRotatableDim(shape, dim);
  pseudoRotateAlongInterleavedDim(dim, rot, isReal);
}

void CTileTensor::rotateAlongDim(int dim, int rot) { pseudoRotateAlongDim(dim, rot, true); }

} // namespace vostrine
