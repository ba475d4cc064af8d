/*
 * Compares three ways of copying a tensor into tile-sized slot vectors: visiting each slot with an
 * iterator, walking just the used slots, and filling from a prebuilt TTTileMapping. Two further
 * benchmarks time building such a mapping and fetching it from the shared repository. The fills
 * use the same shapes, tensor helper and item count, so their rates can be compared directly.
 */
#include "math/DoubleTensor.h"
#include "math/impl/TTTileMapping.h"
#include "math/impl/TTTileMappingRepository.h"
#include "math/shape/TTIterator.h"
#include "math/shape/TTShape.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace vostrine;

namespace {

// Arg 0: [20/4, 30/8, 6/2], 60 tiles of 64 slots.
// Arg 1: [100/16, 200/32, 24/16], 98 tiles of 8192 slots (a CKKS tile at N=16384).
TTShape benchShape(int which)
{
  // Tiles per dimension round up: 20/4, 30/8 and 6/2 give 5 * 4 * 3 = 60, and 100/16, 200/32 and
  // 24/16 give 7 * 7 * 2 = 98. Sizes that don't divide evenly leave unused slots in the edge
  // tiles.
  const std::vector<int> originalSizes = which == 0 ? std::vector<int>{20, 30, 6}
                                                    : std::vector<int>{100, 200, 24};
  const std::vector<int> tileSizes =
      which == 0 ? std::vector<int>{4, 8, 2} : std::vector<int>{16, 32, 16};
  TTShape shape;
  for (size_t i = 0; i < originalSizes.size(); ++i)
    shape.addDim(TTDim(originalSizes[i], tileSizes[i]));
  return shape;
}

DoubleTensor benchTensor(const TTShape& shape)
{
  DoubleTensor tensor(shape.getOriginalSizes());
  tensor.initRandom();
  return tensor;
}

void setCounters(benchmark::State& state, const TTShape& shape)
{
  // Items are slots, unused ones included: for shape 0, 60 * 64 = 3840 per pass, although the
  // tensor has 20 * 30 * 6 = 3600 values.
  state.SetItemsProcessed(state.iterations() * shape.getNumUsedTiles() *
                          shape.getNumSlotsInTile());
  state.SetLabel(shape.toString());
}

} // namespace

// Every slot of every tile, as the encoder fills tiles without a mapping.
static void BM_FillTilesByIterator(benchmark::State& state)
{
  const TTShape shape = benchShape(static_cast<int>(state.range(0)));
  const DoubleTensor tensor = benchTensor(shape);
  const double* data = tensor.data();
  std::vector<double> tile;
  for (auto _ : state) {
    TTIterator it(shape);
    do {
      // Slots that hold no tensor element are skipped below, so the zeros have to be written
      // first; otherwise they would keep values of the previous tile.
      tile.assign(shape.getNumSlotsInTile(), 0.0);
      do {
        if (it.isUsed())
          tile[it.getInternalPos()] = data[it.getOriginalPos()];
      } while (it.nextInTile());
      benchmark::DoNotOptimize(tile.data());
    } while (it.nextTile());
  }
  setCounters(state, shape);
}
BENCHMARK(BM_FillTilesByIterator)->Arg(0)->Arg(1);

// The used slots only, as the decoder reads tiles.
static void BM_FillTilesByUsedSlotWalk(benchmark::State& state)
{
  const TTShape shape = benchShape(static_cast<int>(state.range(0)));
  const DoubleTensor tensor = benchTensor(shape);
  const double* data = tensor.data();
  std::vector<double> tile;
  for (auto _ : state) {
    TTIterator it(shape);
    do {
      tile.assign(shape.getNumSlotsInTile(), 0.0);
      // The inner loop writes before it advances, so the starting slot needs its own check; a tile
      // that starts on an unused slot stays zero.
      if (it.isUsed()) {
        do
          tile[it.getInternalPos()] = data[it.getOriginalPos()];
        while (it.nextUsedInTile());
      }
      benchmark::DoNotOptimize(tile.data());
    } while (it.nextTile());
  }
  setCounters(state, shape);
}
BENCHMARK(BM_FillTilesByUsedSlotWalk)->Arg(0)->Arg(1);

// The encoder's hot path with a mapping.
static void BM_FillTilesByMapping(benchmark::State& state)
{
  const TTShape shape = benchShape(static_cast<int>(state.range(0)));
  const DoubleTensor tensor = benchTensor(shape);
  // Built outside the loop; BM_BuildMapping measures that cost.
  const TTTileMapping mapping(shape);
  std::vector<double> tile;
  for (auto _ : state) {
    for (int t = 0; t < shape.getNumUsedTiles(); ++t) {
      mapping.fillTile(tile, tensor, t);
      benchmark::DoNotOptimize(tile.data());
    }
  }
  setCounters(state, shape);
}
BENCHMARK(BM_FillTilesByMapping)->Arg(0)->Arg(1);

static void BM_BuildMapping(benchmark::State& state)
{
  const TTShape shape = benchShape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TTTileMapping mapping(shape);
    benchmark::DoNotOptimize(&mapping);
  }
  setCounters(state, shape);
}
BENCHMARK(BM_BuildMapping)->Arg(0)->Arg(1);

// A request for a cached shape: the shape's text and one locked lookup.
static void BM_GetCachedMapping(benchmark::State& state)
{
  const TTShape shape = benchShape(static_cast<int>(state.range(0)));
  TTTileMappingRepository& repository = TTTileMappingRepository::get();
  // Start empty, then fetch once untimed so that the loop finds the mapping already cached.
  repository.clear();
  repository.getTileMapping(shape);
  for (auto _ : state)
    benchmark::DoNotOptimize(repository.getTileMapping(shape));
  // Leaves the shared repository empty for whatever runs next.
  repository.clear();
  state.SetLabel(shape.toString());
}
BENCHMARK(BM_GetCachedMapping)->Arg(0)->Arg(1);
