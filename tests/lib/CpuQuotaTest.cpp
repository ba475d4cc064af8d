#include "MeterRig.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <map>
#include <string>
#include <vector>

using namespace vostrine::testing;

// A cgroup CPU limit caps no team: under a quota, a team of every CPU runs in
// bursts as fast, by the median, as one of the quota's size. Whatever the
// limit files say and wherever they are, the meter allows every CPU the
// process may run on, and an idle machine leaves them all to the loops.

namespace {

// mountinfo lines of the usual cgroup mounts.
constexpr const char* cpuV1Mount =
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
constexpr const char* cpusetV1Mount =
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
constexpr const char* unifiedMount =
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
constexpr const char* rootMount = "22 1 8:1 / / rw,relatime - ext4 /dev/root rw\n";

/// The process in v1 group /a/b under /sys/fs/cgroup/cpu and v2 group /c under
/// /sys/fs/cgroup/unified, below the rig's root.
void hybridGroups(const MeterRig& rig)
{
  rig.dir.write("/proc/self/mountinfo",
                std::string(rootMount) +
                    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n" +
                    unifiedMount);
  rig.dir.write("/proc/self/cgroup", "1:cpu:/a/b\n0::/c\n");
}

/// A v1 quota and its period in a group below /sys/fs/cgroup/cpu.
void cfs(const MeterRig& rig, const std::string& group, const std::string& quota,
         const std::string& period = "100000\n")
{
  rig.dir.write("/sys/fs/cgroup/cpu" + group + "/cpu.cfs_quota_us", quota);
  rig.dir.write("/sys/fs/cgroup/cpu" + group + "/cpu.cfs_period_us", period);
}

void cpuMax(const MeterRig& rig, const std::string& group, const std::string& text)
{
  rig.dir.write("/sys/fs/cgroup/unified" + group + "/cpu.max", text);
}

/// Expects the meter to allow and leave all four CPUs of an idle machine.
void expectEveryCpu(MeterRig& rig)
{
  EXPECT_EQ(rig.settle(allIdle), 4);
  EXPECT_EQ(rig.meter.coresAllowed(), 4);
}

} // namespace

TEST(CpuQuotaTest, LimitFilesOfAnyFormLeaveEveryCpu)
{
  const char* cpuMaxTexts[] = {
      "200000 100000\n", "150000 100000", "50000 100000\n", "max 100000\n", "", "200000",
      "abc 100000",      "200000 0",      "-1 100000",      "200000 100000 7",
  };
  for (const char* text : cpuMaxTexts) {
    SCOPED_TRACE(std::string("cpu.max '") + text + "'");
    MeterRig rig;
    hybridGroups(rig);
    cpuMax(rig, "/c", text);
    expectEveryCpu(rig);
  }
  struct CfsCase
  {
    const char* quota;
    const char* period;
  };
  const CfsCase cfsCases[] = {
      {"200000\n", "100000\n"}, {"250000", "100000"}, {"-1\n", "100000\n"},
      {"100000", "0"},          {"x", "100000"},      {"100000", ""},
  };
  for (const CfsCase& c : cfsCases) {
    SCOPED_TRACE(std::string(c.quota) + " / " + c.period);
    MeterRig rig;
    hybridGroups(rig);
    cfs(rig, "/a/b", c.quota, c.period);
    expectEveryCpu(rig);
  }
}

TEST(CpuQuotaTest, CgroupLayoutsLeaveEveryCpu)
{
  struct Case
  {
    const char* name;
    std::string cgroup;
    std::string mountInfo;
    std::vector<std::string> limited; // folders below the root holding a half-CPU limit
  };
  const std::string hybrid = std::string(rootMount) + cpuV1Mount + cpusetV1Mount + unifiedMount;
  const Case cases[] = {
      {"v1 cpu controller", "4:cpu,cpuacct:/batch/job7\n3:cpuset:/\n", hybrid,
       {"/sys/fs/cgroup/cpu,cpuacct/batch/job7"}},
      {"v2 only", "0::/kubepods/pod1/c2\n",
       std::string(rootMount) + "30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {"/sys/fs/cgroup/kubepods/pod1/c2", "/sys/fs/cgroup/kubepods"}},
      {"hybrid: both", "4:cpu,cpuacct:/a\n0::/b\n", hybrid,
       {"/sys/fs/cgroup/cpu,cpuacct/a", "/sys/fs/cgroup/unified/b"}},
      {"at the root", "4:cpu,cpuacct:/\n", hybrid, {"/sys/fs/cgroup/cpu,cpuacct"}},
      {"a container's own group is the mount's root", "4:cpu,cpuacct:/docker/abc\n",
       "50 40 0:29 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
       {"/sys/fs/cgroup/cpu"}},
      {"a group below the mount's root", "4:cpu,cpuacct:/docker/abc/worker/\n",
       "50 40 0:29 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
       {"/sys/fs/cgroup/cpu/worker"}},
      {"escaped mount point", "1:cpu:/g\n", "60 1 0:40 / /mnt/cgroup\\040cpu rw - cgroup none rw,cpu\n",
       {"/mnt/cgroup cpu/g"}},
      {"malformed lines", "garbage\n4:cpu\n:cpu:relative\n4:cpu:/ok",
       "nonsense line\n" + std::string(cpuV1Mount), {"/sys/fs/cgroup/cpu,cpuacct/ok"}},
      {"empty files", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterRig rig;
    rig.dir.write("/proc/self/cgroup", c.cgroup);
    rig.dir.write("/proc/self/mountinfo", c.mountInfo);
    for (const std::string& folder : c.limited) {
      rig.dir.write(folder + "/cpu.cfs_quota_us", "50000\n");
      rig.dir.write(folder + "/cpu.cfs_period_us", "100000\n");
      rig.dir.write(folder + "/cpu.max", "50000 100000\n");
    }
    expectEveryCpu(rig);
  }
}

TEST(CpuQuotaTest, LimitsOfTheGroupsAndTheirAncestorsLeaveEveryCpu)
{
  struct Case
  {
    const char* name;
    std::map<std::string, std::string> cfs; // v1 group -> quota
    std::map<std::string, std::string> max; // v2 group -> cpu.max
  };
  const Case cases[] = {
      {"the group's own", {{"", "-1"}, {"/a", "-1"}, {"/a/b", "200000"}}, {}},
      {"a stricter ancestor", {{"", "-1"}, {"/a", "150000"}, {"/a/b", "400000"}}, {}},
      {"v2 stricter than v1", {{"/a/b", "300000"}}, {{"/c", "250000 100000"}}},
      {"v2's ancestor", {}, {{"/c", "max 100000"}, {"", "100000 100000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterRig rig;
    hybridGroups(rig);
    for (const auto& [group, quota] : c.cfs)
      cfs(rig, group, quota);
    for (const auto& [group, text] : c.max)
      cpuMax(rig, group, text);
    expectEveryCpu(rig);
  }
}

TEST(CpuQuotaTest, ChangedLimitsAndMovedProcessesLeaveEveryCpu)
{
  MeterRig rig;
  hybridGroups(rig);
  cfs(rig, "/a/b", "200000");
  cfs(rig, "/d", "100000");
  expectEveryCpu(rig);
  cfs(rig, "/a/b", "50000");
  EXPECT_EQ(rig.advance(allIdle), 4) << "the limit changed";
  rig.dir.write("/proc/self/cgroup", "1:cpu:/d\n0::/\n");
  EXPECT_EQ(rig.advance(allIdle), 4) << "the process moved";
  boost::filesystem::remove(rig.dir.path + "/proc/self/cgroup");
  EXPECT_EQ(rig.advance(allIdle), 4) << "no /proc/self/cgroup";
}

TEST(CpuQuotaTest, ATeamMayTakeTheCpusTheProcessMayRunOn)
{
  // Under a quota of one and a half CPUs.
  for (const std::vector<int>& cpus :
       {std::vector<int>{0}, std::vector<int>{1, 3}, std::vector<int>{0, 1, 2}, std::vector<int>{0, 1, 2, 3}}) {
    SCOPED_TRACE(std::to_string(cpus.size()) + " CPUs");
    MeterRig rig;
    hybridGroups(rig);
    cfs(rig, "/a/b", "150000");
    rig.readings.cpus = cpuSetOf(cpus);
    EXPECT_EQ(rig.settle(allIdle), static_cast<int>(cpus.size()));
    EXPECT_EQ(rig.meter.coresAllowed(), static_cast<int>(cpus.size()));
  }
}
