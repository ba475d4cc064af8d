#ifndef VOSTRINE_BENCHMARKS_BENCHSUPPORT_H
#define VOSTRINE_BENCHMARKS_BENCHSUPPORT_H

// Contexts and OpenMP thread settings shared by the benchmarks.

#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/parallel/FreeCoresMeter.h"
#include "hebase/utils/parallel/WorkerPool.h"
#include "math/tiletensor/CTileTensor.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vostrine::bench {

/// A mockup of the given slots and depth (40-bit scale, 10 integer bits),
/// without security.
inline std::shared_ptr<MockupContext> newMockup(int slots, int depth)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

/// A SEAL CKKS context of the given slots and depth at 128-bit security
/// (40-bit scale, 10 integer bits), without a conjugation key; keys, when
/// given, chooses the rotation keys (the default: powers of two).
inline std::shared_ptr<SealCkksContext> newSeal(int slots,
                                                int depth,
                                                const std::function<void(PublicFunctions&)>& keys = {})
{
  HeConfigRequirement req(slots, depth, 40, 10, 128);
  req.publicFunctions.conjugate = FALSE;
  if (keys)
    keys(req.publicFunctions);
  auto he = std::make_shared<SealCkksContext>();
  he->init(req);
  return he;
}

/// The contexts of the function-evaluation benchmarks, made on first use:
/// 0 a mockup, any other index SEAL CKKS without rotation keys; both 8192
/// slots and depth 6.
inline const HeContext& functionBenchContext(int index)
{
  static std::map<int, std::shared_ptr<HeContext>> contexts;
  std::shared_ptr<HeContext>& he = contexts[index];
  if (!he) {
    if (index == 0)
      he = newMockup(8192, 6);
    else
      he = newSeal(8192, 6, [](PublicFunctions& keys) { keys.rotate = NO_ROTATIONS; });
  }
  return *he;
}

/// Values in [-0.5, 0.5) for every slot of he.
inline std::vector<double> benchValues(const HeContext& he)
{
  std::vector<double> values(he.slotCount());
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = 0.001 * static_cast<double>(i % 1000) - 0.5;
  return values;
}

enum Backend
{
  SEAL = 0,
  MOCKUP = 1
};

/// The contexts of the tile-tensor benchmarks at N = 16384 (8192 slots,
/// depth 5), one per backend, made on first use; sealKeys chooses the
/// rotation keys of SEAL CKKS.
class BackendContexts
{
public:
  explicit BackendContexts(std::function<void(PublicFunctions&)> sealKeys = {})
      : sealKeys(std::move(sealKeys))
  {}

  const HeContext& get(Backend backend)
  {
    std::shared_ptr<HeContext>& he = contexts[backend];
    if (!he) {
      if (backend == SEAL)
        he = newSeal(8192, 5, sealKeys);
      else
        he = newMockup(8192, 5);
    }
    return *he;
  }

private:
  std::function<void(PublicFunctions&)> sealKeys;
  std::shared_ptr<HeContext> contexts[2];
};

/// Runs the benchmark body with the given number of OpenMP threads (0: all),
/// and restores the previous number after it.
class ThreadScope
{
public:
  explicit ThreadScope(int threads) : old(omp_get_max_threads())
  {
    if (threads > 0)
      omp_set_num_threads(threads);
  }
  ~ThreadScope() { omp_set_num_threads(old); }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

private:
  int old;
};

/// Counts the CPU time that the worker pool's helpers and the benchmark's own
/// thread use from its making to report(), which sets per-iteration counters:
/// helpers_cpu_ms, caller_cpu_ms and helpers_per_caller, their ratio (helpers
/// that spin for loops that do not come show there).
class HelperCpu
{
public:
  HelperCpu() : helpers(detail::workersCpuNanos()), caller(detail::threadCpuClockNanos()) {}

  void report(benchmark::State& state) const
  {
    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    const double helpersMs = 1e-6 * static_cast<double>(detail::workersCpuNanos() - helpers) / iterations;
    const double callerMs =
        1e-6 * static_cast<double>(detail::threadCpuClockNanos() - caller) / iterations;
    state.counters["helpers_cpu_ms"] = helpersMs;
    state.counters["caller_cpu_ms"] = callerMs;
    state.counters["helpers_per_caller"] = callerMs > 0 ? helpersMs / callerMs : 0.0;
  }

private:
  std::int64_t helpers;
  std::int64_t caller;
};

/// Times op on a fresh copy of src in every iteration; the copy is not timed.
template <typename Op>
void timeOnCopies(benchmark::State& state, const CTileTensor& src, Op op)
{
  for (auto _ : state) {
    state.PauseTiming();
    CTileTensor t(src);
    state.ResumeTiming();
    op(t);
    benchmark::DoNotOptimize(t);
  }
}

} // namespace vostrine::bench

#endif
