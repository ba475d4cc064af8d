#ifndef VOSTRINE_HEBASE_UTILS_CPUQUOTA_H
#define VOSTRINE_HEBASE_UTILS_CPUQUOTA_H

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

/// The folder of one of the process's cgroups that may hold a CPU limit, and
/// the mount point above which its ancestors are not visible.
struct CpuCgroupDir
{
  std::string dir;
  std::string mountPoint;
  bool unified = false; // cgroup v2: cpu.max; v1: cpu.cfs_quota_us
};

/// The process's cgroups that may limit its CPU time, from the text of
/// /proc/self/cgroup and /proc/self/mountinfo: the unified (v2) group and the
/// v1 group of the cpu controller, each where its hierarchy is mounted (both
/// may be, on hybrid layouts). A group outside the part of its hierarchy that
/// is mounted (another cgroup namespace) is looked up at the mount point.
std::vector<CpuCgroupDir> cpuCgroupDirs(std::string_view procSelfCgroup,
                                        std::string_view mountInfo);

/// Reads the process's CPU quota the way runtimes that size their default
/// parallelism by it do (Go, Java, .NET): the strictest limit of its cgroups
/// and their ancestors up to the visible root. Keeps where the cgroups are
/// while /proc/self/cgroup reads the same, and reads the limits anew every
/// time, since they change. Not thread-safe.
class CpuQuotaReader
{
public:
  /// root is prefixed to /proc and /sys paths ("" for the real ones; a
  /// folder with a fake tree in tests).
  explicit CpuQuotaReader(std::string root = {}) : root(std::move(root)) {}

  /// The quota in CPUs (1.5 for 150 ms per 100 ms), 0 when there is none or
  /// it cannot be read. Never throws.
  double cores() noexcept;

private:
  double read();

  std::string root;
  std::string cgroupText;
  std::vector<CpuCgroupDir> dirs;
};

/// The threads a quota of quotaCores lets a team have, of cpus: the quota
/// rounded up (1.5 lets two threads share the time), at least 1; all cpus
/// when there is no quota.
int coresUnderQuota(double quotaCores, int cpus);

} // namespace vostrine::detail

#endif
