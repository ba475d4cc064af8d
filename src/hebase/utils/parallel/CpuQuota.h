#ifndef VOSTRINE_HEBASE_UTILS_PARALLEL_CPUQUOTA_H
#define VOSTRINE_HEBASE_UTILS_PARALLEL_CPUQUOTA_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrine::detail {

/// The CPUs' worth of run time that a cgroup v2 cpu.max ("200000 100000":
/// quota and period in microseconds) allows; 0 for "max" (no limit) or text
/// that is not such a line.
double cpuMaxCores(std::string_view cpuMax);

/// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us; a quota
/// of -1 is no limit (0).
double cfsQuotaCores(std::string_view quota, std::string_view period);

/// One of the process's cgroups that may hold a CPU limit: where its
/// hierarchy is mounted and the group's path below the mount point ("" for
/// the group at the mount's root). Ancestors above the mount point are not
/// visible.
struct CpuCgroupDir
{
  std::string mountPoint;
  std::string group;
  bool unified = false; // cgroup v2: cpu.max; v1: cpu.cfs_quota_us
};

/// The process's cgroups that may limit its CPU time, from the text of
/// /proc/self/cgroup and /proc/self/mountinfo: the unified (v2) group and the
/// v1 group of the cpu controller (both, on hybrid layouts), each under the
/// mount of its hierarchy that shows the most of its ancestors. A group
/// outside every mounted part of its hierarchy (another cgroup namespace's)
/// has no visible limit and is left out.
std::vector<CpuCgroupDir> cpuCgroupDirs(std::string_view procSelfCgroup,
                                        std::string_view mountInfo);

/// Reads the process's CPU limit the way runtimes that size their default
/// parallelism by it do (Go, Java, .NET): the strictest limit of its cgroups
/// and their ancestors up to the visible root. Reads the limit files and
/// /proc/self/cgroup at every call, since they change, and looks the groups
/// up in /proc/self/mountinfo again only when /proc/self/cgroup changed.
/// Not thread-safe.
class CpuQuotaReader
{
public:
  /// root is prefixed to /proc and /sys paths ("" for the real ones; a
  /// folder with a fake tree in tests).
  explicit CpuQuotaReader(std::string root = {}) : root(std::move(root)) {}

  /// The limit in CPUs (1.5 for 150 ms per 100 ms), 0 when there is none or
  /// it cannot be read. Never throws.
  double cores() noexcept;

private:
  double read();
  double strictestOnPath(const CpuCgroupDir& dir) const;

  std::string root;
  std::optional<std::string> cgroupText; // what dirs were found for
  std::vector<CpuCgroupDir> dirs;
};

/// The threads a limit of quotaCores lets a team have, of cpus: the limit
/// rounded up (1.5 lets two threads share the time; within a millionth above
/// a whole core is that core), at least 1; all cpus when there is no limit.
int coresUnderQuota(double quotaCores, int cpus);

} // namespace vostrine::detail

#endif
