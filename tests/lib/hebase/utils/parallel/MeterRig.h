#ifndef VOSTRINE_TESTS_METERRIG_H
#define VOSTRINE_TESTS_METERRIG_H

#include "hebase/utils/parallel/FreeCoresMeter.h"

#include "TestUtils.h"

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vostrine::testing {

using detail::CoreReadings;
using detail::FreeCoresMeter;

inline cpu_set_t cpuSet(std::initializer_list<int> cpus) { return cpuSetOf(cpus); }

/// Readings of four CPUs whose /proc/stat and cgroup files are in a scratch
/// folder, and whose clocks and nice value the test sets.
class FakeReadings final : public CoreReadings
{
public:
  explicit FakeReadings(const ScratchDir& dir) : rootPath(dir.path), cpus(cpuSet({0, 1, 2, 3})) {}

  std::int64_t wallNanos() const noexcept override { return wall; }
  std::int64_t threadCpuNanos() const noexcept override { return 0; }
  std::int64_t processCpuNanos() const noexcept override { return process; }
  std::int64_t workersCpuNanos() const noexcept override { return workers; }
  int niceValue() const noexcept override { return nice; }
  int currentCpu() const noexcept override { return cpu; }
  std::int64_t loopCpuNanosOn(int on) const noexcept override
  {
    return on >= 0 && on < static_cast<int>(loopsOn.size()) ? loopsOn[on] : 0;
  }
  std::int64_t callersLoopCpuNanos() const noexcept override { return callers; }
  bool affinity(cpu_set_t& set) const noexcept override
  {
    set = cpus;
    return true;
  }
  std::string root() const override { return rootPath; }

  std::string rootPath;
  std::int64_t wall = 1'000'000'000, process = 0, workers = 0, callers = 0;
  std::vector<std::int64_t> loopsOn = std::vector<std::int64_t>(4, 0);
  int nice = 0;
  int cpu = 0; // the sampling thread's
  cpu_set_t cpus;
};

/// What each CPU did over a stretch: shares of idle and niced time, and of
/// the time the loops' threads (workers, callers) noted there.
struct CpuUse
{
  double idle, niced;
  double loops = 0;
};

/// A meter over fake readings, and the load its CPUs carry.
class MeterRig
{
public:
  static constexpr std::int64_t step = 12'500'000; // the meter's shortest interval

  /// Each CPU's counters start at sinceBoot ticks.
  explicit MeterRig(std::int64_t sinceBoot = 0)
      : dir("fake-meter-root"), readings(dir), sinceBoot(sinceBoot), idle(4, 0.0), niced(4, 0.0)
  {
    writeProcStat();
  }

  /// One sample interval of the given use of each CPU, the process using
  /// processCores (of which workerCores are the loops' workers and
  /// callerCores callers in their loops); the meter's answer after it.
  int advance(const std::vector<CpuUse>& use, double processCores = 0, double workerCores = 0,
              double callerCores = 0)
  {
    for (size_t cpu = 0; cpu < idle.size(); ++cpu) {
      idle[cpu] += use[cpu].idle * step;
      niced[cpu] += use[cpu].niced * step;
      readings.loopsOn[cpu] += static_cast<std::int64_t>(use[cpu].loops * step);
    }
    writeProcStat();
    readings.wall += step;
    readings.process += static_cast<std::int64_t>(processCores * step);
    readings.workers += static_cast<std::int64_t>(workerCores * step);
    readings.callers += static_cast<std::int64_t>(callerCores * step);
    return meter.coresLeft();
  }

  /// The answer after a tenth of a second of the same use.
  int settle(const std::vector<CpuUse>& use, double processCores = 0, double workerCores = 0,
             double callerCores = 0)
  {
    int left = 0;
    for (int i = 0; i < 8; ++i)
      left = advance(use, processCores, workerCores, callerCores);
    return left;
  }

  ScratchDir dir;
  FakeReadings readings;
  FreeCoresMeter meter{readings};

private:
  // Written in place: the meter keeps the file open.
  void writeProcStat() const
  {
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const auto ticks = [&](double nanos) {
      return std::to_string(sinceBoot + static_cast<std::int64_t>(nanos * ticksPerSecond / 1e9));
    };
    std::string text = "cpu  1 2 3 4 5 0 0 0 0 0\n";
    for (size_t cpu = 0; cpu < idle.size(); ++cpu)
      text += "cpu" + std::to_string(cpu) + " 100 " + ticks(niced[cpu]) + " 50 " +
              ticks(idle[cpu]) + " 0 0 0 0 0 0\n";
    dir.write("/proc/stat", text + "intr 1 2 3\n");
  }

  const std::int64_t sinceBoot;
  std::vector<double> idle, niced;
};

inline const std::vector<CpuUse> allIdle(4, {1.0, 0.0});

/// The process in v1 group /a/b of the cpu controller, mounted at
/// /sys/fs/cgroup/cpu, and in v2 group /c of the unified hierarchy, mounted at
/// /sys/fs/cgroup/unified, below the rig's root; no limit files yet.
inline void hybridGroups(const MeterRig& rig)
{
  rig.dir.write("/proc/self/mountinfo",
                "22 1 8:1 / / rw,relatime - ext4 /dev/root rw\n"
                "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
                "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n");
  rig.dir.write("/proc/self/cgroup", "1:cpu:/a/b\n0::/c\n");
}

/// A v1 quota and its period in a group of hybridGroups' cpu hierarchy ("" for
/// its root).
inline void cfs(const MeterRig& rig, const std::string& group, const std::string& quota,
                const std::string& period = "100000\n")
{
  rig.dir.write("/sys/fs/cgroup/cpu" + group + "/cpu.cfs_quota_us", quota);
  rig.dir.write("/sys/fs/cgroup/cpu" + group + "/cpu.cfs_period_us", period);
}

/// cpu.max of a group of hybridGroups' unified hierarchy.
inline void cpuMax(const MeterRig& rig, const std::string& group, const std::string& text)
{
  rig.dir.write("/sys/fs/cgroup/unified" + group + "/cpu.max", text);
}

} // namespace vostrine::testing

#endif
