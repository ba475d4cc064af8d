/*
 * Changes how an encrypted tile tensor is described or arranged, without rotating a ciphertext.
 * Where the slots already suit the new shape, internalChangeMetadata swaps the shape and leaves
 * the tiles in flat order; flattening, adding, removing and re-tiling a dim go this way.
 * Reordering and resizing build a new grid by moving whole tiles. New shapes are worked out on
 * copies and checked first, because the members shape and tiles must agree on their extents at all
 * times.
 */
#include "math/tiletensor/CTileTensor.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "math/PermissiveTensorIterator.h"
#include "math/ReorderingTensorIteratorTarget.h"
#include "math/TensorIterator.h"
#include "math/impl/TTTileGrids.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vostrine {

using std::to_string;

namespace {

/// Layout changes move or reinterpret the tiles the shape describes: a
/// sleeping tensor, or one without its tiles, is refused.
void validateTilesHeld(const CTileTensor& t)
{
  if (t.isSleeping() || t.getNumTilesHeld() != t.getShape().getNumUsedTiles())
    throw std::runtime_error("This tile tensor has not been packed");
}

/// shape with dims [startDim, endDim) replaced by merged; a diagonalized
/// shape stays diagonalized (its first two dims are never merged).
TTShape withMergedDims(const TTShape& shape, int startDim, int endDim, const TTDim& merged)
{
  // The result starts from an empty shape, not a copy, so the diagonalized flag has to be carried
  // over by hand. Merging [1, 3) of five dims gives four: old dim 0, merged, then old dims 3 and
  // 4.
  TTShape result;
  for (int i = 0; i < startDim; ++i)
    result.insertDimAt(shape.getDim(i), result.getNumDims());
  result.insertDimAt(merged, result.getNumDims());
  for (int i = endDim; i < shape.getNumDims(); ++i)
    result.insertDimAt(shape.getDim(i), result.getNumDims());
  if (shape.isDiagonalized())
    result.setDiagonalized(true);
  return result;
}

/// The checks flatten and flattenFullDims share on their range; false when
/// the range holds one dim and nothing is to be done.
bool validateFlattenRange(int startDim, int endDim)
{
  if (startDim >= endDim)
    throw std::runtime_error("In flatten, startDim must be < endDim");
  return startDim + 1 < endDim;
}

void validateFitsInt(long long product, const TTShape& shape, const std::string& what)
{
  // Callers check after each factor, so the running product is at most INT_MAX before the next int
  // is multiplied in and cannot overflow a long long. It also makes their later casts to int
  // lossless.
  if (product > INT_MAX)
    shape.reportError("The flattened dimensions have too many " + what, -1);
}

} // namespace

void CTileTensor::clearUnknowns()
{
  TimerSection timer("CTileTensor::clearUnknowns");
  validatePacked();
  // Skipped when the shape declares no unknown slots, which saves a homomorphic multiplication.
  if (shape.containsUnknownUnusedSlots())
    multiplyScalar(1.0);
}

CTileTensor CTileTensor::getClearUnknowns() const
{
  TimerSection timer("CTileTensor::clearUnknowns");
  validatePacked();
  if (!shape.containsUnknownUnusedSlots())
    return CTileTensor(*this);
  // The product's tiles are built from this tensor's, without the copy that
  // clearUnknowns would change: counted as that copy.
  TimerSection product("CTileTensor::multiplyScalar(double)");
  countCopyOfTiles();
  return withTiles(scalarProductResult(1.0));
}

// Relabels the grid without moving a ciphertext: the tile at flat index i stays there. Extents of
// [2, 1, 3] may become [2, 3], both six tiles. Only the counts are asserted, so the caller must
// make sure that tile order and slot positions mean the same under newShape.
void CTileTensor::internalChangeMetadata(const TTShape& newShape)
{
  always_assert(shape.getNumUsedTiles() == newShape.getNumUsedTiles());
  always_assert(shape.getNumUsedTiles() == tiles.size());
  tiles.setExtents(newShape.getExternalSizes());
  shape = newShape;
}

// Merges dims that each hold a single element in a single tile, so the data stays put and only the
// description of the slots changes. Two fully duplicated dims of tile sizes 4 and 8 become one dim
// of tile size 32 with 32 copies.
void CTileTensor::flatten(int startDim, int endDim)
{
  TimerSection timer("CTileTensor::flatten");
  validatePacked();
  if (!validateFlattenRange(startDim, endDim))
    return;
  long long tileSize = 1;
  bool allClean = true;
  bool allFullyDuplicated = true;
  bool allInterleaved = true;
  for (int d = startDim; d < endDim; ++d) {
    shape.allowDimPacking(d, {BASIC_TILING, INTERLEAVED_TILING},
                          {UNKNOWN_UNUSED_SLOTS, FULLY_DUPLICATED, CUSTOM_DUPLICATED}, "flatten");
    shape.validateDimExists(d);
    const TTDim& dim = shape.getDim(d);
    if (dim.getOriginalSize() != 1)
      shape.reportError("The flattened dimensions must all be of original size 1", d);
    if (dim.getExternalSize() != 1)
      shape.reportError("The flattened dimensions must all be of external size 1", d);
    tileSize *= dim.getTileSize();
    validateFitsInt(tileSize, shape, "slots");
    // Clean means one copy of the value and known zeros in the other slots.
    allClean = allClean && dim.getNumDuplicated() <= 1 && !dim.getAreUnusedSlotsUnknown();
    allFullyDuplicated = allFullyDuplicated && dim.isFullyDuplicated();
    allInterleaved = allInterleaved && dim.isInterleaved();
  }
  const int p = static_cast<int>(tileSize);
  // Mixed dims fit neither simple description. A duplicated dim of 4 beside a clean dim of 8
  // leaves the value in 4 of 32 slots, so the merged dim claims one copy and declares the rest
  // unknown.
  const TTDim merged(1, p, allFullyDuplicated ? p : 1, !(allClean || allFullyDuplicated),
                     allInterleaved, false);
  internalChangeMetadata(withMergedDims(shape, startDim, endDim, merged));
}

// Merges dims holding many elements into one, numbering them with the last dim fastest. Original
// sizes 5 and 8 with tile sizes 4 and 8 give original size 40 and tile size 32, still two tiles,
// where element (i, j) becomes 8i + j.
void CTileTensor::flattenFullDims(int startDim, int endDim)
{
  TimerSection timer("CTileTensor::flattenFullDims");
  validatePacked();
  if (!validateFlattenRange(startDim, endDim))
    return;
  long long tileSize = 1;
  long long originalSize = 1;
  for (int d = startDim; d < endDim; ++d) {
    shape.allowDimPacking(d, {BASIC_TILING}, {UNKNOWN_UNUSED_SLOTS}, "flatten");
    shape.validateDimExists(d);
    const TTDim& dim = shape.getDim(d);
    if (d > startDim && dim.getExternalSize() >= 2)
      shape.reportError("All flattened dimensions after the first one must have external size 1",
                        d);
    // A gap in a later dim would fall between elements of the merged one. With 7 of 8 slots used,
    // slot 7 would be read as element 7 although it holds none.
    if (d > startDim && dim.getNumUnusedSlots() > 0)
      shape.reportError("All flattened dimensions after the first one must have no unused slots",
                        d);
    tileSize *= dim.getTileSize();
    originalSize *= dim.getOriginalSize();
    validateFitsInt(tileSize, shape, "slots");
    validateFitsInt(originalSize, shape, "elements");
  }
  // Only the first dim can have unused slots here, so its unknown flag speaks for the whole merged
  // dim.
  const TTDim merged(static_cast<int>(originalSize), static_cast<int>(tileSize), 1,
                     shape.getDim(startDim).getAreUnusedSlotsUnknown(), false, false);
  internalChangeMetadata(withMergedDims(shape, startDim, endDim, merged));
}

void CTileTensor::reorderDims(const std::vector<int>& dimOrder)
{
  TimerSection timer("CTileTensor::reorderDims");
  validateTilesHeld(*this);
  if (shape.isDiagonalized())
    shape.reportError("Currently reordering dims of  a diagonal shape is not supported", -1);
  if (static_cast<int>(dimOrder.size()) != shape.getNumDims())
    throw std::runtime_error("dimOrder size doesn't match number of dims.");
  // Refuses an order that is not a permutation before anything moves.
  TTShape newShape = shape;
  newShape.reorderDims(dimOrder);
  // The in-tile layout depends only on the order of the dims of tile size > 1.
  int lastTiled = -1;
  // With tile sizes 4, 1, 8 the order {1, 0, 2} passes, since dims 0 and 2 keep their sequence.
  // {2, 1, 0} meets dim 0 after dim 2 and is refused: it would need slots permuted inside the
  // ciphertexts.
  for (int d : dimOrder) {
    if (shape.getDim(d).getTileSize() <= 1)
      continue;
    if (d < lastTiled)
      throw std::runtime_error(
          "The relative order of dimensions with tile size > 1 is not the same as in dimOrder.");
    lastTiled = d;
  }

  // Coordinate i of a new position is coordinate dimOrder[i] of the old one.
  const std::vector<int> extents = newShape.getExternalSizes();
  TensorIterator old(shape.getExternalSizes(), true);
  ReorderingTensorIteratorTarget target(old);
  target.setDimMap(dimOrder);
  TensorIterator it(extents, true);
  // Stepping the new grid drags the old position along. For old extents [2, 3] and order {1, 0},
  // new position (2, 1) reads the old tile at (1, 2).
  it.setTarget(target);
  std::vector<int> sources(it.size());
  do {
    sources[it.getPos()] = old.getPos();
  } while (it.next());
  // The sources form a permutation, so each old tile is moved out exactly once and no ciphertext
  // is copied.
  TileArray<CTile> reordered = buildTiles(
      *he, extents, false, [&](CTile& tile, int i) { tile = std::move(tiles[sources[i]]); });
  shape = std::move(newShape);
  tiles.swap(reordered);
}

void CTileTensor::addDim(int index)
{
  validateTilesHeld(*this);
  TTShape newShape = shape;
  // A dim of original size 1 and tile size 1 adds one grid position and no slots, so the tile
  // count and every slot stay as they were.
  newShape.addDim(TTDim(1, 1, 1, false, false, false), index);
  internalChangeMetadata(newShape);
}

void CTileTensor::removeDim(int index)
{
  validateTilesHeld(*this);
  shape.validateDimExists(index);
  const TTDim& dim = shape.getDim(index);
  // The reverse of addDim: only a dim that contributes a factor of one to both slots and tiles can
  // go without moving data.
  if (dim.getOriginalSize() != 1 || dim.getTileSize() != 1)
    shape.reportError("Cannot remove dimension: it must have original size 1 and tile size 1.", -1);
  if (dim.getExternalSize() != 1)
    shape.reportError("Cannot remove dimension: it must have external size 1.", index);
  TTShape newShape = shape;
  newShape.removeDim(index);
  internalChangeMetadata(newShape);
}

void CTileTensor::setDimInterleaved(int dim, bool interleaved)
{
  if (dim <= 1 && shape.isDiagonalized() && interleaved)
    shape.reportError("Setting interleaved is not supported for first and second dimensions of "
                      "a diagonalized shapes",
                      -1);
  shape.validateDimExists(dim);
  validateTilesHeld(*this);
  // With original size 1 or tile size 1 every element keeps its slot under
  // either tiling.
  const TTDim& current = shape.getDim(dim);
  if (current.getOriginalSize() != 1 && current.getTileSize() != 1)
    throw std::runtime_error("setDimInterleaved - dim tile size must be 1.");
  TTShape newShape = shape;
  newShape.getDim(dim).setInterleaved(interleaved, 1);
  // Relabeling cannot supply or drop tiles, so a different external size is refused here with the
  // dim named, ahead of the assertion in internalChangeMetadata.
  if (newShape.getDim(dim).getExternalSize() != current.getExternalSize())
    shape.reportError("setDimInterleaved: the external size " +
                          to_string(current.getExternalSize()) + " of the dimension would change",
                      dim);
  internalChangeMetadata(newShape);
}

// Growing turns zero slots into elements and appends encrypted zero tiles; shrinking drops
// trailing tiles. With tile size 4, going from 6 to 10 elements keeps two tiles and adds a third.
void CTileTensor::resizeOriginalDim(int dim, int newSize)
{
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING}, {UNKNOWN_UNUSED_SLOTS}, "resizeOriginalDim");
  shape.validateDimExists(dim);
  const int oldSize = shape.getDim(dim).getOriginalSize();
  if (newSize == oldSize)
    return;
  if (newSize < 1)
    throw std::runtime_error("Size cannot be non-positive when resizing.");
  // Unknown values would become elements of the grown dimension.
  const bool growsOverUnknowns = newSize > oldSize && shape.getDim(dim).getAreUnusedSlotsUnknown();
  auto resized = [&](const TTShape& from) {
    TTShape result = from;
    TTDim& d = result.getDim(dim);
    if (growsOverUnknowns)
      d.setAreUnusedSlotsUnknown(false);
    d.setOriginalSize(newSize, false);
    // Shrinking leaves old elements behind in the last tile kept. With tile size 4, going from 10
    // to 6 leaves two of them, so the flag is set; going to 8 fills the tile and the flag is
    // cleared.
    if (newSize < oldSize)
      d.setAreUnusedSlotsUnknown(newSize % d.getTileSize() != 0);
    return result;
  };
  // Every check, and the encryption of the added tiles, before anything changes.
  TTShape newShape = resized(shape);
  const std::vector<int> oldExtents = shape.getExternalSizes();
  const std::vector<int> extents = newShape.getExternalSizes();
  std::vector<int> sources;
  // With equal extents sources stays empty, and the resize changes the shape but moves no tile.
  if (extents != oldExtents) {
    PermissiveTensorIterator old(oldExtents, true);
    TensorIterator it(extents, true);
    it.setTarget(old);
    sources.resize(it.size());
    do {
      // Positions beyond the old grid have no tile to take and are marked -1 until the loop below
      // numbers them.
      sources[it.getPos()] = old.isValid() ? old.getPos() : -1;
    } while (it.next());
  }
  // A negative source -k stands for the fresh encryption of zero zeros[k - 1].
  const Encoder encoder(*he);
  std::vector<CTile> zeros;
  for (int& source : sources)
    if (source < 0) {
      zeros.emplace_back(*he);
      encoder.encodeEncrypt(zeros.back(), 0, -1);
      // Numbering starts at -1 because 0 is a valid tile index. Two added tiles get -1 and -2,
      // which read zeros[0] and zeros[1].
      source = -static_cast<int>(zeros.size());
    }

  if (growsOverUnknowns) {
    clearUnknowns();
    // Derived again from the member shape, so that whatever clearUnknowns changed in it is kept.
    newShape = resized(shape);
  }
  if (!sources.empty()) {
    TileArray<CTile> grown = buildTiles(*he, extents, false, [&](CTile& tile, int i) {
      tile = sources[i] < 0 ? std::move(zeros[-sources[i] - 1]) : std::move(tiles[sources[i]]);
    });
    tiles.swap(grown);
  }
  shape = std::move(newShape);
}

} // namespace vostrine
