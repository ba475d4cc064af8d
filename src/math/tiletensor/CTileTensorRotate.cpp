#include "math/tiletensor/CTileTensor.h"

#include "hebase/HeContext.h"
#include "math/impl/TTComplexPackUtils.h"
#include "math/impl/TTSlotStates.h"
#include "math/impl/TTTileGrids.h"

#include <bit>
#include <climits>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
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

/// The slots that a move of tiles gives a value where the shape says they
/// hold zero, or a value other than their copies get.
struct LeakedSlots
{
  /// Of each unused slot, the dimensions in which it is unused (a bit each).
  std::set<uint64_t> unusedDims;
  /// Some used slot gets a value in an imaginary part held zero.
  bool imaginaryParts = false;
  /// The duplicated dims whose copies of an element would get different
  /// values (a bit each).
  uint64_t brokenCopies = 0;
};

/// What a slot hands on when it moves: its element, zero, or (an unknown
/// slot) a value of its own.
long long movedContent(const TTSlotStates& states, int tile, int slot)
{
  const int element = states.element(tile, slot);
  if (element >= 0)
    return element;
  if (states.claimsZero(tile, slot))
    return -1;
  return -2 - (static_cast<long long>(tile) * states.getNumSlotsInTile() + slot);
}

/// Tile k goes to tileOffsets[k], rotated by rotOffsets[k] slots
/// (CTile::rotate: slot j takes slot j + r).
LeakedSlots leakedSlots(const TTShape& shape,
                        const TileArray<int>& tileOffsets,
                        const TileArray<int>& rotOffsets)
{
  LeakedSlots leaked;
  const TTSlotStates states(shape);
  const long long slots = states.getNumSlotsInTile();
  for (int source = 0; source < tileOffsets.size(); ++source) {
    const int destination = tileOffsets[source];
    const long long r = (rotOffsets[source] % slots + slots) % slots;
    const auto sourceSlot = [&](int j) { return static_cast<int>((j + r) % slots); };
    for (int j = 0; j < slots; ++j) {
      const int from = sourceSlot(j);
      if (states.claimsZero(destination, j) && states.mayHoldValue(source, from))
        leaked.unusedDims.insert(states.unusedDims(destination, j));
      else if (states.imaginaryClaimsZero(destination, j) &&
               states.imaginaryMayHoldValue(source, from))
        leaked.imaginaryParts = true;
      if (states.element(destination, j) < 0)
        continue;
      // A copy must get what the first copy of its dim gets.
      for (int d : states.getDuplicatedDims()) {
        const int first = states.firstCopyAlong(d, j);
        if (first != j && movedContent(states, source, from) !=
                              movedContent(states, source, sourceSlot(first)))
          leaked.brokenCopies |= uint64_t{1} << d;
      }
    }
  }
  return leaked;
}

/// "dim 0" or "dims 0, 2".
std::string dimList(uint64_t dims)
{
  std::string text;
  int count = 0;
  for (; dims != 0; dims &= dims - 1, ++count)
    text += (text.empty() ? "" : ", ") + std::to_string(std::countr_zero(dims));
  return (count > 1 ? "dims " : "dim ") + text;
}

/// Whether the dim's unused slots can be declared unknown.
bool canBeFlaggedUnknown(const TTDim& dim)
{
  TTDim flagged = dim;
  try {
    flagged.setAreUnusedSlotsUnknown(true);
  } catch (const std::invalid_argument&) {
    return false;
  }
  return true;
}

/// The shape after moving the tiles as leakedSlots reads the offsets: the
/// dims flagged unknown cover every unused slot that gets a value, the
/// rotated dim first, then the dims that cover the most slots. A value no
/// flag can mark is refused before any tile moves.
TTShape shapeAfterMove(const TTShape& shape,
                       int dim,
                       const TileArray<int>& tileOffsets,
                       const TileArray<int>& rotOffsets)
{
  if (!TTSlotStates::claimsZeros(shape) && !TTComplexPackUtils::hasUnusedImaginaryParts(shape) &&
      !shape.includesDuplicatedSlots())
    return shape;
  LeakedSlots leaked = leakedSlots(shape, tileOffsets, rotOffsets);
  const std::string inShape = " (shape " + shape.toString() + ")";
  if (leaked.brokenCopies != 0)
    shape.reportError("pseudo-rotation failed: the copies of an element along duplicated " +
                          dimList(leaked.brokenCopies) +
                          " would get different values, and a duplicated dim cannot declare "
                          "them unknown" +
                          inShape,
                      dim);
  if (leaked.imaginaryParts)
    shape.reportError("pseudo-rotation failed: values would move into imaginary parts of "
                      "complex-packed slots that the shape holds zero" +
                          inShape,
                      dim);
  TTShape result = shape;
  const auto covers = [&](int d) {
    int count = 0;
    for (uint64_t dims : leaked.unusedDims)
      count += (dims >> d) & 1;
    return count;
  };
  while (!leaked.unusedDims.empty()) {
    int flag = -1;
    if (covers(dim) > 0 && canBeFlaggedUnknown(shape.getDim(dim))) {
      flag = dim;
    } else {
      // The flaggable dim that covers the most slots, the lowest on ties.
      for (int d = 0, most = 0; d < shape.getNumDims(); ++d) {
        const int count = covers(d);
        if (count > most && canBeFlaggedUnknown(shape.getDim(d))) {
          flag = d;
          most = count;
        }
      }
    }
    if (flag == -1)
      shape.reportError("pseudo-rotation failed: values would move into unused slots that the "
                        "shape cannot declare unknown" +
                            inShape,
                        dim);
    result.getDim(flag).setAreUnusedSlotsUnknown(true);
    std::erase_if(leaked.unusedDims, [&](uint64_t dims) { return ((dims >> flag) & 1) != 0; });
  }
  return result;
}

} // namespace

bool CTileTensor::isRealRotate(int dim) const
{
  shape.validateDimExists(dim);
  return shape.getDim(dim).getNumUnusedSlots() == 0 && shape.isFirstNonDegenerateTileDim(dim);
}

void CTileTensor::rotateTilesAlongDim(int dim, int k)
{
  validatePacked();
  shape.validateDimExists(dim);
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
    source[to] = k;
  }
  TileArray<CTile> result =
      buildTiles(*he, tiles.getExtents(), shouldParallelize(), [&](CTile& tile, int i) {
        tile = tiles[source[i]];
        tile.rotate(rotOffsets[source[i]]);
      });
  tiles.swap(result);
}

void CTileTensor::pseudoRotateAlongInterleavedDim(int dim, int rot, bool isReal)
{
  moveAlongDim(dim, rot, isReal, true);
}

void CTileTensor::moveAlongDim(int dim, int rot, bool isReal, bool markFilledSlots)
{
  validatePacked();
  validateRotatableDim(shape, dim);
  const TTDim& d = shape.getDim(dim);
  if (isReal && (d.getNumUnusedSlots() > 0 || !shape.isFirstNonDegenerateTileDim(dim)))
    shape.reportError("Real rotation is only supported when dim is the first non-trivial "
                      "dimension and it doesn't contain any unused slots.",
                      dim);
  // A real rotation is cyclic within the dim: no value leaves it.
  if (!markFilledSlots || isReal) {
    moveTilesAlongDim(dim, rot);
    return;
  }
  TileArray<int> tileOffsets;
  TileArray<int> rotOffsets;
  tileMovesAlongDim(tileOffsets, rotOffsets, dim, rot);
  TTShape result = shapeAfterMove(shape, dim, tileOffsets, rotOffsets);
  moveTilesAlongDim(dim, rot);
  shape = std::move(result);
}

void CTileTensor::tileMovesAlongDim(TileArray<int>& tileOffsets,
                                    TileArray<int>& rotOffsets,
                                    int dim,
                                    int rot)
{
  const int e = shape.getDim(dim).getExternalSize();
  if (rot % e != 0) {
    prepareRotateOffsets(tileOffsets, rotOffsets, dim, rot);
    return;
  }
  // Every tile stays, rotated alike.
  const std::vector<int> extents = shape.getExternalSizes();
  tileOffsets = TileArray<int>(extents, 0);
  for (int k = 0; k < tileOffsets.size(); ++k)
    tileOffsets[k] = k;
  rotOffsets = TileArray<int>(
      extents,
      rotationSlots(static_cast<long long>(rot / e) * shape.getRotateOffsetOfDim(dim), *he));
}

void CTileTensor::moveTilesAlongDim(int dim, int rot)
{
  const int e = shape.getDim(dim).getExternalSize();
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
  pseudoRotate(dim, rot, isReal, true);
}

void CTileTensor::pseudoRotate(int dim, int rot, bool isReal, bool markFilledSlots)
{
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {UNKNOWN_UNUSED_SLOTS},
                        "pseudoRotateAlongDim");
  if (rot == 0)
    return;
  validateRotatableDim(shape, dim);
  moveAlongDim(dim, rot, isReal, markFilledSlots);
}

void CTileTensor::rotateAlongDim(int dim, int rot) { pseudoRotateAlongDim(dim, rot, true); }

} // namespace vostrine
