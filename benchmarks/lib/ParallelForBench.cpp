// The cost of parallelFor around bodies of known length: a loop of n
// iterations that each take the given microseconds of CPU time, at one
// thread and at the default team size. Run it beside a busy load too: a loop
// must not become slower than at one thread when the cores are shared.

#include "BenchSupport.h"

#include "hebase/utils/parallel/FreeCoresMeter.h"
#include "hebase/utils/parallel/ParallelUtils.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

using namespace vostrine;

namespace {

// Arithmetic that cannot be optimised away, n rounds.
double work(long long rounds)
{
  double x = 1.0;
  for (long long i = 0; i < rounds; ++i)
    x = x * 1.0000001 + 1e-9;
  return x;
}

// Rounds of work per microsecond of CPU time, measured once: the same amount
// of work whatever else runs on the machine.
long long roundsPerMicrosecond()
{
  static const long long rounds = [] {
    constexpr long long probe = 20'000'000;
    const std::int64_t start = detail::threadCpuClockNanos();
    benchmark::DoNotOptimize(work(probe));
    return static_cast<long long>(probe * 1e3 / static_cast<double>(detail::threadCpuClockNanos() - start));
  }();
  return rounds;
}

/// Arguments: iterations, microseconds per iteration, threads (0: the default team).
void BM_ParallelForSpin(benchmark::State& state)
{
  const int iterations = static_cast<int>(state.range(0));
  const long long rounds = state.range(1) * roundsPerMicrosecond();
  const bench::ThreadScope threads(static_cast<int>(state.range(2)));
  for (auto _ : state)
    parallelFor(iterations, [&](int) { benchmark::DoNotOptimize(work(rounds)); });
  state.counters["serial_us"] = static_cast<double>(iterations * state.range(1));
}

} // namespace

BENCHMARK(BM_ParallelForSpin)
    ->ArgNames({"n", "us", "threads"})
    ->ArgsProduct({{1, 2, 8, 128}, {1, 10, 100, 1000}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

namespace {

/// As BM_ParallelForSpin, with a pause of the given milliseconds before every
/// loop (untimed), in which idle helpers stop polling and sleep: what a loop
/// pays to wake them, and what a call site learns when it comes after a pause.
/// Arguments: iterations, microseconds per iteration, threads, pause.
void BM_ParallelForAfterPause(benchmark::State& state)
{
  const int iterations = static_cast<int>(state.range(0));
  const long long rounds = state.range(1) * roundsPerMicrosecond();
  const bench::ThreadScope threads(static_cast<int>(state.range(2)));
  const auto pause = std::chrono::milliseconds(state.range(3));
  for (auto _ : state) {
    std::this_thread::sleep_for(pause);
    const auto start = std::chrono::steady_clock::now();
    parallelFor(iterations, [&](int) { benchmark::DoNotOptimize(work(rounds)); });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["serial_us"] = static_cast<double>(iterations * state.range(1));
}

} // namespace

BENCHMARK(BM_ParallelForAfterPause)
    ->ArgNames({"n", "us", "threads", "pause_ms"})
    ->ArgsProduct({{2, 4, 8}, {100, 1000}, {1, 0}, {20}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

namespace {

/// A loop of 8 iterations of 200 us that each hold one lock throughout: no
/// team can beat the caller alone, and the call site learns to run serially.
/// What the pool's helpers spend beside it over 100 loops after 100 untimed
/// ones, probes included, shows in helpers_per_caller.
void BM_ParallelForLosingSite(benchmark::State& state)
{
  std::mutex lock;
  const long long rounds = 200 * roundsPerMicrosecond();
  const auto loop = [&] {
    parallelFor(8, [&](int) {
      const std::lock_guard<std::mutex> held(lock);
      benchmark::DoNotOptimize(work(rounds));
    });
  };
  for (int i = 0; i < 100; ++i)
    loop();
  const bench::HelperCpu cpu;
  for (auto _ : state)
    loop();
  cpu.report(state);
}

} // namespace

BENCHMARK(BM_ParallelForLosingSite)->Iterations(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

namespace {

/// What a loop pays to learn the free cores: mostly the cached answer, and
/// every few milliseconds a read of the process's CPUs in /proc/stat.
void BM_CoresLeftByOthers(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(detail::coresLeftByOthers());
}

/// The system's readings but for the wall clock, which jumps a second at every
/// look: every question to a meter takes a sample.
class SampleAtEveryLook final : public detail::CoreReadings
{
public:
  std::int64_t wallNanos() const noexcept override { return wall += 1'000'000'000; }

private:
  mutable std::int64_t wall = 0;
};

/// One read of the CPUs' load, as a sample costs it.
void BM_FreeCoresMeterSample(benchmark::State& state)
{
  const SampleAtEveryLook readings;
  detail::FreeCoresMeter meter(readings);
  for (auto _ : state)
    benchmark::DoNotOptimize(meter.coresLeft());
}

} // namespace

BENCHMARK(BM_CoresLeftByOthers);
BENCHMARK(BM_FreeCoresMeterSample)->Unit(benchmark::kMicrosecond);
