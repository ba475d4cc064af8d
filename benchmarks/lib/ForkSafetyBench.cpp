// What a ranked, fork-registered lock costs over a plain mutex: an uncontended
// lock and unlock, alone and nested inside a lock of a lower rank, and reading
// a lazily made object once it is made.

#include "hebase/utils/ForkSafety.h"

#include "seal/util/forksafestatic.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

using namespace vostrine;

namespace {

void BM_PlainMutexLockUnlock(benchmark::State& state)
{
  std::mutex mutex;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    benchmark::DoNotOptimize(&mutex);
  }
}
BENCHMARK(BM_PlainMutexLockUnlock);

void BM_ForkSafeMutexLockUnlock(benchmark::State& state)
{
  ForkSafeMutex mutex(ForkLockRank::compressionCache);
  for (auto _ : state) {
    std::lock_guard<ForkSafeMutex> lock(mutex);
    benchmark::DoNotOptimize(&mutex);
  }
}
BENCHMARK(BM_ForkSafeMutexLockUnlock);

void BM_ForkSafeMutexNested(benchmark::State& state)
{
  ForkSafeMutex outer(ForkLockRank::tensorRepository);
  ForkSafeMutex inner(ForkLockRank::tileMappings);
  std::lock_guard<ForkSafeMutex> held(outer);
  for (auto _ : state) {
    std::lock_guard<ForkSafeMutex> lock(inner);
    benchmark::DoNotOptimize(&inner);
  }
}
BENCHMARK(BM_ForkSafeMutexNested);

void BM_ForkSafeStaticGet(benchmark::State& state)
{
  static constinit seal::util::ForkSafeStatic<std::string> text;
  for (auto _ : state)
    benchmark::DoNotOptimize(&text.get([] { return std::string("made"); }));
}
BENCHMARK(BM_ForkSafeStaticGet);

} // namespace
