/*
 * Walks the slots of a tile tensor tile by tile and keeps, for every slot, the matching logical
 * index per dimension and whether that slot holds data. An external iterator picks the tile and an
 * internal one the slot; the internal one reports index changes through set(), which updates the
 * logical index, the counts of invalid and unknown dimensions, and the original iterator. Changing
 * tile goes through resetDataForNewTile(), which rebuilds this state from slot 0. The enteringTile
 * flag mutes set() while the per-tile starts are not yet up to date.
 */
#include "math/shape/TTIterator.h"

#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/impl/TTDiagUtils.h"
#include "math/shape/TTShape.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace vostrine {

TTIterator::TTIterator(const TTShape& shape)
    : shape(shape),
      internalIterator({}, false),
      externalIterator({}, true),
      originalIterator({}, true)
{
  // An incomplete dimension has original and external size -1, so there would be no range to
  // iterate over.
  always_assert(!shape.isIncomplete());
  internalIterator = TensorIterator(shape.getTileSizes(), false);
  externalIterator = TensorIterator(shape.getExternalSizes(), true);
  originalIterator = TensorIterator(shape.getOriginalSizes(false), true);
  diagonalized = shape.isDiagonalized();
  if (diagonalized)
    diagUtils = std::make_shared<const TTDiagUtils>(shape);

  const int n = shape.getNumDims();
  dims.reserve(n);
  for (int i = 0; i < n; ++i) {
    const TTDim& dim = shape.getDim(i);
    Dim d{};
    // A duplicated dimension is bounded by its copies, not its size: one element duplicated over 3
    // slots of an 8-slot tile makes slots 0 to 2 valid and 3 to 7 unused.
    d.logicalSize = dim.getNumDuplicated() > 1 ? dim.getNumDuplicated() : dim.getOriginalSize();
    d.tileSize = dim.getTileSize();
    d.factor = dim.getIsComplexPacked() ? 2 : 1;
    d.interleaved = dim.isInterleaved();
    // Logical distance between neighbouring slots of one tile. Interleaved over 3 tiles, tile 1
    // visits 1, 4, 7; complex packed without interleaving, the step is 2 because each slot takes
    // two elements.
    d.inTileStep = d.factor * (d.interleaved ? dim.getExternalSize() : 1);
    d.unknown = dim.getAreUnusedSlotsUnknown();
    // With a single element the original index stays 0, even while the logical index runs over its
    // duplicates.
    d.tracksOriginal = dim.getOriginalSize() > 1;
    d.valid = true;
    dims.push_back(d);
  }
  const int complexDim = shape.getComplexPackedDim();
  if (complexDim >= 0)
    complexStride = originalIterator.getDimSteps()[complexDim];

  // The dims have no start values yet, so calls to set() are ignored here and
  // resetDataForNewTile() then computes everything.
  enteringTile = true;
  internalIterator.setTarget(*this);
  enteringTile = false;
  resetDataForNewTile();
}

TTIterator::TTIterator(const TTIterator& other)
    : TensorIteratorTarget(other),
      shape(other.shape),
      internalIterator(other.internalIterator),
      externalIterator(other.externalIterator),
      originalIterator(other.originalIterator),
      dims(other.dims),
      numInvalidDims(other.numInvalidDims),
      numUnknownDims(other.numUnknownDims),
      complexStride(other.complexStride),
      diagonalized(other.diagonalized),
      diagUtils(other.diagUtils)
{
  // The copied internal iterator still reports to other; its indexes match
  // this state, so the re-announcement changes nothing.
  enteringTile = true;
  // Without this, stepping the copy would update the state of other. Nothing is reset, so the copy
  // stays at the same slot within the tile.
  internalIterator.setTarget(*this);
  enteringTile = false;
}

TTIterator::~TTIterator() = default;

// Callback of the internal iterator for a changed slot index in one dimension.
void TTIterator::set(int dim, int value)
{
  if (enteringTile)
    return;
  // In a diagonalized shape the logical row and column each depend on both tile and both slot
  // indexes, so a change in dimension 0 or 1 recomputes the pair.
  if (diagonalized && dim < 2) {
    updateDiagonalDims();
    return;
  }
  const Dim& d = dims[dim];
  updateDim(dim, d.start + value * d.inTileStep);
}

// Reads the indexes from the iterators instead of taking the new value, so the internal iterator
// must have stored it before calling set().
void TTIterator::updateDiagonalDims()
{
  const std::vector<int>& external = externalIterator.getIndexes();
  const std::vector<int>& internal = internalIterator.getIndexes();
  const auto [row, column] = diagUtils->computeLogicalInTile(
      external.at(0), external.at(1), internal.at(0), internal.at(1));
  updateDim(0, dims[0].factor * row);
  updateDim(1, dims[1].factor * column);
}

// Moves dimension i to logical index c and adjusts the counters only when validity flips, which
// keeps a step cheap. The counters must already match the dims.
void TTIterator::updateDim(int i, int c)
{
  Dim& d = dims[i];
  if (c == d.current)
    return;
  d.current = c;
  const bool valid = c < d.logicalSize;
  if (valid != d.valid) {
    d.valid = valid;
    const int delta = valid ? -1 : 1;
    numInvalidDims += delta;
    if (d.unknown)
      numUnknownDims += delta;
  }
  // Past the data the original iterator keeps its last valid index, so its position has meaning
  // only on used slots.
  if (valid && d.tracksOriginal)
    originalIterator.set(i, c);
}

// Unlike updateDim(), ignores the previous validity and only counts upwards, so the caller must
// zero both counters first.
void TTIterator::resetDim(int i, int c)
{
  Dim& d = dims[i];
  d.current = c;
  d.valid = c < d.logicalSize;
  if (!d.valid) {
    ++numInvalidDims;
    if (d.unknown)
      ++numUnknownDims;
  } else if (d.tracksOriginal) {
    originalIterator.set(i, c);
  }
}

bool TTIterator::nextInTile() { return internalIterator.next(); }

// Expects to start from a used slot and moves to the next one, returning false when the tile has
// none left.
bool TTIterator::nextUsedInTile()
{
  // Rows and columns along a diagonal need not grow with the slot index, so a used slot may follow
  // an unused one and each slot is tested.
  if (diagonalized) {
    while (nextInTile())
      if (isUsed())
        return true;
    return false;
  }
  // Works like an odometer with the last dimension fastest. Logical indexes only grow with the
  // slot index, so the first invalid one ends the dimension. With 5 elements in tiles of 4, tile 1
  // starts at 4; the next slot gives 5, so the index returns to 0 and the previous dimension
  // advances.
  for (int i = static_cast<int>(dims.size()) - 1; i >= 0; --i) {
    if (!internalIterator.nextDim(i))
      continue;
    if (dims[i].valid)
      return true;
    // The rest of this dimension is beyond the data: carry to the next one.
    internalIterator.set(i, 0);
    // The carry relies on index 0 being valid in every dimension it passes.
    if (!dims[i].valid)
      always_assert_fail("logicalValid[i]", __FILE__, __LINE__, __func__);
  }
  return false;
}

bool TTIterator::nextTile()
{
  const bool more = externalIterator.next();
  // Runs even when there is no further tile, so the slot state always matches the external
  // iterator.
  resetDataForNewTile();
  return more;
}

void TTIterator::setTile(int tile)
{
  externalIterator.setPos(tile);
  resetDataForNewTile();
}

void TTIterator::setExternalIndex(int dim, int value)
{
  // Checked before anything is changed, so a rejected index leaves the iterator where it was.
  if (dim < 0 || dim >= externalIterator.getNumDims() || value < 0 ||
      value >= externalIterator.getDims()[dim])
    throw std::out_of_range("TTIterator::setExternalIndex: index " + std::to_string(value) +
                            " of dim " + std::to_string(dim) + " outside the tile grid");
  externalIterator.set(dim, value);
  resetDataForNewTile();
}

void TTIterator::resetDataForNewTile()
{
  // The starts still belong to the previous tile, so set() must not use them while the slot
  // indexes return to 0.
  enteringTile = true;
  internalIterator.reset();
  enteringTile = false;

  const std::vector<int>& external = externalIterator.getIndexes();
  const int n = static_cast<int>(dims.size());
  for (int i = 0; i < n; ++i) {
    Dim& d = dims[i];
    // For tile 1 with tile size 4 the start is 4, or 8 when complex packed; interleaved, it is 1,
    // as neighbouring elements lie in neighbouring tiles.
    d.start = d.factor * (d.interleaved ? external[i] : external[i] * d.tileSize);
  }
  // Replaces the starts of the first two dimensions with the row and column found at slot (0, 0).
  if (diagonalized) {
    const auto [row, column] =
        diagUtils->computeLogicalInTile(external.at(0), external.at(1), 0, 0);
    dims[0].start = dims[0].factor * row;
    dims[1].start = dims[1].factor * column;
  }
  numInvalidDims = 0;
  numUnknownDims = 0;
  for (int i = 0; i < n; ++i)
    resetDim(i, dims[i].start);
}

void TTIterator::debugPrint(std::ostream& out) const
{
  std::vector<int> starts;
  std::vector<int> current;
  for (const Dim& d : dims) {
    starts.push_back(d.start);
    current.push_back(d.current);
  }
  out << "Tile tensor iterator: Shape=" << shape << std::endl;
  out << "    Internal: " << internalIterator << std::endl;
  out << "    External: " << externalIterator << std::endl;
  out << "    Original: " << originalIterator << std::endl;
  out << "    logical at tile start:" << starts << std::endl;
  out << "    logical current: " << current << std::endl;
  out << "    logical valid:";
  for (const Dim& d : dims)
    out << (d.valid ? " T" : " F");
  out << std::endl;
  out << "    invalid/unknowns: " << numInvalidDims << " / " << numUnknownDims << std::endl;
}

void TTIterator::assertEquals(int internalPos,
                              int externalPos,
                              int originalPos,
                              bool used,
                              bool unknown) const
{
  // Recounts from the dims to check the counters that updateDim() maintains step by step.
  int inv = 0;
  int unk = 0;
  for (const Dim& d : dims) {
    if (!d.valid) {
      ++inv;
      if (d.unknown)
        ++unk;
    }
  }
  always_assert_msg(numInvalidDims == inv, "Internal: num invalid");
  always_assert_msg(numUnknownDims == unk, "Internal: num unknowns");

  std::string errors;
  if (getInternalPos() != internalPos)
    errors += "Expecting internal pos=" + std::to_string(internalPos) + "\n";
  if (getExternalPos() != externalPos)
    errors += "Expecting external pos=" + std::to_string(externalPos) + "\n";
  if (isUsed() != used)
    errors += "Expecting used=" + std::to_string(used ? 1 : 0) + "\n";
  if (isUnknown() != unknown)
    errors += "Expecting unknown=" + std::to_string(unknown ? 1 : 0) + "\n";
  // The original position is compared only for a slot expected to be used, since elsewhere it is
  // left over from an earlier one.
  if (used && getOriginalPos() != originalPos)
    errors += "Expecting original pos=" + std::to_string(originalPos) + "\n";
  if (errors.empty())
    return;
  // Mismatches are collected first, so the printed state and the exception cover all of them at
  // once.
  debugPrint(std::cout);
  std::cout << std::endl << "ERROR: " << errors << std::endl;
  throw std::runtime_error("TTIterator assertion failed: " + errors);
}

std::ostream& operator<<(std::ostream& out, const TTIterator& it)
{
  it.debugPrint(out);
  return out;
}

} // namespace vostrine
