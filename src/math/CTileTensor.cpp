/*
 * Holds a tensor as a grid of encrypted tiles and covers its building, copying, saving and
 * sleeping. The base class keeps the shape, the context and the packed flag; tiles holds the
 * ciphertexts in flat order, and both sides must change together. Factories check the shape first,
 * then fill the tiles and set isPacked. A lazily loaded tensor moves between two states: sleep can
 * write its tiles to a file and drops them, wakeup reads them back and checks them, and
 * lazyChainIndex answers for them in between. Loading and copy assignment build the new tiles
 * aside and swap them in last.
 */
#include "math/CTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/TimerSection.h"

#include <stdexcept>
#include <utility>

namespace vostrine {

using std::to_string;

namespace {

// Runs at static initialization, so that a saved record of this name can be turned back into an
// object. The header is already consumed when the lambda is called, hence loadAfterLoadingHeader.
const bool registered = Saveable::internalRegisterSaveable(
    "CTileTensor",
    [](const HeContext& he, const SaveableHeader& header, std::istream& in)
        -> std::shared_ptr<Saveable> {
      auto tensor = std::make_shared<CTileTensor>(he);
      tensor->loadAfterLoadingHeader(in, header);
      return tensor;
    });

} // namespace

// ----- Construction -----

CTileTensor::CTileTensor(const HeContext& he) : TileTensor(he) {}

CTileTensor::CTileTensor(const HeContext& he, const TTShape& shape)
    : TileTensor(he, shape), tiles(shape.getExternalSizes(), CTile(he))
{}

CTileTensor::CTileTensor(const CTileTensor& src)
    : TileTensor(src), tiles(copyTiles(*src.he, src.tiles))
{}

// The cast to const copies the base part, so src keeps its shape and flags while its tiles move
// out.
CTileTensor::CTileTensor(CTileTensor&& src)
    : TileTensor(static_cast<const TileTensor&>(src)), tiles(std::move(src.tiles))
{
  // The lazy load file goes with the tiles.
  src.lazyFileGuard.reset();
}

CTileTensor& CTileTensor::operator=(const CTileTensor& src)
{
  if (this == &src)
    return *this;
  // The copy is complete before this tensor changes, so a failure while copying tiles leaves it as
  // it was.
  TileArray<CTile> copy = copyTiles(*src.he, src.tiles);
  TileTensor::operator=(src);
  tiles.swap(copy);
  return *this;
}

CTileTensor& CTileTensor::operator=(CTileTensor&& src)
{
  // Without this test a self-move would reset the tensor's own file guard.
  if (this == &src)
    return *this;
  TileTensor::operator=(static_cast<const TileTensor&>(src));
  tiles = std::move(src.tiles);
  src.lazyFileGuard.reset();
  return *this;
}

CTileTensor::~CTileTensor() = default;

TileArray<CTile> CTileTensor::copyTiles(const HeContext& he, const TileArray<CTile>& src)
{
  TileArray<CTile> copy;
  if (src.getRank() == 0)
    return copy;
  copy.reshape(src.getExtents(), CTile(he));
  // Each index writes its own cell of an array already at full size, so the iterations need no
  // lock.
  parallelFor(copy.size(), [&](int i) { copy[i] = src[i]; });
  return copy;
}

// ----- Factories -----

void CTileTensor::verifyAndCompleteTileShape(TTShape& shape)
{
  if (shape.includesDuplicatedSlots())
    shape.reportError("A shape without any duplicated slots is expected", -1);
  TTShape completed = shape;
  for (int i = 0; i < completed.getNumDims(); ++i) {
    completed.validateDimExists(i);
    TTDim& dim = completed.getDim(i);
    if (dim.isIncomplete()) {
      // An incomplete dimension is taken to fill the tile: with tile size 8 its original size
      // becomes 8, which keeps it to one tile.
      dim.setOriginalSize(dim.getTileSize(), false);
      continue;
    }
    if (dim.getOriginalSize() > dim.getTileSize())
      shape.reportError("The original size of the given shape must not be greater than its tile "
                        "size",
                        i);
    // For example, 5 elements in a tile of 8 leave 3 unused slots, and the dimension must be
    // marked as not knowing what they hold.
    if (dim.getOriginalSize() < dim.getTileSize() && !dim.getAreUnusedSlotsUnknown())
      shape.reportError("Unused slots must be unknown", i);
  }
  shape = completed;
}

CTileTensor CTileTensor::createSingleTile(const HeContext& he,
                                          const TTShape& shape,
                                          const CTile& tile)
{
  he.validateSameContext(tile.getHeContext());
  TTShape completed = shape;
  verifyAndCompleteTileShape(completed);
  CTileTensor res(he, completed);
  res.tiles.at(0) = tile;
  res.isPacked = true;
  return res;
}

CTileTensor CTileTensor::internalCreateFromCTileVector(const HeContext& he,
                                                       const TTShape& shape,
                                                       const std::vector<CTile>& tiles)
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
  for (const CTile& tile : tiles)
    he.validateSameContext(tile.getHeContext());
  CTileTensor res(he, shape);
  // Position i of the vector is flat tile index i, the order in which saveImpl writes tiles too.
  for (size_t i = 0; i < tiles.size(); ++i)
    res.tiles[i] = tiles[i];
  res.isPacked = true;
  return res;
}

void CTileTensor::internalSetPacked()
{
  always_assert(!isPacked);
  isPacked = true;
}

// ----- Saved record -----

int CTileTensor::getContextId() const { return he->getContextId(); }

void CTileTensor::saveImpl(std::ostream& out) const
{
  TimerSection timer("CTileTensor::save");
  TileTensor::saveImpl(out);
  // The base record carries the packed flag, by which loadImpl knows whether tiles follow.
  if (!isPacked)
    return;
  const int numTiles = shape.getNumUsedTiles();
  for (int i = 0; i < numTiles; ++i)
    getTileByFlatIndex(i).save(out);
}

void CTileTensor::loadImpl(std::istream& in)
{
  TimerSection timer("CTileTensor::load");
  BaseRecord record = readBaseRecord(in);
  TileArray<CTile> loaded;
  if (record.isPacked) {
    // Tiles are read one by one: a short stream fails before much is allocated.
    const int numTiles = record.shape.getNumUsedTiles();
    std::vector<CTile> cells;
    for (int i = 0; i < numTiles; ++i) {
      CTile tile(*he);
      tile.load(in);
      cells.push_back(std::move(tile));
    }
    loaded = TileArray<CTile>(record.shape.getExternalSizes(), std::move(cells));
  }
  // Shape and tiles are replaced together, once the last tile has been read, so a stream that
  // fails midway leaves the old ones in place.
  applyBaseRecord(std::move(record));
  tiles.swap(loaded);
}

// ----- Tile access -----

std::vector<size_t> CTileTensor::getTileStrides() const { return tiles.getStrides(); }

CTile& CTileTensor::getTileByFlatIndexImpl(int i)
{
  if (i < 0 || i >= tiles.size())
    shape.reportError("Accessing tensor by an illegal flat index " + to_string(i), -1);
  return tiles[i];
}

const CTile& CTileTensor::getTileByFlatIndex(int i) const
{
  if (i < 0 || i >= tiles.size())
    shape.reportError("Accessing tensor by an illegal flat index " + to_string(i), -1);
  return tiles[i];
}

CTile& CTileTensor::getTileAt(const std::vector<int>& inds)
{
  return getTileByFlatIndexImpl(static_cast<int>(tileIndsToFlatInd(inds)));
}

const CTile& CTileTensor::getTileAt(const std::vector<int>& inds) const
{
  return getTileByFlatIndex(static_cast<int>(tileIndsToFlatInd(inds)));
}

std::unique_ptr<Tile> CTileTensor::getTileByFlatIndexLazy(int i,
                                                         const std::vector<int>& masks) const
{
  always_assert(!isSleeping());
  always_assert(vostrineInternalFlags().lazyGpu);
  if (!masks.empty())
    throw std::invalid_argument("Masks not supported");
  // The copy moves to the GPU while the stored tile stays on its device; the caller owns the
  // result.
  auto tile = std::make_unique<CTile>(getTileByFlatIndex(i));
  tile->toDevice(DEVICE_GPU, 0);
  return tile;
}

// ----- Queries -----

int CTileTensor::getChainIndex() const
{
  if (isSleeping())
    return lazyChainIndex;
  validatePacked();
  return getTileByFlatIndex(0).getChainIndex();
}

bool CTileTensor::shouldParallelize() const
{
  if (getCurrentDevice().first == DEVICE_GPU)
    return false;
  return tiles.size() >= 2;
}

// ----- Lazy loading -----

void CTileTensor::sleep(bool save)
{
  if (lazyMode == NONE || !isPacked)
    return;
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!lazyLoadFile.empty());
  // Asleep, the tensor reports the chain index its tiles had.
  const int chainIndex = getTileByFlatIndex(0).getChainIndex();
  // With save false nothing is written, and wakeup will read the file that lazyLoadFile already
  // names.
  if (save) {
    if (he->getTraits().getIsDebugEmpty()) {
      fakeSaveToFile();
      lazyChainIndex = chainIndex;
      return;
    }
    std::shared_ptr<LazyFileGuard> guard;
    const std::string file = lazyFileToWrite(guard);
    // File name and guard are replaced after the save succeeds, so a failed write leaves the
    // tensor awake and tied to its earlier file.
    saveToFile(file);
    lazyLoadFile = file;
    lazyFileGuard = std::move(guard);
  }
  lazyChainIndex = chainIndex;
  isPacked = false;
  tiles.clear();
}

void CTileTensor::wakeup()
{
  if (lazyMode == NONE || isPacked)
    return;
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!lazyLoadFile.empty());
  if (he->getTraits().getIsDebugEmpty()) {
    fakeLoadFromFile();
    return;
  }
  CTileTensor tmp(*he);
  tmp.loadFromFile(lazyLoadFile);
  always_assert(tmp.getShape() == shape);
  // Must come before isPacked is set: while asleep, this tensor's own getChainIndex returns the
  // index that sleep recorded.
  always_assert(tmp.getChainIndex() == getChainIndex());
  tiles.swap(tmp.tiles);
  isPacked = true;
}

// ----- Slicing -----

bool CTileTensor::computeUnknownFlagAfterSlice(int startIndex, int sliceDepth, const TTDim& dim)
{
  const int o = dim.getOriginalSize();
  const int t = dim.getTileSize();
  const bool u = dim.getAreUnusedSlotsUnknown();
  if (!dim.isInterleaved()) {
    // Whole tiles leave no unused slots: depth 16 with tile size 8 fills two.
    if (sliceDepth % t == 0)
      return false;
    // A slice that reaches the end keeps the old last tile and its flag. With o = 20 and t = 8,
    // start 8 and depth 12 give u, while start 0 and depth 12 stop inside a tile whose further
    // slots held elements, and give true.
    return startIndex + sliceDepth == o ? u : true;
  }
  // With at least as many tiles as elements, interleaving puts at most one element in a tile, so a
  // slice drops whole tiles and the flag stands.
  if (dim.getExternalSize() >= o)
    return u;
  if (startIndex > 0)
    return true;
  return sliceDepth == o ? u : true;
}

} // namespace vostrine
