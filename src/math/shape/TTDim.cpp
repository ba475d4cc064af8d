/*
 * Describes how one dimension of a tensor lies over tiles: its size, tile size, duplication,
 * unknown unused slots, interleaving, complex packing and diagonalization. Slot counts and the
 * number of tiles are derived from these fields, and validateValues decides which combinations may
 * exist. Setters change a copy and assign it after validation. For two operands, findMismatch
 * gives the first obstacle, explainMismatch puts it into words, and applyCompatibilityAdjustments
 * turns this dimension into the layout of the result.
 */
#include "math/shape/TTDim.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/WrittenBytes.h"
#include "math/MathUtils.h"
#include "math/impl/TTComplexPackUtils.h"
#include "math/shape/TTShape.h"

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>

namespace vostrine {

using std::to_string;

namespace {

// Slots holding the duplicated element, without the precondition checks.
int rawDuplicatedSlots(int numDuplicated, bool complexPacked)
{
  // A complex slot holds two copies, so 8 copies take 4 slots. A count of 1 is kept apart because
  // halving it would give 0.
  if (!complexPacked || numDuplicated == 1)
    return numDuplicated;
  return numDuplicated / 2;
}

// Slots that n (even) complex-packed elements need in tiles of t slots: every
// full chunk of 2t elements fills t slots, the rest pairs up what it can.
int complexPackedSlots(int n, int t)
{
  // With n = 10 and t = 4, one full chunk of 8 takes 4 slots and the remaining 2 elements take 2
  // more, 6 in all; with n = 14 the remaining 6 are capped at the 4 slots of their tile. The chunk
  // is long long because twice a large tile size exceeds an int.
  const long long chunk = 2LL * t;
  const long long rest = n % chunk;
  return static_cast<int>((n - rest) / 2 + std::min<long long>(t, rest));
}

std::string tooManySlotsMessage(const std::string& dim, int tileSize, long long externalSize)
{
  return "Dimension [" + dim + "] has too many slots: tile size " + to_string(tileSize) +
         " x external size " + to_string(externalSize) + " exceeds " + to_string(INT_MAX);
}

int toExternalSize(long long value, const TTDim& dim)
{
  // The value arrives as long long so that a count too large is reported here instead of being cut
  // off by the cast.
  if (value > INT_MAX)
    throw std::invalid_argument(tooManySlotsMessage(dim.toString(), dim.getTileSize(), value));
  return static_cast<int>(value);
}

const char* tilingWords(TTDimTilingMethod method)
{
  return method == INTERLEAVED_TILING ? "interleaved tiling" : "basic tiling";
}

const char* flagWords(TTDimFlag flag)
{
  switch (flag) {
  case COMPLEX_PACKED:
    return "complex packed dimension";
  case DIAGONALIZED:
    return "diagonalized dimension";
  case UNKNOWN_UNUSED_SLOTS:
    return "a dimension with unknown values in unused slots";
  case FULLY_DUPLICATED:
    return "fully duplicated dimension";
  case CUSTOM_DUPLICATED:
    return "custom duplicated dimension";
  }
  return "";
}

// Membership table of an enumeration with values 0..N-1; another value is
// refused as an index out of range would be.
template <size_t N, typename E>
std::array<bool, N> allowedSet(const std::vector<E>& values)
{
  std::array<bool, N> allowed{};
  for (E value : values) {
    const int index = static_cast<int>(value);
    if (index < 0 || index >= static_cast<int>(N))
      throw std::out_of_range("vector");
    allowed[index] = true;
  }
  return allowed;
}

} // namespace

TTDim::TTDim(int originalSize,
             int tileSize,
             int numDuplicated,
             bool areUnusedSlotsUnknown,
             bool isInterleaved,
             bool isComplexPacked)
    : originalSize(originalSize), tileSize(tileSize), numDuplicated(numDuplicated),
      areUnusedSlotsUnknown(areUnusedSlotsUnknown), interleaved(isInterleaved),
      complexPacked(isComplexPacked)
{
  if (originalSize != -1) {
    // The stored external size starts at the minimum, also for an interleaved dimension: 10 slots
    // in tiles of 4 give 3. An incomplete dimension has no size to divide, so it is passed over.
    const int slots = getOriginalSizeSlots();
    // A tile size below 1 is left to validateValues.
    if (tileSize >= 1)
      externalSize = MathUtils::integerDivisionCeil(slots, tileSize);
  }
  validateValues();
}

template <typename Change>
TTDim& TTDim::update(Change&& change)
{
  // A throw from the change or from validateValues leaves this dimension untouched, as the copy is
  // assigned last. Fields that are valid only in combination must be set within one change,
  // because the check runs after it and not between its steps.
  TTDim next(*this);
  change(next);
  next.validateValues();
  *this = next;
  return *this;
}

// ---- Derived quantities ----

int TTDim::getOriginalSizeSlots() const
{
  // An incomplete dimension that is not complex packed returns its -1 from here, so callers that
  // need a real count test isIncomplete first.
  if (!complexPacked)
    return originalSize;
  // A lone complex-packed element is accepted only when duplicated, and then counts as one slot;
  // its copies are counted by getNumDuplicatedSlots.
  if (originalSize == 1) {
    if (numDuplicated > 1)
      return 1;
    throw std::runtime_error("Dimension " + toString() +
                             " is complex packed with original size 1 and num duplications " +
                             to_string(numDuplicated));
  }
  if (originalSize == -1)
    throw std::runtime_error("Can't compute original size slots for incomplete dims");
  TTComplexPackUtils::validateEvenOriginalSize(originalSize);
  // The constructor comes here before validateValues has seen the tile size, and
  // complexPackedSlots would take a remainder by zero.
  if (tileSize < 1)
    throw std::invalid_argument("Tile size must be a positive number");
  return complexPackedSlots(originalSize, tileSize);
}

int TTDim::getNumDuplicatedSlots() const
{
  if (complexPacked)
    TTComplexPackUtils::validateEvenCounts(originalSize, numDuplicated);
  return rawDuplicatedSlots(numDuplicated, complexPacked);
}

int TTDim::getMinimalExternalSize() const
{
  if (isIncomplete())
    return -1;
  return MathUtils::integerDivisionCeil(getOriginalSizeSlots(), tileSize);
}

int TTDim::getExternalSize() const
{
  // The first dimension of a diagonalized pair is padded to whole blocks before it is divided into
  // tiles. Size 5 with block size 16 and tile size 4 gives 16 / 4 = 4 tiles, where plain tiling
  // needs 2. The other dimension of the pair is counted like an ordinary one.
  if (diagonalized && diagonalizedDimIndex == 0) {
    if (isIncomplete())
      return -1;
    long long os = originalSize;
    const int tileSize = this->tileSize;
    if (complexPacked) {
      if (tileSize != 1)
        throw std::runtime_error(
            "Complex packing with diagonalized dim and tile size>1 not yet supported");
      if (os % 2 != 0)
        throw std::runtime_error(
            "Complex packing with diagonalized dim and odd original size  not yet supported");
      os /= 2;
    }
    // Checked here as well as in validateValues, which needs this size first.
    if (diagonalizedBlockSize < 1)
      throw std::invalid_argument(
          "Diagonalized dim must have a positive diagonalized block size. Current block size=" +
          to_string(diagonalizedBlockSize));
    if (diagonalizedBlockSize % tileSize != 0)
      throw std::invalid_argument(
          "Diagonalized block size must divide tile size. Current block size=" +
          to_string(diagonalizedBlockSize) + ", tile size=" + to_string(tileSize));
    // Rounds up to a multiple of the block size, which is itself a multiple of the tile size, so
    // the division into tiles is exact. The sum is long long and cannot overflow.
    os = (os + diagonalizedBlockSize - 1) / diagonalizedBlockSize * diagonalizedBlockSize;
    always_assert(os % tileSize == 0);
    return toExternalSize(os / tileSize, *this);
  }
  // An interleaved dimension may spread over more tiles than it needs, so its number of tiles must
  // be stored. For the others it follows from the sizes and the stored field is not read.
  if (interleaved)
    return externalSize;
  return getMinimalExternalSize();
}

int TTDim::getNumUsedSlots() const
{
  if (isIncomplete())
    return -1;
  // Copies occupy slots too: one element duplicated 4 times uses 4 slots, not 1.
  return std::max(getOriginalSizeSlots(), getNumDuplicatedSlots());
}

int TTDim::getNumUnusedSlots() const
{
  if (isIncomplete())
    return -1;
  // Counts over all tiles: 5 elements in tiles of 4 take 2 tiles and leave 3 slots. The product
  // fits an int because validateValues limits it.
  return tileSize * getExternalSize() - getNumUsedSlots();
}

int TTDim::getMaxUsedSlotsInTile() const
{
  if (tileSize == 1)
    return 1;
  if (numDuplicated > 1)
    return numDuplicated;
  const int external = getExternalSize();
  if (external == 1)
    return originalSize;
  if (!interleaved)
    return tileSize;
  // Interleaving deals the elements out over the tiles in turn, so the fullest tile holds the
  // rounded-up share: 10 elements over 4 tiles give 3.
  return MathUtils::integerDivisionCeil(originalSize, external);
}

bool TTDim::isFullyDuplicated() const
{
  // A single element in a tile of size 1 counts as fully duplicated although numDuplicated is 1.
  return originalSize == 1 && getNumDuplicatedSlots() == tileSize;
}

bool TTDim::isBroadcast() const
{
  return isFullyDuplicated() && getExternalSize() == 1;
}

bool TTDim::canBecomeFullyDuplicated(bool allowUnknown) const
{
  // A partial duplication, such as 2 copies in a tile of 8, rules this out, and so does
  // diagonalization.
  return originalSize == 1 && (numDuplicated == 1 || numDuplicated == tileSize) &&
         (!areUnusedSlotsUnknown || allowUnknown) && !diagonalized;
}

bool TTDim::isEqualOnOriginalSlots(const TTDim& other, bool enforceInterleavedExternalSize) const
{
  // Incomplete dimensions compare as different even when all their fields agree. Duplication,
  // unknown slots and complex packing are left out of the comparison, so true does not mean that
  // the dimensions are equal.
  if (isIncomplete() || other.isIncomplete())
    return false;
  if (originalSize != other.originalSize || tileSize != other.tileSize ||
      interleaved != other.interleaved)
    return false;
  if (interleaved && enforceInterleavedExternalSize && externalSize != other.externalSize)
    return false;
  return !diagonalized && !other.diagonalized;
}

TTDim TTDim::getAsIncompleteTileSizeAndInterleaved() const
{
  TTDim result(-1, tileSize);
  if (interleaved) {
    result.interleaved = true;
    // A default external size depends on the original size, which the result no longer has, so it
    // is left unset. A chosen one cannot be derived again and is carried over.
    if (!hasDefaultInterleavedExternalSize())
      result.externalSize = externalSize;
  }
  return result;
}

bool TTDim::hasDefaultInterleavedExternalSize() const
{
  if (isIncomplete())
    return externalSize == -1;
  if (tileSize < 1)
    return false;
  // Repeats the slot count of getOriginalSizeSlots but returns false where that method would
  // throw. debugPrint relies on this to print a dimension whose values are not valid.
  int slots = originalSize;
  if (complexPacked) {
    if (originalSize == 1 && numDuplicated > 1)
      slots = 1;
    else if (originalSize == 1 || originalSize % 2 != 0)
      return false;
    else
      slots = complexPackedSlots(originalSize, tileSize);
  }
  return externalSize == MathUtils::integerDivisionCeil(slots, tileSize);
}

// ---- Validation ----

void TTDim::validateValues() const
{
  if (originalSize == -1) {
    if (numDuplicated > 1 || areUnusedSlotsUnknown)
      throw std::invalid_argument("Incomplete shape must not have duplicated or unknown values");
  } else if (originalSize < 1) {
    throw std::invalid_argument(
        "Original size must be a positive number (or -1 to mark an incomplete dimension)");
  }

  // Must precede the checks below: the cast would turn a negative size into a huge unsigned
  // number, and the later steps divide by the tile size.
  if (tileSize < 1)
    throw std::invalid_argument("Tile size must be a positive number");
  if (!MathUtils::isPowerOf2(static_cast<uint64_t>(tileSize)))
    throw std::invalid_argument("Tile size must be a power of 2");

  if (numDuplicated < 1)
    throw std::invalid_argument("Number of duplicated values must be a positive number");
  // Slots are compared, not copies, so 16 complex-packed copies are accepted in a tile of 8.
  if (getNumDuplicatedSlots() > tileSize)
    throw std::invalid_argument("Number of duplicated values must not exceed the size of the tile");
  if (originalSize >= 2 && numDuplicated >= 2)
    throw std::invalid_argument(
        "Cannot have duplicated values when original size is greater than 1");
  if (getExternalSize() >= 2 && numDuplicated >= 2)
    throw std::invalid_argument(
        "Cannot have duplicated values when external size is greater than 1");

  if (areUnusedSlotsUnknown) {
    // Size 8 in tiles of 4 fills its 2 tiles, so nothing is left to be unknown. An interleaved
    // dimension is exempt because it may span more tiles: the same 8 elements over 4 tiles leave 8
    // slots unused.
    if (getOriginalSizeSlots() % tileSize == 0 && !interleaved)
      throw std::invalid_argument(
          "Cannot have unknown values: dimension sizes leave no unused slots");
    // Only copies of an element fill a tile: a dim of tile size 1 that is not
    // duplicated still has unused slots in the tiles beyond its elements.
    if (numDuplicated > 1 && getNumDuplicatedSlots() == tileSize)
      throw std::invalid_argument(
          "Cannot have unknown values: dimension duplicated values leave no unused slots ");
  }

  TTComplexPackUtils::validateDimValues(*this);

  if (!diagonalized) {
    // save leaves these two fields out when the flag is off and load sets them to -1, so any other
    // value would not survive being stored.
    if (diagonalizedBlockSize != -1)
      throw std::invalid_argument(
          "A non-diagonalized dim must have an unset diagonalized block size. Current block size=" +
          to_string(diagonalizedBlockSize));
    if (diagonalizedDimIndex != -1)
      throw std::invalid_argument("A non-diagonalized dim must have an unset diagonalized dim "
                                  "index. Current diagonalized dim index=" +
                                  to_string(diagonalizedDimIndex));
  } else {
    if (diagonalizedBlockSize < 1)
      throw std::invalid_argument(
          "Diagonalized dim must have a positive diagonalized block size. Current block size=" +
          to_string(diagonalizedBlockSize));
    if (diagonalizedBlockSize % tileSize != 0)
      throw std::invalid_argument(
          "Diagonalized block size must divide tile size. Current block size=" +
          to_string(diagonalizedBlockSize) + ", tile size=" + to_string(tileSize));
    if (interleaved || numDuplicated >= 2)
      throw std::invalid_argument(
          "Diagonalized dim can't be interleaved, complex packed, or duplicated");
    if (diagonalizedDimIndex != 0 && diagonalizedDimIndex != 1)
      throw std::invalid_argument(
          "Diagonalized-dim-index must be 0 or 1. Current diagonalized dim index=" +
          to_string(diagonalizedDimIndex));
  }

  // Interleaved tiling puts element i in slot i / externalSize, so fewer tiles
  // than the minimum would overflow the tile; -1 leaves an incomplete
  // dimension's external size unset.
  if (interleaved && !(isIncomplete() && externalSize == -1)) {
    const int minimum = isIncomplete() ? 1 : getMinimalExternalSize();
    if (externalSize < minimum)
      throw std::invalid_argument("Interleaved external size " + to_string(externalSize) +
                                  " is smaller than the minimum " + to_string(minimum) +
                                  " in dim [" + toString() + "]");
  }

  // Both factors fit an int but their product may not: tile size 2^20 over 2^12 tiles is 2^32
  // slots. An unset external size of -1 gives a negative product and passes.
  const long long slots = static_cast<long long>(tileSize) * getExternalSize();
  if (slots > INT_MAX)
    throw std::invalid_argument(tooManySlotsMessage(toString(), tileSize, getExternalSize()));
}

// ---- Mutators ----

TTDim& TTDim::setOriginalSize(int size, bool keepInterleavedExternalSize)
{
  return update([&](TTDim& d) {
    d.originalSize = size;
    // The kept number of tiles is capped at the new size, so 5 tiles with size 3 become 3, and
    // size -1 makes it unset. If the new size needs more tiles than are kept, validateValues
    // refuses the change. Without the keep flag the external size returns to the minimum.
    if (keepInterleavedExternalSize && d.interleaved && d.externalSize != -1)
      d.externalSize = std::min(d.externalSize, size);
    else
      d.externalSize = d.getMinimalExternalSize();
  });
}

TTDim& TTDim::reduceOriginalSize(int newOriginalSize, int newInterleavedExternalSize)
{
  if (diagonalized)
    throw std::invalid_argument("Can't reduce original size on a diagonalized dim");
  // An incomplete dimension holds -1, so any positive size counts as an increase and is refused.
  if (newOriginalSize > originalSize)
    throw std::runtime_error("reduceOriginalSize: cannot increase original size. In dim " +
                             toString() + ", newOriginalSize=" + to_string(newOriginalSize));
  return update([&](TTDim& d) {
    d.originalSize = newOriginalSize;
    // Without a positive new value an interleaved dimension keeps its tiles: 16 elements over 4
    // tiles, reduced to 6, still span 4.
    if (newInterleavedExternalSize > 0)
      d.externalSize = newInterleavedExternalSize;
  });
}

TTDim& TTDim::reinterpretOriginalSize(int newSize)
{
  if (isIncomplete())
    throw std::runtime_error("Cannot reinterpret an incomplete dimension");
  if (newSize < 1)
    throw std::runtime_error("New original size must be positive");
  if (diagonalized)
    throw std::runtime_error("Cannot reinterpret a diagonalized dimension");
  // Returning early keeps the duplication, complex packing and unknown flag, which the candidate
  // below would drop.
  if (newSize == originalSize)
    return *this;

  // The number of tiles must stay the same: in tiles of 4, size 5 can become 7 but not 9, which
  // needs a third tile. An interleaved candidate gets the minimal external size, so a dimension
  // spread wider than the new size needs is refused. Shrinking 7 to 5 marks the unused slots
  // unknown; growing 5 to 7 keeps the flag as it was.
  TTDim candidate(newSize, tileSize, 1, false, interleaved, false);
  if (candidate.getExternalSize() != getExternalSize())
    throw std::runtime_error("Cannot reinterpret a dimension into a different external size");
  // Slots that become unused still hold the old values.
  if (candidate.getNumUnusedSlots() > 0 && (areUnusedSlotsUnknown || getNumUsedSlots() > newSize))
    candidate.setAreUnusedSlotsUnknown(true);
  *this = candidate;
  return *this;
}

TTDim& TTDim::setTileSize(int size)
{
  // An interleaved dimension keeps its external size, so a tile size that needs more tiles is
  // refused: 8 elements over 2 tiles of 4 cannot move to tile size 2, which needs 4 tiles.
  return update([&](TTDim& d) { d.tileSize = size; });
}

TTDim& TTDim::setNumDuplicated(int num)
{
  return update([&](TTDim& d) { d.numDuplicated = num; });
}

TTDim& TTDim::setIsComplexPacked(bool value)
{
  return update([&](TTDim& d) { d.complexPacked = value; });
}

TTDim& TTDim::setAreUnusedSlotsUnknown(bool value)
{
  return update([&](TTDim& d) { d.areUnusedSlotsUnknown = value; });
}

TTDim& TTDim::setFullyDuplicated()
{
  return update([&](TTDim& d) { d.numDuplicated = d.tileSize; });
}

TTDim& TTDim::setUnusedSlotsUnknown()
{
  // With no unused slot, or an incomplete dimension, there is nothing to mark, and setting the
  // flag directly would be refused by validateValues. Callers can therefore use this without
  // testing first.
  if (isIncomplete() || getNumUsedSlots() >= tileSize * getExternalSize())
    return *this;
  return setAreUnusedSlotsUnknown(true);
}

TTDim& TTDim::setInterleaved(bool isInterleaved, int externalSizeDivisor)
{
  return update([&](TTDim& d) {
    d.interleaved = isInterleaved;
    d.externalSize = d.getMinimalExternalSize();
    // Rounds the minimum up to a multiple of the divisor: 5 tiles with divisor 4 become 5 + 4 - 1
    // = 8. An incomplete dimension has -1 here, whose remainder is not positive, so it stays
    // unset.
    if (externalSizeDivisor >= 2 && isInterleaved && d.externalSize % externalSizeDivisor > 0)
      d.externalSize = toExternalSize(static_cast<long long>(d.externalSize) + externalSizeDivisor -
                                          d.externalSize % externalSizeDivisor,
                                      d);
  });
}

TTDim& TTDim::setInterleavedExternalSize(int size)
{
  // The stored size is read back for interleaved dimensions, and for others the number of tiles
  // would not change.
  always_assert(interleaved);
  // The minimum is -1 for an incomplete dimension, so a size of 0 gets past this test and is
  // refused by validateValues.
  const int minimum = getMinimalExternalSize();
  if (size < minimum)
    throw std::invalid_argument("Trying to set to dim [" + toString() + "] an external size " +
                                to_string(size) + " smaller than the minimum " +
                                to_string(minimum));
  return update([&](TTDim& d) { d.externalSize = size; });
}

TTDim& TTDim::setIncomplete()
{
  return update([&](TTDim& d) {
    // The three fields change together because validateValues refuses an incomplete dimension with
    // duplicates or unknown slots. An interleaved dimension keeps its external size.
    d.originalSize = -1;
    d.numDuplicated = 1;
    d.areUnusedSlotsUnknown = false;
  });
}

TTDim& TTDim::duplicate(int dup)
{
  if (dup != -1 && dup < 1)
    throw std::invalid_argument("Illegaul value to duplicate: " + to_string(dup));
  if (numDuplicated > 1)
    throw std::invalid_argument("Dimension already duplicated");
  if (originalSize >= 2)
    throw std::invalid_argument("Dimension has size larger than 1 and cannot be duplicated");
  // For dup = -1 the whole tile is filled. Complex packing puts two copies in a slot, so a tile of
  // 8 takes 16; the count is long long because doubling a tile size of 2^30 exceeds an int.
  long long count = dup;
  if (dup == -1)
    count = complexPacked ? 2LL * tileSize : tileSize;
  if (count > INT_MAX)
    throw std::invalid_argument("Cannot duplicate over " + to_string(count) +
                                " values: the count does not fit in an int");
  return update([&](TTDim& d) {
    // An incomplete dimension passes the tests above and becomes size 1 here. The interleaved
    // external size drops to 1 because duplicates over two or more tiles are refused.
    d.originalSize = 1;
    if (d.interleaved)
      d.externalSize = 1;
    d.numDuplicated = static_cast<int>(count);
  });
}

TTDim& TTDim::setDiagonalized(bool value, int blockSize, int dimIndex)
{
  // The flag, block size and index are set in one change, since the flag without the other two, or
  // either of them without the flag, fails validation.
  return update([&](TTDim& d) {
    d.diagonalized = value;
    d.diagonalizedBlockSize = blockSize;
    d.diagonalizedDimIndex = dimIndex;
  });
}

// ---- Compatibility and packing permissions ----

bool TTDim::isCompatible(const TTDim& other, ActionType actionType) const
{
  return findMismatch(other, actionType) == TTDimMismatch::NONE;
}

TTDimMismatch TTDim::findMismatch(const TTDim& other, ActionType actionType) const
{
  // The first difference found is the one returned. Tile size, completeness and diagonalization
  // come before the broadcast test, so a broadcast dimension must satisfy them too, while its
  // tiling and original size may differ from the other side's.
  if (tileSize != other.tileSize)
    return TTDimMismatch::TILE_SIZE;
  if (isIncomplete() || other.isIncomplete())
    return TTDimMismatch::INCOMPLETE;
  if (diagonalized || other.diagonalized)
    return TTDimMismatch::DIAGONALIZED;
  // A fully duplicated dimension broadcasts against any size. One spread over
  // several tiles (tile size 1, interleaved) holds its element in the first
  // tile only, so it broadcasts no further than its own tiles.
  if (isBroadcast() || other.isBroadcast())
    return TTComplexPackUtils::findMismatch(*this, other, actionType);
  if (interleaved != other.interleaved)
    return TTDimMismatch::INTERLEAVING;
  if (interleaved && externalSize != other.externalSize)
    return TTDimMismatch::INTERLEAVED_EXTERNAL_SIZE;
  // Past the broadcast test sizes must match exactly, so a single element not duplicated over its
  // tile does not combine with size 5.
  if (originalSize != other.originalSize)
    return TTDimMismatch::ORIGINAL_SIZE;
  return TTComplexPackUtils::findMismatch(*this, other, actionType);
}

namespace {

std::string versus(int a, int b) { return "(" + to_string(a) + " vs " + to_string(b) + ")"; }

// What keeps a dimension of size 1 from broadcasting, and what would make it
// broadcast; empty for a larger dimension or one that broadcasts.
std::string whyNotBroadcast(const TTDim& d)
{
  if (d.getOriginalSize() != 1 || d.isBroadcast())
    return "";
  const std::string text = d.toString();
  // A fully duplicated dimension that still does not broadcast must have an external size above 1,
  // so that is the reason given.
  if (d.isFullyDuplicated())
    return "; " + text + " holds its element in the first of its " +
           to_string(d.getExternalSize()) + " tiles only";
  if (d.getNumDuplicated() > 1)
    return "; " + text + " is duplicated over " + to_string(d.getNumDuplicatedSlots()) +
           " of its " + to_string(d.getTileSize()) +
           " slots, and only a dimension duplicated over its whole tile broadcasts";
  if (d.getAreUnusedSlotsUnknown())
    return "; " + text + " would broadcast once the unknown values in its unused slots are " +
           "cleared and it is duplicated over its tile (clear_unknowns, then duplicate_over_dim)";
  return "; " + text + " would broadcast once duplicated over its tile (duplicate_over_dim)";
}

} // namespace

std::string TTDim::explainMismatch(TTDimMismatch mismatch, const TTDim& other) const
{
  // These two names matter to the complex-packing cases only. When both sides are complex packed,
  // packed is this dimension and real is the other, in spite of its name.
  const TTDim& packed = complexPacked ? *this : other;
  const TTDim& real = complexPacked ? other : *this;
  switch (mismatch) {
  case TTDimMismatch::NONE:
    return "";
  case TTDimMismatch::TILE_SIZE:
    return "tile sizes differ " + versus(tileSize, other.tileSize);
  case TTDimMismatch::INCOMPLETE:
    return (isIncomplete() ? *this : other).toString() +
           " is incomplete: its original size is not set";
  case TTDimMismatch::DIAGONALIZED:
    return "a dimension of a diagonally packed matrix takes part in no element-wise action";
  case TTDimMismatch::INTERLEAVING:
    return (interleaved ? *this : other).toString() + " is interleaved and " +
           (interleaved ? other : *this).toString() + " is not";
  case TTDimMismatch::INTERLEAVED_EXTERNAL_SIZE:
    return "they are interleaved over different numbers of tiles " +
           versus(externalSize, other.externalSize);
  case TTDimMismatch::ORIGINAL_SIZE:
    return "original sizes differ " + versus(originalSize, other.originalSize) +
           " and neither is fully duplicated to broadcast" + whyNotBroadcast(*this) +
           whyNotBroadcast(other);
  case TTDimMismatch::COMPLEX_ADDITION:
    return "only " + packed.toString() +
           " is complex packed, and an addition needs both sides complex packed";
  case TTDimMismatch::COMPLEX_BOTH_MULTIPLIED:
    return "both are complex packed, and a product needs one complex-packed side times a "
           "fully duplicated real one";
  case TTDimMismatch::COMPLEX_DUPLICATED_MULTIPLIED:
    return "the complex-packed side " + packed.toString() +
           " is duplicated, and a product needs it not duplicated";
  case TTDimMismatch::COMPLEX_TIMES_UNBROADCAST:
    return real.toString() + " is not fully duplicated, and only a broadcast real value " +
           "multiplies the complex-packed " + packed.toString();
  case TTDimMismatch::COMPLEX_OTHER_ACTION:
    return packed.toString() + " is complex packed, and complex-packed dimensions take part " +
           "only in additions and products";
  }
  return "";
}

TTDim& TTDim::applyCompatibilityAdjustments(const TTDim& other, ActionType actionType)
{
  if (diagonalized || other.diagonalized)
    throw std::runtime_error(
        "Internal: can't apply compatibility adjustments on diagonalized dims");

  // Multiplying by a known zero keeps zeros; adding what the other side holds
  // in those slots does not.
  const bool multiply = actionType == MULTIPLICATIVE_ACTION_TYPE;
  // Size 5 in a tile of 8 has 3 unused slots, while a broadcast operand has none. A sum writes the
  // broadcast value into those 3, so they become unknown; a product leaves them as they were,
  // known zeros staying zero. With equal counts, a product is unknown only where both sides are,
  // and a sum where either is.
  const int unusedA = getNumUnusedSlots();
  const int unusedB = other.getNumUnusedSlots();
  bool unknown;
  if (unusedA == unusedB)
    unknown = multiply ? areUnusedSlotsUnknown && other.areUnusedSlotsUnknown
                       : areUnusedSlotsUnknown || other.areUnusedSlotsUnknown;
  else if (unusedA > unusedB)
    unknown = multiply ? areUnusedSlotsUnknown : true;
  else
    unknown = multiply ? other.areUnusedSlotsUnknown : true;

  // A fully duplicated side has the same value in every slot, so it can adopt the interleaving and
  // external size of the other side.
  const bool takeOtherTiling = originalSize == 1 && getNumDuplicatedSlots() == tileSize;
  return update([&](TTDim& d) {
    if (takeOtherTiling) {
      d.interleaved = other.interleaved;
      d.externalSize = other.externalSize;
    }
    // The right-hand sides read this dimension, which stays unchanged until the update ends. One
    // element duplicated 8 times against 5 plain elements gives size max(1, 5) = 5 and count
    // min(8, 1) = 1.
    d.originalSize = std::max(originalSize, other.originalSize);
    d.numDuplicated = std::min(numDuplicated, other.numDuplicated);
    d.areUnusedSlotsUnknown = unknown;
    d.complexPacked = complexPacked || other.complexPacked;
  });
}

void TTDim::allowPacking(const std::vector<TTDimTilingMethod>& allowedTilingMethods,
                         const std::vector<TTDimFlag>& allowedFlags,
                         const std::string& operationName) const
{
  // Without a shape, reportPackingError throws its message directly and the dimension index goes
  // unused.
  allowPackingImpl(allowedTilingMethods, allowedFlags, operationName, nullptr, -1);
}

void TTDim::allowPackingImpl(const std::vector<TTDimTilingMethod>& allowedTilingMethods,
                             const std::vector<TTDimFlag>& allowedFlags,
                             const std::string& operationName,
                             const TTShape* shape,
                             int dimIndex) const
{
  // Both tables are built before any test, so an enumeration value out of range is refused
  // whatever this dimension looks like. After that the first feature lacking permission is
  // reported, starting with the tiling.
  const auto tilings = allowedSet<2>(allowedTilingMethods);
  const auto flags = allowedSet<5>(allowedFlags);
  auto require = [&](bool allowed, const char* words) {
    if (!allowed)
      reportPackingError(words, operationName, shape, dimIndex);
  };

  const TTDimTilingMethod tiling = interleaved ? INTERLEAVED_TILING : BASIC_TILING;
  require(tilings[tiling], tilingWords(tiling));
  if (diagonalized)
    require(flags[DIAGONALIZED], flagWords(DIAGONALIZED));
  // The test is on the number of copies, so a single element in a tile of size 1 needs no
  // permission, although isFullyDuplicated holds for it.
  if (numDuplicated > 1) {
    const TTDimFlag kind = isFullyDuplicated() ? FULLY_DUPLICATED : CUSTOM_DUPLICATED;
    require(flags[kind], flagWords(kind));
  }
  if (complexPacked)
    require(flags[COMPLEX_PACKED], flagWords(COMPLEX_PACKED));
  if (areUnusedSlotsUnknown)
    require(flags[UNKNOWN_UNUSED_SLOTS], flagWords(UNKNOWN_UNUSED_SLOTS));
}

void TTDim::reportPackingError(const std::string& featureWords,
                               const std::string& operationName,
                               const TTShape* shape,
                               int dimIndex)
{
  const std::string message =
      "Operation " + operationName + " is not applicable to " + featureWords;
  // A shape reports the error first, with the index of the dimension; if that call returns, the
  // throw below still ends this one.
  if (shape != nullptr)
    shape->reportError(message, dimIndex);
  throw std::invalid_argument(message);
}

// ---- Printing, persistence, comparison ----

void TTDim::debugPrint(const std::string&, Verbosity, std::ostream& out) const
{
  if (numDuplicated < 2) {
    out << originalSize;
  } else {
    out << "*";
    // Uses the unchecked slot count, so that a dimension with refused values can still be printed
    // in an error message.
    if (!(originalSize == 1 && rawDuplicatedSlots(numDuplicated, complexPacked) == tileSize))
      out << numDuplicated;
  }
  if (areUnusedSlotsUnknown)
    out << "?";
  if (interleaved) {
    out << "~";
    if (!hasDefaultInterleavedExternalSize())
      out << externalSize;
  }
  if (complexPacked)
    out << "(c)";
  if (tileSize != 1)
    out << "/" << tileSize;
}

std::streamoff TTDim::save(std::ostream& stream) const
{
  return countWrittenBytes(stream, [&](std::ostream& out) {
    // load reads the fields in exactly this order, so a change here must be made there too. The
    // external size is written for interleaved dimensions only, and the diagonalized fields only
    // under their flag.
    BinIoUtils::writeInt32(out, originalSize);
    BinIoUtils::writeInt32(out, tileSize);
    BinIoUtils::writeInt32(out, numDuplicated);
    BinIoUtils::writeBool(out, areUnusedSlotsUnknown);
    BinIoUtils::writeBool(out, complexPacked);
    BinIoUtils::writeBool(out, interleaved);
    if (interleaved)
      BinIoUtils::writeInt32(out, externalSize);
    BinIoUtils::writeBool(out, diagonalized);
    if (diagonalized) {
      BinIoUtils::writeInt32(out, diagonalizedBlockSize);
      BinIoUtils::writeInt32(out, diagonalizedDimIndex);
    }
  });
}

std::streamoff TTDim::load(std::istream& in)
{
  const std::streamoff start = inPosition(in);
  // Reading into a copy keeps this dimension intact when the stream ends early or the values are
  // refused; the stream itself has moved on by then.
  TTDim loaded(*this);
  namingTruncation("a tile tensor dimension", [&] {
    loaded.originalSize = BinIoUtils::readInt32(in);
    loaded.tileSize = BinIoUtils::readInt32(in);
    loaded.numDuplicated = BinIoUtils::readInt32(in);
    loaded.areUnusedSlotsUnknown = BinIoUtils::readBool(in);
    loaded.complexPacked = BinIoUtils::readBool(in);
    loaded.interleaved = BinIoUtils::readBool(in);
    loaded.externalSize = loaded.interleaved ? BinIoUtils::readInt32(in) : -1;
    loaded.diagonalized = BinIoUtils::readBool(in);
    loaded.diagonalizedBlockSize = loaded.diagonalized ? BinIoUtils::readInt32(in) : -1;
    loaded.diagonalizedDimIndex = loaded.diagonalized ? BinIoUtils::readInt32(in) : -1;
  });
  // Validation reads the stored external size of interleaved dimensions only,
  // so the derived one is filled in once the sizes are known to be sound.
  loaded.validateValues();
  if (!loaded.interleaved)
    loaded.externalSize = loaded.getMinimalExternalSize();
  *this = loaded;
  return inPosition(in) - start;
}

bool TTDim::operator==(const TTDim& other) const
{
  // The external size is compared through its getter because the stored field can be out of date:
  // setTileSize does not refresh it, which matters to no dimension without interleaving.
  return originalSize == other.originalSize && tileSize == other.tileSize &&
         numDuplicated == other.numDuplicated &&
         areUnusedSlotsUnknown == other.areUnusedSlotsUnknown && interleaved == other.interleaved &&
         complexPacked == other.complexPacked && diagonalized == other.diagonalized &&
         getExternalSize() == other.getExternalSize() &&
         diagonalizedDimIndex == other.diagonalizedDimIndex;
}

} // namespace vostrine
