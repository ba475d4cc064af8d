/*
 * Times convolution and average pooling on plain double tensors, at one and at eight OpenMP
 * threads. The inputs are built before the timed loop and one result tensor is handed to every
 * iteration. Throughput counts the result's elements, whose number is read after the loop, once
 * the calls have filled the tensor.
 */
#include "math/DoubleTensor.h"
#include "math/Padding2d.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <optional>
#include <vector>

using namespace vostrine;

namespace {

DoubleTensor filled(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  t.initRandom(-1, 1, 0);
  return t;
}

} // namespace

// The reference convolution checks every encrypted convolution layer.
// Arguments: image side, channels, filters, OpenMP threads.
static void BM_Convolution(benchmark::State& state)
{
  const int side = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const int numFilters = static_cast<int>(state.range(2));
  omp_set_num_threads(static_cast<int>(state.range(3)));
  const DoubleTensor image = filled({side, side, channels, 4});
  // The third extent has to match the image's channels. With arguments 32, 16, 32 the image holds
  // 32 * 32 * 16 * 4 = 65536 values and the filters 3 * 3 * 16 * 32 = 4608.
  const DoubleTensor filters = filled({3, 3, channels, numFilters});
  const std::optional<DoubleTensor> biases = filled({numFilters});
  DoubleTensor result;
  for (auto _ : state) {
    image.calcConvolution(result, filters, biases, 1, 1, Padding2d(1, 1, 1, 1), true);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * result.size());
}
// Timed by wall clock, since the default CPU time covers the main thread alone and would miss the
// OpenMP workers.
BENCHMARK(BM_Convolution)
    ->Args({28, 1, 8, 1})
    ->Args({28, 1, 8, 8})
    ->Args({32, 16, 32, 1})
    ->Args({32, 16, 32, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: image side, OpenMP threads.
static void BM_AveragePooling(benchmark::State& state)
{
  const int side = static_cast<int>(state.range(0));
  omp_set_num_threads(static_cast<int>(state.range(1)));
  const DoubleTensor image = filled({side, side, 16, 4});
  DoubleTensor result;
  for (auto _ : state) {
    image.calcAveragePooling(result, 2, 2, 2, 2, Padding2d());
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * result.size());
}
BENCHMARK(BM_AveragePooling)
    ->Args({64, 1})
    ->Args({64, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
