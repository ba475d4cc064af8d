#ifndef VOSTRINE_HEBASE_UTILS_PARALLEL_PARALLELUTILS_H
#define VOSTRINE_HEBASE_UTILS_PARALLEL_PARALLELUTILS_H

// The parallel loops of the library, run on its own worker pool:
// - ParallelUtils: parallelFor and parallelForChains, and what each call site
//   learns of whether its teams pay;
// - WorkerPool: the helper threads, where each runs, and a loop's shared work;
// - FreeCoresMeter: the cores of the process that other work leaves free, and
//   which (what counts as free: FreeCoresMeter.h);
// - CpuQuota: the process's cgroup CPU limit;
// - ChainSteps: which step of chained iterations a thread takes next;
// - OmpRuntime: OpenMP's queries, answered safely while the process exits.
// Rules: no OpenMP region runs in the library, every loop on this pool; a
// loop rethrows the first exception of its iterations on its caller; a team
// is only as large as parallelFor below allows, and a loop inside a loop body
// runs serially; the child of a fork makes its own pool and meter.

#include "hebase/utils/parallel/OmpRuntime.h"

#include <omp.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

namespace vostrine {

namespace detail {
/// Tells the CPU that the thread spins, waiting for another.
inline void cpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Depth of parallelFor bodies running on this thread, serial runs included.
inline thread_local int parallelLoopDepth = 0;

// Marks the running thread as inside a loop body for its lifetime.
struct ParallelLoopScope
{
  ParallelLoopScope() noexcept { ++parallelLoopDepth; }
  ~ParallelLoopScope() { --parallelLoopDepth; }
  ParallelLoopScope(const ParallelLoopScope&) = delete;
  ParallelLoopScope& operator=(const ParallelLoopScope&) = delete;
};
} // namespace detail

/// True on a thread that runs the body of a parallel loop, whether the loop
/// runs over a team or serially, or that is inside an OpenMP parallel region.
/// Work that depends on it (profiling sections) then behaves the same at every
/// team size.
inline bool inParallelLoop() noexcept
{
  return detail::parallelLoopDepth > 0 || detail::ompInParallel();
}

/// Keeps the first exception thrown by work that runs on several threads (an
/// OpenMP parallel region, the iterations of a parallel loop) so that it can be
/// rethrown on the calling thread afterwards: no exception may leave a
/// parallel region.
///
///   OmpExceptionCatcher errors;
///   #pragma omp parallel for
///   for (int i = 0; i < n; ++i)
///     errors.run([&] { work(i); });
///   errors.rethrow();
class OmpExceptionCatcher
{
public:
  /// Runs f, keeping its exception (the first of all) instead of letting it out.
  template <typename F>
  void run(const F& f) noexcept
  {
    try {
      f();
    } catch (...) {
      keep(std::current_exception());
    }
  }

  /// Keeps error unless an exception is kept already.
  void keep(std::exception_ptr error) noexcept
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!kept)
      kept = std::move(error);
  }

  /// Takes the kept exception, or null, out: it ends on the calling thread,
  /// whichever thread drops the catcher last.
  std::exception_ptr take() noexcept
  {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(kept, nullptr);
  }

  /// Rethrows the kept exception, if any. Call after the parallel region.
  void rethrow() const
  {
    if (kept)
      std::rethrow_exception(kept);
  }

private:
  std::mutex mutex;
  std::exception_ptr kept;
};

namespace detail {
/// Of a call site's loops that have their caller alone and go unnoted (cheap
/// ones), every this many-th glances at the wall clock (no system call): where
/// it took long enough to be worth noting, the site's next such loop notes and
/// times it again.
constexpr int aloneLoopsBetweenGlances = 64;

/// What a loop's call site has learned: the cost of one iteration, and how
/// much work each thread of a team needs there to pay for the team. Teams of
/// few threads over few iterations lose to the caller alone in ways no fixed
/// rule foresees (waking helpers, helpers sharing a core, iterations over data
/// that is hot in the caller's cache), so each site keeps what its own teams
/// gained. Constant-initialised: a site's statics need no guard.
struct LoopCost
{
  // Nanoseconds of the caller's CPU time when it runs the loop alone (lowered
  // when a team's iterations take less); -1 before the first measurement.
  std::atomic<std::int64_t> nanosPerIteration{-1};
  // Serial nanoseconds per thread below which a team lost here; 0: none lost.
  std::atomic<std::int64_t> teamFloorNanos{0};
  // Loops below the floor until a team is tried there again, and the wait
  // after that try if it loses too.
  std::atomic<int> loopsUntilProbe{0};
  std::atomic<int> probeInterval{0};
  // Set while the next loop tries again a team that lost as it woke helpers.
  std::atomic<bool> retryingWarm{false};
  // Loops that may have a team until one runs serially to check the cost of
  // an iteration on the caller alone, and the wait after that check.
  std::atomic<int> loopsUntilSerialCheck{4};
  std::atomic<int> serialCheckInterval{0};
  // The caller's CPU time per iteration of the site's last loop that had the
  // caller alone and noted it (-1: none yet): whether the next such loop
  // costs enough to be worth noting.
  std::atomic<std::int64_t> aloneNanosPerIteration{-1};
  // The site's unnoted loops on the caller alone until the next that glances.
  // The site's own count: one count per thread over all sites could end on
  // the same site every time (two sites in turn, an even count), and the
  // other's loops would never be glanced at again.
  std::atomic<int> aloneLoopsUntilGlance{aloneLoopsBetweenGlances};
};

/// How a team run went: the serial time its iterations would have taken on
/// the caller alone (as the site's serial runs cost them, or the CPU time of
/// all of them on whichever thread, if less) against the wall time the team
/// took, wake-up included.
struct TeamRun
{
  int team = 0;
  std::int64_t serialNanos = 0;
  std::int64_t teamNanos = 0;
  bool probe = false; // tried below the site's floor
  bool woke = false;  // helpers had to be woken or started
};

/// The team that cost allows for work nanoseconds of serial work when the
/// general rules allow team threads (2 or more): smaller, or 1, below the
/// site's floor, except on a loop that probes whether a team pays again
/// (then probe is set and team comes back); 1 as well on a loop of at most a
/// millisecond of work that checks what the site's loops cost the caller
/// alone (the 4th such that may have a team, then every 8th, 16th and so on
/// up to every 1024th).
int siteTeamSize(LoopCost& cost, std::int64_t work, int team, bool& probe) noexcept;

/// Raises the site's floor after a team that did not pay (it must save at
/// least a tenth of the serial time), and lowers it after a probe that paid;
/// probes come sooner again only once a team pays outside a probe.
/// A team that lost as it woke its helpers is tried again at the next loop,
/// which finds them awake if it follows soon: loops in close succession keep
/// their helpers awake, and only such a retry tells whether they pay.
void learnFromTeamRun(LoopCost& cost, const TeamRun& run) noexcept;

using LoopRunner = void (*)(const void* body, std::int64_t index);

template <typename Index, typename Body>
void runLoopBody(const void* body, std::int64_t index)
{
  (*static_cast<const Body*>(body))(static_cast<Index>(index));
}

/// The threads worth using for the given iterations of nanosPerIteration each
/// (-1: not known), at most maxThreads; 1 means serial.
int loopTeamSize(std::int64_t nanosPerIteration, std::int64_t iterations, int maxThreads);

/// The cores that other work leaves to this process's loops, as the process's
/// FreeCoresMeter counts them (FreeCoresMeter.h says what is free), or as
/// overrideMeter sets them.
int coresLeftByOthers() noexcept;

/// Where helpers go while tests override the meter.
enum class Helpers
{
  leftBe,      // where they are
  callersCpus, // over the CPUs the caller may run on, as without a test
};

/// What tests put in place of the process's meter, whose answers depend on the
/// CPUs and the load of the machine they run on. An answer of 0 is the
/// meter's own.
struct MeterOverride
{
  int coresAllowed = 0; // in maxTeamSize()
  int coresLeft = 0;    // in coresLeftByOthers()
  // Where helpers go while an answer is overridden.
  Helpers helpers = Helpers::leftBe;
  // With Helpers::callersCpus, the CPUs that count as free for the loops:
  // helpers spread over those of the caller's, one each, as over those the
  // meter finds free. None: over all of the caller's, not spread.
  cpu_set_t freeCpus{};
};

/// Loops answer as override says from now on; MeterOverride{} is the meter
/// again.
void overrideMeter(const MeterOverride& override) noexcept;

/// The clocks that loops time teams (wall) and iterations (the calling
/// thread's CPU time) with, in nanoseconds, and the wall clock that a loop on
/// its caller alone glances at now and then, to find a call site whose loops
/// became costly without a system call (glance). Tests replace them (nullptr:
/// the system's again) so that what a site learns does not depend on the
/// machine's speed or load.
using LoopClock = std::int64_t (*)() noexcept;
void setLoopClocks(LoopClock wall, LoopClock threadCpu, LoopClock glance = nullptr) noexcept;

/// Whose CPU time a thread of the loops notes for the meter: a loop's caller's
/// (noteCallerLoopCpuTime) or a pool worker's (noteLoopCpuTime).
enum class LoopThread
{
  caller,
  worker,
};

/// From now on the calling thread notes its CPU time, by the loops' clock, as
/// the loops' own; what it used before is not theirs. A caller starts as its
/// outermost loop starts, a worker once. A loop that has its caller alone
/// notes only where its call site's loops cost enough for the meter to tell
/// (a tenth of a millisecond): reading a thread's CPU clock is a system call,
/// which a loop of a few microseconds would pay twice.
void startNotingLoopCpuTime(LoopThread who) noexcept;

/// Notes the calling thread's CPU time since its last note, or since it
/// started noting, on the CPU it runs on now, which is where it ran it: call
/// before every wait that may sleep (it may wake on another CPU). Nothing on a
/// thread that does not note.
void noteLoopCpuTimeSoFar() noexcept;

/// Notes the rest and stops noting: a caller as its outermost loop ends.
void stopNotingLoopCpuTime() noexcept;

/// The engine of parallelFor, for a body behind runner; at most threadsAtMost
/// threads when it is positive. Returns what an iteration cost as this loop
/// measured it (the site keeps it too), or -1 when it measured nothing.
std::int64_t runLoop(std::int64_t count, bool parallel, LoopCost& cost, LoopRunner runner,
                     const void* body, int threadsAtMost = 0);
} // namespace detail

/// The most threads a parallel loop started on the calling thread may use:
/// omp_get_max_threads(), at most the cores the process's FreeCoresMeter
/// allows (its CPUs and its CPU limit: FreeCoresMeter::coresAllowed), or that
/// overrideMeter sets. 1 inside a loop body or an OpenMP parallel region.
int maxTeamSize() noexcept;

/// Runs body(i) for every i in [0, count), in any order and on any threads;
/// the first exception of any iteration is rethrown on the calling thread once
/// every iteration has run.
///
/// Threads help only when the loop pays for them: never for fewer than two
/// iterations, never more threads than iterations, than maxTeamSize() or than
/// coresLeftByOthers() (on busy cores a loop runs at serial speed instead of
/// waiting for helpers the system does not schedule), not when the remaining
/// work is too small, and not where the call site's teams did not pay. When
/// the call site's cost is not known to be high, its first iteration is timed
/// in the caller's CPU time before the rest is shared out: an iteration that
/// blocks (on a lock, on I/O) looks cheap. Helpers come from a small pool of
/// the library's own threads; iterations are claimed dynamically and the
/// caller works too, so a helper that the system does not schedule in time
/// delays nobody. A loop inside a loop body or inside an OpenMP parallel
/// region runs serially.
template <typename Index, typename Body>
void parallelFor(Index count, bool parallel, const Body& body)
{
  static_assert(std::is_integral_v<Index>, "parallelFor counts with an integer");
  // One per call site: every lambda has a type of its own.
  static detail::LoopCost cost;
  detail::runLoop(static_cast<std::int64_t>(count), parallel, cost,
                  &detail::runLoopBody<Index, Body>, &body);
}

/// As parallelFor(count, true, body).
template <typename Index, typename Body>
void parallelFor(Index count, const Body& body)
{
  parallelFor(count, true, body);
}

namespace detail {
// With this many chains for each thread a team may have, whole chains are
// shared out as a loop's iterations: a thread that is slower than the rest
// then delays the loop by less than a chain's share.
constexpr int chainsPerThreadForWholeChains = 4;

/// What a chained loop's call site has learned, of its loops over whole chains
/// and of those over single steps: their iterations cost differently. The cost
/// of an iteration of steps is that of a step as the site's last loop of
/// either kind measured it: a loop over whole chains updates it too.
struct ChainSiteCost
{
  LoopCost wholeChains;
  LoopCost steps;
};

using ChainRunner = void (*)(const void* body, int chain, int step);

template <typename Body>
void runChainStep(const void* body, int chain, int step)
{
  (*static_cast<const Body*>(body))(chain, step);
}

/// The engine of parallelForChains, for a body behind runner.
void runChains(int count, int steps, bool parallel, ChainSiteCost& cost, ChainRunner runner,
               const void* body);
} // namespace detail

/// Runs body(chain, step) for every chain in [0, count) and step in
/// [0, steps): the steps of a chain one after the other and in order, those of
/// different chains on any threads, as parallelFor does with its iterations.
/// Where there are few chains for the threads of a team (a tile each, say)
/// and their steps are long enough to hand from one thread to another (a fifth
/// of a millisecond), threads take single steps as ChainSteps hands them out
/// (ChainSteps.h), so that a thread slowed by other work holds no chain back.
/// The first exception of any step is rethrown on the calling thread once
/// every chain has ended; a chain whose step threw runs none of its later
/// steps.
template <typename Body>
void parallelForChains(int count, int steps, bool parallel, const Body& body)
{
  // One per call site: every lambda has a type of its own.
  static detail::ChainSiteCost cost;
  detail::runChains(count, steps, parallel, cost, &detail::runChainStep<Body>, &body);
}

} // namespace vostrine

#endif
