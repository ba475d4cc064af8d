/*
 * Checks how cgroup CPU limits are read, found and turned into a team size. The parsing functions
 * are first tested on bare strings, and the same tables are then replayed through a MeterRig,
 * which writes them as files below a scratch root and asks the meter for its answer. A wrong team
 * with right parsing thus points at the file lookup or the meter. Limits come in two forms, the v1
 * pair of quota and period files and the single v2 cpu.max, and a process can be under both at
 * once.
 */
#include "hebase/utils/parallel/CpuQuota.h"

#include "MeterRig.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace vostrine::detail;
using namespace vostrine::testing;

// A cgroup CPU limit caps a team at the limit rounded up: a team of every CPU
// spends the period's run time early and the whole process is then throttled
// to the period's end. The meter's tests run on four idle fake CPUs, so that
// any team under four is the limit's doing.

namespace {

/// Expects the meter to allow and leave team threads of an idle machine.
void expectTeam(MeterRig& rig, int team)
{
  // Settling has to come first: a new meter answers one thread until it has samples over three
  // intervals, which would look like a limit of one CPU.
  EXPECT_EQ(rig.settle(allIdle), team);
  // On an idle machine the load takes nothing away, so the allowed cores and the cores left must
  // agree.
  EXPECT_EQ(rig.meter.coresAllowed(), team);
}

struct CpuMaxCase
{
  const char* text;
  // Quota divided by period; 0.0 stands for no limit, which is also the result for text that does
  // not parse.
  double cores;
  int team; // of four CPUs
};

const CpuMaxCase cpuMaxCases[] = {
    {"200000 100000\n", 2.0, 2},
    {"150000 100000", 1.5, 2},
    {"50000 100000\n", 0.5, 1},
    {"1000 100000", 0.01, 1},
    {"20000001 10000000\n", 2.0000001, 2},
    {"1999999 1000000", 1.999999, 2},
    {"200001 100000", 2.00001, 3},
    {"900000 100000", 9.0, 4},
    {"max 100000\n", 0.0, 4},
    {"", 0.0, 4},
    {"200000", 0.0, 4},
    {"abc 100000", 0.0, 4},
    {"2e5 100000", 0.0, 4},
    {"200000 0", 0.0, 4},
    {"200000 -100000", 0.0, 4},
    {"-1 100000", 0.0, 4},
    {"200000 100000 7", 0.0, 4},
    {"99999999999999999999 100000", 0.0, 4},
};

// The v1 form keeps quota and period in two files, so either one can be bad or empty on its own.
struct CfsCase
{
  const char* quota;
  const char* period;
  double cores;
  int team;
};

// A quota of -1 is how v1 writes no limit. A period of 0 must be caught before the division, and
// an empty text on either side voids the pair.
const CfsCase cfsCases[] = {
    {"200000\n", "100000\n", 2.0, 2}, {"250000", "100000", 2.5, 3}, {"50000\n", "100000\n", 0.5, 1},
    {"-1\n", "100000\n", 0.0, 4},     {"100000", "0", 0.0, 4},      {"x", "100000", 0.0, 4},
    {"100000", "", 0.0, 4},           {"", "100000", 0.0, 4},
};

} // namespace

TEST(CpuQuotaTest, LimitFilesReadAsCpus)
{
  for (const CpuMaxCase& c : cpuMaxCases)
    EXPECT_DOUBLE_EQ(cpuMaxCores(c.text), c.cores) << "cpu.max '" << c.text << "'";
  for (const CfsCase& c : cfsCases)
    EXPECT_DOUBLE_EQ(cfsQuotaCores(c.quota, c.period), c.cores) << c.quota << " / " << c.period;
}

TEST(CpuQuotaTest, LimitFilesOfEachFormCapTheTeam)
{
  // Each case gets a new rig, so neither limit files nor the meter's samples carry over from the
  // case before.
  for (const CpuMaxCase& c : cpuMaxCases) {
    SCOPED_TRACE(std::string("cpu.max '") + c.text + "'");
    MeterRig rig;
    hybridGroups(rig);
    // The v2 limit goes to /c and the v1 limit below to /a/b, the groups hybridGroups puts the
    // process in; in any other folder it would not count.
    cpuMax(rig, "/c", c.text);
    expectTeam(rig, c.team);
  }
  for (const CfsCase& c : cfsCases) {
    SCOPED_TRACE(std::string(c.quota) + " / " + c.period);
    MeterRig rig;
    hybridGroups(rig);
    cfs(rig, "/a/b", c.quota, c.period);
    expectTeam(rig, c.team);
  }
}

namespace {

// mountinfo lines of the usual cgroup mounts.
constexpr const char* cpuV1Mount =
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
// This controller's name begins with cpu without being cpu, so matching by prefix would pick the
// wrong mount.
constexpr const char* cpusetV1Mount =
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
// A v2 mount is known by its cgroup2 type; unlike the v1 lines, its options list no controllers.
constexpr const char* unifiedMount =
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
constexpr const char* rootMount = "22 1 8:1 / / rw,relatime - ext4 /dev/root rw\n";
// A container's view of the v1 cpu hierarchy: its own group at the mount point.
constexpr const char* containerCpuMount =
    "50 40 0:29 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n";

// Must stay above layoutCases, which copies it: both are initialized at run time, in the order of
// their definition.
const std::string hybridMounts = std::string(rootMount) + cpuV1Mount + cpusetV1Mount + unifiedMount;

/// Files below the root and their text.
using Files = std::vector<std::pair<std::string, std::string>>;

/// A v1 limit of quota microseconds per 100 ms in folder.
Files cfsFiles(const std::string& folder, const std::string& quota)
{
  // With the period fixed at 100000, a quota of 150000 means 1.5 CPUs and so a team of 2.
  return {{folder + "/cpu.cfs_quota_us", quota + "\n"},
          {folder + "/cpu.cfs_period_us", "100000\n"}};
}

/// A v2 limit of quota microseconds per 100 ms in folder.
Files cpuMaxFile(const std::string& folder, const std::string& quota)
{
  return {{folder + "/cpu.max", quota + " 100000\n"}};
}

// Takes the first list by value and appends to that copy, so cases can chain limits without
// changing a shared list.
Files operator+(Files files, const Files& more)
{
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

// The two proc texts decide dirs, and dirs together with files decides team. For example, a mount
// that shows /docker/abc at /sys/fs/cgroup/cpu, with the process in /docker/abc/worker/, leaves
// /worker below the mount point; the quota of 50000 there gives a team of 1.
struct LayoutCase
{
  const char* name;
  std::string cgroup;
  std::string mountInfo;
  std::string dirs; // as describe() writes them
  Files files; // limits, on the process's path and off it
  int team;
};

// Each case has limits in folders that are not on the process's path too,
// which would cap the team further if read.
const LayoutCase layoutCases[] = {
    {"v1 cpu controller", "4:cpu,cpuacct:/batch/job7\n3:cpuset:/\n", hybridMounts,
     "v1 /sys/fs/cgroup/cpu,cpuacct + /batch/job7; ",
     cfsFiles("/sys/fs/cgroup/cpu,cpuacct/batch/job7", "150000") +
         cpuMaxFile("/sys/fs/cgroup/unified", "50000"),
     2},
    {"v2 only", "0::/kubepods/pod1/c2\n",
     std::string(rootMount) + "30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
     "v2 /sys/fs/cgroup + /kubepods/pod1/c2; ",
     cfsFiles("/sys/fs/cgroup/kubepods/pod1/c2", "50000") +
         cpuMaxFile("/sys/fs/cgroup/kubepods/pod1/c2", "300000"),
     3},
    {"hybrid: both, v2 stricter", "4:cpu,cpuacct:/a\n0::/b\n", hybridMounts,
     "v1 /sys/fs/cgroup/cpu,cpuacct + /a; v2 /sys/fs/cgroup/unified + /b; ",
     cfsFiles("/sys/fs/cgroup/cpu,cpuacct/a", "300000") +
         cpuMaxFile("/sys/fs/cgroup/unified/b", "150000"),
     2},
    {"hybrid: both, v1 stricter", "4:cpu,cpuacct:/a\n0::/b\n", hybridMounts,
     "v1 /sys/fs/cgroup/cpu,cpuacct + /a; v2 /sys/fs/cgroup/unified + /b; ",
     cfsFiles("/sys/fs/cgroup/cpu,cpuacct/a", "100000") +
         cpuMaxFile("/sys/fs/cgroup/unified/b", "300000"),
     1},
    {"at the root", "4:cpu,cpuacct:/\n", hybridMounts, "v1 /sys/fs/cgroup/cpu,cpuacct + ; ",
     cfsFiles("/sys/fs/cgroup/cpu,cpuacct", "150000"), 2},
    {"a container's own group is the mount's root", "4:cpu,cpuacct:/docker/abc\n",
     containerCpuMount, "v1 /sys/fs/cgroup/cpu + ; ",
     cfsFiles("/sys/fs/cgroup/cpu", "150000") + cpuMaxFile("/sys/fs/cgroup/cpu", "50000"), 2},
    {"a group below the mount's root", "4:cpu,cpuacct:/docker/abc/worker/\n", containerCpuMount,
     "v1 /sys/fs/cgroup/cpu + /worker; ",
     cfsFiles("/sys/fs/cgroup/cpu/worker", "50000") +
         cpuMaxFile("/sys/fs/cgroup/cpu/docker/abc/worker", "50000"),
     1},
    {"the mount that shows more ancestors", "4:cpu,cpuacct:/docker/abc/worker\n",
     std::string(containerCpuMount) + "61 1 0:29 / /host/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
     "v1 /host/cpu + /docker/abc/worker; ",
     cfsFiles("/host/cpu/docker", "100000") + cpuMaxFile("/host/cpu/docker/abc/worker", "50000"),
     1},
    {"groups outside what is mounted (another cgroup namespace)",
     "0::/../sibling\n4:cpu:/docker/abcdef\n",
     std::string(unifiedMount) + containerCpuMount, "",
     cfsFiles("/sys/fs/cgroup/cpu", "50000") + cpuMaxFile("/sys/fs/cgroup/unified", "50000"),
     4},
    {"escaped mount point", "1:cpu:/g\n",
     "60 1 0:40 / /mnt/cgroup\\040cpu rw - cgroup none rw,cpu\n",
     "v1 /mnt/cgroup cpu + /g; ", cfsFiles("/mnt/cgroup cpu/g", "150000"), 2},
    {"cpuacct and cpuset are not cpu", "2:cpuacct:/x\n3:cpuset:/y\n",
     std::string(rootMount) + cpusetV1Mount +
         "33 31 0:30 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
     "",
     cfsFiles("/sys/fs/cgroup/cpuacct/x", "50000") + cpuMaxFile("/sys/fs/cgroup/cpuset/y", "50000"),
     4},
    {"hierarchies not mounted", "4:cpu,cpuacct:/a\n0::/b\n", rootMount, "",
     cfsFiles("/sys/fs/cgroup/cpu,cpuacct/a", "50000") +
         cpuMaxFile("/sys/fs/cgroup/unified/b", "50000"),
     4},
    {"malformed lines", "garbage\n4:cpu\n:cpu:relative\n4:cpu:/ok",
     "nonsense line\n32 31 0:29 / /sys/fs/cgroup/cpu rw no-separator cgroup rw,cpu\n" +
         std::string(cpuV1Mount),
     "v1 /sys/fs/cgroup/cpu,cpuacct + /ok; ",
     cfsFiles("/sys/fs/cgroup/cpu,cpuacct/ok", "150000") +
         cfsFiles("/sys/fs/cgroup/cpu/ok", "50000"),
     2},
    {"empty files", "", "", "", cfsFiles("/sys/fs/cgroup/cpu", "50000"), 4},
};

// Keeps the order of the folders, so the comparison also pins v1 before v2 in the hybrid cases. A
// group at the mount's root prints as nothing between the plus and the semicolon, and no folders
// at all give an empty text.
std::string describe(const std::vector<CpuCgroupDir>& dirs)
{
  std::string text;
  for (const CpuCgroupDir& d : dirs)
    text += (d.unified ? "v2 " : "v1 ") + d.mountPoint + " + " + d.group + "; ";
  return text;
}

} // namespace

TEST(CpuQuotaTest, CgroupFoldersComeFromProcSelfCgroupAndMountinfo)
{
  for (const LayoutCase& c : layoutCases)
    EXPECT_EQ(describe(cpuCgroupDirs(c.cgroup, c.mountInfo)), c.dirs) << c.name;
}

TEST(CpuQuotaTest, EachLayoutsLimitCapsTheTeam)
{
  for (const LayoutCase& c : layoutCases) {
    SCOPED_TRACE(c.name);
    MeterRig rig;
    // Both proc files and all limits are in place before the first sample, so the meter never sees
    // a half-built layout.
    rig.dir.write("/proc/self/cgroup", c.cgroup);
    rig.dir.write("/proc/self/mountinfo", c.mountInfo);
    for (const auto& [path, text] : c.files)
      rig.dir.write(path, text);
    expectTeam(rig, c.team);
  }
}

TEST(CpuQuotaTest, TheStrictestLimitOnThePathCapsTheTeam)
{
  struct Case
  {
    const char* name;
    // An empty key is the mount's root in both maps; groups left out have no limit file at all.
    std::map<std::string, std::string> cfs; // v1 group -> quota
    std::map<std::string, std::string> max; // v2 group -> cpu.max
    double cores;
    int team;
  };
  // The result is the minimum over the group and its ancestors in both hierarchies. With 150000 on
  // /a and 400000 on /a/b, 1.5 beats 4.0 and the team is 2. The limits on /a/x and /d are lower
  // but not on the path, so 3.0 stands.
  const Case cases[] = {
      {"no limit anywhere",
       {{"", "-1"}, {"/a", "-1"}, {"/a/b", "-1"}}, {{"/c", "max 100000"}}, 0.0, 4},
      {"the group's own", {{"", "-1"}, {"/a", "-1"}, {"/a/b", "200000"}}, {}, 2.0, 2},
      {"a parent's, none on the group's own",
       {{"", "-1"}, {"/a", "100000"}, {"/a/b", "-1"}}, {}, 1.0, 1},
      {"a stricter ancestor", {{"", "-1"}, {"/a", "150000"}, {"/a/b", "400000"}}, {}, 1.5, 2},
      {"the mount's root", {{"", "250000"}}, {}, 2.5, 3},
      {"a sibling's is off the path",
       {{"/a/x", "50000"}, {"/a/b", "300000"}}, {{"/d", "50000 100000"}}, 3.0, 3},
      {"v2 stricter than v1", {{"/a/b", "300000"}}, {{"/c", "250000 100000"}}, 2.5, 3},
      {"v2's ancestor", {}, {{"/c", "max 100000"}, {"", "100000 100000"}}, 1.0, 1},
      {"files missing", {}, {}, 0.0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterRig rig;
    hybridGroups(rig);
    for (const auto& [group, quota] : c.cfs)
      cfs(rig, group, quota);
    for (const auto& [group, text] : c.max)
      cpuMax(rig, group, text);
    // A reader of its own on the same files shows the fraction before it is rounded to a team: 2.5
    // and 3.0 would both give 3.
    EXPECT_DOUBLE_EQ(CpuQuotaReader(rig.dir.path).cores(), c.cores);
    expectTeam(rig, c.team);
  }
}

// The steps build on each other in one rig, so their order matters.
TEST(CpuQuotaTest, TheTeamFollowsChangedLimitsAndMovedProcesses)
{
  MeterRig rig;
  hybridGroups(rig);
  cfs(rig, "/a/b", "200000");
  // Has no effect yet, as the process is in /a/b; it counts once the process moves to /d below.
  cfs(rig, "/d", "100000");
  expectTeam(rig, 2);
  // Advances by a single interval, so a changed limit has to show at the very next sample instead
  // of waiting for a new history.
  const auto expectNextSample = [&](int team, const char* why) {
    EXPECT_EQ(rig.advance(allIdle), team) << why;
    EXPECT_EQ(rig.meter.coresAllowed(), team) << why;
  };
  cfs(rig, "/a/b", "300000");
  expectNextSample(3, "the limit rose");
  // Half a CPU in v2 now undercuts the 3 CPUs that v1 still allows.
  cpuMax(rig, "/c", "50000 100000\n");
  expectNextSample(1, "a v2 limit came");
  cpuMax(rig, "/c", "max 100000\n");
  cfs(rig, "/a/b", "-1");
  expectNextSample(4, "the limits went");
  rig.dir.write("/proc/self/cgroup", "1:cpu:/d\n0::/\n");
  expectNextSample(1, "the process moved");
  // With mountinfo gone but the groups unchanged, the folders found before must still serve:
  // 250000 gives 3, where a fresh lookup would find no limit and give 4.
  boost::filesystem::remove(rig.dir.path + "/proc/self/mountinfo");
  cfs(rig, "/d", "250000");
  expectNextSample(3, "the limit changed while the groups stayed where they were");
  boost::filesystem::remove(rig.dir.path + "/proc/self/cgroup");
  expectNextSample(4, "no /proc/self/cgroup");
  // A root without any files reads as no limit, not as an error.
  EXPECT_DOUBLE_EQ(CpuQuotaReader(rig.dir.path + "/missing").cores(), 0.0);
}

TEST(CpuQuotaTest, ATeamIsTheLimitRoundedUpAtMostTheCpusTheProcessMayRunOn)
{
  struct Case
  {
    double quota;
    int cpus, cores;
  };
  // Zero, negative, NaN and infinite quotas all mean no limit and give every CPU. The team is
  // never below one, even for 0 CPUs, and 2.05 is far enough above 2 to round up to 3.
  const Case cases[] = {
      {0.0, 8, 8},      {-1.0, 8, 8},  {2.0, 8, 2},      {1.5, 8, 2},   {0.5, 8, 1},
      {0.01, 8, 1},     {2.05, 8, 3},  {2.0000001, 8, 2}, {1.9999999, 8, 2}, {16.0, 8, 8},
      {3.0, 1, 1},      {3.0, 0, 1},   {NAN, 8, 8},      {INFINITY, 4, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(coresUnderQuota(c.quota, c.cpus), c.cores) << c.quota << " of " << c.cpus;

  // The meter under a limit of one and a half CPUs.
  for (const std::vector<int>& cpus : {std::vector<int>{0}, std::vector<int>{1, 3},
                                       std::vector<int>{0, 1, 2}, std::vector<int>{0, 1, 2, 3}}) {
    SCOPED_TRACE(std::to_string(cpus.size()) + " CPUs");
    MeterRig rig;
    hybridGroups(rig);
    cfs(rig, "/a/b", "150000");
    // Set before the first sample, since a change of CPUs discards the meter's history. The set
    // {1, 3} shows that the count matters, not the numbers.
    rig.readings.cpus = cpuSetOf(cpus);
    // The limit of 1.5 rounds up to 2, so only the single CPU brings the team lower.
    expectTeam(rig, std::min(static_cast<int>(cpus.size()), 2));
  }
}
