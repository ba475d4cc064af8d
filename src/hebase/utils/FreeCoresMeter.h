#ifndef VOSTRINE_HEBASE_UTILS_FREECORESMETER_H
#define VOSTRINE_HEBASE_UTILS_FREECORESMETER_H

#include <sched.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vostrine::detail {

/// A CPU-time clock (the process's, a thread's) in nanoseconds; 0 when it
/// cannot be read.
std::int64_t cpuClockNanos(clockid_t clock) noexcept;

/// Idle time of a set of CPUs as /proc/stat counts it (idle and iowait, in
/// clock ticks), and how many of the set's CPUs it has a line for.
struct CpuIdleTicks
{
  std::int64_t ticks = 0;
  int cpus = 0;
};

/// Sums the idle and iowait ticks of the "cpuN" lines of /proc/stat text whose
/// N is in cpus; the machine-wide "cpu" line is never counted.
CpuIdleTicks idleTicksOf(std::string_view procStat, const cpu_set_t& cpus);

/// One look at the CPUs a process may run on. Times in nanoseconds.
struct CoreSample
{
  std::int64_t wall = 0;    // steady clock
  std::int64_t idle = 0;    // idle time of the CPUs, summed
  std::int64_t process = 0; // CPU time of the whole process
  std::int64_t workers = 0; // CPU time of the loop workers
  int cpus = 0;             // the CPUs that idle counts
};

/// The cores of newer.cpus that other work left to this process's loops
/// between the two samples, on average: the idle time of the CPUs plus what
/// the process used itself, of which only the loop workers and one calling
/// thread count as the loops' own (other threads of the process compete for
/// the cores as other processes do). 0 .. cpus.
double freeCoresBetween(const CoreSample& older, const CoreSample& newer);

/// The cores out of cores that a team may take when others leave freeCores
/// of cpus counted ones. Others' share is rounded up: on CPUs that others
/// keep busy, the loops' own use is all that a team finds free, and it grows
/// with the team, so only a team that gets whole cores may keep its size.
/// Less than a core and a half taken by others, and less than a quarter of
/// the CPUs, is forgiven (a kernel thread or a short task is nearly always
/// about, and on a machine of many cores taking a core from the team for it
/// would double the rounds of a loop with as many iterations as cores; on two
/// cores one busy task is half the machine). 1 .. cores.
int teamCoresFor(double freeCores, int cpus, int cores);

/// Follows the load of the CPUs the process may run on (its affinity set) and
/// answers how many of its cores other work leaves to parallel loops, averaged
/// over the last tenth of a second or so. It reads only those CPUs' lines of
/// /proc/stat and the process's own CPU time, never machine-wide figures,
/// which in a container are the host's. Reads are spaced so that they cost at
/// most about a hundredth of one core. Thread-safe; a child after fork starts
/// with no history.
class FreeCoresMeter
{
public:
  /// 1 .. the CPUs the process may run on: 1 until the meter has seen a long
  /// enough stretch of time (a few hundredths of a second), all of them
  /// whenever their load cannot be read.
  int coresLeft() noexcept;

  /// Whether the last answer came from a long enough stretch of time.
  bool hasEstimate() const noexcept { return estimated.load(std::memory_order_relaxed); }

  /// Forgets every sample (after fork, or in tests).
  void reset() noexcept;

private:
  static constexpr int ringSize = 8;
  // Samples are at least this far apart, and further when reading them costs
  // more than a hundredth of the time between them (machines with many CPUs).
  static constexpr std::int64_t minSampleInterval = 12'500'000;
  // Enough for the cpu lines of about a thousand CPUs, which come first.
  static constexpr std::size_t procStatReadSize = 64 * 1024;

  // Takes a sample and returns the answer it leads to.
  int update() noexcept;
  bool takeSample(CoreSample& sample) noexcept;
  // Stores newest and answers from the longest recent stretch of samples.
  int answerFrom(const CoreSample& newest, int cores) noexcept;

  std::atomic<bool> sampling{false};
  std::atomic<std::int64_t> nextSample{0};
  std::atomic<int> answer{0};
  std::atomic<bool> estimated{false};

  // Guarded by sampling.
  std::array<CoreSample, ringSize> ring{};
  int stored = 0;
  int newestIndex = 0;
  std::int64_t interval = minSampleInterval;
  cpu_set_t mask{};
  std::array<char, procStatReadSize> text{};
};

} // namespace vostrine::detail

#endif
