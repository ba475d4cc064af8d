// What placing a pool worker costs each loop it helps when it runs where the
// placement puts it already, the common case: a read of its CPUs (and, for
// helpers spread over free CPUs, a claim of one). A worker's share of a loop
// is 50 us of work at least.

#include "hebase/utils/parallel/WorkerPool.h"

#include <benchmark/benchmark.h>

#include <sched.h>

using namespace vostrine;

namespace {

/// Argument: whether the helpers are spread, one to a CPU.
void BM_PlaceAPlacedWorker(benchmark::State& state)
{
  cpu_set_t saved;
  if (sched_getaffinity(0, sizeof(saved), &saved) != 0) {
    state.SkipWithError("the thread's CPUs cannot be read");
    return;
  }
  detail::HelperPlacement placement;
  placement.cpus = saved;
  if (state.range(0) != 0)
    placement.spreadOver = saved;
  detail::ThreadAffinity& affinity = detail::ThreadAffinity::ofThisThread();
  for (auto _ : state) {
    detail::CpuClaims claims(placement);
    benchmark::DoNotOptimize(detail::placeWorker(placement, claims, affinity));
  }
  sched_setaffinity(0, sizeof(saved), &saved);
}

} // namespace

BENCHMARK(BM_PlaceAPlacedWorker)->ArgName("spread")->Arg(0)->Arg(1);
