// The cost of profiling one operation: the clocks, a push/pop pair, a scoped
// measure and a section, each with names as long as the backends use (past the
// small-string buffer), and the pattern of one mockup ciphertext operation.

#include "hebase/utils/TimerSection.h"
#include "hebase/utils/VostrineTimer.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <chrono>

using namespace vostrine;

static void BM_ProcessCpuClock(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(VostrineTimer::getProcessCPUTime());
}
BENCHMARK(BM_ProcessCpuClock);

static void BM_SteadyClock(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClock);

// A scoped measure is taken around every backend call.
static void BM_ScopedTimer(benchmark::State& state)
{
  for (auto _ : state)
    VostrineTimer timer("MockupCiphertext::benchScoped");
}
BENCHMARK(BM_ScopedTimer);

static void BM_ScopedTimerContended(benchmark::State& state)
{
  for (auto _ : state)
    VostrineTimer timer("MockupCiphertext::benchContended");
}
BENCHMARK(BM_ScopedTimerContended)->Threads(4);

// Scoped measures inside a parallel region, where every thread feeds one section.
static void BM_ScopedTimerInParallelRegion(benchmark::State& state)
{
  constexpr int perThread = 1000;
  for (auto _ : state) {
#pragma omp parallel for num_threads(4) schedule(static)
    for (int i = 0; i < 4 * perThread; ++i)
      VostrineTimer timer("MockupCiphertext::benchParallel");
  }
  state.SetItemsProcessed(state.iterations() * 4 * perThread);
}
BENCHMARK(BM_ScopedTimerInParallelRegion)->UseRealTime();

// push/pop open a section around every ciphertext operation.
static void BM_PushPop(benchmark::State& state)
{
  for (auto _ : state) {
    VostrineTimer::push("MockupCiphertext::benchSection");
    VostrineTimer::pop();
  }
}
BENCHMARK(BM_PushPop);

static void BM_TimerSection(benchmark::State& state)
{
  for (auto _ : state)
    TimerSection section("MockupCiphertext::benchSection");
}
BENCHMARK(BM_TimerSection);

// One mockup operation: a section with a scoped measure of the raw call inside.
static void BM_SectionWithScopedTimer(benchmark::State& state)
{
  for (auto _ : state) {
    TimerSection section("MockupCiphertext::benchOperation");
    VostrineTimer timer("MockupCiphertext::benchOperationRaw");
  }
}
BENCHMARK(BM_SectionWithScopedTimer);
