#include "math/MathUtils.h"

#include <benchmark/benchmark.h>

using namespace vostrine;

// Rotation offsets and chain indexes are reduced with mod on every tile operation.
static void BM_IntMod(benchmark::State& state)
{
  int value = -123456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MathUtils::mod(value, 4096));
    ++value;
  }
}
BENCHMARK(BM_IntMod);

static void BM_IsEqual(benchmark::State& state)
{
  double a = 1.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MathUtils::isEqual(a, 1.0 + 1e-12, 1e-10));
    a += 1e-15;
  }
}
BENCHMARK(BM_IsEqual);
