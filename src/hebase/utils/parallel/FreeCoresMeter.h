#ifndef VOSTRINE_HEBASE_UTILS_PARALLEL_FREECORESMETER_H
#define VOSTRINE_HEBASE_UTILS_PARALLEL_FREECORESMETER_H

#include "hebase/utils/parallel/CpuQuota.h"

#include <sched.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vostrine::detail {

/// A CPU-time clock (the process's, a thread's) in nanoseconds; 0 when it
/// cannot be read.
std::int64_t cpuClockNanos(clockid_t clock) noexcept;

/// The calling thread's CPU time and the steady clock, in nanoseconds.
std::int64_t threadCpuClockNanos() noexcept;
std::int64_t steadyClockNanos() noexcept;

/// The calling thread's nice value (each thread has its own); 0 when it
/// cannot be read.
int threadNiceValue() noexcept;

/// Time of a set of CPUs as /proc/stat counts it, in clock ticks: idle (idle
/// and iowait) and niced (user time of tasks at a positive nice value), and
/// how many of the set's CPUs it has a line for.
struct CpuTicks
{
  std::int64_t idle = 0;
  std::int64_t niced = 0;
  int cpus = 0;
};

/// Sums the ticks of the "cpuN" lines of /proc/stat text whose N is in cpus;
/// the machine-wide "cpu" line is never counted.
CpuTicks ticksOf(std::string_view procStat, const cpu_set_t& cpus);

/// What one CPU did: idle and niced ticks as /proc/stat counts them, and the
/// CPU time the loops' threads noted there (noteLoopCpuTime), in nanoseconds.
struct CpuTime
{
  int cpu = -1;
  std::int64_t idle = 0;
  std::int64_t niced = 0;
  std::int64_t loops = 0;
};

/// The "cpuN" lines of /proc/stat text whose N is in cpus, in their order,
/// into byCpu (loops left 0).
void cpuTimesOf(std::string_view procStat, const cpu_set_t& cpus, std::vector<CpuTime>& byCpu);

/// Counts nanos of the calling thread's CPU time as the loops' own on the CPU
/// it runs on now, for the meter to tell its CPUs from those that others keep
/// busy: a worker of the pool notes what it ran and polled.
void noteLoopCpuTime(std::int64_t nanos) noexcept;

/// As noteLoopCpuTime, for the thread that called a loop: its time is the
/// process's beside the workers', which the meter then does not credit again
/// to the CPU it samples on.
void noteCallerLoopCpuTime(std::int64_t nanos) noexcept;

/// One look at the CPUs a process may run on. Times in nanoseconds, but for
/// idle and niced: ticks summed since boot over many CPUs outgrow a 64-bit
/// count of nanoseconds within months, so only their differences are ever
/// converted.
struct CoreSample
{
  std::int64_t wall = 0;    // steady clock
  std::int64_t idle = 0;    // idle ticks of the CPUs, summed
  std::int64_t niced = 0;   // ticks the CPUs ran niced tasks, summed
  std::int64_t process = 0; // CPU time of the whole process
  std::int64_t workers = 0; // CPU time of the loop workers
  int cpus = 0;             // the CPUs that idle and niced count
  bool nicedIsFree = false; // no thread of the loops was niced
  int samplerCpu = -1;      // the CPU of the thread that took the sample
  std::vector<CpuTime> byCpu; // each counted CPU's own, when read
  std::int64_t callers = 0;   // CPU time that loops' callers noted
};

/// The cores of newer.cpus that other work left to this process's loops
/// between the two samples, on average, by the rules of FreeCoresMeter (both
/// samples must find niced time free for it to count); ticks last tickNanos.
/// 0 .. cpus.
double freeCoresBetween(const CoreSample& older, const CoreSample& newer, double tickNanos);

/// The cores out of cores that a team may take when others leave freeCores
/// of cpus counted ones, by the rules of FreeCoresMeter. 1 .. cores.
int teamCoresFor(double freeCores, int cpus, int cores);

/// The CPUs of newer.byCpu that others kept busy between the two samples, by
/// the rules of FreeCoresMeter: none when the samples do not tell them apart.
cpu_set_t cpusKeptBusyBetween(const CoreSample& older, const CoreSample& newer, double tickNanos);

/// What the meter reads: clocks, the CPUs the process may run on, the nice
/// value of the loops' threads and the folder that /proc and /sys are under.
/// The system's by default (systemReadings()); tests give their own.
class CoreReadings
{
public:
  virtual std::int64_t wallNanos() const noexcept;
  virtual std::int64_t threadCpuNanos() const noexcept;
  virtual std::int64_t processCpuNanos() const noexcept;
  virtual std::int64_t workersCpuNanos() const noexcept;
  /// The highest nice value of the calling thread (the meter samples on a
  /// loop's caller) and the pool's workers.
  virtual int niceValue() const noexcept;
  /// The CPU the calling thread runs on; -1 when unknown.
  virtual int currentCpu() const noexcept;
  /// The CPU time that the loops' threads noted on cpu (noteLoopCpuTime).
  virtual std::int64_t loopCpuNanosOn(int cpu) const noexcept;
  /// The CPU time that loops' callers noted (noteCallerLoopCpuTime).
  virtual std::int64_t callersLoopCpuNanos() const noexcept;
  /// False when the CPUs cannot be read.
  virtual bool affinity(cpu_set_t& cpus) const noexcept;
  /// Prefixed to /proc and /sys paths: "" for the system's own.
  virtual std::string root() const;

protected:
  ~CoreReadings() = default;
};

/// The system's readings.
const CoreReadings& systemReadings() noexcept;

/// Follows the load of the CPUs the process may run on (its affinity set) and
/// its cgroup CPU limit, and answers how many of its cores other work leaves
/// to parallel loops, averaged over the last tenth of a second or so. It
/// reads only those CPUs' lines of /proc/stat, the process's own CPU time and
/// its cgroups' limits, never machine-wide figures, which in a container are
/// the host's. Reads are spaced so that they cost at most about a hundredth
/// of one core. Thread-safe.
///
/// What is free for the loops, of the time of those CPUs:
/// - idle time (iowait included);
/// - the loops' own use: the CPU time of the pool's workers and of one
///   calling thread, out of what the process used (other threads of the
///   process compete for the cores as other processes do);
/// - niced time (user time of tasks at a positive nice value), while no thread
///   of the loops is niced: not the thread that samples (a loop's caller) nor
///   any of the pool's workers, which keep the nice value of the thread that
///   started them. A task at nice 19 leaves a task at nice 0 about 98% of a
///   core they share, so the loops' threads take that time whenever they run.
///   Where a niced neighbour does not in fact yield (it sits in another
///   autogroup or cgroup of equal weight, or runs at nice 1-5), teams on its
///   cores lose to the caller alone, and the call site's own timing of its
///   teams sends it back to serial runs as for any team that loses. A niced
///   thread of the loops finds its own time in that column: then niced time
///   counts as taken, as other work does. Other threads of the process are
///   others here: a niced one leaves its time to the loops as a niced
///   process does.
///
/// A team may then take the cores others leave, with others' share rounded up
/// once it passes a whole core by more than /proc/stat's ticks blur it: on
/// CPUs that others keep busy, the loops' own use is all that a team finds
/// free, and it grows with the team, so only a team that gets whole cores may
/// keep its size. Less than a core and a half taken by others, and less than
/// a quarter of the CPUs, is forgiven (a kernel thread or a short task is
/// nearly always about, and on a machine of many cores taking a core from the
/// team for it would double the rounds of a loop with as many iterations as
/// cores; on two cores one busy task is half the machine). At most the
/// process's CPU limit rounded up (CpuQuota.h), whatever the load: a team
/// larger than the limit spends its CPU time early in each period and then
/// the whole process is throttled until the next one.
///
/// Each CPU is judged on its own too: a CPU that others kept busy for more
/// than busyCpuShare of the time is not free, however little the whole is
/// forgiven, and a team takes at most the CPUs that are. Free there are its
/// idle and niced time (as above), the CPU time that the loops' threads (the
/// pool's workers, and callers in their loops) noted on it, and, on the CPU of
/// the thread that samples (a loop's caller), what the process used beside
/// them: there too what callers ran in loops too short to note (a loop that
/// has its caller alone notes only where its call site's loops cost a tenth of
/// a millisecond). A helper on a CPU that others keep busy gets half of it
/// while the rest of its team waits: helpers are placed on the free ones only,
/// one each.
///
/// With several threads that call loops, what those that do not sample ran in
/// loops too short to note counts on the sampler's CPU too (at most the whole
/// CPU there), not where they ran. Their CPUs then look kept busy by others by
/// that much: as the whole counts every caller's time but one's, and as a
/// helper of the sampler's loops would find them, sharing the CPU with that
/// caller. The sampler's CPU may look free by as much while others keep it
/// busy. Crediting that time where it ran would take each caller's CPU clock,
/// which those loops leave unread to stay cheap.
class FreeCoresMeter
{
public:
  explicit FreeCoresMeter(const CoreReadings& readings = systemReadings());
  ~FreeCoresMeter();
  FreeCoresMeter(const FreeCoresMeter&) = delete;
  FreeCoresMeter& operator=(const FreeCoresMeter&) = delete;

  /// The process's meter over the system's readings, which parallel loops
  /// ask. The child of a fork makes its own, with no history, as it first
  /// asks: the parent's may be half written by a thread the child does not
  /// have.
  static FreeCoresMeter& ofProcess() noexcept;

  /// 1 .. coresAllowed(): 1 until the meter has seen a long enough stretch of
  /// time (a few hundredths of a second), all of them whenever their load
  /// cannot be read.
  int coresLeft() noexcept;

  /// The CPUs the process may run on, at most its CPU limit rounded up: the
  /// most threads a team may have whatever the load. At least 1.
  int coresAllowed() noexcept;

  /// The CPUs the process may run on as of the last sample, and those of
  /// them that the last estimate left to the loops (none without one). False
  /// when they are not known.
  bool cpus(cpu_set_t& set, cpu_set_t& free) const noexcept;

  /// Whether the last answer came from a long enough stretch of time.
  bool hasEstimate() const noexcept { return estimated.load(std::memory_order_relaxed); }

  /// Tests only: every meter calls hook while it publishes its CPUs, between
  /// the two steps of the version that readers of cpus() check, where a test
  /// may hold the publisher. nullptr for none.
  static void setPublishingHook(void (*hook)() noexcept) noexcept;

private:
  static constexpr int ringSize = 8;
  // Samples are at least this far apart, and further when reading them costs
  // more than a hundredth of the time between them (machines with many CPUs).
  static constexpr std::int64_t minSampleInterval = 12'500'000;
  // Enough for the cpu lines of about a thousand CPUs, which come first.
  static constexpr std::size_t procStatReadSize = 64 * 1024;

  // Samples when the last sample is old enough and no other thread samples.
  void sampleIfDue() noexcept;
  // Takes a sample and returns the answer it leads to.
  int update() noexcept;
  // Reads a sample into the ring's next slot.
  bool takeSample() noexcept;
  // Makes the next slot the newest sample and answers from the longest recent
  // stretch of samples; free gets the CPUs it leaves to the loops.
  int answerFromNewest(int cores, cpu_set_t& free) noexcept;
  void forgetSamples() noexcept;
  void publishMask(const cpu_set_t& free) noexcept;

  const CoreReadings* const readings;
  const std::string procStatPath;
  const double tickNanos; // 0 when the tick length cannot be read

  std::atomic<bool> sampling{false};
  std::atomic<std::int64_t> nextSample{0};
  std::atomic<int> answer{0};
  std::atomic<int> allowed{0};
  std::atomic<bool> estimated{false};
  // The mask and its free CPUs, for cpus(): written under a version that is
  // odd while they change.
  static constexpr std::size_t maskWords = sizeof(cpu_set_t) / sizeof(std::uint64_t);
  std::atomic<std::uint64_t> maskVersion{0};
  std::array<std::atomic<std::uint64_t>, maskWords> publishedMask{};
  std::array<std::atomic<std::uint64_t>, maskWords> publishedFree{};

  // Guarded by sampling.
  std::array<CoreSample, ringSize> ring{};
  int stored = 0;
  int newestIndex = 0;
  std::int64_t interval = minSampleInterval;
  cpu_set_t mask{};
  cpu_set_t lastFree{}; // of the last estimate
  int procStat = -1; // opened at the first sample
  CpuQuotaReader quota;
  std::array<char, procStatReadSize> text{};
};

} // namespace vostrine::detail

#endif
