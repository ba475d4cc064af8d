#ifndef VOSTRINE_HEBASE_UTILS_PARALLEL_WORKERPOOL_H
#define VOSTRINE_HEBASE_UTILS_PARALLEL_WORKERPOOL_H

#include "hebase/utils/parallel/ParallelUtils.h"

#include <sched.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

namespace vostrine::detail {

/// Where the helpers of a loop run: on cpus (the caller's), or, when
/// spreadOver holds CPUs (those of the caller's that the meter found free for
/// the loops), each on one of them of its own other than the caller's. The
/// scheduler wakes a helper on an idle CPU, but leaves it queued beside
/// another thread of the team rather than move it to a CPU that runs niced
/// work, which the meter counts as free (FreeCoresMeter.h); one helper per
/// CPU takes them all, and none goes to a CPU that others keep busy. An empty
/// cpus leaves helpers where they are.
struct HelperPlacement
{
  cpu_set_t cpus{};
  cpu_set_t spreadOver{};
  int callerCpu = -1;

  bool spreads() const noexcept { return CPU_COUNT(&spreadOver) > 0; }
};

/// The CPUs of spreadOver that the helpers of one loop took, one each; the
/// caller's is taken from the start. Thread-safe.
class CpuClaims
{
public:
  explicit CpuClaims(const HelperPlacement& placement) noexcept;

  /// Takes a CPU of placement.spreadOver for a helper that ran on preferred
  /// last (-1: none): that one while it is free and nobody took it, so that
  /// a helper's data stays where it is, else the first one nobody took; -1
  /// when every one is taken.
  int claim(const HelperPlacement& placement, int preferred) noexcept;

  /// Gives back a CPU that claim returned, for another helper to take.
  void release(int cpu) noexcept;

private:
  bool take(int cpu) noexcept;

  static constexpr int bitsPerWord = 64;
  std::array<std::atomic<std::uint64_t>, CPU_SETSIZE / bitsPerWord> taken{};
};

/// The CPUs of the calling thread, as placeWorker reads and sets them: the
/// system's, or a test's in their place.
class ThreadAffinity
{
public:
  /// The system calls for the calling thread.
  static ThreadAffinity& ofThisThread() noexcept;

  /// The CPUs the thread may run on; false when they cannot be read.
  virtual bool read(cpu_set_t& cpus) noexcept;
  /// Confines the thread to cpus; false when the system refuses them.
  virtual bool pin(const cpu_set_t& cpus) noexcept;
  /// The CPU the thread runs on, or -1.
  virtual int runningOn() noexcept;

protected:
  ThreadAffinity() = default;
  ~ThreadAffinity() = default;
};

/// Moves the calling worker where placement puts it, unless its CPUs are
/// those already: read each time, since others may have moved it since it was
/// placed (taskset, a cpuset changed). False when the helpers are spread and no
/// free CPU is left for it, or the one it took is refused: it sits the loop out
/// rather than share a CPU, and a refused CPU stays free for another helper.
/// A worker that is not spread and is refused runs where it is.
bool placeWorker(const HelperPlacement& placement, CpuClaims& claims,
                 ThreadAffinity& affinity) noexcept;

/// One loop over [begin, end) shared by its calling thread and the pool's
/// workers. Iterations are claimed from an atomic counter in chunks of grain,
/// so nobody waits for a thread that has not started. The first chunks are
/// reserved, one for each seat: the caller's seat is 0 and helpers take seats
/// from 1, each the seat it had in its last loop where that is free, and each
/// thread runs its own chunk before any other. A loop that runs again over
/// the same data on the same team then puts each chunk on the thread that ran
/// it last time, whose caches hold what it wrote there: a chunk that moves to
/// another core reads every line from the first core's caches, which on some
/// machines costs more than the arithmetic on it. A reserved chunk whose
/// helper never comes is run by whoever runs out of work first; the caller's
/// is always the caller's, since it always comes. The job lives on the heap
/// and is shared: a worker that arrives after the loop is over only finds the
/// counter exhausted and never touches the caller's body.
class LoopJob
{
public:
  /// The caller's seat.
  static constexpr int callerSeat = 0;

  /// threadCpu is the clock of a thread's CPU time that the job sums.
  LoopJob(std::int64_t begin, std::int64_t end, std::int64_t grain, LoopRunner runner,
          const void* body, int seats, LoopClock threadCpu, const HelperPlacement& placement);

  /// Takes one of the seats for a helper, preferred where it is free (a
  /// helper's seat in its last loop; -1: none), else the first free one: its
  /// number, or -1 when none is left or all the work is claimed already.
  int join(int preferred = -1) noexcept;

  /// Claims and runs chunks, seat's own first, until none is left; returns
  /// the iterations run. Exceptions are kept (the first one) instead of
  /// leaving. The loop is over only once the caller has worked too.
  std::int64_t work(int seat) noexcept;

  /// Returns once every iteration has finished.
  void waitUntilFinished() noexcept;

  /// Takes the first exception of any iteration, or null, out of the job, so
  /// that it ends on the caller's thread whichever thread drops the job last.
  /// Call after waitUntilFinished.
  std::exception_ptr takeError() noexcept;

  bool hasUnclaimedWork() const noexcept;

  const HelperPlacement& helperPlacement() const noexcept { return placement; }

  /// The CPUs of their own that the loop's helpers took.
  CpuClaims& cpuClaims() noexcept { return claims; }

  /// The CPU time that the threads spent on the iterations, together: what
  /// the loop costs one thread. Complete after waitUntilFinished.
  std::int64_t cpuNanos() const noexcept;

private:
  /// At most this many chunks are reserved, and seats chosen: a bit each.
  static constexpr int maxReservedChunks = 64;
  static constexpr int maxChosenSeats = 64;

  /// The first iteration of the next chunk for seat, whose own chunk was
  /// tried already when ownTried is set (it is set on return), or -1 when
  /// every chunk is claimed.
  std::int64_t claim(int seat, bool& ownTried) noexcept;
  void finish(std::int64_t iterations) noexcept;

  const std::int64_t begin;
  const std::int64_t end;
  const std::int64_t grain;
  const std::int64_t total;
  const LoopRunner runner;
  const void* const body;
  const LoopClock threadCpu;
  const HelperPlacement placement;
  const int helperSeats;
  const int reservedChunks;
  const std::uint64_t allReserved;
  CpuClaims claims;

  std::atomic<std::int64_t> next;
  std::atomic<std::uint64_t> reservedTaken{0};
  // Seats 1 .. maxChosenSeats - 1, a bit each; those above go in turn.
  std::atomic<std::uint64_t> seatsTaken{0};
  std::atomic<std::int64_t> finished{0};
  std::atomic<std::int64_t> cpu{0};
  std::atomic<int> seatsAboveChosen;

  std::mutex mutex;
  std::condition_variable done;
  bool allFinished = false;
  OmpExceptionCatcher errors;
};

/// How an offer of a loop to the worker pool went.
enum class Offer
{
  refused, // another loop of another thread holds the pool
  polled,  // workers that were polling for a loop were enough
  woken,   // sleeping workers were woken, or new ones started
};

/// Offers job to up to helpers of the process-wide worker pool (created on
/// first use, grown on demand, kept until the process ends and made anew in a
/// child after fork). When the offer is refused, the caller runs alone.
Offer offerToWorkers(const std::shared_ptr<LoopJob>& job, int helpers);

/// Ends the offer of job: workers that wake later do not see it any more.
void withdrawFromWorkers(const std::shared_ptr<LoopJob>& job) noexcept;

/// The CPU time the pool's workers have used, in nanoseconds: running loops
/// and polling for them.
std::int64_t workersCpuNanos() noexcept;

/// The highest nice value of the pool's workers, at least 0. A worker runs at
/// the nice value of the thread that started it, whichever threads' loops it
/// helps later: no thread may lower its own.
int highestWorkerNice() noexcept;

} // namespace vostrine::detail

#endif
