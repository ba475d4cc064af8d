#include "hebase/utils/VostrineTimer.h"

#include "hebase/utils/ForkSafety.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/parallel/OmpRuntime.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "seal/util/forksafestatic.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace vostrine {

const std::thread::id MainThreadId::mainThreadId = std::this_thread::get_id();

bool VostrineTimer::multiThreadMode = false;

namespace {

using Clock = VostrineTimer::Clock;

long long micros(std::chrono::nanoseconds duration) { return duration.count() / 1000; }

// The process CPU time, or false when the clock fails.
bool readProcessCpuNanos(long long& nanos)
{
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
    return false;
  nanos = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return true;
}

long long nanosBetween(Clock::time_point from, Clock::time_point to)
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// The last CPU-clock read of this thread: the CPU time, the wall time in the
// middle of the call (taken as the moment the clock was read) and the wall
// time when the call returned (the epoch before the first read, or after a
// read too slow to reuse).
struct CpuRead
{
  long long nanos = 0;
  Clock::time_point middle{};
  Clock::time_point returnedAt{};
};

thread_local CpuRead lastCpuRead;
// Boundaries of one thread never go back in CPU time.
thread_local long long lastBoundaryCpuNanos = 0;

// The counter shard of this thread: threads take the shards in turn.
int threadShard(int numShards) noexcept
{
  static std::atomic<unsigned> nextThread{0};
  thread_local const unsigned thread = nextThread.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(thread % static_cast<unsigned>(numShards));
}

// Wall and process CPU time at a section boundary.
struct Boundary
{
  Clock::time_point wall;
  long long cpuNanos = 0;
};

// The boundary now. Within a microsecond of wall time after this thread's
// last read returned (a microsecond shared among the threads of a running
// team), the CPU time is that read advanced by the wall time since the clock
// was read, once per team thread: exact while those threads run, off by the
// little time they did not run, or by what other threads used, until the next
// read sets it right. False when the CPU clock fails; the wall time is set
// even then.
bool tryBoundaryNow(Boundary& boundary) noexcept
{
  constexpr long long reuseNanos = 1000;
  const Clock::time_point now = Clock::now();
  const CpuRead& last = lastCpuRead;
  const long long threads = detail::ompNumThreads();
  if (nanosBetween(last.returnedAt, now) * threads < reuseNanos) {
    boundary.wall = now;
    boundary.cpuNanos = last.nanos + nanosBetween(last.middle, now) * threads;
  } else {
    long long nanos = 0;
    if (!readProcessCpuNanos(nanos)) {
      boundary.wall = now;
      return false;
    }
    const Clock::time_point returned = Clock::now();
    // Only a quick read is reused: after a long call (the thread lost its core
    // in it) the moment of the read is not known well enough.
    constexpr long long maxReusedCallNanos = 4000;
    const bool quick = nanosBetween(now, returned) <= maxReusedCallNanos;
    lastCpuRead = {nanos, now + (returned - now) / 2, quick ? returned : Clock::time_point{}};
    boundary.wall = lastCpuRead.middle;
    boundary.cpuNanos = nanos;
  }
  boundary.cpuNanos = std::max(boundary.cpuNanos, lastBoundaryCpuNanos);
  lastBoundaryCpuNanos = boundary.cpuNanos;
  return true;
}

Boundary boundaryNow()
{
  Boundary boundary;
  if (!tryBoundaryNow(boundary))
    throw std::runtime_error("clock_gettime failed, errno=" + std::to_string(errno));
  return boundary;
}

void addMeasureUntil(VostrineTimer::SectionInfo& section,
                     Clock::time_point start,
                     long long cpuStartNanos,
                     const Boundary& end)
{
  section.addMeasureMicros(micros(end.wall - start), (end.cpuNanos - cpuStartNanos) / 1000);
}

// push and pop belong to the loading thread, outside parallel loops (also
// when a loop runs serially, so that reports do not depend on the team size).
bool mayMoveCurrent()
{
  return std::this_thread::get_id() == MainThreadId::mainThreadId && !inParallelLoop();
}

void printIndent(std::ostream& out, int indent)
{
  if (indent <= 0)
    return;
  for (int i = 0; i < indent; ++i)
    out << "---";
  out << " ";
}

long long truncatedMicros(long double value)
{
  return static_cast<long long>(value);
}

// The root and the current section are built while the library loads, on the
// loading thread: a fork while another thread builds a function-local static
// would leave it being built in the child for ever.
[[maybe_unused]] VostrineTimer::SectionInfo& topAtLoad = VostrineTimer::getCurrentSection();

} // namespace

// ---------------------------------------------------------------- SectionInfo

VostrineTimer::SectionInfo::SectionInfo(const std::string& name, SectionInfo* parent)
    : name(name), parent(parent)
{
  static std::atomic<std::uint64_t> lastId{0};
  id = lastId.fetch_add(1, std::memory_order_relaxed) + 1;
}

VostrineTimer::SectionInfo& VostrineTimer::SectionInfo::getSubSection(std::string_view childName)
{
  // Children live as long as their parent: each thread remembers the children
  // it found (by the parent's id, never reused), so that team threads timing
  // operations do not queue on the parent's lock.
  struct Found
  {
    std::uint64_t parentId = 0;
    std::string name;
    SectionInfo* child = nullptr;
  };
  thread_local std::array<Found, 32> found;
  Found& slot = found[(std::hash<std::uint64_t>{}(id) ^ std::hash<std::string_view>{}(childName)) %
                      found.size()];
  if (slot.parentId == id && slot.name == childName)
    return *slot.child;
  SectionInfo& child = findOrAddChild(childName);
  slot = {id, std::string(childName), &child};
  return child;
}

VostrineTimer::SectionInfo& VostrineTimer::SectionInfo::findOrAddChild(std::string_view childName)
{
  std::lock_guard<std::mutex> lock(mutex);
  auto it = children.lower_bound(childName);
  if (it == children.end() || it->first != childName)
    it = children.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(childName),
                               std::forward_as_tuple(std::string(childName), this));
  return it->second;
}

const VostrineTimer::SectionInfo& VostrineTimer::SectionInfo::find(const std::string& path,
                                                                   const std::string& prefix) const
{
  if (path.empty())
    return *this;
  const size_t dot = path.find('.');
  const std::string head = path.substr(0, dot);
  const std::string tail = dot == std::string::npos ? "" : path.substr(dot + 1);
  const auto it = children.find(head);
  if (it == children.end())
    throw std::invalid_argument("missing " + head + " in " + prefix);
  return it->second.find(tail, prefix + head + ".");
}

const VostrineTimer::SectionInfo* VostrineTimer::SectionInfo::findDescendent(
    const std::string& descendentName) const
{
  const auto it = children.find(descendentName);
  if (it != children.end())
    return &it->second;
  for (const auto& [childName, child] : children)
    if (const SectionInfo* hit = child.findDescendent(descendentName))
      return hit;
  return nullptr;
}

void VostrineTimer::SectionInfo::addMeasure(Clock::time_point measureStart, long long cpuStartNanos)
{
  addMeasureUntil(*this, measureStart, cpuStartNanos, boundaryNow());
}

void VostrineTimer::SectionInfo::addMeasureMicros(long long wallMicros, long long cpuMicros)
{
  Shard& shard = shards[threadShard(numShards)];
  std::lock_guard<std::mutex> lock(shard.mutex);
  shard.counters.total += wallMicros;
  shard.counters.totalSquares += static_cast<long double>(wallMicros) * wallMicros;
  shard.counters.count += 1;
  shard.counters.cpuTotal += cpuMicros;
}

void VostrineTimer::SectionInfo::lockStructure()
{
  mutex.lock();
  for (auto& [childName, child] : children)
    child.lockStructure();
}

void VostrineTimer::SectionInfo::lockShards()
{
  for (Shard& shard : shards)
    shard.mutex.lock();
  for (auto& [childName, child] : children)
    child.lockShards();
}

void VostrineTimer::SectionInfo::unlockSubtree()
{
  for (auto& [childName, child] : children)
    child.unlockSubtree();
  for (Shard& shard : shards)
    shard.mutex.unlock();
  mutex.unlock();
}

VostrineTimer::SectionInfo::Counters VostrineTimer::SectionInfo::snapshot() const
{
  Counters sum;
  for (const Shard& shard : shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    sum.total += shard.counters.total;
    sum.totalSquares += shard.counters.totalSquares;
    sum.count += shard.counters.count;
    sum.cpuTotal += shard.counters.cpuTotal;
  }
  return sum;
}

void VostrineTimer::SectionInfo::addCounters(const Counters& other)
{
  Shard& shard = shards[threadShard(numShards)];
  std::lock_guard<std::mutex> lock(shard.mutex);
  shard.counters.count += other.count;
  shard.counters.total += other.total;
  shard.counters.totalSquares += other.totalSquares;
}

void VostrineTimer::SectionInfo::add(const SectionInfo& other)
{
  addCounters(other.snapshot());
}

void VostrineTimer::SectionInfo::copyFrom(const SectionInfo& other)
{
  for (Shard& shard : shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.counters = Counters{};
  }
  const Counters copied = other.snapshot();
  {
    std::lock_guard<std::mutex> lock(shards[0].mutex);
    shards[0].counters = copied;
  }
  multiThread.store(other.isMultiThread(), std::memory_order_relaxed);
  for (const auto& [childName, otherChild] : other.children) {
    auto [it, inserted] = children.try_emplace(childName, childName, this);
    it->second.copyFrom(otherChild);
  }
}

void VostrineTimer::SectionInfo::addRecursive(const SectionInfo& other)
{
  addCounters(other.snapshot());
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [childName, otherChild] : other.children) {
    auto [it, inserted] = children.try_emplace(childName, childName, this);
    if (inserted)
      it->second.copyFrom(otherChild);
    else
      it->second.addRecursive(otherChild);
  }
}

void VostrineTimer::SectionInfo::addToFlat(std::map<std::string, SectionInfo>& flat) const
{
  if (!children.empty()) {
    for (const auto& [childName, child] : children)
      child.addToFlat(flat);
    return;
  }
  auto [it, inserted] = flat.try_emplace(name, name, nullptr);
  if (inserted)
    it->second.copyFrom(*this);
  else
    it->second.add(*this);
}

long long VostrineTimer::SectionInfo::getTotal() const { return snapshot().total; }
long long VostrineTimer::SectionInfo::getCount() const { return snapshot().count; }
long long VostrineTimer::SectionInfo::getCpuTotal() const { return snapshot().cpuTotal; }
long double VostrineTimer::SectionInfo::getTotalSquares() const { return snapshot().totalSquares; }

bool VostrineTimer::SectionInfo::isMultiThread() const
{
  return multiThread.load(std::memory_order_relaxed);
}

void VostrineTimer::SectionInfo::printTopMeasureSummary(int indent, std::ostream& out) const
{
  StreamFormatGuard guard(out);
  const Counters c = snapshot();
  printIndent(out, indent);
  if (isMultiThread())
    out << "[MT] ";
  out << name << "=" << getDurationAsString(c.total, false) << " (secs)";
  if (c.count == 0) {
    out << " (0)";
  } else {
    const long double count = static_cast<long double>(c.count);
    const long double mean = c.total / count;
    out << " ( " << getDurationAsString(truncatedMicros(mean), false);
    if (c.count > 1) {
      const long double variance = c.totalSquares / count - mean * mean;
      const long long deviation = variance > 0 ? truncatedMicros(std::sqrt(variance)) : 0;
      out << "+-" << getDurationAsString(deviation, false);
    }
    out << " X " << c.count << ")";
  }
  out << "   [CPU: " << getDurationAsString(c.cpuTotal, false) << ", ";
  const double cpuPercent = static_cast<double>(c.cpuTotal) / c.total * 100;
  // 0/0 gives a NaN whose sign bit glibc would print as "-nan".
  if (std::isnan(cpuPercent))
    out << "nan";
  else
    out << std::defaultfloat << std::setprecision(2) << cpuPercent;
  out << "%]" << std::endl;
}

void VostrineTimer::SectionInfo::printMeasuresSummary(int depth, std::ostream& out) const
{
  if (depth >= 0)
    printTopMeasureSummary(depth, out);
  for (const auto& [childName, child] : children)
    child.printMeasuresSummary(depth + 1, out);
}

void VostrineTimer::SectionInfo::printMeasureSummary(const std::string& filter,
                                                     std::ostream& out,
                                                     bool subtree,
                                                     int indent) const
{
  const bool matches = filter.empty() || filter == name;
  std::string childFilter = filter;
  int childIndent = indent;
  if (matches) {
    printTopMeasureSummary(indent, out);
    if (subtree) {
      childFilter.clear();
      childIndent = indent + 1;
    }
  }

  long long unaccounted = getTotal();
  bool anyMultiThread = isMultiThread();
  for (const auto& [childName, child] : children) {
    child.printMeasureSummary(childFilter, out, subtree, childIndent);
    unaccounted -= child.getTotal();
    anyMultiThread = anyMultiThread || child.isMultiThread();
  }

  if (!anyMultiThread && matches && unaccounted > 100) {
    printIndent(out, indent);
    out << "Unaccounted=" << getDurationAsString(unaccounted, false) << " (secs)" << std::endl;
  }
}

// ------------------------------------------------------------- VostrineTimer

VostrineTimer::SectionInfo& VostrineTimer::getTopSection()
{
  // Never destroyed: a fork while the process exits still walks the tree.
  static constinit seal::util::ForkSafeStatic<SectionInfo* const> top;
  return *top.get([] {
    auto* made = new SectionInfo("all", nullptr);
    // Holds every lock of the tree across fork; sections open inside any
    // other locked work, so the tree has the highest rank.
    ForkLockHandlers handlers;
    handlers.lock = [](void* root) {
      auto* section = static_cast<SectionInfo*>(root);
      section->lockStructure();
      section->lockShards();
    };
    handlers.unlock = [](void* root) { static_cast<SectionInfo*>(root)->unlockSubtree(); };
    handlers.rank = ForkLockRank::timerTree;
    registerForkLock(handlers, made);
    return made;
  });
}

std::atomic<VostrineTimer::SectionInfo*>& VostrineTimer::current()
{
  static constinit seal::util::ForkSafeStatic<std::atomic<SectionInfo*>> currentSection;
  return currentSection.get([] { return &getTopSection(); });
}

VostrineTimer::SectionInfo& VostrineTimer::getCurrentSection() { return *current().load(); }

VostrineTimer::VostrineTimer(std::string_view name) { restart(name); }

VostrineTimer::~VostrineTimer()
{
  if (!running)
    return;
  running = false;
  // A failing CPU clock must not escape a destructor: keep the wall time alone.
  Boundary end;
  if (!tryBoundaryNow(end))
    end.cpuNanos = cpuStart;
  addMeasureUntil(*section, start, cpuStart, end);
}

void VostrineTimer::restart(std::string_view newName)
{
  stop();
  SectionInfo& fed = getCurrentSection().getSubSection(newName);
  const Boundary now = boundaryNow();
  section = &fed;
  start = now.wall;
  cpuStart = now.cpuNanos;
  running = true;
}

void VostrineTimer::stop()
{
  if (!running)
    return;
  running = false;
  section->addMeasure(start, cpuStart);
}

long long VostrineTimer::getProcessCPUTime()
{
  long long nanos = 0;
  if (!readProcessCpuNanos(nanos))
    throw std::runtime_error("clock_gettime failed, errno=" + std::to_string(errno));
  return nanos;
}

void VostrineTimer::push(std::string_view name)
{
  if (!mayMoveCurrent())
    return;
  SectionInfo& child = getCurrentSection().getSubSection(name);
  const Boundary now = boundaryNow();
  child.multiThread.store(false, std::memory_order_relaxed);
  child.start = now.wall;
  child.cpuStart = now.cpuNanos;
  current().store(&child);
}

void VostrineTimer::pop()
{
  if (!mayMoveCurrent())
    return;
  SectionInfo& section = getCurrentSection();
  if (section.parent == nullptr)
    throw std::runtime_error("already at top. current name=" + section.name);
  section.addMeasure(section.start, section.cpuStart);
  current().store(section.parent);
}

void VostrineTimer::pop(int n)
{
  for (int i = 0; i < n; ++i)
    pop();
}

long long VostrineTimer::getSum(const std::string& path)
{
  return getTopSection().find(path, "").getTotal();
}

void VostrineTimer::printMeasureSummary(const std::string& name,
                                        std::ostream& out,
                                        bool subtree,
                                        int indent)
{
  getTopSection().printMeasureSummary(name, out, subtree, indent);
}

void VostrineTimer::printMeasuresSummary(std::ostream& out)
{
  getTopSection().printMeasuresSummary(-1, out);
}

void VostrineTimer::printMeasuresSummaryFlat(std::ostream& out)
{
  out << "Flat summary:" << std::endl;
  std::map<std::string, SectionInfo> flat;
  getTopSection().addToFlat(flat);
  for (const auto& [name, section] : flat)
    section.printMeasuresSummary(0, out);
}

void VostrineTimer::printOverview(std::ostream& out)
{
  out << "Timing statistics overview:" << std::endl;
  for (const char* name :
       {"context-init", "model-encrypt", "data-encrypt", "model-predict", "data-decrypt"})
    getTopSection().printMeasureSummary(name, out, false, 0);
}

void VostrineTimer::printState(const std::string& title, std::ostream& out)
{
  out << "VostrineTimer state: " << title << std::endl;
  if (multiThreadMode)
    out << "**MULTITHREADMODE**" << std::endl;
  for (const SectionInfo* s = &getCurrentSection(); s != nullptr; s = s->parent)
    out << s->name << std::endl;
}

std::string VostrineTimer::getDurationAsString(long long micros, bool withUnits)
{
  std::ostringstream out;
  // Negative durations print as the magnitude behind a minus sign.
  unsigned long long magnitude = static_cast<unsigned long long>(micros);
  if (micros < 0) {
    out << "-";
    magnitude = 0ULL - magnitude;
  }
  const unsigned long long seconds = magnitude / 1000000;
  out << std::setfill('0');
  if (magnitude > 60999999) {
    const unsigned long long minutes = magnitude / 60000000;
    out << minutes << ":" << std::setw(2) << seconds - 60 * minutes << "."
        << (magnitude % 1000000) / 100000;
    if (withUnits)
      out << " mm:ss ( " << seconds << " secs)";
  } else {
    out << seconds << "." << std::setw(3) << (magnitude % 1000000) / 1000;
    if (withUnits)
      out << " secs";
  }
  return out.str();
}

// --------------------------------------------------------------------- Timer

Timer::Timer() : start(std::chrono::steady_clock::now()) {}

Timer::Timer(long long& target) : start(std::chrono::steady_clock::now()), target(&target) {}

Timer::~Timer() { stop(); }

void Timer::stop()
{
  elapsed = micros(std::chrono::steady_clock::now() - start);
  if (target != nullptr)
    *target = elapsed;
}

} // namespace vostrine
