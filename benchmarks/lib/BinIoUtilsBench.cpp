/*
 * Measures the throughput of reading and writing double vectors and strings through in-memory
 * streams, so no disk access enters the timings. The read benchmarks serialise their input once
 * before the loop.
 */
#include "hebase/utils/BinIoUtils.h"

#include <benchmark/benchmark.h>

#include <sstream>

using namespace vostrine;

namespace {

constexpr int ELEMENTS = 100000;

void BM_ReadDoubleVector(benchmark::State& state)
{
  std::ostringstream out;
  BinIoUtils::writeDoubleVector(out, std::vector<double>(ELEMENTS, 0.5));
  const std::string data = out.str();
  for (auto _ : state) {
    // A new stream per iteration starts at the first byte again; building it, with its copy of the
    // data, is timed too.
    std::istringstream in(data);
    benchmark::DoNotOptimize(BinIoUtils::readDoubleVector(in, ELEMENTS));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ReadDoubleVector);

void BM_WriteDoubleVector(benchmark::State& state)
{
  const std::vector<double> values(ELEMENTS, 0.5);
  for (auto _ : state) {
    std::ostringstream out;
    BinIoUtils::writeDoubleVector(out, values);
    benchmark::DoNotOptimize(out.tellp());
  }
  // Counts 8 bytes per double, 800000 per iteration.
  state.SetBytesProcessed(state.iterations() * ELEMENTS * 8);
}
BENCHMARK(BM_WriteDoubleVector);

void BM_ReadString(benchmark::State& state)
{
  std::ostringstream out;
  BinIoUtils::writeString(out, std::string(static_cast<size_t>(state.range(0)), 'x'));
  const std::string data = out.str();
  for (auto _ : state) {
    std::istringstream in(data);
    benchmark::DoNotOptimize(BinIoUtils::readString(in, -1));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
// Sizes are 64 bytes and 4 MiB (1 << 22).
BENCHMARK(BM_ReadString)->Arg(64)->Arg(1 << 22);

} // namespace
