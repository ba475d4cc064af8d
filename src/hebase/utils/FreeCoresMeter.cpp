#include "hebase/utils/FreeCoresMeter.h"

#include "hebase/utils/WorkerPool.h"
#include "seal/util/forksafestatic.h"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace vostrine::detail {

namespace {

// A sample's read may cost at most this part of the time between samples.
constexpr std::int64_t readCostFactor = 100;
// Others may take this much of the process's CPUs, and at most this share of
// them, without a core less for its loops.
constexpr double forgivenCores = 1.5;
constexpr double forgivenShare = 0.25;
// An answer averages over at least this many sample intervals: /proc/stat
// counts in ticks of 10 ms, too coarse for a shorter stretch.
constexpr int minWindowIntervals = 3;

std::int64_t steadyNanos() noexcept
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t processCpuNanos() noexcept { return cpuClockNanos(CLOCK_PROCESS_CPUTIME_ID); }

std::int64_t threadCpuNanos() noexcept { return cpuClockNanos(CLOCK_THREAD_CPUTIME_ID); }

// Parses the unsigned number at the start of text, skipping leading blanks;
// advances text past it.
bool readNumber(std::string_view& text, std::int64_t& value) noexcept
{
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos)
    return false;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || value < 0)
    return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// The idle and iowait ticks of one "cpuN ..." line (after "cpu"), if N is in cpus.
bool idleOfLine(std::string_view line, const cpu_set_t& cpus, std::int64_t& idle) noexcept
{
  std::int64_t cpu = 0;
  if (line.empty() || line[0] < '0' || line[0] > '9' || !readNumber(line, cpu))
    return false;
  if (cpu >= CPU_SETSIZE || !CPU_ISSET(static_cast<int>(cpu), &cpus))
    return false;
  // user nice system idle iowait ...
  std::int64_t fields[5];
  for (std::int64_t& field : fields)
    if (!readNumber(line, field))
      return false;
  idle = fields[3] + fields[4];
  return true;
}

// The /proc/stat descriptor, opened once; -1 when it cannot be read.
int procStatFd() noexcept
{
  static constinit seal::util::ForkSafeStatic<const int> fd;
  return fd.get([] { return ::open("/proc/stat", O_RDONLY | O_CLOEXEC); });
}

} // namespace

std::int64_t cpuClockNanos(clockid_t clock) noexcept
{
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0)
    return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

CpuIdleTicks idleTicksOf(std::string_view procStat, const cpu_set_t& cpus)
{
  CpuIdleTicks result;
  while (!procStat.empty()) {
    const std::size_t eol = procStat.find('\n');
    const std::string_view line = procStat.substr(0, eol);
    procStat.remove_prefix(eol == std::string_view::npos ? procStat.size() : eol + 1);
    std::int64_t idle = 0;
    if (line.substr(0, 3) == "cpu" && idleOfLine(line.substr(3), cpus, idle)) {
      result.ticks += idle;
      ++result.cpus;
    }
  }
  return result;
}

double freeCoresBetween(const CoreSample& older, const CoreSample& newer)
{
  const std::int64_t window = newer.wall - older.wall;
  if (window <= 0 || newer.cpus <= 0 || newer.cpus != older.cpus)
    return newer.cpus;
  const std::int64_t idle = std::max<std::int64_t>(0, newer.idle - older.idle);
  const std::int64_t loops = std::max<std::int64_t>(0, newer.workers - older.workers) + window;
  const std::int64_t own =
      std::min(std::max<std::int64_t>(0, newer.process - older.process), loops);
  const double free = static_cast<double>(idle + own) / static_cast<double>(window);
  return std::clamp(free, 0.0, static_cast<double>(newer.cpus));
}

int teamCoresFor(double freeCores, int cpus, int cores)
{
  const double others = std::max(0.0, static_cast<double>(cpus) - freeCores);
  const double forgiven = std::min(forgivenCores, forgivenShare * cpus);
  const long taken = others < forgiven ? 0 : static_cast<long>(std::ceil(others));
  return static_cast<int>(std::clamp<long>(cores - taken, 1, std::max(1, cores)));
}

int FreeCoresMeter::coresLeft() noexcept
{
  const std::int64_t now = steadyNanos();
  if (now >= nextSample.load(std::memory_order_relaxed) &&
      !sampling.exchange(true, std::memory_order_acquire)) {
    answer.store(update(), std::memory_order_relaxed);
    nextSample.store(now + interval, std::memory_order_relaxed);
    sampling.store(false, std::memory_order_release);
  }
  const int known = answer.load(std::memory_order_relaxed);
  // 0 only while the first sample is being taken on another thread.
  return std::max(known, 1);
}

int FreeCoresMeter::update() noexcept
{
  cpu_set_t current;
  CPU_ZERO(&current);
  if (sched_getaffinity(0, sizeof(current), &current) != 0)
    return omp_get_num_procs();
  if (!CPU_EQUAL(&current, &mask)) {
    mask = current; // samples of other CPUs do not compare
    stored = 0;
    estimated.store(false, std::memory_order_relaxed);
  }
  const int cores = CPU_COUNT(&mask);
  CoreSample sample;
  if (!takeSample(sample)) {
    stored = 0;
    estimated.store(false, std::memory_order_relaxed);
    return cores;
  }
  return answerFrom(sample, cores);
}

void FreeCoresMeter::reset() noexcept
{
  stored = 0;
  newestIndex = 0;
  interval = minSampleInterval;
  estimated.store(false, std::memory_order_relaxed);
  CPU_ZERO(&mask);
  answer.store(0, std::memory_order_relaxed);
  nextSample.store(0, std::memory_order_relaxed);
  sampling.store(false, std::memory_order_release);
}

bool FreeCoresMeter::takeSample(CoreSample& sample) noexcept
{
  const int fd = procStatFd();
  if (fd < 0)
    return false;
  // CPU time, not wall time: a read that the thread was preempted in costs no more.
  const std::int64_t start = threadCpuNanos();
  const ssize_t size = ::pread(fd, text.data(), text.size(), 0);
  const std::int64_t readCost = threadCpuNanos() - start;
  sample.process = processCpuNanos();
  sample.workers = workersCpuNanos();
  sample.wall = steadyNanos();
  if (size <= 0)
    return false;
  const CpuIdleTicks idle =
      idleTicksOf(std::string_view(text.data(), static_cast<std::size_t>(size)), mask);
  if (idle.cpus == 0)
    return false;
  static constinit seal::util::ForkSafeStatic<const long> ticks;
  const long ticksPerSecond = ticks.get([] { return sysconf(_SC_CLK_TCK); });
  if (ticksPerSecond <= 0)
    return false;
  sample.idle = idle.ticks * (1'000'000'000 / ticksPerSecond);
  sample.cpus = idle.cpus;
  interval = std::max(minSampleInterval, readCostFactor * readCost);
  return true;
}

int FreeCoresMeter::answerFrom(const CoreSample& newest, int cores) noexcept
{
  newestIndex = (newestIndex + 1) % ringSize;
  ring[newestIndex] = newest;
  stored = std::min(stored + 1, ringSize);
  // Until a stretch is long enough, the last estimate holds, or a single
  // thread: a team on cores that others keep busy would count as free what it
  // takes from them, and would take several stretches to shrink.
  const int untilKnown = hasEstimate() ? std::min(answer.load(std::memory_order_relaxed), cores) : 1;
  if (stored < 2)
    return untilKnown;
  // The oldest sample of the last ringSize intervals, or after a pause the
  // one before the newest: its longer stretch is still the best guess.
  const CoreSample* base = &ring[(newestIndex + ringSize - 1) % ringSize];
  for (int back = 2; back < stored; ++back) {
    const CoreSample& s = ring[(newestIndex + ringSize - back) % ringSize];
    if (newest.wall - s.wall > ringSize * interval)
      break;
    base = &s;
  }
  if (newest.wall - base->wall < minWindowIntervals * interval)
    return untilKnown;
  estimated.store(true, std::memory_order_relaxed);
  return teamCoresFor(freeCoresBetween(*base, newest), newest.cpus, cores);
}

} // namespace vostrine::detail
