#include "hebase/utils/VostrineTimer.h"

#include <benchmark/benchmark.h>

using namespace vostrine;

// A scoped measure is taken around every backend call.
static void BM_ScopedTimer(benchmark::State& state)
{
  for (auto _ : state)
    VostrineTimer timer("benchScoped");
}
BENCHMARK(BM_ScopedTimer);

static void BM_ScopedTimerContended(benchmark::State& state)
{
  for (auto _ : state)
    VostrineTimer timer("benchContended");
}
BENCHMARK(BM_ScopedTimerContended)->Threads(4);

// push/pop open a section around every ciphertext operation.
static void BM_PushPop(benchmark::State& state)
{
  for (auto _ : state) {
    VostrineTimer::push("benchSection");
    VostrineTimer::pop();
  }
}
BENCHMARK(BM_PushPop);
