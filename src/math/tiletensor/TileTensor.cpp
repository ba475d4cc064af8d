/*
 * Keeps the state common to encrypted and plaintext tile tensors (shape, packed flag, lazy mode,
 * lazy load file) and, in a template over the tile type, the grid of tiles itself. A tensor is
 * either packed, with its tiles in the grid, or asleep: sleepAt can save it to a file first, then
 * notes the chain index and drops the grid. Loading goes the other way in two steps, reading and
 * checking a whole base record before applying it. Copies of a tensor share one guard object for
 * their lazy load file, and its use count decides whether that file may be overwritten and when a
 * file created here is removed.
 */
#include "math/tiletensor/TileTensor.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/RunStats.h"
#include "hebase/Tile.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/MathUtils.h"
#include "math/TensorIterator.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <stdexcept>

#include <stdlib.h>
#include <unistd.h>

namespace vostrine {

using std::to_string;

namespace {

const std::string NOT_PACKED = "This tile tensor has not been packed";

/// Creates an empty file of a new name under the temporary directory; only
/// this process can have chosen that name (mkstemp opens it exclusively).
std::string createFreshLazyFile()
{
  // Absolute, so that the file can be removed after a change of directory.
  const std::string dir = boost::filesystem::absolute(getBaseTempDir()).string();
  // mkstemp does not create missing directories, so the directory has to exist first.
  boost::filesystem::create_directories(dir);
  // mkstemp overwrites the six X characters in place, so path must be a modifiable string and
  // holds the real name afterwards.
  std::string path = dir + "/lazy-tile-tensor-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0)
    throw std::runtime_error("Cannot create a lazy load file in " + dir + ": " +
                             std::strerror(errno));
  ::close(fd);
  // The file stays on disk, empty, until someone removes it; lazyFileToWrite hands the name to a
  // guard for that.
  return path;
}

} // namespace

// Shared by a tensor and its copies, so its use count tells how many tensors may still read the
// file.
struct TileTensor::LazyFileGuard
{
  /// A file this library created; removed with the last tensor referring to it.
  std::string createdFile;

  ~LazyFileGuard()
  {
    // Empty for a file named through setLazyLoadFile: that one is left on disk.
    if (createdFile.empty())
      return;
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    boost::system::error_code ignored;
    boost::filesystem::remove(createdFile, ignored);
  }
};

// Only the address of the context is kept, so the context must outlive the tensor.
TileTensor::TileTensor(const HeContext& he) : he(&he) {}

TileTensor::TileTensor(const HeContext& he, const TTShape& shape) : he(&he), shape(shape) {}

TileTensor::~TileTensor() = default;

// ----- Saved record -----

void TileTensor::saveImpl(std::ostream& out) const
{
  // readBaseRecord reads these fields in the same order, so a change here needs the same change
  // there. The guard is not saved: a loaded tensor knows the file's name but has no claim on the
  // file.
  shape.save(out);
  BinIoUtils::writeBool(out, isPacked);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(lazyMode));
  BinIoUtils::writeInt32(out, lazyChainIndex);
  BinIoUtils::writeString(out, lazyLoadFile);
}

// A corrupt stream throws while the record is still a temporary, so this tensor keeps its former
// state.
void TileTensor::loadImpl(std::istream& in) { applyBaseRecord(readBaseRecord(in)); }

void TileTensor::validateLoadTarget() const { he->validateInit(); }

void TileTensor::corrupt(const std::string& what)
{
  throw std::runtime_error("Input stream is corrupt: " + what);
}

// Returns the reason as text, empty when the slots match, so that each caller can choose how to
// report it.
std::string TileTensor::describeTileSlotMismatch(const TTShape& shape, int slotCount)
{
  const int slots = shape.getNumSlotsInTile();
  if (slots == slotCount)
    return "";
  return "Tile Tensor shape defines tiles with incompatible number of slots (" +
         to_string(slots) + " slots, while " + to_string(slotCount) + " were expected)";
}

std::string TileTensor::describeLoadedShapeExcess(const TTShape& shape)
{
  // A shape without dimensions describes no tiles, so there is nothing to bound.
  if (shape.getNumDims() == 0)
    return "";
  // Both counts refuse values beyond the int range themselves.
  if (!shape.isIncomplete()) {
    const int tiles = shape.getNumUsedTiles();
    if (tiles > MAX_LOADED_TILES)
      return "a tile tensor of " + to_string(tiles) + " tiles exceeds the maximum of " +
             to_string(MAX_LOADED_TILES);
  }
  // Checked for incomplete shapes too: missing tensor sizes leave the tile count open, but not the
  // size of a tile.
  const int slots = shape.getNumSlotsInTile();
  if (slots > HeConfigRequirement::MAX_LOADED_NUM_SLOTS)
    return "tiles of " + to_string(slots) + " slots exceed the most slots a context may have (" +
           to_string(HeConfigRequirement::MAX_LOADED_NUM_SLOTS) + ")";
  return "";
}

std::string TileTensor::describeLoadedShapeMisfit(const HeContext& he, const TTShape& shape)
{
  // The limits come first, so a shape that breaks both rules is reported as too large rather than
  // as a slot mismatch.
  std::string why = describeLoadedShapeExcess(shape);
  if (why.empty() && shape.getNumDims() > 0)
    why = describeTileSlotMismatch(shape, he.slotCount());
  return why;
}

TileTensor::BaseRecord TileTensor::readBaseRecord(std::istream& in) const
{
  BaseRecord record;
  record.shape.load(in);
  record.isPacked = BinIoUtils::readBool(in);
  const int32_t mode = BinIoUtils::readInt32(in);
  // Checked as an integer before the cast, so that no LazyMode outside the known values gets into
  // the record.
  if (mode < static_cast<int32_t>(NONE) || mode > static_cast<int32_t>(LAZY_LOADING))
    corrupt("lazy mode " + to_string(mode) + " is not a lazy mode");
  record.lazyMode = static_cast<LazyMode>(mode);
  record.lazyChainIndex = BinIoUtils::readInt32(in);
  // -1 is the lowest value accepted.
  if (record.lazyChainIndex < -1)
    corrupt("lazy chain index " + to_string(record.lazyChainIndex));
  record.lazyLoadFile = BinIoUtils::readString(in, MAX_LAZY_LOAD_FILE_LENGTH);
  // File functions that take C strings stop at the first NUL: a name of "a", NUL, "b" would open
  // the file "a" instead.
  if (record.lazyLoadFile.find('\0') != std::string::npos)
    corrupt("the lazy load file name holds a NUL character");

  const TTShape& shape = record.shape;
  // The number of tiles that follow a packed record comes from its shape, so the shape has to be
  // complete.
  if (record.isPacked && (shape.getNumDims() == 0 || shape.isIncomplete()))
    corrupt("a packed tile tensor of the incomplete shape " + shape.toString());
  // Every later use of the tensor takes its tiles to hold the context's slots.
  const std::string misfit = describeLoadedShapeMisfit(*he, shape);
  if (!misfit.empty())
    corrupt(misfit);
  // Such a tensor would have nothing to wake up from. Lazy encoding is let through, since it does
  // not rely on a file.
  if (record.lazyMode == LAZY_LOADING && !record.isPacked && record.lazyLoadFile.empty())
    corrupt("a sleeping lazy-loading tile tensor without a lazy load file");
  return record;
}

void TileTensor::applyBaseRecord(BaseRecord&& record)
{
  shape = std::move(record.shape);
  isPacked = record.isPacked;
  lazyMode = record.lazyMode;
  lazyChainIndex = record.lazyChainIndex;
  lazyLoadFile = std::move(record.lazyLoadFile);
  // Lets go of the former file, which is removed if it was created here and no copy still holds
  // it. Without a guard, lazyFileToWrite picks a fresh file, so the file named in the stream is
  // not overwritten.
  lazyFileGuard.reset();
}

// ----- Lazy load file -----

void TileTensor::setLazyLoadFile(const std::string& fileName)
{
  lazyLoadFile = fileName;
  // A guard with no createdFile marks the named file as this tensor's to overwrite, but not to
  // remove. Replacing the old guard may remove a file created earlier.
  if (fileName.empty())
    lazyFileGuard.reset();
  else
    lazyFileGuard = std::make_shared<LazyFileGuard>();
}

std::string TileTensor::lazyFileToWrite(std::shared_ptr<LazyFileGuard>& guard) const
{
  always_assert(!lazyLoadFile.empty());
  // A copy may still wake up from the current file: leave it to that copy.
  if (lazyFileGuard != nullptr && lazyFileGuard.use_count() == 1) {
    // With one holder the file is reused; after one copy the count is 2 and the code below makes a
    // new file. The guard goes to the caller rather than into this tensor, which therefore stays
    // unchanged until the save has worked.
    guard = lazyFileGuard;
    return lazyLoadFile;
  }
  // The guard is made before the file, so a failed allocation leaves no stray file, and if the
  // later save throws, the guard removes the new file on its way out.
  auto fresh = std::make_shared<LazyFileGuard>();
  fresh->createdFile = createFreshLazyFile();
  guard = fresh;
  return fresh->createdFile;
}

// ----- Queries -----

void TileTensor::validatePacked() const
{
  if (!isPacked)
    throw std::runtime_error(NOT_PACKED);
  shape.validate();
}

int TileTensor::getNumUsedTiles() const
{
  // A lazy tensor may be asleep, and its shape alone gives the count.
  if (lazyMode == NONE)
    validatePacked();
  return shape.getNumUsedTiles();
}

TensorIterator TileTensor::getExternalIterator() const
{
  return TensorIterator(shape.getExternalSizes(), true);
}

int64_t TileTensor::getEstimatedMemoryUsageBytes() const
{
  // -1 stands for an unknown size, while 0 below means that there are no tiles.
  if (!isPacked)
    return -1;
  if (lazyMode == NONE)
    shape.validate();
  const int numTiles = shape.getNumUsedTiles();
  if (numTiles == 0)
    return 0;
  // Only the first tile is asked; the estimate takes the others to be of the same size.
  const int64_t perTile = getTileByFlatIndex(0).getEstimatedMemoryUsageBytes();
  if (perTile < 0)
    return -1;
  // Computed in 64 bits: 4096 tiles of 1048576 bytes make 4294967296, too much for a 32-bit int.
  return perTile * numTiles;
}

// ----- Shape metadata -----

void TileTensor::reinterpretOriginalSize(int dim, int newOriginalSize)
{
  if (!isPacked)
    throw std::runtime_error(NOT_PACKED);
  shape.validate();
  if (dim < 0 || dim >= shape.getNumDims())
    shape.reportError("Given dim " + to_string(dim) + " doesn't exists", -1);
  // Only the shape changes; the slots in the tiles stay as they are.
  shape.getDim(dim).reinterpretOriginalSize(newOriginalSize);
}

void TileTensor::setDimUnknown(int dim)
{
  // Unlike reinterpretOriginalSize, this does not need a packed tensor: it only flags the shape.
  shape.validateDimExists(dim);
  shape.getDim(dim).setUnusedSlotsUnknown();
}

int64_t TileTensor::tileIndsToFlatInd(const std::vector<int>& inds) const
{
  const int k = static_cast<int>(inds.size());
  const int n = shape.getNumDims();
  if (k > n)
    shape.reportError("Accessing a tensor with too many indices: " + to_string(k), -1);
  // Trailing indices may be left out where they could only be 0: external sizes {3, 1, 1} accept
  // {2}, while {3, 2} refuses it.
  for (int i = k; i < n; ++i) {
    shape.validateDimExists(i);
    if (shape.getDim(i).getExternalSize() >= 2)
      shape.reportError("Accessing a tensor with " + to_string(k) +
                            " indices, but the tensor has additional non-trivial dimensions",
                        i);
  }
  // The dimensions left out have at most one tile each, so the single index is already the flat
  // one.
  if (k == 1) {
    const int v = inds[0];
    if (v < 0 || v >= shape.getDim(0).getExternalSize())
      shape.reportError("Accessing order 1 tensor with illegal tile index " + to_string(v), -1);
    return v;
  }
  const std::vector<size_t> strides = getTileStrides();
  // Sums index times stride: with strides {3, 1}, the indices {1, 2} give 1*3 + 2*1 = 5. With no
  // indices at all the result is 0, the only tile.
  int64_t flat = 0;
  for (int i = 0; i < k; ++i) {
    const int v = inds[i];
    if (v < 0 || v >= shape.getDim(i).getExternalSize())
      shape.reportError("Accessing a tensor with illegal tile index " + to_string(v), i);
    // A tensor without tiles has no strides; its tile lookup refuses the index.
    const int64_t stride = i < static_cast<int>(strides.size()) ? strides[i] : 0;
    flat += static_cast<int64_t>(v) * stride;
  }
  return flat;
}

// ----- Device -----

void TileTensor::toDevice(DeviceType type, int deviceId)
{
  for (int i = 0; i < getNumUsedTiles(); ++i)
    getTileByFlatIndexImpl(i).toDevice(type, deviceId);
}

Device TileTensor::getCurrentDevice() const
{
  if (!isPacked)
    throw std::runtime_error(NOT_PACKED);
  shape.validate();
  // The first tile answers for the whole tensor.
  return getTileByFlatIndex(0).getCurrentDevice();
}

// ----- Printing -----

void TileTensor::printInfo(const std::string& title, std::ostream& out) const
{
  // std::fixed and the precision set below would otherwise stick to the caller's stream.
  const StreamFormatGuard restore(out);
  if (!title.empty())
    out << title << ": ";
  out << (isEncrypted() ? "[C]" : "[P]") << " ";
  if (lazyMode != NONE && !isPacked)
    out << "[sleep] ";
  out << shape << " tiles=" << getNumUsedTiles();
  out << " ci=" << getChainIndex();
  const double gigabytes =
      static_cast<double>(getEstimatedMemoryUsageBytes()) / 1024.0 / 1024.0 / 1024.0;
  out << " memory=" << std::fixed << std::setprecision(2) << gigabytes << " GB";
  // getCurrentDevice throws for an unpacked tensor, so it is asked only here.
  if (isPacked)
    out << " dev=" << PrintUtils::deviceToString(getCurrentDevice());
  else
    out << "[not packed]";
  out << std::endl;
}

void TileTensor::printHead(std::ostream& out, const std::string& kind, const std::string& title) const
{
  PrintUtils::printTitle(out, kind, title);
  out << " " << shape;
  if (lazyMode == LAZY_ENCODING)
    out << " LAZY_ENCODING lazyCI=" << lazyChainIndex;
  else if (lazyMode == LAZY_LOADING)
    out << " LAZY_LOADING lazyCI=" << lazyChainIndex;
}

void TileTensor::printTiles(Verbosity verbosity, std::ostream& out) const
{
  out << std::endl << "Tile Tensor Tiles:" << std::endl;
  // Any level other than VERBOSITY_EXTRA_DETAILED prints the tiles at the regular level.
  const Verbosity tileVerbosity =
      verbosity == VERBOSITY_EXTRA_DETAILED ? VERBOSITY_EXTRA_DETAILED : VERBOSITY_REGULAR;
  TensorIterator it = getExternalIterator();
  // The iterator starts on the first tile, so the body runs before the first next().
  do {
    out << it.getIndexes() << std::endl;
    getTileByFlatIndex(it.getPos())
        .debugPrint("Tile index " + to_string(it.getPos()), tileVerbosity, out);
  } while (it.next());
}

void TileTensor::printTtInfo(const std::shared_ptr<const TileTensor>& tensor,
                             const std::string& title,
                             std::ostream& out)
{
  // Takes a pointer so that a tensor not yet created can be printed as well.
  if (tensor != nullptr) {
    tensor->printInfo(title, out);
    return;
  }
  if (!title.empty())
    out << title << ": ";
  out << " not initialized" << std::endl;
}

// ----- Simulated lazy save and load -----

void TileTensor::fakeSaveToFile()
{
  always_assert(he->getTraits().getIsDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(isPacked);
  const auto& empty = dynamic_cast<const EmptyContext&>(*he);
  // Counted while the tensor is still packed, because getCurrentDevice refuses an unpacked one.
  empty.increaseOpCounter(isEncrypted() ? RunStats::cSave : RunStats::pSave, getChainIndex(),
                          getCurrentDevice().first, getNumUsedTiles());
  // The tiles stay in the grid, so fakeLoadFromFile only has to set the flag back.
  isPacked = false;
}

void TileTensor::fakeLoadFromFile()
{
  always_assert(he->getTraits().getIsDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!isPacked);
  // Set before counting, since getCurrentDevice needs a packed tensor; the handler below undoes it
  // if counting throws.
  isPacked = true;
  try {
    const auto& empty = dynamic_cast<const EmptyContext&>(*he);
    empty.increaseOpCounter(isEncrypted() ? RunStats::cLoad : RunStats::pLoad, getChainIndex(),
                            getCurrentDevice().first, getNumUsedTiles());
  } catch (...) {
    isPacked = false;
    throw;
  }
}

// ----- The tile grid of CTileTensor and PTileTensor -----

template <typename Derived, typename TileT>
TileTensorOf<Derived, TileT>::TileTensorOf(const HeContext& he) : TileTensor(he)
{}

// Every cell starts as a new tile of the context. The tensor is not marked packed here: whoever
// fills the tiles does that, as createFromTiles shows.
template <typename Derived, typename TileT>
TileTensorOf<Derived, TileT>::TileTensorOf(const HeContext& he, const TTShape& shape)
    : TileTensor(he, shape), tiles(shape.getExternalSizes(), TileT(he))
{}

// The base copy shares the lazy file guard, so the next save of either tensor goes to a fresh file
// while both exist.
template <typename Derived, typename TileT>
TileTensorOf<Derived, TileT>::TileTensorOf(const TileTensorOf& src)
    : TileTensor(src), tiles(copyTiles(*src.he, src.tiles))
{}

// The base part is copied, not moved, so src keeps its shape and lazy settings and gives up only
// its tiles and its guard.
template <typename Derived, typename TileT>
TileTensorOf<Derived, TileT>::TileTensorOf(TileTensorOf&& src)
    : TileTensor(static_cast<const TileTensor&>(src)), tiles(std::move(src.tiles))
{
  // The lazy load file goes with the tiles.
  src.lazyFileGuard.reset();
}

template <typename Derived, typename TileT>
TileTensorOf<Derived, TileT>& TileTensorOf<Derived, TileT>::operator=(const TileTensorOf& src)
{
  if (this == &src)
    return *this;
  // The tiles are copied before anything is assigned, so a failed copy leaves this tensor as it
  // was. They are made in the context of src, which this tensor takes over.
  TileArray<TileT> copy = copyTiles(*src.he, src.tiles);
  TileTensor::operator=(src);
  tiles.swap(copy);
  return *this;
}

template <typename Derived, typename TileT>
TileTensorOf<Derived, TileT>& TileTensorOf<Derived, TileT>::operator=(TileTensorOf&& src)
{
  // Moving onto itself would end with the reset of its own guard below.
  if (this == &src)
    return *this;
  // Replaces this tensor's guard too, which may remove the file it slept in.
  TileTensor::operator=(static_cast<const TileTensor&>(src));
  tiles = std::move(src.tiles);
  // Otherwise src would still count as a sharer, and the next save would needlessly go to a new
  // file.
  src.lazyFileGuard.reset();
  return *this;
}

template <typename Derived, typename TileT>
TileTensorOf<Derived, TileT>::~TileTensorOf() = default;

template <typename Derived, typename TileT>
TileArray<TileT> TileTensorOf<Derived, TileT>::copyTiles(const HeContext& he,
                                                         const TileArray<TileT>& src)
{
  TileArray<TileT> copy;
  // Rank 0 is a tensor without a grid, such as one whose tiles were dropped for sleep.
  if (src.getRank() == 0)
    return copy;
  // All cells exist before the loop, so each parallel step writes only its own cell.
  copy.reshape(src.getExtents(), TileT(he));
  parallelFor(copy.size(), [&](int i) { copy[i] = src[i]; });
  return copy;
}

template <typename Derived, typename TileT>
Derived TileTensorOf<Derived, TileT>::createFromTiles(const HeContext& he,
                                                      const TTShape& shape,
                                                      const std::vector<TileT>& tiles)
{
  const int numTiles = shape.getNumUsedTiles();
  if (static_cast<int64_t>(tiles.size()) != numTiles)
    shape.reportError("Number of tiles in the given shape doesn't match the vector size. The "
                      "given shape has " +
                          to_string(numTiles) + " tiles. While the given vector is of size " +
                          to_string(tiles.size()) + ".",
                      -1);
  if (shape.isIncomplete())
    shape.reportError("Object must have a complete shape", -1);
  // All tiles are checked before the result is built, so tiles of different contexts cannot end up
  // in one tensor.
  for (const TileT& tile : tiles)
    he.validateSameContext(tile.getHeContext());
  Derived res(he, shape);
  for (size_t i = 0; i < tiles.size(); ++i)
    res.tiles[i] = tiles[i];
  res.isPacked = true;
  return res;
}

template <typename Derived, typename TileT>
void TileTensorOf<Derived, TileT>::saveTiles(std::ostream& out) const
{
  // A sleeping tensor writes no tiles; the packed flag in its base record tells a reader so.
  if (!isPacked)
    return;
  const int numTiles = shape.getNumUsedTiles();
  // Flat order, the order in which loadTiles puts them back.
  for (int i = 0; i < numTiles; ++i)
    getTileByFlatIndex(i).save(out);
}

// Returns a new grid instead of storing it, so a failed read leaves this tensor's tiles alone. The
// shape parameter hides the member: the tile count and sizes come from the caller's shape, not
// from the current one.
template <typename Derived, typename TileT>
TileArray<TileT> TileTensorOf<Derived, TileT>::loadTiles(std::istream& in,
                                                         const TTShape& shape) const
{
  // Tiles are read one by one: a short stream fails before much is allocated.
  const int numTiles = shape.getNumUsedTiles();
  std::vector<TileT> cells;
  for (int i = 0; i < numTiles; ++i) {
    TileT tile(*he);
    tile.load(in);
    // A ciphertext without values loads, but every later decrypt of it fails.
    if constexpr (requires { tile.isEmpty(); })
      if (tile.isEmpty())
        corrupt("tile " + to_string(i) + " of a packed tile tensor holds no values");
    cells.push_back(std::move(tile));
  }
  return TileArray<TileT>(shape.getExternalSizes(), std::move(cells));
}

template <typename Derived, typename TileT>
std::vector<size_t> TileTensorOf<Derived, TileT>::getTileStrides() const
{
  return tiles.getStrides();
}

// The bound is the real size of the grid, not the count from the shape, so any index is refused
// once the grid has been cleared for sleep.
template <typename Derived, typename TileT>
TileT& TileTensorOf<Derived, TileT>::getTileByFlatIndexImpl(int i)
{
  if (i < 0 || i >= tiles.size())
    shape.reportError("Accessing tensor by an illegal flat index " + to_string(i), -1);
  return tiles[i];
}

template <typename Derived, typename TileT>
const TileT& TileTensorOf<Derived, TileT>::getTileByFlatIndex(int i) const
{
  if (i < 0 || i >= tiles.size())
    shape.reportError("Accessing tensor by an illegal flat index " + to_string(i), -1);
  return tiles[i];
}

template <typename Derived, typename TileT>
TileT& TileTensorOf<Derived, TileT>::getTileAt(const std::vector<int>& inds)
{
  return getTileByFlatIndexImpl(static_cast<int>(tileIndsToFlatInd(inds)));
}

template <typename Derived, typename TileT>
const TileT& TileTensorOf<Derived, TileT>::getTileAt(const std::vector<int>& inds) const
{
  return getTileByFlatIndex(static_cast<int>(tileIndsToFlatInd(inds)));
}

template <typename Derived, typename TileT>
std::unique_ptr<Tile> TileTensorOf<Derived, TileT>::gpuCopyOfTile(
    int i, const std::vector<int>& masks) const
{
  if (!masks.empty())
    throw std::invalid_argument("Masks not supported");
  // Works on a copy that the caller owns; the tensor's own tile stays on its device.
  auto tile = std::make_unique<TileT>(getTileByFlatIndex(i));
  tile->toDevice(DEVICE_GPU, 0);
  return tile;
}

template <typename Derived, typename TileT>
int TileTensorOf<Derived, TileT>::getChainIndex() const
{
  // A sleeping tensor may have no tiles to ask, so it answers with the index noted by sleepAt.
  if (isSleeping())
    return lazyChainIndex;
  validatePacked();
  return getTileByFlatIndex(0).getChainIndex();
}

// Without save the tiles are simply dropped, so the caller must have another source to restore
// them from.
template <typename Derived, typename TileT>
void TileTensorOf<Derived, TileT>::sleepAt(int chainIndex, bool save)
{
  if (save) {
    if (he->getTraits().getIsDebugEmpty()) {
      // Goes before the assignment below, as it counts the save at the tensor's present chain
      // index.
      fakeSaveToFile();
      lazyChainIndex = chainIndex;
      return;
    }
    std::shared_ptr<LazyFileGuard> guard;
    const std::string file = lazyFileToWrite(guard);
    // Must run while isPacked is still true, because saveTiles writes nothing for an unpacked
    // tensor.
    saveToFile(file);
    // The name and the guard change only after a successful save; if it throws, the tensor stays
    // packed and tied to its former file.
    lazyLoadFile = file;
    lazyFileGuard = std::move(guard);
  }
  lazyChainIndex = chainIndex;
  isPacked = false;
  tiles.clear();
}

// The template members are defined in this source file, so other sources can link only against
// these two instances; another kind of tile tensor needs its own line here.
template class TileTensorOf<CTileTensor, CTile>;
template class TileTensorOf<PTileTensor, PTile>;

} // namespace vostrine
