#include "hebase/utils/CpuQuota.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace vostrine::detail;
using vostrine::testing::ScratchDir;

TEST(CpuQuotaTest, LimitFilesReadAsCpus)
{
  struct Case
  {
    const char* text;
    double cores;
  };
  const Case cpuMax[] = {
      {"200000 100000\n", 2.0}, {"150000 100000", 1.5}, {"50000 100000\n", 0.5},
      {"max 100000\n", 0.0},    {"", 0.0},              {"200000", 0.0},
      {"abc 100000", 0.0},      {"200000 0", 0.0},      {"-1 100000", 0.0},
      {"200000 100000 7", 0.0},
  };
  for (const Case& c : cpuMax)
    EXPECT_DOUBLE_EQ(cpuMaxCores(c.text), c.cores) << "cpu.max '" << c.text << "'";

  struct CfsCase
  {
    const char* quota;
    const char* period;
    double cores;
  };
  const CfsCase cfs[] = {
      {"200000\n", "100000\n", 2.0}, {"250000", "100000", 2.5}, {"-1\n", "100000\n", 0.0},
      {"100000", "0", 0.0},          {"x", "100000", 0.0},      {"100000", "", 0.0},
  };
  for (const CfsCase& c : cfs)
    EXPECT_DOUBLE_EQ(cfsQuotaCores(c.quota, c.period), c.cores) << c.quota << " / " << c.period;
}

namespace {

// mountinfo lines of the usual cgroup mounts.
constexpr const char* cpuV1Mount =
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
constexpr const char* cpusetV1Mount =
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
constexpr const char* unifiedMount =
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
constexpr const char* rootMount = "22 1 8:1 / / rw,relatime - ext4 /dev/root rw\n";

std::string describe(const std::vector<CpuCgroupDir>& dirs)
{
  std::string text;
  for (const CpuCgroupDir& d : dirs)
    text += (d.unified ? "v2 " : "v1 ") + d.dir + " under " + d.mountPoint + "; ";
  return text;
}

} // namespace

TEST(CpuQuotaTest, CgroupFoldersComeFromProcSelfCgroupAndMountinfo)
{
  struct Case
  {
    const char* name;
    std::string cgroup;
    std::string mountInfo;
    std::string dirs;
  };
  const std::string hybrid = std::string(rootMount) + cpuV1Mount + cpusetV1Mount + unifiedMount;
  const Case cases[] = {
      {"v1 cpu controller", "4:cpu,cpuacct:/batch/job7\n3:cpuset:/\n", hybrid,
       "v1 /sys/fs/cgroup/cpu,cpuacct/batch/job7 under /sys/fs/cgroup/cpu,cpuacct; "},
      {"v2 only", "0::/kubepods/pod1/c2\n",
       std::string(rootMount) + "30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "v2 /sys/fs/cgroup/kubepods/pod1/c2 under /sys/fs/cgroup; "},
      {"hybrid: both", "4:cpu,cpuacct:/a\n0::/b\n", hybrid,
       "v1 /sys/fs/cgroup/cpu,cpuacct/a under /sys/fs/cgroup/cpu,cpuacct; "
       "v2 /sys/fs/cgroup/unified/b under /sys/fs/cgroup/unified; "},
      {"at the root", "4:cpu,cpuacct:/\n", hybrid,
       "v1 /sys/fs/cgroup/cpu,cpuacct under /sys/fs/cgroup/cpu,cpuacct; "},
      {"cpuacct and cpuset are not cpu", "2:cpuacct:/x\n3:cpuset:/y\n",
       std::string(rootMount) + cpusetV1Mount +
           "33 31 0:30 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
       ""},
      {"hierarchy not mounted", "4:cpu,cpuacct:/a\n0::/b\n", rootMount, ""},
      {"a container's own group is the mount's root", "4:cpu,cpuacct:/docker/abc\n",
       "50 40 0:29 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
       "v1 /sys/fs/cgroup/cpu under /sys/fs/cgroup/cpu; "},
      {"a group below the mount's root", "4:cpu,cpuacct:/docker/abc/worker/\n",
       "50 40 0:29 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
       "v1 /sys/fs/cgroup/cpu/worker under /sys/fs/cgroup/cpu; "},
      {"a group outside what is mounted", "0::/../sibling\n4:cpu:/docker/abcdef\n",
       std::string(unifiedMount) +
           "50 40 0:29 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       "v2 /sys/fs/cgroup/unified under /sys/fs/cgroup/unified; "
       "v1 /sys/fs/cgroup/cpu under /sys/fs/cgroup/cpu; "},
      {"escaped mount point", "1:cpu:/g\n",
       "60 1 0:40 / /mnt/cgroup\\040cpu rw - cgroup none rw,cpu\n",
       "v1 /mnt/cgroup cpu/g under /mnt/cgroup cpu; "},
      {"malformed lines", "garbage\n4:cpu\n:cpu:relative\n4:cpu:/ok",
       "nonsense line\n32 31 0:29 / /sys/fs/cgroup/cpu rw no-separator cgroup rw,cpu\n" +
           std::string(cpuV1Mount),
       "v1 /sys/fs/cgroup/cpu,cpuacct/ok under /sys/fs/cgroup/cpu,cpuacct; "},
      {"empty files", "", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(cpuCgroupDirs(c.cgroup, c.mountInfo)), c.dirs) << c.name;
}

namespace {

/// A fake root with /proc/self and cgroup folders below it.
class FakeRoot
{
public:
  FakeRoot() : scratch("fake-cgroup-root") {}

  void write(const std::string& path, const std::string& text) const { scratch.write(path, text); }

  /// A v1 cpu hierarchy at /sys/fs/cgroup/cpu and a unified one at
  /// /sys/fs/cgroup/unified, the process in v1Group and v2Group.
  void hybrid(const std::string& v1Group, const std::string& v2Group) const
  {
    write("/proc/self/mountinfo",
          std::string(rootMount) +
              "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n" +
              unifiedMount);
    write("/proc/self/cgroup", "1:cpu:" + v1Group + "\n0::" + v2Group + "\n");
  }

  /// cfs files of a v1 group (quota -1: none).
  void cfs(const std::string& group, long quota) const
  {
    write("/sys/fs/cgroup/cpu" + group + "/cpu.cfs_quota_us", std::to_string(quota) + "\n");
    write("/sys/fs/cgroup/cpu" + group + "/cpu.cfs_period_us", "100000\n");
  }

  void cpuMax(const std::string& group, const std::string& text) const
  {
    write("/sys/fs/cgroup/unified" + group + "/cpu.max", text + "\n");
  }

  const std::string& path() const { return scratch.path; }

private:
  ScratchDir scratch;
};

} // namespace

TEST(CpuQuotaTest, TheStrictestLimitOfTheGroupsAndTheirAncestorsCounts)
{
  struct Case
  {
    const char* name;
    std::map<std::string, long> cfs;         // v1 group -> quota
    std::map<std::string, std::string> max;  // v2 group -> cpu.max
    double cores;
  };
  const Case cases[] = {
      {"no limit anywhere", {{"", -1}, {"/a", -1}, {"/a/b", -1}}, {{"/c", "max 100000"}}, 0.0},
      {"the group's own", {{"", -1}, {"/a", -1}, {"/a/b", 200000}}, {}, 2.0},
      {"a stricter ancestor", {{"", -1}, {"/a", 150000}, {"/a/b", 400000}}, {}, 1.5},
      {"v2 stricter than v1", {{"/a/b", 300000}}, {{"/c", "250000 100000"}}, 2.5},
      {"v2's ancestor", {}, {{"/c", "max 100000"}, {"", "100000 100000"}}, 1.0},
      {"files missing", {}, {}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeRoot root;
    root.hybrid("/a/b", "/c");
    for (const auto& [group, quota] : c.cfs)
      root.cfs(group, quota);
    for (const auto& [group, text] : c.max)
      root.cpuMax(group, text);
    CpuQuotaReader reader(root.path());
    EXPECT_DOUBLE_EQ(reader.cores(), c.cores);
  }
}

TEST(CpuQuotaTest, TheReaderFollowsChangedLimitsAndMovedProcesses)
{
  const FakeRoot root;
  root.hybrid("/a", "/");
  root.cfs("/a", 200000);
  root.cfs("/b", 300000);
  CpuQuotaReader reader(root.path());
  EXPECT_DOUBLE_EQ(reader.cores(), 2.0);
  root.cfs("/a", 100000);
  EXPECT_DOUBLE_EQ(reader.cores(), 1.0) << "the limit changed";
  root.write("/proc/self/cgroup", "1:cpu:/b\n0::/\n");
  EXPECT_DOUBLE_EQ(reader.cores(), 3.0) << "the process moved";
  root.write("/proc/self/cgroup", "");
  EXPECT_DOUBLE_EQ(reader.cores(), 0.0) << "no cgroups";
  boost::filesystem::remove(root.path() + "/proc/self/cgroup");
  EXPECT_DOUBLE_EQ(reader.cores(), 0.0) << "no /proc";
  EXPECT_DOUBLE_EQ(CpuQuotaReader(root.path() + "/missing").cores(), 0.0);
}

TEST(CpuQuotaTest, AQuotaAllowsItsCoresRoundedUp)
{
  struct Case
  {
    double quota;
    int cpus, cores;
  };
  const Case cases[] = {
      {0.0, 8, 8}, {-1.0, 8, 8}, {2.0, 8, 2}, {1.5, 8, 2},  {0.5, 8, 1},  {0.01, 8, 1},
      {2.05, 8, 3}, {16.0, 8, 8}, {3.0, 1, 1}, {NAN, 8, 8}, {INFINITY, 4, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(coresUnderQuota(c.quota, c.cpus), c.cores) << c.quota << " of " << c.cpus;
}
