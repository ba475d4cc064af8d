/*
 * Builds encrypted tile tensors, saves and loads them, drops and restores their tiles under lazy
 * loading, and works out the unknown flag of a sliced dimension. Loading a record and waking from
 * a file both read into separate storage and swap the tiles in last. The packed flag steers lazy
 * loading: sleep does nothing on an unpacked tensor and wakeup does nothing on a packed one.
 */
#include "math/tiletensor/CTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/TimerSection.h"

#include <utility>

namespace vostrine {

namespace {

// Initialised with the program's static objects, which registers the loader under the name that
// getClassNameImpl returns.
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

CTileTensor::CTileTensor(const HeContext& he) : TileTensorOf(he) {}

CTileTensor::CTileTensor(const HeContext& he, const TTShape& shape) : TileTensorOf(he, shape) {}

CTileTensor::CTileTensor(const CTileTensor&) = default;

CTileTensor::CTileTensor(CTileTensor&&) = default;

CTileTensor& CTileTensor::operator=(const CTileTensor&) = default;

CTileTensor& CTileTensor::operator=(CTileTensor&&) = default;

CTileTensor::~CTileTensor() = default;

// ----- Factories -----

void CTileTensor::verifyAndCompleteTileShape(TTShape& shape)
{
  if (shape.includesDuplicatedSlots())
    shape.reportError("A shape without any duplicated slots is expected", -1);
  // The copy is completed while shape stays as given, so the errors below report the caller's own
  // shape, not a half-completed one.
  TTShape completed = shape;
  for (int i = 0; i < completed.getNumDims(); ++i) {
    completed.validateDimExists(i);
    TTDim& dim = completed.getDim(i);
    if (dim.isIncomplete()) {
      dim.setOriginalSize(dim.getTileSize(), false);
      continue;
    }
    if (dim.getOriginalSize() > dim.getTileSize())
      shape.reportError("The original size of the given shape must not be greater than its tile "
                        "size",
                        i);
    // With tile size 8, an original size of 5 needs its 3 unused slots flagged unknown; an
    // original size of 8 leaves none and needs no flag.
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
  return createFromTiles(he, shape, tiles);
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
  saveTiles(out);
}

void CTileTensor::loadImpl(std::istream& in)
{
  TimerSection timer("CTileTensor::load");
  BaseRecord record = readBaseRecord(in);
  // Stays empty for an unpacked record, so the swap at the end then leaves the tensor without
  // tiles.
  TileArray<CTile> loaded;
  if (record.isPacked)
    loaded = loadTiles(in, record.shape);
  applyBaseRecord(std::move(record));
  tiles.swap(loaded);
}

// ----- Tile access -----

std::unique_ptr<Tile> CTileTensor::getTileByFlatIndexLazy(int i,
                                                         const std::vector<int>& masks) const
{
  always_assert(!isSleeping());
  always_assert(vostrineInternalFlags().lazyGpu);
  return gpuCopyOfTile(i, masks);
}

// ----- Queries -----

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
  sleepAt(getTileByFlatIndex(0).getChainIndex(), save);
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
  // The sleeping tensor still knows its shape and chain index, so a file holding some other tensor
  // is caught before its tiles are taken.
  always_assert(tmp.getShape() == shape);
  always_assert(tmp.getChainIndex() == getChainIndex());
  tiles.swap(tmp.tiles);
  isPacked = true;
}

// ----- Slicing -----

bool CTileTensor::computeUnknownFlagAfterSlice(int startIndex, int sliceDepth, const TTDim& dim)
{
  // Plain tiling, size 20 in tiles of 8: a slice of 8 fills its tile, so no slot is unused; start
  // 15 with depth 5 ends at 20 and inherits the flag; start 3 with depth 5 ends at 8, where
  // dropped elements follow, so the flag is true. Interleaved, the same size over 3 tiles: only
  // start 0 with depth 20 inherits the flag.
  const int o = dim.getOriginalSize();
  const int t = dim.getTileSize();
  const bool u = dim.getAreUnusedSlotsUnknown();
  if (!dim.isInterleaved()) {
    if (sliceDepth % t == 0)
      return false;
    return startIndex + sliceDepth == o ? u : true;
  }
  if (dim.getExternalSize() >= o)
    return u;
  if (startIndex > 0)
    return true;
  return sliceDepth == o ? u : true;
}

} // namespace vostrine
