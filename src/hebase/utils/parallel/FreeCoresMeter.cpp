#include "hebase/utils/parallel/FreeCoresMeter.h"

#include "hebase/utils/PerProcess.h"
#include "hebase/utils/parallel/OmpRuntime.h"
#include "hebase/utils/parallel/WorkerPool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

namespace vostrine::detail {

namespace {

// A sample's reads may cost at most this part of the time between samples.
constexpr std::int64_t readCostFactor = 100;
// Others may take this much of the process's CPUs, and at most this share of
// them, without a core less for its loops.
constexpr double forgivenCores = 1.5;
constexpr double forgivenShare = 0.25;
// Others' share counts a core more only past this much of it: /proc/stat
// counts each CPU in ticks of 10 ms, which over a tenth of a second blur the
// sum of a few CPUs by a fraction of a core either way.
constexpr double tickBlurCores = 0.25;
// An answer averages over at least this many sample intervals: /proc/stat
// counts in ticks of 10 ms, too coarse for a shorter stretch.
constexpr int minWindowIntervals = 3;
// A CPU that others kept busy for more than this share of the time is not
// free. Its ticks blur by a tick either way, up to a quarter of the shortest
// stretch; a task that wants a whole CPU but shares it with one of the loops'
// threads still takes half of it.
constexpr double busyCpuShare = 0.4;

// The CPU time that the loops' threads noted on each CPU, and of it what
// callers noted.
constinit std::array<std::atomic<std::int64_t>, CPU_SETSIZE> loopCpuTimeByCpu{};
constinit std::atomic<std::int64_t> callersLoopCpuTime{0};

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

// The ticks of one "cpuN ..." line (after "cpu"), if N is in cpus.
bool ticksOfLine(std::string_view line, const cpu_set_t& cpus, CpuTime& time) noexcept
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
  time.cpu = static_cast<int>(cpu);
  time.idle = fields[3] + fields[4];
  time.niced = fields[1];
  return true;
}

double tickLengthNanos() noexcept
{
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  return ticksPerSecond > 0 ? 1e9 / static_cast<double>(ticksPerSecond) : 0.0;
}

// The ticks a counter moved by; 0 if it went back.
std::int64_t ticksBetween(std::int64_t older, std::int64_t newer) noexcept
{
  return std::max<std::int64_t>(0, newer - older);
}

// What others left of one CPU between two samples, in nanoseconds: its idle
// and (when free) niced time, what the loops' threads noted there, and on the
// sampler's CPU what the process used beside them.
double cpuLeftBetween(const CpuTime& older, const CpuTime& newer, bool nicedIsFree,
                      std::int64_t besideLoops, double tickNanos)
{
  const std::int64_t niced = nicedIsFree ? ticksBetween(older.niced, newer.niced) : 0;
  const std::int64_t loops = std::max<std::int64_t>(0, newer.loops - older.loops);
  return static_cast<double>(ticksBetween(older.idle, newer.idle) + niced) * tickNanos +
         static_cast<double>(loops + besideLoops);
}

// The sums over the CPUs of byCpu.
CpuTicks ticksOf(const std::vector<CpuTime>& byCpu) noexcept
{
  CpuTicks result;
  for (const CpuTime& time : byCpu) {
    result.idle += time.idle;
    result.niced += time.niced;
    ++result.cpus;
  }
  return result;
}

class SystemReadings final : public CoreReadings
{};

constinit const SystemReadings theSystemReadings;

std::atomic<void (*)() noexcept> publishingHook{nullptr};

} // namespace

std::int64_t cpuClockNanos(clockid_t clock) noexcept
{
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0)
    return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

CpuTicks ticksOf(std::string_view procStat, const cpu_set_t& cpus)
{
  std::vector<CpuTime> byCpu;
  cpuTimesOf(procStat, cpus, byCpu);
  return ticksOf(byCpu);
}

void cpuTimesOf(std::string_view procStat, const cpu_set_t& cpus, std::vector<CpuTime>& byCpu)
{
  byCpu.clear();
  while (!procStat.empty()) {
    const std::size_t eol = procStat.find('\n');
    const std::string_view line = procStat.substr(0, eol);
    procStat.remove_prefix(eol == std::string_view::npos ? procStat.size() : eol + 1);
    CpuTime time;
    if (line.substr(0, 3) == "cpu" && ticksOfLine(line.substr(3), cpus, time))
      byCpu.push_back(time);
  }
}

void noteLoopCpuTime(std::int64_t nanos) noexcept
{
  const int cpu = sched_getcpu();
  if (cpu >= 0 && cpu < CPU_SETSIZE && nanos > 0)
    loopCpuTimeByCpu[static_cast<std::size_t>(cpu)].fetch_add(nanos, std::memory_order_relaxed);
}

void noteCallerLoopCpuTime(std::int64_t nanos) noexcept
{
  if (nanos <= 0)
    return;
  noteLoopCpuTime(nanos);
  callersLoopCpuTime.fetch_add(nanos, std::memory_order_relaxed);
}

double freeCoresBetween(const CoreSample& older, const CoreSample& newer, double tickNanos)
{
  const std::int64_t window = newer.wall - older.wall;
  if (window <= 0 || newer.cpus <= 0 || newer.cpus != older.cpus)
    return newer.cpus;
  const std::int64_t idle = ticksBetween(older.idle, newer.idle);
  const std::int64_t niced =
      older.nicedIsFree && newer.nicedIsFree ? ticksBetween(older.niced, newer.niced) : 0;
  const std::int64_t loops = std::max<std::int64_t>(0, newer.workers - older.workers) + window;
  const std::int64_t own =
      std::min(std::max<std::int64_t>(0, newer.process - older.process), loops);
  const double free =
      (static_cast<double>(idle + niced) * tickNanos + static_cast<double>(own)) /
      static_cast<double>(window);
  return std::clamp(free, 0.0, static_cast<double>(newer.cpus));
}

cpu_set_t cpusKeptBusyBetween(const CoreSample& older, const CoreSample& newer, double tickNanos)
{
  cpu_set_t busy;
  CPU_ZERO(&busy);
  const std::int64_t window = newer.wall - older.wall;
  if (window <= 0 || newer.byCpu.size() != older.byCpu.size())
    return busy;
  const bool nicedIsFree = older.nicedIsFree && newer.nicedIsFree;
  const std::int64_t besideLoops = std::clamp<std::int64_t>(
      (newer.process - older.process) - (newer.workers - older.workers) -
          (newer.callers - older.callers),
      0, window);
  for (std::size_t i = 0; i < newer.byCpu.size(); ++i) {
    const CpuTime& now = newer.byCpu[i];
    if (older.byCpu[i].cpu != now.cpu) {
      CPU_ZERO(&busy);
      return busy;
    }
    const double left = cpuLeftBetween(older.byCpu[i], now, nicedIsFree,
                                       now.cpu == newer.samplerCpu ? besideLoops : 0, tickNanos);
    if (static_cast<double>(window) - left > busyCpuShare * static_cast<double>(window))
      CPU_SET(now.cpu, &busy);
  }
  return busy;
}

int teamCoresFor(double freeCores, int cpus, int cores)
{
  const double others = std::max(0.0, static_cast<double>(cpus) - freeCores);
  const double forgiven = std::min(forgivenCores, forgivenShare * cpus);
  const long taken = others < forgiven ? 0 : static_cast<long>(std::ceil(others - tickBlurCores));
  return static_cast<int>(std::clamp<long>(cores - taken, 1, std::max(1, cores)));
}

std::int64_t threadCpuClockNanos() noexcept { return cpuClockNanos(CLOCK_THREAD_CPUTIME_ID); }

std::int64_t steadyClockNanos() noexcept
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t CoreReadings::wallNanos() const noexcept { return steadyClockNanos(); }

std::int64_t CoreReadings::threadCpuNanos() const noexcept { return threadCpuClockNanos(); }

std::int64_t CoreReadings::processCpuNanos() const noexcept
{
  return cpuClockNanos(CLOCK_PROCESS_CPUTIME_ID);
}

std::int64_t CoreReadings::workersCpuNanos() const noexcept { return detail::workersCpuNanos(); }

int threadNiceValue() noexcept
{
  // PRIO_PROCESS with 0 is the calling thread on Linux.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? nice : 0;
}

int CoreReadings::niceValue() const noexcept
{
  return std::max(threadNiceValue(), highestWorkerNice());
}

int CoreReadings::currentCpu() const noexcept { return sched_getcpu(); }

std::int64_t CoreReadings::loopCpuNanosOn(int cpu) const noexcept
{
  return cpu >= 0 && cpu < CPU_SETSIZE
             ? loopCpuTimeByCpu[static_cast<std::size_t>(cpu)].load(std::memory_order_relaxed)
             : 0;
}

std::int64_t CoreReadings::callersLoopCpuNanos() const noexcept
{
  return callersLoopCpuTime.load(std::memory_order_relaxed);
}

bool CoreReadings::affinity(cpu_set_t& cpus) const noexcept
{
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof(cpus), &cpus) == 0;
}

std::string CoreReadings::root() const { return {}; }

const CoreReadings& systemReadings() noexcept { return theSystemReadings; }

FreeCoresMeter::FreeCoresMeter(const CoreReadings& readings)
    : readings(&readings), procStatPath(readings.root() + "/proc/stat"),
      tickNanos(tickLengthNanos()), quota(readings.root())
{}

FreeCoresMeter& FreeCoresMeter::ofProcess() noexcept { return PerProcess<FreeCoresMeter>::get(); }

void FreeCoresMeter::setPublishingHook(void (*hook)() noexcept) noexcept
{
  publishingHook.store(hook, std::memory_order_relaxed);
}

FreeCoresMeter::~FreeCoresMeter()
{
  if (procStat >= 0)
    ::close(procStat);
}

void FreeCoresMeter::sampleIfDue() noexcept
{
  const std::int64_t now = readings->wallNanos();
  if (now >= nextSample.load(std::memory_order_relaxed) &&
      !sampling.exchange(true, std::memory_order_acquire)) {
    answer.store(update(), std::memory_order_relaxed);
    nextSample.store(now + interval, std::memory_order_relaxed);
    sampling.store(false, std::memory_order_release);
  }
}

int FreeCoresMeter::coresLeft() noexcept
{
  sampleIfDue();
  // 0 only while the first sample is being taken on another thread.
  return std::max(answer.load(std::memory_order_relaxed), 1);
}

int FreeCoresMeter::coresAllowed() noexcept
{
  sampleIfDue();
  const int known = allowed.load(std::memory_order_relaxed);
  return known > 0 ? known : std::max(ompNumProcs(), 1);
}

int FreeCoresMeter::update() noexcept
{
  // CPU time, not wall time: reads that the thread was preempted in cost no more.
  const std::int64_t start = readings->threadCpuNanos();
  cpu_set_t current;
  const bool known = readings->affinity(current);
  const int cores = coresUnderQuota(quota.cores(), known ? CPU_COUNT(&current) : ompNumProcs());
  allowed.store(cores, std::memory_order_relaxed);
  if (known && !CPU_EQUAL(&current, &mask)) {
    mask = current; // samples of other CPUs do not compare
    forgetSamples();
  }
  const bool read = known && takeSample();
  interval = std::max(minSampleInterval, readCostFactor * (readings->threadCpuNanos() - start));
  cpu_set_t free;
  CPU_ZERO(&free);
  if (!read) {
    forgetSamples();
    publishMask(free);
    return cores;
  }
  const int left = std::min(answerFromNewest(CPU_COUNT(&mask), free), cores);
  publishMask(free);
  return left;
}

void FreeCoresMeter::publishMask(const cpu_set_t& free) noexcept
{
  std::uint64_t words[maskWords];
  std::uint64_t freeWords[maskWords];
  std::memcpy(words, &mask, sizeof(words));
  std::memcpy(freeWords, &free, sizeof(freeWords));
  maskVersion.fetch_add(1, std::memory_order_acq_rel);
  if (const auto hook = publishingHook.load(std::memory_order_relaxed))
    hook();
  for (std::size_t i = 0; i < maskWords; ++i) {
    publishedMask[i].store(words[i], std::memory_order_relaxed);
    publishedFree[i].store(freeWords[i], std::memory_order_relaxed);
  }
  maskVersion.fetch_add(1, std::memory_order_release);
}

bool FreeCoresMeter::cpus(cpu_set_t& set, cpu_set_t& free) const noexcept
{
  std::uint64_t words[maskWords];
  std::uint64_t freeWords[maskWords];
  for (;;) {
    const std::uint64_t version = maskVersion.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < maskWords; ++i) {
      words[i] = publishedMask[i].load(std::memory_order_relaxed);
      freeWords[i] = publishedFree[i].load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (version % 2 == 0 && maskVersion.load(std::memory_order_relaxed) == version)
      break;
  }
  std::memcpy(&set, words, sizeof(words));
  std::memcpy(&free, freeWords, sizeof(freeWords));
  return CPU_COUNT(&set) > 0;
}

void FreeCoresMeter::forgetSamples() noexcept
{
  stored = 0;
  estimated.store(false, std::memory_order_relaxed);
}

bool FreeCoresMeter::takeSample() noexcept
{
  if (procStat < 0)
    procStat = ::open(procStatPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (procStat < 0)
    return false;
  CoreSample& sample = ring[(newestIndex + 1) % ringSize];
  const ssize_t size = ::pread(procStat, text.data(), text.size(), 0);
  sample.process = readings->processCpuNanos();
  sample.workers = readings->workersCpuNanos();
  sample.callers = readings->callersLoopCpuNanos();
  sample.wall = readings->wallNanos();
  sample.nicedIsFree = readings->niceValue() <= 0;
  sample.samplerCpu = readings->currentCpu();
  if (size <= 0 || tickNanos <= 0)
    return false;
  try {
    cpuTimesOf(std::string_view(text.data(), static_cast<std::size_t>(size)), mask, sample.byCpu);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (CpuTime& time : sample.byCpu)
    time.loops = readings->loopCpuNanosOn(time.cpu);
  const CpuTicks ticks = ticksOf(sample.byCpu);
  sample.idle = ticks.idle;
  sample.niced = ticks.niced;
  sample.cpus = ticks.cpus;
  return ticks.cpus > 0;
}

int FreeCoresMeter::answerFromNewest(int cores, cpu_set_t& free) noexcept
{
  newestIndex = (newestIndex + 1) % ringSize;
  const CoreSample& newest = ring[newestIndex];
  stored = std::min(stored + 1, ringSize);
  // Until a stretch is long enough, the last estimate holds, or a single
  // thread: a team on cores that others keep busy would count as free what it
  // takes from them, and would take several stretches to shrink.
  const int untilKnown = hasEstimate() ? std::min(answer.load(std::memory_order_relaxed), cores) : 1;
  if (hasEstimate())
    free = lastFree;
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
  const cpu_set_t busy = cpusKeptBusyBetween(*base, newest, tickNanos);
  CPU_XOR(&free, &mask, &busy);
  lastFree = free;
  const int team = teamCoresFor(freeCoresBetween(*base, newest, tickNanos), newest.cpus, cores);
  return std::clamp(CPU_COUNT(&free), 1, team);
}

} // namespace vostrine::detail
