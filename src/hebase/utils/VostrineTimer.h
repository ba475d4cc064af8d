#ifndef VOSTRINE_HEBASE_UTILS_VOSTRINETIMER_H
#define VOSTRINE_HEBASE_UTILS_VOSTRINETIMER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vostrine {

/// The thread that loaded the library: the only one whose push and pop count.
struct MainThreadId
{
  static const std::thread::id mainThreadId;
};

/// Process-wide profiling: a tree of named sections rooted at "all". push/pop
/// move the current section (loading thread only, outside parallel regions);
/// a scoped VostrineTimer feeds a child of the current section from any thread.
///
/// A fork() waits until no thread holds a lock of the tree, so that the child
/// finds it whole (see ForkSafety.h).
///
/// Every measure adds its wall time, process CPU time and a count. The CPU
/// clock costs more than a small operation, so a boundary less than a
/// microsecond after its thread's last CPU-clock read (a microsecond shared
/// among the threads of a running team) takes that read advanced by the wall
/// time since instead: measures are counted in whole microseconds.
class VostrineTimer
{
public:
  using Clock = std::chrono::steady_clock;

  class SectionInfo;
  /// Children by name, found from a string_view without building a string.
  using Children = std::map<std::string, SectionInfo, std::less<>>;

  /// A node of the timing tree.
  class SectionInfo
  {
  public:
    explicit SectionInfo(const std::string& name = "", SectionInfo* parent = nullptr);
    SectionInfo(const SectionInfo&) = delete;
    SectionInfo& operator=(const SectionInfo&) = delete;

    /// The child of that name, created if absent.
    SectionInfo& getSubSection(std::string_view name);

    /// The section at a dotted path below this one; a missing step throws
    /// std::invalid_argument "missing <step> in <prefix>".
    const SectionInfo& find(const std::string& path, const std::string& prefix = "") const;

    /// The first section of that name below this one (children before
    /// grandchildren, then depth first in name order), or null.
    const SectionInfo* findDescendent(const std::string& name) const;

    /// Adds one measure that started at the given times and ends now.
    void addMeasure(Clock::time_point start, long long cpuStartNanos);

    /// Adds one measure of known wall and CPU durations, in microseconds.
    void addMeasureMicros(long long wallMicros, long long cpuMicros);

    /// Adds the other's count, total and total of squares (not its CPU total).
    void add(const SectionInfo& other);

    /// add, then merges the other's children into this one's, recursively.
    void addRecursive(const SectionInfo& other);

    /// Collects the leaves below this section by name.
    void addToFlat(std::map<std::string, SectionInfo>& flat) const;

    /// This section's report line.
    void printTopMeasureSummary(int indent, std::ostream& out) const;

    /// This section's line at depth (when depth >= 0) and its children's below.
    void printMeasuresSummary(int depth, std::ostream& out) const;

    /// Every section of that name (all when empty), with its subtree if asked.
    void printMeasureSummary(const std::string& name,
                             std::ostream& out,
                             bool subtree,
                             int indent) const;

    const std::string& getName() const { return name; }
    long long getTotal() const;
    long long getCount() const;
    long long getCpuTotal() const;
    long double getTotalSquares() const;
    bool isMultiThread() const;
    const SectionInfo* getParent() const { return parent; }
    const Children& getChildren() const { return children; }

  private:
    friend class VostrineTimer;

    struct Counters
    {
      long long total = 0;
      // Wide enough that squares of long measures cannot overflow.
      long double totalSquares = 0;
      long long count = 0;
      long long cpuTotal = 0;
    };

    // Measures from many threads go to several shards, each with its own
    // lock, so that team threads timing the same operation do not queue on
    // one lock; readers add the shards up.
    struct alignas(64) Shard
    {
      mutable std::mutex mutex;
      Counters counters;
    };
    static constexpr int numShards = 8;

    SectionInfo& findOrAddChild(std::string_view name);
    // Every lock of the subtree, for fork(): the structure locks parents
    // first, then the shards, the order of a thread that holds more than one.
    void lockStructure();
    void lockShards();
    void unlockSubtree();
    Counters snapshot() const;
    void copyFrom(const SectionInfo& other);
    void addCounters(const Counters& other);

    // Distinct for every section ever made.
    std::uint64_t id = 0;
    // Guards children.
    mutable std::mutex mutex;
    std::string name;
    Shard shards[numShards];
    // Cleared by push; atomic so that push needs no lock of its own for it.
    std::atomic<bool> multiThread{true};
    Clock::time_point start;
    long long cpuStart = 0;
    Children children;
    SectionInfo* parent;
  };

  /// An idle timer.
  VostrineTimer() = default;
  /// Starts measuring into the child of the current section named name.
  explicit VostrineTimer(std::string_view name);
  ~VostrineTimer();
  VostrineTimer(const VostrineTimer&) = delete;
  VostrineTimer& operator=(const VostrineTimer&) = delete;

  /// Adds the running measure, if any, then starts a new one for name.
  void restart(std::string_view name);
  /// Adds the running measure, if any; idle afterwards.
  void stop();

  /// CPU time of the process in nanoseconds, read from the clock.
  static long long getProcessCPUTime();

  static void push(std::string_view name);
  static void pop();
  static void pop(int n);

  /// Total microseconds of the section at a dotted path below the root.
  static long long getSum(const std::string& path);

  static void printMeasureSummary(const std::string& name,
                                  std::ostream& out,
                                  bool subtree,
                                  int indent);
  static void printMeasuresSummary(std::ostream& out);
  static void printMeasuresSummaryFlat(std::ostream& out);
  static void printOverview(std::ostream& out);
  static void printState(const std::string& title, std::ostream& out = std::cout);

  /// "s.mmm", or "m:ss.t" from 61 seconds on.
  static std::string getDurationAsString(long long micros, bool withUnits);

  /// The root section "all" and the section entered last.
  static SectionInfo& getTopSection();
  static SectionInfo& getCurrentSection();

  /// Read only by printState; nothing sets it.
  static bool multiThreadMode;

private:
  static std::atomic<SectionInfo*>& current();

  Clock::time_point start;
  long long cpuStart = 0;
  SectionInfo* section = nullptr;
  bool running = false;
};

/// A stopwatch of one interval, in microseconds.
class Timer
{
public:
  Timer();
  /// Also writes the elapsed microseconds into target when stopped.
  explicit Timer(long long& target);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Sets the elapsed time since construction (and the target, if any).
  void stop();
  long long getElapsed() const { return elapsed; }

private:
  long long elapsed = 0;
  std::chrono::steady_clock::time_point start;
  long long* target = nullptr;
};

} // namespace vostrine

#endif
