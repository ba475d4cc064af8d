#include "hebase/utils/parallel/WorkerPool.h"

#include "hebase/utils/PerProcess.h"
#include "hebase/utils/parallel/FreeCoresMeter.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vostrine::detail {

namespace {

using Clock = std::chrono::steady_clock;

// An idle worker polls this long for the next loop before it sleeps: loops
// that follow each other closely find their helpers awake and spread over
// the cores, where a sleeping thread can take milliseconds to wake and run
// (an idle virtual CPU, a core it was queued on). Other processes lose little:
// polling stops as soon as the worker is preempted.
// Measured on an 8-core virtual machine: an 8-tile product of CKKS ciphertexts
// between untimed copies took 5-7 ms with 10 ms of polling, 8-9 ms with 2 ms.
constexpr auto workerPoll = std::chrono::milliseconds(10);
// A caller polls this long for its helpers' last iterations before it sleeps.
constexpr auto callerPoll = std::chrono::microseconds(300);
// Idle workers poll only on credit that their work earns: this part of the
// time they ran iterations, at most workerPoll a worker in store. Where teams
// run often, that keeps helpers awake between close loops; where a site's
// teams lose and its loops run serially, helpers that a rare probe or another
// site's short loop woke stop after a fraction of what they did, instead of
// spinning beside the caller on CPU time that other processes, or a
// container's quota, would give it.
constexpr std::int64_t pollCreditDivisor = 8;

// A gap this long between two looks at the clock means the poller lost its
// core to another thread: polling any longer only takes CPU from others.
constexpr auto preemptedGap = std::chrono::microseconds(100);

// Polls ready() for at most limit, and no longer once the thread has been
// preempted; returns its last answer.
template <typename Ready>
bool pollFor(const Ready& ready, Clock::duration limit) noexcept
{
  Clock::time_point last = Clock::now();
  const Clock::time_point stop = last + limit;
  for (unsigned i = 1;; ++i) {
    if (ready())
      return true;
    cpuRelax();
    if (i % 64 == 0) {
      const Clock::time_point now = Clock::now();
      if (now >= stop || now - last > preemptedGap)
        return ready();
      last = now;
    }
  }
}

class WorkerPool
{
public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Offer offer(const std::shared_ptr<LoopJob>& job, int helpers);
  void withdraw(const std::shared_ptr<LoopJob>& job) noexcept;
  std::int64_t cpuNanos() const noexcept;
  void earnPollCredit(std::int64_t workNanos) noexcept;
  int highestNice() const noexcept { return nice.load(std::memory_order_relaxed); }

private:
  void growTo(int count) noexcept;
  // Returns whether it woke any worker.
  bool wakeHelpers(int helpers) noexcept;
  void serve(std::uint64_t seen) noexcept;
  std::shared_ptr<LoopJob> waitForNextJob(std::uint64_t& seen, bool poll) noexcept;
  // Polls for the next offer on the credit there is; whether one came.
  template <typename Ready>
  bool pollOnCredit(const Ready& offered) noexcept;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<LoopJob> current;
  // Raised with every offer; workers compare it with the last one they saw.
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<int> sleeping{0};
  std::atomic<int> polling{0};
  // Nanoseconds that idle workers may still poll, together.
  std::atomic<std::int64_t> pollCredit{0};
  // Written under mutex.
  std::atomic<int> workers{0};
  // The highest nice value of the workers, at least 0.
  std::atomic<int> nice{0};
  std::vector<clockid_t> cpuClocks;
};

Offer WorkerPool::offer(const std::shared_ptr<LoopJob>& job, int helpers)
{
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (current)
      return Offer::refused;
    started = workers.load(std::memory_order_relaxed) < helpers;
    growTo(helpers);
    current = job;
    epoch.fetch_add(1, std::memory_order_release);
  }
  const bool woken = wakeHelpers(helpers);
  return started || woken ? Offer::woken : Offer::polled;
}

void WorkerPool::withdraw(const std::shared_ptr<LoopJob>& job) noexcept
{
  std::lock_guard<std::mutex> lock(mutex);
  if (current == job)
    current.reset();
}

void WorkerPool::growTo(int count) noexcept
{
  const std::uint64_t seen = epoch.load(std::memory_order_relaxed);
  const int creatorNice = threadNiceValue();
  for (int started = workers.load(std::memory_order_relaxed); started < count; ++started) {
    try {
      cpuClocks.reserve(static_cast<std::size_t>(started) + 1);
      std::thread worker([this, seen] { serve(seen); });
      clockid_t clock;
      if (pthread_getcpuclockid(worker.native_handle(), &clock) == 0)
        cpuClocks.push_back(clock);
      worker.detach();
    } catch (const std::exception&) {
      return; // fewer helpers: the loop still completes on the threads it has
    }
    nice.store(std::max(nice.load(std::memory_order_relaxed), creatorNice),
               std::memory_order_relaxed);
    workers.store(started + 1, std::memory_order_relaxed);
  }
}

bool WorkerPool::wakeHelpers(int helpers) noexcept
{
  // Workers that poll see the offer by themselves: only the rest are woken,
  // since each wake-up costs the caller a system call, and a woken worker
  // that finds no seat has cost it for nothing.
  const int needed = helpers - polling.load(std::memory_order_seq_cst);
  const int asleep = sleeping.load(std::memory_order_seq_cst);
  if (needed <= 0 || asleep <= 0)
    return false;
  // All at once from here: a helper woken by another helper may wait on that
  // helper's core for milliseconds before the scheduler moves it.
  if (asleep <= needed) {
    wake.notify_all();
    return true;
  }
  for (int i = 0; i < needed; ++i)
    wake.notify_one();
  return true;
}

void WorkerPool::earnPollCredit(std::int64_t workNanos) noexcept
{
  const std::int64_t most =
      std::chrono::nanoseconds(workerPoll).count() * workers.load(std::memory_order_relaxed);
  std::int64_t credit = pollCredit.load(std::memory_order_relaxed);
  while (!pollCredit.compare_exchange_weak(
      credit, std::clamp<std::int64_t>(credit + workNanos / pollCreditDivisor, 0, most),
      std::memory_order_relaxed)) {
  }
}

template <typename Ready>
bool WorkerPool::pollOnCredit(const Ready& offered) noexcept
{
  const std::int64_t most = std::chrono::nanoseconds(workerPoll).count();
  std::int64_t credit = pollCredit.load(std::memory_order_relaxed);
  std::int64_t granted = 0;
  do {
    granted = std::min(credit, most);
    if (granted <= 0)
      return false;
  } while (!pollCredit.compare_exchange_weak(credit, credit - granted, std::memory_order_relaxed));
  polling.fetch_add(1, std::memory_order_seq_cst);
  const Clock::time_point start = Clock::now();
  const bool found = pollFor(offered, std::chrono::nanoseconds(granted));
  polling.fetch_sub(1, std::memory_order_seq_cst);
  const std::int64_t used =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  if (used < granted)
    pollCredit.fetch_add(granted - used, std::memory_order_relaxed);
  return found;
}

std::shared_ptr<LoopJob> WorkerPool::waitForNextJob(std::uint64_t& seen, bool poll) noexcept
{
  const auto offered = [&] { return epoch.load(std::memory_order_acquire) != seen; };
  const bool found = poll && pollOnCredit(offered);
  // What it ran and polled, where it did: it may sleep now.
  noteLoopCpuTimeSoFar();
  std::shared_ptr<LoopJob> job;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!found) {
      sleeping.fetch_add(1, std::memory_order_seq_cst);
      wake.wait(lock, offered);
      sleeping.fetch_sub(1, std::memory_order_relaxed);
    }
    seen = epoch.load(std::memory_order_relaxed);
    job = current;
  }
  // Its next note counts from where it woke, by the loops' clock of then
  // (tests swap it).
  if (!found)
    noteLoopCpuTimeSoFar();
  return job;
}

void WorkerPool::serve(std::uint64_t seen) noexcept
{
  // Only a worker that found a seat in the last loop polls for the next one:
  // the others would spin beside a team that has no room for them, on cores
  // that other processes may want.
  bool seated = true;
  // Kept from loop to loop, so that each helper of a team that works on the
  // same data again gets the same part of it.
  int lastSeat = -1;
  // All of a worker's time is the loops': it runs them and polls for them.
  startNotingLoopCpuTime(LoopThread::worker);
  for (;;) {
    const std::shared_ptr<LoopJob> job = waitForNextJob(seen, seated);
    const int seat = job ? job->join(lastSeat) : -1;
    seated = seat > 0 &&
             placeWorker(job->helperPlacement(), job->cpuClaims(), ThreadAffinity::ofThisThread());
    if (!seated)
      continue;
    lastSeat = seat;
    ParallelLoopScope scope;
    const Clock::time_point start = Clock::now();
    job->work(seat);
    noteLoopCpuTimeSoFar();
    earnPollCredit(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
}

std::int64_t WorkerPool::cpuNanos() const noexcept
{
  std::int64_t total = 0;
  std::lock_guard<std::mutex> lock(mutex);
  for (const clockid_t clock : cpuClocks)
    total += cpuClockNanos(clock);
  return total;
}

// The child of a fork has none of the parent's workers: it starts a pool of its own.
using ThePool = PerProcess<WorkerPool>;

} // namespace

CpuClaims::CpuClaims(const HelperPlacement& placement) noexcept
{
  if (placement.callerCpu >= 0 && placement.callerCpu < CPU_SETSIZE)
    take(placement.callerCpu);
}

bool CpuClaims::take(int cpu) noexcept
{
  const std::uint64_t bit = std::uint64_t{1} << (cpu % bitsPerWord);
  return (taken[static_cast<std::size_t>(cpu / bitsPerWord)].fetch_or(bit, std::memory_order_relaxed) &
          bit) == 0;
}

int CpuClaims::claim(const HelperPlacement& placement, int preferred) noexcept
{
  if (preferred >= 0 && preferred < CPU_SETSIZE && CPU_ISSET(preferred, &placement.spreadOver) &&
      take(preferred))
    return preferred;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &placement.spreadOver) && take(cpu))
      return cpu;
  return -1;
}

void CpuClaims::release(int cpu) noexcept
{
  if (cpu < 0 || cpu >= CPU_SETSIZE)
    return;
  const std::uint64_t bit = std::uint64_t{1} << (cpu % bitsPerWord);
  taken[static_cast<std::size_t>(cpu / bitsPerWord)].fetch_and(~bit, std::memory_order_relaxed);
}

ThreadAffinity& ThreadAffinity::ofThisThread() noexcept
{
  static constinit ThreadAffinity system;
  return system;
}

bool ThreadAffinity::read(cpu_set_t& cpus) noexcept
{
  return sched_getaffinity(0, sizeof(cpus), &cpus) == 0;
}

bool ThreadAffinity::pin(const cpu_set_t& cpus) noexcept
{
  return sched_setaffinity(0, sizeof(cpus), &cpus) == 0;
}

int ThreadAffinity::runningOn() noexcept { return sched_getcpu(); }

bool placeWorker(const HelperPlacement& placement, CpuClaims& claims,
                 ThreadAffinity& affinity) noexcept
{
  if (CPU_COUNT(&placement.cpus) == 0)
    return true;
  cpu_set_t where = placement.cpus;
  int claimed = -1;
  if (placement.spreads()) {
    claimed = claims.claim(placement, affinity.runningOn());
    if (claimed < 0)
      return false;
    CPU_ZERO(&where);
    CPU_SET(claimed, &where);
  }
  // About a tenth of a microsecond, against the 50 that a helper's share of a
  // loop takes at least.
  cpu_set_t current;
  if (affinity.read(current) && CPU_EQUAL(&current, &where))
    return true;
  if (affinity.pin(where))
    return true;
  claims.release(claimed);
  return claimed < 0;
}

namespace {

// Chunks of grain iterations that [begin, end) holds.
std::int64_t chunksIn(std::int64_t begin, std::int64_t end, std::int64_t grain)
{
  return (end - begin + grain - 1) / grain;
}

// Sets bit index of bits; whether this call set it. Read first, so that
// threads that find it set leave the shared line unwritten.
bool takeBit(std::atomic<std::uint64_t>& bits, int index) noexcept
{
  const std::uint64_t bit = std::uint64_t{1} << index;
  return (bits.load(std::memory_order_relaxed) & bit) == 0 &&
         (bits.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

} // namespace

LoopJob::LoopJob(std::int64_t begin, std::int64_t end, std::int64_t grain, LoopRunner runner,
                 const void* body, int seats, LoopClock threadCpu,
                 const HelperPlacement& placement)
    : begin(begin), end(end), grain(std::max<std::int64_t>(1, grain)), total(end - begin),
      runner(runner), body(body), threadCpu(threadCpu), placement(placement),
      helperSeats(std::max(seats, 0)),
      reservedChunks(static_cast<int>(std::min<std::int64_t>(
          {std::int64_t{helperSeats} + 1, chunksIn(begin, end, this->grain),
           std::int64_t{maxReservedChunks}}))),
      allReserved(reservedChunks == maxReservedChunks ? ~std::uint64_t{0}
                                                      : (std::uint64_t{1} << reservedChunks) - 1),
      claims(placement), next(begin + reservedChunks * this->grain),
      seatsAboveChosen(std::max(0, helperSeats - (maxChosenSeats - 1)))
{}

int LoopJob::join(int preferred) noexcept
{
  if (!hasUnclaimedWork())
    return -1;
  const int chosen = std::min(helperSeats, maxChosenSeats - 1);
  if (preferred >= 1 && preferred <= chosen && takeBit(seatsTaken, preferred))
    return preferred;
  for (int seat = 1; seat <= chosen; ++seat)
    if (takeBit(seatsTaken, seat))
      return seat;
  const int left = seatsAboveChosen.fetch_sub(1, std::memory_order_relaxed);
  return left > 0 ? helperSeats - left + 1 : -1;
}

bool LoopJob::hasUnclaimedWork() const noexcept
{
  return next.load(std::memory_order_relaxed) < end ||
         reservedTaken.load(std::memory_order_relaxed) != allReserved;
}

std::int64_t LoopJob::claim(int seat, bool& ownTried) noexcept
{
  if (!ownTried) {
    ownTried = true;
    if (seat >= 0 && seat < reservedChunks && takeBit(reservedTaken, seat))
      return begin + seat * grain;
  }
  const std::int64_t first = next.fetch_add(grain, std::memory_order_relaxed);
  if (first < end)
    return first;
  // Those of seats whose helpers did not come (yet). Never the caller's: it
  // comes for it, and a helper that took it would leave the caller waiting.
  for (int index = callerSeat + 1; index < reservedChunks; ++index)
    if (takeBit(reservedTaken, index))
      return begin + index * grain;
  return -1;
}

std::int64_t LoopJob::work(int seat) noexcept
{
  std::int64_t ran = 0;
  const std::int64_t cpuAtStart = threadCpu();
  bool ownTried = false;
  std::int64_t first = claim(seat, ownTried);
  while (first >= 0) {
    const std::int64_t last = std::min(end, first + grain);
    for (std::int64_t i = first; i < last; ++i)
      errors.run([&] { runner(body, i); });
    ran += last - first;
    // The next chunk is claimed before this one counts as finished, so that a
    // thread that finds none adds its CPU time before the loop can be over.
    const std::int64_t chunk = last - first;
    first = claim(seat, ownTried);
    if (first < 0)
      cpu.fetch_add(threadCpu() - cpuAtStart, std::memory_order_relaxed);
    finish(chunk);
  }
  return ran;
}

void LoopJob::finish(std::int64_t iterations) noexcept
{
  if (finished.fetch_add(iterations, std::memory_order_acq_rel) + iterations != total)
    return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    allFinished = true;
  }
  done.notify_all();
}

void LoopJob::waitUntilFinished() noexcept
{
  if (pollFor([&] { return finished.load(std::memory_order_acquire) == total; }, callerPoll))
    return;
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return allFinished; });
}

std::exception_ptr LoopJob::takeError() noexcept { return errors.take(); }

std::int64_t LoopJob::cpuNanos() const noexcept { return cpu.load(std::memory_order_relaxed); }

Offer offerToWorkers(const std::shared_ptr<LoopJob>& job, int helpers)
{
  return ThePool::get().offer(job, helpers);
}

void withdrawFromWorkers(const std::shared_ptr<LoopJob>& job) noexcept
{
  ThePool::get().withdraw(job);
}

std::int64_t workersCpuNanos() noexcept
{
  const WorkerPool* pool = ThePool::find();
  return pool ? pool->cpuNanos() : 0;
}

int highestWorkerNice() noexcept
{
  const WorkerPool* pool = ThePool::find();
  return pool ? pool->highestNice() : 0;
}

} // namespace vostrine::detail
