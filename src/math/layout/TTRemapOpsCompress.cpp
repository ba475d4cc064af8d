/*
 * Reduces the number of tiles of a tensor by moving the contents of several tiles into the free
 * room of a dim that fills one tile just partly. One step picks the dim with the most tiles and
 * the dim with the most room and lists where each element goes; steps are repeated and their
 * mappings composed until no such pair is left. The finished plan, or the fact that there is none,
 * is kept in a process-wide cache under a mutex. Compressing applies the mapping through permute,
 * and uncompressing looks up the same plan from the uncompressed shape and applies it reversed.
 */
#include "math/layout/TTRemapOps.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/ForkSafety.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/shape/TTIterator.h"
#include "math/tiletensor/CTileTensor.h"
#include "seal/util/forksafestatic.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace vostrine {

namespace {

/// A compression plan, keyed by the shape without duplications and unknowns.
struct CompressInfoEntry
{
  TTShape uncompressedShape;
  TTShape compressedShape;
  FlatIndexPairs mapping;
  // When false, compressedShape and mapping stay empty; the entry then records that the shape has
  // nothing to gain.
  bool isCompressible = false;
};

/// Entries are only appended; the mutex is held while scanning or appending.
struct CompressionCache
{
  ForkSafeMutex mutex{ForkLockRank::compressionCache};
  std::vector<CompressInfoEntry> entries;
};

CompressionCache& compressionCache()
{
  static constinit seal::util::ForkSafeStatic<CompressionCache> cache;
  return cache.get();
}

// Shapes that differ just in duplication or unknown flags share one plan, since the mapping moves
// original elements alone.
TTShape withoutDuplicationsAndUnknowns(const TTShape& shape)
{
  TTShape result = shape;
  result.removeDuplications();
  result.clearUnknowns();
  return result;
}

} // namespace

bool TTRemapOps::getSingleIterationCompressDims(const TTShape& shape,
                                                int& srcDim,
                                                int& dstDim,
                                                int& factor)
{
  srcDim = -1;
  dstDim = -1;
  // Slots of these layouts do not move as plain elements.
  if (shape.getNumDims() == 0 || shape.isIncomplete() || shape.isDiagonalized() ||
      shape.getNumComplexPackedDims() > 0)
    return false;
  // Both searches start at 1 with a strict comparison, so src has at least two tiles, dst has room
  // for at least two copies of its content, and the first dim wins a tie.
  int mostTiles = 1;
  double mostRoom = 1;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    const TTDim& dim = shape.getDim(i);
    const int external = dim.getExternalSize();
    if (external > mostTiles) {
      srcDim = i;
      mostTiles = external;
    } else if (external == 1) {
      const double room = std::floor(static_cast<double>(dim.getTileSize()) /
                                     static_cast<double>(dim.getOriginalSize()));
      if (room > mostRoom) {
        dstDim = i;
        mostRoom = room;
      }
    }
  }
  if (srcDim == -1 || dstDim == -1)
    return false;
  // The factor is how many src tiles share one new tile. With 5 tiles and a dst of size 3 in tile
  // size 8, room is floor(8 / 3) = 2 and the factor is min(5, 2) = 2.
  factor = std::min(mostTiles, static_cast<int>(mostRoom));
  return true;
}

bool TTRemapOps::requiresCompress(const TTShape& shape)
{
  int src = -1;
  int dst = -1;
  int factor = 0;
  return getSingleIterationCompressDims(shape, src, dst, factor);
}

bool TTRemapOps::getSingleIterationCompressInfo(const TTShape& shape,
                                                TTShape& compressedShape,
                                                FlatIndexPairs& mapping)
{
  int src = -1;
  int dst = -1;
  int factor = 0;
  if (!getSingleIterationCompressDims(shape, src, dst, factor))
    return false;
  const TTShape plain = withoutDuplicationsAndUnknowns(shape);
  const TTDim& srcDim = plain.getDim(src);
  const TTDim& dstDim = plain.getDim(dst);
  // Rounded up so that a last, incomplete group still gets a tile: 5 tiles by factor 2 give 3
  // groups.
  const int groups = MathUtils::integerDivisionCeil(srcDim.getExternalSize(), factor);
  const int nd = dstDim.getOriginalSize();
  TTShape out = plain;
  out.getDim(src) = TTDim(groups * srcDim.getTileSize(), srcDim.getTileSize());
  // Still fits one tile, because factor is at most floor(tile size / nd).
  out.getDim(dst) = TTDim(nd * factor, dstDim.getTileSize());

  // Tile g along src goes to tile g div factor, shifted along dst by
  // (g mod factor) * nd.
  const std::vector<int> outExternal = out.getExternalSizes();
  const std::vector<int> outTileSizes = out.getTileSizes();
  FlatIndexPairs result(plain.getNumOriginalSlots());
  TTIterator it(plain);
  do {
    std::vector<int> grid = it.getExternalIterator().getIndexes();
    // With factor 2 and nd = 3, tile g = 3 goes to tile 1 with offset 3, filling slots 3 to 5
    // along dst, next to tile g = 2 at slots 0 to 2.
    const int g = grid[src];
    grid[src] = g / factor;
    const int destTile = PermutationUtils::cordsToFlat(outExternal, grid, true);
    const int offset = (g % factor) * nd;
    do {
      if (!it.isUsed())
        continue;
      std::vector<int> slot = it.getInternalIterator().getIndexes();
      slot[dst] += offset;
      // Each pair holds the destination first and the source second. Writing at the original
      // position keeps the list in element order although the walk goes tile by tile, and
      // composing the steps relies on that common order.
      result[it.getOriginalPos()] = {
          FlatIndexDetails(destTile, PermutationUtils::cordsToFlat(outTileSizes, slot, false)),
          FlatIndexDetails(it.getExternalPos(), it.getInternalPos())};
    } while (it.nextInTile());
  } while (it.nextTile());
  compressedShape = std::move(out);
  mapping = std::move(result);
  return true;
}

bool TTRemapOps::getMultiIterationsCompressInfo(const TTShape& shape,
                                                TTShape& compressedShape,
                                                FlatIndexPairs& mapping)
{
  TimerSection timer("TTRemapOps::getMultiIterationsCompressInfo");
  TTShape work = shape;
  bool compressed = false;
  // Ends because a successful step cuts the src tiles from t to ceil(t / factor), with factor at
  // least 2, and leaves the tile counts of the other dims alone.
  while (true) {
    TTShape next;
    FlatIndexPairs step;
    if (!getSingleIterationCompressInfo(work, next, step))
      break;
    compressed = true;
    // Copied before next is moved away, as the following step starts from this shape.
    work = next;
    compressedShape = std::move(next);
    mapping = PermutationUtils::composePermutations(mapping, step);
  }
  return compressed;
}

bool TTRemapOps::getCompressInfo(const TTShape& shape,
                                 TTShape& compressedShape,
                                 FlatIndexPairs& mapping)
{
  TimerSection timer("TTRemapOps::getCompressInfo");
  const TTShape key = withoutDuplicationsAndUnknowns(shape);
  CompressionCache& cache = compressionCache();
  {
    std::lock_guard<ForkSafeMutex> lock(cache.mutex);
    for (const CompressInfoEntry& entry : cache.entries) {
      if (entry.uncompressedShape != key)
        continue;
      // The outputs are written for a compressible shape alone; otherwise the caller's arguments
      // stay untouched.
      if (entry.isCompressible) {
        compressedShape = entry.compressedShape;
        mapping = entry.mapping;
      }
      return entry.isCompressible;
    }
  }
  // Computed without the lock: concurrent misses may both append, harmlessly.
  CompressInfoEntry entry{key, TTShape(), {}, false};
  entry.isCompressible = getMultiIterationsCompressInfo(shape, entry.compressedShape, entry.mapping);
  {
    std::lock_guard<ForkSafeMutex> lock(cache.mutex);
    cache.entries.push_back(entry);
  }
  if (entry.isCompressible) {
    compressedShape = std::move(entry.compressedShape);
    mapping = std::move(entry.mapping);
  }
  return entry.isCompressible;
}

// Counts entries, including those for incompressible shapes and doubles from concurrent misses.
int TTRemapOps::getCompressionCacheSize()
{
  CompressionCache& cache = compressionCache();
  std::lock_guard<ForkSafeMutex> lock(cache.mutex);
  return static_cast<int>(cache.entries.size());
}

// Returns a plain copy when the shape cannot be compressed.
CTileTensor TTRemapOps::getCompress(const CTileTensor& ctt)
{
  TimerSection timer("TTRemapOps::getCompress");
  ctt.validatePacked();
  TTShape compressedShape;
  FlatIndexPairs mapping;
  if (!getCompressInfo(ctt.getShape(), compressedShape, mapping))
    return CTileTensor(ctt);
  return permute(ctt, mapping, compressedShape, 1.0);
}

CTileTensor TTRemapOps::getUncompress(const CTileTensor& ctt, const TTShape& uncompressedShape)
{
  TimerSection timer("TTRemapOps::getUncompress");
  ctt.validatePacked();
  TTShape compressedShape;
  FlatIndexPairs mapping;
  if (!getCompressInfo(uncompressedShape, compressedShape, mapping))
    return CTileTensor(ctt);
  const TTShape& shape = ctt.getShape();
  // The mapping is valid for exactly the layout the plan produces, so ctt must match it in layout
  // and sizes.
  always_assert(shape.getIncompleteTileSizesAndInterleaved() ==
                compressedShape.getIncompleteTileSizesAndInterleaved());
  always_assert(shape.getOriginalSizes() == compressedShape.getOriginalSizes());
  always_assert(shape.getTileSizes() == uncompressedShape.getTileSizes());
  // A step multiplies the size of dst by at least 2, so equal sizes would mean that ctt was not
  // compressed.
  always_assert(shape.getOriginalSizes() != uncompressedShape.getOriginalSizes());
  // Duplications and unknown flags of uncompressedShape are not restored in the result.
  return permute(ctt, PermutationUtils::getReversedPermutation(mapping),
                 withoutDuplicationsAndUnknowns(uncompressedShape), 1.0);
}

} // namespace vostrine
