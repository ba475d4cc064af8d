#ifndef VOSTRINE_TESTS_LOOPRIG_H
#define VOSTRINE_TESTS_LOOPRIG_H

#include "hebase/utils/parallel/FreeCoresMeter.h"
#include "hebase/utils/parallel/ParallelUtils.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vostrine::testing {

/// Polls done until it holds, or until giveUp: a minute by default, long
/// enough for any machine, and the test fails instead of hanging. Whether it
/// held.
template <typename Done>
bool waitUntil(const Done& done, std::chrono::steady_clock::time_point giveUp =
                                     std::chrono::steady_clock::now() + std::chrono::minutes(1))
{
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp)
      return false;
    std::this_thread::yield();
  }
  return true;
}

/// A thread's clocks of FakeLoopClocks.
struct FakeThreadTimes
{
  std::int64_t cpu = 0;
  std::int64_t time = 0;
  std::uint64_t run = 0; // the team run it joined last
  bool worked = false;   // in that run
  int cpuReads = 0;      // of its CPU clock
  int glanceReads = 0;   // of the glance clock
};

/// Clocks that move only as the test says, so that what loops time and learn
/// does not depend on the machine's speed or load, and that run as real time
/// does: each thread has a CPU clock and a time of its own, which its work
/// moves on; the threads of a team run start at the wall time it was offered
/// at, and the wall is the latest time of any thread, as when threads run side
/// by side. Loops read the wall as a team run starts and as it ends, and only
/// then; the caller has waited for its team at the end, so it goes on from
/// the wall. A loop on its caller alone glances at the caller's own time.
class FakeLoopClocks
{
public:
  FakeLoopClocks()
  {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      wall = 0;
      ++runs; // every thread starts from the wall
      running = false;
      teamRuns = 0;
    }
    detail::setLoopClocks(&readWall, &readCpu, &readOwnTime);
  }
  ~FakeLoopClocks() { detail::setLoopClocks(nullptr, nullptr, nullptr); }
  FakeLoopClocks(const FakeLoopClocks&) = delete;
  FakeLoopClocks& operator=(const FakeLoopClocks&) = delete;

  /// The running thread works for time.
  static void spend(std::chrono::nanoseconds time)
  {
    const std::lock_guard<std::mutex> lock(mutex);
    catchUp();
    if (running && !thread.worked) {
      thread.worked = true;
      ++threadsThatWorked;
    }
    thread.time += time.count();
    thread.cpu += time.count();
    wall = std::max(wall, thread.time);
  }

  /// Returns once two threads have worked in the team run under way (at once
  /// outside team runs): whichever threads come first, and however late, the
  /// run measures a team.
  static void waitForATeam()
  {
    waitUntil([] {
      const std::lock_guard<std::mutex> lock(mutex);
      return !running || threadsThatWorked >= 2;
    });
  }

  /// How often the calling thread read its CPU clock: each read of the real
  /// one is a system call.
  static int cpuReadsOnThisThread() { return thread.cpuReads; }

  /// How often the calling thread read the glance clock: twice a glance.
  static int glanceReadsOnThisThread() { return thread.glanceReads; }

  /// The team runs since the clocks were made.
  static int teamRunCount()
  {
    const std::lock_guard<std::mutex> lock(mutex);
    return teamRuns;
  }

private:
  static std::int64_t readWall() noexcept
  {
    const std::lock_guard<std::mutex> lock(mutex);
    running = !running;
    if (running) {
      ++runs;
      ++teamRuns;
      runStart = wall;
      threadsThatWorked = 0;
    }
    thread.run = runs;
    thread.time = wall;
    thread.worked = false;
    return wall;
  }

  // A thread that joins a team run, or goes on after one, starts from its
  // start or from the wall.
  static void catchUp()
  {
    if (thread.run != runs) {
      thread.run = runs;
      thread.time = running ? runStart : wall;
      thread.worked = false;
    }
  }

  // The glance clock: the calling thread's own time.
  static std::int64_t readOwnTime() noexcept
  {
    const std::lock_guard<std::mutex> lock(mutex);
    catchUp();
    ++thread.glanceReads;
    return thread.time;
  }

  static std::int64_t readCpu() noexcept
  {
    ++thread.cpuReads;
    return thread.cpu;
  }

  static inline std::mutex mutex;
  static inline std::int64_t wall = 0;
  static inline std::int64_t runStart = 0;
  static inline std::uint64_t runs = 0;
  static inline bool running = false;
  static inline int threadsThatWorked = 0;
  static inline int teamRuns = 0;
  static inline thread_local FakeThreadTimes thread;
};

/// The CPU time that loops' callers noted for the meter, and that the loops'
/// threads, callers and workers, noted on every CPU together.
inline std::int64_t callersNotedNanos() { return detail::systemReadings().callersLoopCpuNanos(); }

inline std::int64_t loopsNotedNanos()
{
  std::int64_t total = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    total += detail::systemReadings().loopCpuNanosOn(cpu);
  return total;
}

} // namespace vostrine::testing

#endif
