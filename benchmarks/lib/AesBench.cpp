// AES under encryption on the bootstrappable mockup: one full counter-mode
// batch with int16 extraction (gaps 8 and 4, three slot counts), four blocks on
// one thread, SubBytes alone, uncompressing a key, and the GCM check of one batch.

#include "BenchSupport.h"

#include "hebase/BootstrapConfig.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesState.h"
#include "math/aes/impl/AesUtils.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

using namespace vostrine;

namespace {

using Blocks = std::vector<std::vector<uint8_t>>;

/// Minimum chain index 0, gap g, top g + 2; automatic bootstrapping for gaps outside 5..13.
std::shared_ptr<MockupContext> aesContext(int slots, int g)
{
  // With g = 8 the depth is 10 and bootstrapping targets index 8, so the top of the chain stays
  // two levels above the target; g = 4 gives depth 6 and target 4.
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, g + 2, 40, 10);
  req.bootstrappable = true;
  BootstrapConfig config;
  config.minChainIndexForBootstrapping = 0;
  config.targetChainIndex = g;
  req.bootstrapConfig = config;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  he->setAutomaticBootstrapping(g < 5 || g > 13);
  return he;
}

// The generator is reseeded with the same constant on each call, so runs work on identical data
// and a shorter batch is a prefix of a longer one. Each block has 16 bytes, the AES block size.
Blocks randomBlocks(size_t n)
{
  std::mt19937 gen(5);
  Blocks blocks(n, std::vector<uint8_t>(16));
  for (auto& block : blocks)
    for (auto& b : block)
      b = static_cast<uint8_t>(gen());
  return blocks;
}

// Returns the bytes 0 to 15. The GCM benchmark also feeds them to the hash table.
std::vector<uint8_t> key128()
{
  std::vector<uint8_t> key(16);
  for (int i = 0; i < 16; ++i)
    key[i] = static_cast<uint8_t>(i);
  return key;
}

/// Arguments: slot count, bootstrap gap.
void BM_AesCtrBatchInt16(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  auto he = aesContext(slots, static_cast<int>(state.range(1)));
  AesKey key(*he);
  key.heEncrypt(key128(), false);
  const AesConverter converter(*he, key);
  // One block per slot, so 256 slots decrypt 256 blocks in a single call.
  const Blocks blocks = randomBlocks(slots);
  const NumberConfig config = NumberConfig::integer(SIZE_16_BIT, SIGNED);
  for (auto _ : state)
    benchmark::DoNotOptimize(converter.decryptAesCtr(AesUtils::getEmptyIv(), blocks, config));
  // This counter kind multiplies the value by the iteration count and divides by the measured
  // time: 256 slots in one iteration of 2 s would report 128 blocks/s.
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(slots), benchmark::Counter::kIsIterationInvariantRate);
}
// Gap 8 runs with automatic bootstrapping off and gap 4 with it on, because aesContext enables it
// below 5.
BENCHMARK(BM_AesCtrBatchInt16)
    ->Args({4, 8})
    ->Args({16, 8})
    ->Args({256, 8})
    ->Args({16, 4})
    ->Args({256, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Four blocks on four slots: thousands of operations on tiny tiles, where the
// cost of profiling each operation shows.
void BM_AesCtrFourBlocksOneThread(benchmark::State& state)
{
  // Declared first so that key encryption also runs on one thread, and so that the old thread
  // count comes back only after the other locals are destroyed.
  const bench::ThreadScope oneThread(1);
  auto he = aesContext(4, 8);
  AesKey key(*he);
  key.heEncrypt(key128(), false);
  const AesConverter converter(*he, key);
  const Blocks blocks = randomBlocks(4);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        converter.decryptAesCtr(AesUtils::getEmptyIv(), blocks, NumberConfig::bit()));
}
BENCHMARK(BM_AesCtrFourBlocksOneThread)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// subBytes acts on the state itself, so each iteration encrypts a new one while the timer is
// paused.
void BM_AesSubBytes(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  auto he = aesContext(slots, 8);
  for (auto _ : state) {
    state.PauseTiming();
    AesState aesState(*he, true);
    // The 8 repeats the gap given to aesContext; change both together.
    aesState.heEncrypt(randomBlocks(slots), 8);
    state.ResumeTiming();
    aesState.subBytes();
  }
}
BENCHMARK(BM_AesSubBytes)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// The key is encrypted with true here, unlike the false elsewhere, and rebuilt in each iteration
// because uncompress changes it.
void BM_AesKeyUncompress(benchmark::State& state)
{
  auto he = aesContext(2048, 8);
  for (auto _ : state) {
    state.PauseTiming();
    AesKey key(*he);
    key.heEncrypt(key128(), true);
    state.ResumeTiming();
    key.uncompress();
  }
}
BENCHMARK(BM_AesKeyUncompress)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AesGcmBatch(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  auto he = aesContext(slots, 8);
  AesKey key(*he);
  key.heEncrypt(key128(), false);
  auto table = std::make_shared<AesHTable>(*he);
  table->heEncrypt(key128(), 0);
  AesConverter converter(*he, key);
  // The table is attached after construction, so this converter cannot be const as in the
  // counter-mode benchmarks.
  converter.setHTable(table);
  // One block fewer than the slots: 15 blocks for 16 slots.
  const Blocks blocks = randomBlocks(slots - 1);
  const std::vector<uint8_t> tag(16, 0);
  for (auto _ : state) {
    CTile indicator(*he);
    benchmark::DoNotOptimize(converter.decryptAesGcm(indicator, AesUtils::getEmptyIv(), blocks, tag,
                                                     NumberConfig::bit()));
  }
}
BENCHMARK(BM_AesGcmBatch)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
