/*
 * Implements the tile tensor layout as a list of TTDim plus one diagonalized flag, which has to
 * agree with the diagonal fields stored in dimensions 0 and 1. Queries fold over the list, and the
 * slot and tile counts go through one overflow-checked product. Edits check their arguments first;
 * bulk edits, setDiagonalized and load also build their result aside and move it in last, so a
 * throw midway leaves the shape as it was. Compatibility questions share findMismatch, whose
 * callers must compare the numbers of dimensions themselves. Shape errors go through reportError,
 * which prints the shape and then throws.
 */
#include "math/shape/TTShape.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/WrittenBytes.h"
#include "math/MathUtils.h"
#include "math/impl/TTDiagUtils.h"

#include <algorithm>
#include <climits>
#include <sstream>
#include <stdexcept>

namespace vostrine {

using std::to_string;

namespace {

// The product of values[from..], refused when it leaves the int range.
int checkedProduct(const std::vector<int>& values, size_t from, const char* what)
{
  // The running product is back within int range before each multiplication, so int times int
  // cannot overflow the long long. The check runs after every factor: 65536, 65536, 0 is refused
  // at the second factor, while 0, 65536, 65536 yields 0. With from at or past the end the result
  // is the empty product, 1.
  long long product = 1;
  for (size_t i = from; i < values.size(); ++i) {
    product *= values[i];
    if (product > INT_MAX || product < INT_MIN)
      throw std::overflow_error(std::string("TTShape: ") + what + " does not fit in an int");
  }
  return static_cast<int>(product);
}

} // namespace

TTShape::TTShape(std::initializer_list<int> tileSizes) : TTShape(std::vector<int>(tileSizes)) {}

TTShape::TTShape(const std::vector<int>& tileSizes)
{
  // The original size -1 leaves each dimension incomplete until setOriginalSizes supplies a real
  // one.
  for (int tileSize : tileSizes)
    addDim(TTDim(-1, tileSize));
}

template <typename Change>
void TTShape::updateDims(Change&& change)
{
  // change may throw on a later dimension after earlier ones were already altered. Working on a
  // copy confines that to next, and the final move is the only step that touches the shape.
  std::vector<TTDim> next = dims;
  for (size_t i = 0; i < next.size(); ++i)
    change(next[i], i);
  dims = std::move(next);
}

// ---- Queries ----

bool TTShape::isIncomplete() const
{
  // False for a shape without dimensions, which therefore counts as complete.
  return std::any_of(dims.begin(), dims.end(), [](const TTDim& d) { return d.isIncomplete(); });
}

bool TTShape::areAllDimsIncomplete() const
{
  // True for a shape without dimensions, so there this and isIncomplete disagree: check the number
  // of dimensions first where an empty shape is possible.
  return std::all_of(dims.begin(), dims.end(), [](const TTDim& d) { return d.isIncomplete(); });
}

int TTShape::getNumIncompleteDims() const
{
  return static_cast<int>(
      std::count_if(dims.begin(), dims.end(), [](const TTDim& d) { return d.isIncomplete(); }));
}

int TTShape::getNumComplexPackedDims() const
{
  return static_cast<int>(std::count_if(dims.begin(), dims.end(),
                                        [](const TTDim& d) { return d.getIsComplexPacked(); }));
}

int TTShape::getComplexPackedDim() const
{
  for (int i = 0; i < getNumDims(); ++i)
    if (dims[i].getIsComplexPacked())
      return i;
  return -1;
}

std::vector<int> TTShape::getOriginalSizes(bool includeDuplications) const
{
  std::vector<int> sizes;
  sizes.reserve(dims.size());
  // With duplications, a dimension of original size 1 duplicated 8 times reports 8, while one of
  // original size 5 with a duplication count of 1 still reports 5.
  for (const TTDim& d : dims)
    sizes.push_back(includeDuplications ? std::max(d.getOriginalSize(), d.getNumDuplicated())
                                        : d.getOriginalSize());
  return sizes;
}

std::vector<int> TTShape::getTileSizes() const
{
  std::vector<int> sizes;
  sizes.reserve(dims.size());
  for (const TTDim& d : dims)
    sizes.push_back(d.getTileSize());
  return sizes;
}

std::vector<int> TTShape::getExternalSizes() const
{
  std::vector<int> sizes;
  sizes.reserve(dims.size());
  for (const TTDim& d : dims)
    sizes.push_back(d.getExternalSize());
  return sizes;
}

int TTShape::getNumUsedTiles() const
{
  // A shape without dimensions has one tile, the empty product; the same holds for the slots in a
  // tile.
  return checkedProduct(getExternalSizes(), 0, "the number of tiles");
}

int TTShape::getNumSlotsInTile() const
{
  return checkedProduct(getTileSizes(), 0, "the number of slots in a tile");
}

int TTShape::getNumOriginalSlots() const
{
  // An incomplete dimension has no real original size, so a product over it would be meaningless.
  always_assert(!isIncomplete());
  return checkedProduct(getOriginalSizes(), 0, "the number of original slots");
}

bool TTShape::containsUnknownUnusedSlots() const
{
  return std::any_of(dims.begin(), dims.end(),
                     [](const TTDim& d) { return d.getAreUnusedSlotsUnknown(); });
}

bool TTShape::includesDuplicatedSlots() const
{
  return std::any_of(dims.begin(), dims.end(),
                     [](const TTDim& d) { return d.getNumDuplicated() > 1; });
}

bool TTShape::isFirstNonDegenerateTileDim(int i) const
{
  validateDimExists(i);
  if (dims[i].getTileSize() <= 1)
    return false;
  // For tile sizes 1, 1, 8 only dimension 2 qualifies; for 2, 1, 8 only dimension 0 does, since
  // its range of earlier dimensions is empty.
  return std::all_of(dims.begin(), dims.begin() + i,
                     [](const TTDim& d) { return d.getTileSize() == 1; });
}

bool TTShape::isBatchPacking(int numDims) const
{
  if (numDims >= 0 && numDims != getNumDims())
    return false;
  // With one dimension there is nothing before the last to check; with none, dims.end() - 1 below
  // would not be a valid iterator.
  if (getNumDims() < 2)
    return true;
  return std::all_of(dims.begin(), dims.end() - 1,
                     [](const TTDim& d) { return d.getTileSize() == 1; });
}

int TTShape::getRotateOffsetOfDim(int i) const
{
  // The dims after i; i + 1 in int would overflow for the largest i.
  const size_t after = i < 0 ? 0 : static_cast<size_t>(i) + 1;
  // Slots are row-major, so a step along dimension i skips one full block of the later dimensions.
  // Tile sizes 2, 4, 8 give offsets 32, 8 and 1 for dimensions 0, 1 and 2. A negative i yields the
  // whole tile, here 64, and an i past the end yields 1.
  return checkedProduct(getTileSizes(), after, "the rotation offset");
}

std::string TTShape::tileLayoutToString() const
{
  std::string text = "( ";
  for (int i = 0; i < getNumDims(); ++i) {
    if (i > 0)
      text += " x ";
    text += to_string(dims[i].getTileSize());
  }
  return text + " )";
}

void TTShape::validateDimExists(int i) const
{
  // The index goes into the text and -1 is passed as dimIndex: printError calls this method for
  // any non-negative dimIndex, so passing i here would recurse without end.
  if (i < 0 || i >= getNumDims())
    reportError("Dimension " + to_string(i) + " does not exist for this shape", -1);
}

// ---- Editing ----

void TTShape::addDim(const TTDim& dim, int pos)
{
  // The block size and index held by a diagonalized dimension depend on the tile sizes of the
  // first two dimensions, so they are set for the shape as a whole and not brought in with a
  // single dimension.
  if (dim.isDiagonalized())
    reportError("Can't add a diagonalized dim. To specify diagonalization, first add ordinary "
                "dims, then use TTShape::setDiagonalized().",
                -1);
  // Inserting at 0 or 1 would push a marked dimension out of the first two places, where the flag
  // expects both. Appending and later positions leave them alone.
  if (diagonalized && (pos == 0 || pos == 1))
    reportError("Can't add dimensions in the first or second positions of a diagonalized shape.",
                -1);
  if (pos >= 0 && pos < getNumDims())
    dims.insert(dims.begin() + pos, dim);
  else
    dims.push_back(dim);
}

void TTShape::insertDimAt(const TTDim& dim, int pos)
{
  // pos equal to the number of dimensions is allowed and inserts at the end. The diagonalized flag
  // is not consulted, so the caller must keep dimensions 0 and 1 of a diagonalized shape in place.
  always_assert(pos >= 0 && pos <= getNumDims());
  dims.insert(dims.begin() + pos, dim);
}

void TTShape::removeDim(int i)
{
  if (i < 0 || i >= getNumDims())
    throw std::runtime_error("Given dim doesn't exists");
  // This test precedes the count test, so removing dimension 0 of a two-dimensional diagonalized
  // shape throws std::invalid_argument, not std::runtime_error.
  if (diagonalized && i < 2)
    reportError("Cannot remove any of the first two dims of a diagonalized shape", -1);
  if (getNumDims() < 3)
    throw std::runtime_error("Number of dims is less than 3");
  dims.erase(dims.begin() + i);
}

void TTShape::reorderDims(const std::vector<int>& order)
{
  if (diagonalized)
    reportError("Cannot reorder a diagonalized shape", -1);
  const int n = getNumDims();
  std::vector<bool> seen(n, false);
  // An order of the right length whose entries are all in range and never repeat must name every
  // dimension once, so no separate test for missing ones is needed. The loop stops at the first
  // bad entry, before it could index seen out of range.
  bool isPermutation = static_cast<int>(order.size()) == n;
  for (size_t k = 0; isPermutation && k < order.size(); ++k) {
    const int source = order[k];
    isPermutation = source >= 0 && source < n && !seen[source];
    if (isPermutation)
      seen[source] = true;
  }
  if (!isPermutation) {
    std::ostringstream message;
    message << "The order " << order << " is not a permutation of the dims 0 to " << n - 1;
    reportError(message.str(), -1);
  }
  std::vector<TTDim> reordered;
  reordered.reserve(n);
  // Order 2, 0, 1 turns dimensions a, b, c into c, a, b.
  for (int source : order)
    reordered.push_back(dims[source]);
  dims = std::move(reordered);
}

void TTShape::setDiagonalized(bool value)
{
  if (!value) {
    std::vector<TTDim> next = dims;
    // The size bound matters because turning the flag off is also allowed on shapes with fewer
    // than two dimensions.
    for (size_t i = 0; i < next.size() && i < 2; ++i)
      next[i].setDiagonalized(false, -1, -1);
    dims = std::move(next);
    diagonalized = false;
    return;
  }
  if (getNumDims() < 2)
    reportError("To turn on diagonlization at least two dimensions must be present", -1);
  // Multiplied as long long because two valid int tile sizes can exceed int, in which the
  // dimensions store the block size.
  const long long blockSize = static_cast<long long>(dims[0].getTileSize()) * dims[1].getTileSize();
  if (blockSize > INT_MAX)
    reportError("The tile sizes of the first two dimensions are too large to diagonalize", -1);

  // The flag and both dimensions are set on a copy so that validateShape sees the finished
  // diagonalized shape; if it throws, this shape keeps its old state.
  TTShape next(*this);
  next.diagonalized = true;
  // Both dimensions store the same block size and differ in their index: tile sizes 4 and 8 give
  // 32 with index 0 and 32 with index 1. validateLoadedDiagonalization expects exactly these
  // values, so change the two together.
  next.dims[0].setDiagonalized(true, static_cast<int>(blockSize), 0);
  next.dims[1].setDiagonalized(true, static_cast<int>(blockSize), 1);
  TTDiagUtils::validateShape(next);
  *this = std::move(next);
}

void TTShape::setOriginalSizes(const std::vector<int>& orgSizes, bool keepInterleavedExternalSizes)
{
  // The lambda below indexes orgSizes by dimension, so the lengths must match.
  always_assert(orgSizes.size() == dims.size());
  updateDims(
      [&](TTDim& d, size_t i) { d.setOriginalSize(orgSizes[i], keepInterleavedExternalSizes); });
}

void TTShape::setAllUnusedSlotsUnknown()
{
  updateDims([](TTDim& d, size_t) { d.setUnusedSlotsUnknown(); });
}

void TTShape::clearUnknowns()
{
  updateDims([](TTDim& d, size_t) { d.setAreUnusedSlotsUnknown(false); });
}

void TTShape::removeDuplications()
{
  updateDims([](TTDim& d, size_t) { d.setNumDuplicated(1); });
}

void TTShape::setAllInterleaved()
{
  updateDims([](TTDim& d, size_t) {
    // Dimensions that are already interleaved are skipped, so their present settings survive.
    if (!d.isInterleaved())
      d.setInterleaved(true, 1);
  });
}

// ---- Derived shapes ----

TTShape TTShape::getSubShape(int first, int last) const
{
  if (last <= first)
    reportError("Can't return an empty sub shape", -1);
  // The diagonalized pair is taken whole or left out whole: 0 to 2 and 2 to 4 are accepted, 0 to 1
  // and 1 to 3 are refused.
  if (diagonalized && (first == 1 || (first == 0 && last == 1)))
    reportError("Cannot return a subshape of a diagonalized shape with just one of the two "
                "diagonalized dimensions. first=" +
                    to_string(first) + " last=" + to_string(last),
                -1);
  always_assert(first >= 0 && last <= getNumDims());
  TTShape result;
  // Assigned directly because addDim refuses dimensions marked diagonalized.
  result.dims.assign(dims.begin() + first, dims.begin() + last);
  // The earlier check ensures that both dimensions of the pair are in the result here.
  // setDiagonalized derives the block size again from the copied tile sizes and validates the sub
  // shape.
  if (first == 0 && diagonalized)
    result.setDiagonalized(true);
  return result;
}

TTShape TTShape::getWithDuplicatedDim(int i) const { return getWithDuplicatedDims({i}); }

TTShape TTShape::getWithDuplicatedDims(const std::vector<int>& indices) const
{
  TTShape result(*this);
  for (int i : indices) {
    // The index is tested by hand because operator[] below does no bounds check.
    if (i < 0 || i >= getNumDims())
      throw std::out_of_range("vector");
    result.dims[i].duplicate(-1);
  }
  return result;
}

TTShape TTShape::getIncompleteTileSizesAndInterleaved() const
{
  TTShape result;
  // addDim throws if a converted dimension is still marked diagonalized; the result's own flag
  // stays off.
  for (const TTDim& d : dims)
    result.addDim(d.getAsIncompleteTileSizeAndInterleaved());
  return result;
}

// ---- Checks ----

void TTShape::assertOriginalSizes(const std::vector<int>& sizes) const
{
  if (sizes.size() != dims.size())
    reportError("expected shape with " + to_string(sizes.size()) + " dims", -1);
  // Expecting 0, 16 of a shape with original sizes 3, 8 skips dimension 0 and reports dimension 1.
  // The index is passed along so that the report also prints that dimension.
  for (int i = 0; i < getNumDims(); ++i)
    if (sizes[i] != 0 && sizes[i] != dims[i].getOriginalSize())
      reportError("expected shape with original size of " + to_string(sizes[i]), i);
}

void TTShape::validate() const
{
  if (diagonalized)
    TTDiagUtils::validateShape(*this);
}

void TTShape::validateLoadedDiagonalization() const
{
  // Checks both directions: no marked dimension outside the pair, and no unmarked one inside it.
  // For a diagonalized shape dims[1] is read while i is still 0, so two dimensions must be
  // present.
  for (int i = 0; i < getNumDims(); ++i) {
    const TTDim& d = dims[i];
    const bool expected = diagonalized && i < 2;
    if (d.isDiagonalized() && !expected)
      reportError("A diagonalized dim may only be dimension 0 or 1 of a diagonalized shape", i);
    if (!d.isDiagonalized() && expected)
      reportError("Dimensions 0 and 1 of a diagonalized shape must be diagonalized", i);
    if (!expected)
      continue;
    const long long blockSize =
        static_cast<long long>(dims[0].getTileSize()) * dims[1].getTileSize();
    if (d.getDiagonalizedBlockSize() != blockSize || d.getDiagonalizedDimIndex() != i)
      reportError("Diagonalized dim " + to_string(i) + " must have block size " +
                      to_string(blockSize) + " and diagonalized dim index " + to_string(i) +
                      ". Current block size=" + to_string(d.getDiagonalizedBlockSize()) +
                      ", diagonalized dim index=" + to_string(d.getDiagonalizedDimIndex()),
                  i);
  }
}

// ---- Compatibility and packing permissions ----

std::pair<int, TTDimMismatch> TTShape::findMismatch(const TTShape& other,
                                                    ActionType actionType) const
{
  // Differing numbers of dimensions give the same result as a full match, so every caller has to
  // compare the counts itself before trusting -1.
  if (getNumDims() != other.getNumDims())
    return {-1, TTDimMismatch::NONE};
  // Two diagonalized shapes are also refused, even when they are equal.
  if (diagonalized || other.diagonalized)
    return {0, TTDimMismatch::DIAGONALIZED};
  for (int i = 0; i < getNumDims(); ++i) {
    const TTDimMismatch mismatch = dims[i].findMismatch(other.dims[i], actionType);
    if (mismatch != TTDimMismatch::NONE)
      return {i, mismatch};
  }
  return {-1, TTDimMismatch::NONE};
}

bool TTShape::isCompatible(const TTShape& other, ActionType actionType) const
{
  return getNumDims() == other.getNumDims() && findMismatch(other, actionType).first < 0;
}

std::string TTShape::describeMismatch(const TTShape& other, ActionType actionType) const
{
  if (getNumDims() != other.getNumDims())
    return "the shapes have " + to_string(getNumDims()) + " and " +
           to_string(other.getNumDims()) + " dimensions";
  const auto [i, mismatch] = findMismatch(other, actionType);
  if (i < 0)
    return "";
  return "dimension " + to_string(i) + " (" + dims[i].toString() + " vs. " +
         other.dims[i].toString() + ") does not fit: " +
         dims[i].explainMismatch(mismatch, other.dims[i]);
}

void TTShape::assertCompatible(const TTShape& other,
                               ActionType actionType,
                               const std::string& text) const
{
  // An empty description means the shapes fit. Only the description travels in the exception; the
  // caller's text and both shapes go to standard error alone.
  std::string description;
  if (getNumDims() != other.getNumDims()) {
    description =
        "Mismatching order: " + to_string(getNumDims()) + " vs " + to_string(other.getNumDims());
  } else if (const int i = findMismatch(other, actionType).first; i >= 0) {
    description = "Dimension " + to_string(i) + " mismatches: " + dims[i].toString() + " vs. " +
                  other.dims[i].toString();
  }
  if (description.empty())
    return;
  std::cerr << "Mismatching tile tensor shapes: " << std::endl;
  std::cerr << "First: " << *this << std::endl;
  std::cerr << "Second: " << other << std::endl;
  if (!text.empty())
    std::cerr << text << std::endl;
  std::cerr << description << std::endl;
  throw std::invalid_argument(description);
}

void TTShape::applyCompatibilityAdjustments(const TTShape& other, ActionType actionType)
{
  // Only a shorter other is refused, since its dims are indexed by this shape's positions. Extra
  // dimensions of a longer one are ignored.
  if (other.getNumDims() < getNumDims())
    throw std::out_of_range("vector");
  updateDims(
      [&](TTDim& d, size_t i) { d.applyCompatibilityAdjustments(other.dims[i], actionType); });
}

void TTShape::allowDimPacking(int dim,
                              const std::vector<TTDimTilingMethod>& allowedTilingMethods,
                              const std::vector<TTDimFlag>& allowedFlags,
                              const std::string& operationName) const
{
  validateDimExists(dim);
  dims[dim].allowPackingImpl(allowedTilingMethods, allowedFlags, operationName, this, dim);
}

// ---- Error reporting ----

void TTShape::printError(const std::string& message, int dimIndex) const
{
  std::cerr << "TT shape error:" << std::endl;
  std::cerr << message << std::endl;
  std::cerr << "In this shape: " << *this << std::endl;
  if (dimIndex >= 0) {
    std::cerr << "In dimension " << dimIndex << ": " << std::flush;
    // For an index outside the shape this prints a second report and throws about the missing
    // dimension, so the original message appears on standard error but not in the exception.
    validateDimExists(dimIndex);
    std::cerr << dims[dimIndex] << std::endl;
  }
}

void TTShape::reportError(const std::string& message, int dimIndex) const
{
  printError(message, dimIndex);
  throw std::invalid_argument(message);
}

void TTShape::reportError(const std::string& message, const TTShape& expectedShape) const
{
  printError(message, -1);
  std::cerr << "Expected shape: " << expectedShape << std::endl;
  throw std::invalid_argument(message);
}

void TTShape::reportError(const std::string& message, int dimIndex, const TTDim& expectedDim) const
{
  printError(message, dimIndex);
  std::cerr << "Expected dim: " << expectedDim << std::endl;
  throw std::invalid_argument(message);
}

// ---- Printing, persistence, comparison ----

void TTShape::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (!title.empty())
    out << title << " ";
  out << "[";
  if (diagonalized)
    out << " (d)";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0)
      out << ", ";
    dims[i].debugPrint("", verbosity, out);
  }
  out << "]";
}

std::streamoff TTShape::save(std::ostream& stream) const
{
  return countWrittenBytes(stream, [&](std::ostream& out) {
    // load reads the fields in this order, count, flag, dimensions; a change here needs the same
    // change there.
    BinIoUtils::writeInt32(out, getNumDims());
    BinIoUtils::writeBool(out, diagonalized);
    for (const TTDim& d : dims)
      d.save(out);
  });
}

std::streamoff TTShape::load(std::istream& in)
{
  const std::streamoff start = inPosition(in);
  // Everything is read into and checked on a local shape, and the assignment after the last check
  // is the first change to this one.
  TTShape loaded;
  namingTruncation("a tile tensor shape", [&] {
    const int count = BinIoUtils::readInt32(in);
    loaded.diagonalized = BinIoUtils::readBool(in);
    // The count is checked before the list is allocated, so a corrupt value cannot request a huge
    // amount of memory. Exactly MAX_LOADED_DIMS dimensions are still accepted.
    if (count < 0)
      throw std::length_error("vector");
    if (count > MAX_LOADED_DIMS)
      throw std::runtime_error("Input stream is corrupt: a tile tensor shape of " +
                               to_string(count) + " dims exceeds the maximum of " +
                               to_string(MAX_LOADED_DIMS));
    // The 1, 1 dimensions are placeholders, each of which then loads its own record.
    loaded.dims.assign(count, TTDim(1, 1));
    for (TTDim& d : loaded.dims)
      d.load(in);
  });
  if (loaded.diagonalized)
    TTDiagUtils::validateShape(loaded);
  // Runs for plain shapes too, because a record with the flag off may still contain a dimension
  // marked diagonalized.
  loaded.validateLoadedDiagonalization();
  *this = std::move(loaded);
  return inPosition(in) - start;
}

bool TTShape::operator==(const TTShape& other) const
{
  // The order of dimensions counts: the lists must have equal length and match position by
  // position.
  return diagonalized == other.diagonalized && dims == other.dims;
}

} // namespace vostrine
