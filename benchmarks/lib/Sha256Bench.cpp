/*
 * Times a run of small double reads and writes on in-memory string streams, with and without a
 * SHA-256 stream wrapped around them, to show what digesting adds. Both directions hand the same
 * loop either the bare stream or the wrapper, chosen by the benchmark argument, and the digested
 * runs also include computing the final digest.
 */
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Sha256.h"

#include <benchmark/benchmark.h>

#include <sstream>

using namespace vostrine;

namespace {

// Saved records read and write their values one double at a time.
constexpr int VALUES = 1 << 17;

// Arg 0: plain stream (0) or through a digesting stream (1).
void BM_ReadDoublesOneByOne(benchmark::State& state)
{
  std::ostringstream out;
  for (int i = 0; i < VALUES; ++i)
    BinIoUtils::writeDouble(out, 0.5 + i);
  const std::string data = out.str();
  for (auto _ : state) {
    std::istringstream source(data);
    // Taking std::istream& lets one loop serve both the source and the digesting wrapper.
    auto readAll = [](std::istream& in) {
      double sum = 0;
      for (int i = 0; i < VALUES; ++i)
        sum += BinIoUtils::readDouble(in);
      return sum;
    };
    if (state.range(0)) {
      Sha256InputStream in(source);
      benchmark::DoNotOptimize(readAll(in));
      benchmark::DoNotOptimize(in.digest());
    } else {
      benchmark::DoNotOptimize(readAll(source));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ReadDoublesOneByOne)->ArgName("digest")->Arg(0)->Arg(1);

void BM_WriteDoublesOneByOne(benchmark::State& state)
{
  for (auto _ : state) {
    std::ostringstream target;
    auto writeAll = [](std::ostream& out) {
      for (int i = 0; i < VALUES; ++i)
        BinIoUtils::writeDouble(out, 0.5 + i);
    };
    if (state.range(0)) {
      Sha256OutputStream out(target);
      writeAll(out);
      benchmark::DoNotOptimize(out.digest());
    } else {
      writeAll(target);
    }
    benchmark::DoNotOptimize(target.tellp());
  }
  // 131072 values of 8 bytes each make 1048576 bytes, 1 MiB, per iteration.
  state.SetBytesProcessed(state.iterations() * VALUES * 8);
}
BENCHMARK(BM_WriteDoublesOneByOne)->ArgName("digest")->Arg(0)->Arg(1);

} // namespace
