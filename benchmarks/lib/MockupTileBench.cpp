/*
 * Measures single-tile operations and a tile tensor sum on the mockup backend. Each benchmark
 * makes its own context and prepares its operands before the loop, so setup stays out of the
 * timing. The single-tile benchmarks work at chain index DEPTH and report slots as items, which
 * makes the rates at 1024 and 16384 slots comparable. The tensor sum reports page faults per call
 * instead.
 */
#include "BenchSupport.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

using namespace vostrine;

namespace {

// One value serves as the context's depth, the chain index to encode at and the index restored
// after a multiply, so the three stay in step.
constexpr int DEPTH = 4;

// Tiles and encoders are built from a reference to this context. Callers declare the pointer ahead
// of them, so it is destroyed after them.
std::shared_ptr<MockupContext> mockupContext(int slots, bool counting)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, DEPTH, 40, 10));
  if (counting)
    he->startOperationCountTrack();
  return he;
}

// Distinct values close to 1: with 16384 slots they run from 1.0 to 1.016383.
std::vector<double> ramp(int slots)
{
  std::vector<double> values(slots);
  for (int i = 0; i < slots; ++i)
    values[i] = 1.0 + 1e-6 * i;
  return values;
}

CTile encrypted(const HeContext& he, const std::vector<double>& values)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, values, DEPTH);
  return c;
}

/// Puts the tile back at the top chain index so a loop can multiply forever.
void restoreTopChainIndex(CTile& c)
{
  // The cast is unchecked, so the tile must come from a MockupContext.
  static_cast<MockupCiphertext&>(c.getAbstractCiphertext()).setStoredChainIndex(DEPTH);
}

} // namespace

// Arg 0: slot count; arg 1: operation counting on (the statistics mutex).
static void BM_MockupCTileAdd(benchmark::State& state)
{
  auto he = mockupContext(static_cast<int>(state.range(0)), state.range(1) != 0);
  CTile a = encrypted(*he, ramp(he->slotCount()));
  // Adding zeros leaves the values of a unchanged, however many iterations run.
  const CTile b = encrypted(*he, std::vector<double>(he->slotCount(), 0.0));
  for (auto _ : state) {
    a.add(b);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MockupCTileAdd)->Args({1024, 0})->Args({16384, 0})->Args({16384, 1});

static void BM_MockupCTileMultiply(benchmark::State& state)
{
  auto he = mockupContext(static_cast<int>(state.range(0)), false);
  CTile a = encrypted(*he, std::vector<double>(he->slotCount(), 1.0));
  const CTile b = encrypted(*he, ramp(he->slotCount()));
  CTile product = a;
  for (auto _ : state) {
    product.multiply(b);
    // This reset runs inside the timed loop, so its cost is part of the reported time.
    restoreTopChainIndex(product);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MockupCTileMultiply)->Arg(1024)->Arg(16384);

static void BM_MockupCTileRotate(benchmark::State& state)
{
  auto he = mockupContext(static_cast<int>(state.range(0)), state.range(1) != 0);
  CTile a = encrypted(*he, ramp(he->slotCount()));
  for (auto _ : state) {
    // Rotates in place, so each pass starts from the order the previous one left.
    a.rotate(3);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MockupCTileRotate)->Args({1024, 0})->Args({16384, 0})->Args({16384, 1});

static void BM_MockupEncode(benchmark::State& state)
{
  auto he = mockupContext(static_cast<int>(state.range(0)), false);
  const Encoder encoder(*he);
  const std::vector<double> values = ramp(he->slotCount());
  // One tile receives every encode, which keeps its construction out of the loop.
  PTile p(*he);
  for (auto _ : state) {
    encoder.encode(p, values, DEPTH);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MockupEncode)->Arg(1024)->Arg(16384);

static void BM_MockupDecode(benchmark::State& state)
{
  auto he = mockupContext(static_cast<int>(state.range(0)), false);
  const Encoder encoder(*he);
  PTile p(*he);
  encoder.encode(p, ramp(he->slotCount()), DEPTH);
  for (auto _ : state)
    benchmark::DoNotOptimize(encoder.decodeDouble(p));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MockupDecode)->Arg(1024)->Arg(16384);

static void BM_MockupEncryptDecrypt(benchmark::State& state)
{
  auto he = mockupContext(static_cast<int>(state.range(0)), false);
  const Encoder encoder(*he);
  const std::vector<double> values = ramp(he->slotCount());
  CTile c(*he);
  for (auto _ : state) {
    // Both directions are timed together, yet a round trip counts its slots once.
    encoder.encodeEncrypt(c, values, DEPTH);
    benchmark::DoNotOptimize(encoder.decryptDecodeDouble(c));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MockupEncryptDecrypt)->Arg(1024)->Arg(16384);

// Arg 0: tiles of 8192 slots; arg 1: OpenMP threads (0: the default team). A running sum: each call
// makes the result's tiles and frees the old ones, 256 KiB a tile; faults_per_call counts the pages
// the process faulted in meanwhile.
static void BM_MockupTensorAdd(benchmark::State& state)
{
  constexpr int SLOTS = 8192;
  const bench::ThreadScope threads(static_cast<int>(state.range(1)));
  auto he = mockupContext(SLOTS, false);
  const TTEncoder encoder(*he);
  // A tile covers one row of 8192 values, so the row count in arg 0 is also the tile count: 2
  // gives a 2 x 8192 tensor in two tiles.
  const TTShape rows{1, SLOTS};
  DoubleTensor values({static_cast<int>(state.range(0)), SLOTS});
  values.initRandom();
  CTileTensor sum(*he);
  CTileTensor term(*he);
  encoder.encodeEncrypt(sum, rows, values);
  encoder.encodeEncrypt(term, rows, values);
  // The counter covers all threads of the process and runs from its start, so only the difference
  // of two readings means anything.
  const auto minorFaults = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  // Read after both tensors are encrypted, to leave the faults of the setup out.
  const long before = minorFaults();
  for (auto _ : state) {
    sum.add(term);
    benchmark::ClobberMemory();
  }
  // Dividing by the iterations makes runs of different length comparable. With 4 KiB pages a 256
  // KiB tile spans 64 pages, so a call that faults in two whole new tiles adds about 128.
  state.counters["faults_per_call"] =
      static_cast<double>(minorFaults() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MockupTensorAdd)->Args({2, 1})->Args({2, 0})->Args({4, 1})->UseRealTime();
