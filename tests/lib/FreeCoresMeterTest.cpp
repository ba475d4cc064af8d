#include "hebase/utils/FreeCoresMeter.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <thread>
#include <vector>

using namespace vostrine::detail;

namespace {

cpu_set_t cpuSet(std::initializer_list<int> cpus)
{
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus)
    CPU_SET(cpu, &set);
  return set;
}

// Four CPUs: 0 and 1 mostly idle, 2 and 3 busy; iowait counts as idle.
constexpr const char* procStat = "cpu  400 0 100 1000 10 0 0 0 0 0\n"
                                 "cpu0 10 0 5 400 3 0 0 0 0 0\n"
                                 "cpu1 20 0 5 300 7 0 0 0 0 0\n"
                                 "cpu2 180 0 45 150 0 0 0 0 0 0\n"
                                 "cpu3 190 0 45 150 0 0 0 0 0 0\n"
                                 "intr 330990 0 0 0\n"
                                 "ctxt 316303\n";

} // namespace

TEST(FreeCoresMeterTest, IdleTicksCountOnlyTheGivenCpus)
{
  struct Case
  {
    const char* name;
    cpu_set_t cpus;
    std::int64_t ticks;
    int found;
  };
  const Case cases[] = {
      {"the idle half", cpuSet({0, 1}), 403 + 307, 2},
      {"the busy half", cpuSet({2, 3}), 300, 2},
      {"all", cpuSet({0, 1, 2, 3}), 1010, 4},
      {"a cpu without a line", cpuSet({1, 9}), 307, 1},
      {"none", cpuSet({}), 0, 0},
  };
  for (const Case& c : cases) {
    const CpuIdleTicks idle = idleTicksOf(procStat, c.cpus);
    EXPECT_EQ(idle.ticks, c.ticks) << c.name;
    EXPECT_EQ(idle.cpus, c.found) << c.name;
  }
}

TEST(FreeCoresMeterTest, MalformedLinesAreSkipped)
{
  const char* text = "cpu0 10 0 5\n"           // too few fields
                     "cpux 1 2 3 4 5\n"        // no number
                     "cpu1 1 0 1 -4 0 0\n"     // negative
                     "cpu2 1 0 1 40 2 0 0 0"; // last line without a newline
  const CpuIdleTicks idle = idleTicksOf(text, cpuSet({0, 1, 2}));
  EXPECT_EQ(idle.ticks, 42);
  EXPECT_EQ(idle.cpus, 1);
}

TEST(FreeCoresMeterTest, FreeCoresAreIdleTimePlusTheLoopsOwnUse)
{
  constexpr std::int64_t ms = 1'000'000;
  struct Case
  {
    const char* name;
    std::int64_t idle, process, workers; // used over a 100 ms window of 4 CPUs
    double free;
  };
  const Case cases[] = {
      {"all idle", 400 * ms, 0, 0, 4.0},
      {"caller busy, others idle", 300 * ms, 100 * ms, 0, 4.0},
      {"caller and 3 workers busy", 0, 400 * ms, 300 * ms, 4.0},
      {"others busy everywhere, caller shares a core", 0, 50 * ms, 0, 0.5},
      {"two other processes", 100 * ms, 100 * ms, 0, 2.0},
      // Threads of the process other than the loop's own compete as others do.
      {"three other threads of the process", 0, 400 * ms, 0, 1.0},
      {"idle above the window (tick rounding)", 450 * ms, 0, 0, 4.0},
  };
  for (const Case& c : cases) {
    const CoreSample older{1000 * ms, 5000 * ms, 70 * ms, 20 * ms, 4};
    const CoreSample newer{older.wall + 100 * ms, older.idle + c.idle, older.process + c.process,
                           older.workers + c.workers, 4};
    EXPECT_NEAR(freeCoresBetween(older, newer), c.free, 1e-9) << c.name;
  }
  const CoreSample a{0, 0, 0, 0, 4};
  EXPECT_EQ(freeCoresBetween(a, a), 4.0) << "no time between the samples";
}

TEST(FreeCoresMeterTest, TeamCoresRoundOthersUpAndForgiveAFewBusyCores)
{
  struct Case
  {
    double free;
    int cpus, cores, team;
  };
  const Case cases[] = {
      {4.0, 4, 4, 4}, {3.1, 4, 4, 4}, {3.0, 4, 4, 3}, {2.4, 4, 4, 2}, {2.0, 4, 4, 2},
      {0.5, 4, 4, 1}, {0.0, 4, 4, 1}, {0.0, 8, 8, 1}, {4.0, 8, 8, 4}, {1.0, 1, 1, 1},
      // On eight cores a core and a half is forgiven, on two cores half of one.
      {6.6, 8, 8, 8}, {6.4, 8, 8, 6}, {1.6, 2, 2, 2}, {1.2, 2, 2, 1},
      // A caller and one helper, each with 80% of a core beside 8 busy processes:
      // the helper goes.
      {1.6, 8, 8, 1},
      {4.8, 8, 8, 4},
      // Fewer cpu lines than cores: the others counted on those cpus still count.
      {1.0, 3, 4, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(teamCoresFor(c.free, c.cpus, c.cores), c.team)
        << "free " << c.free << " of " << c.cpus << ", cores " << c.cores;
}

namespace {

// Processes that spin on the given CPUs, one each, until destroyed.
class BusyProcesses
{
public:
  explicit BusyProcesses(const std::vector<int>& cpus)
  {
    for (int cpu : cpus) {
      const pid_t pid = fork();
      if (pid == 0) {
        const cpu_set_t one = cpuSet({cpu});
        sched_setaffinity(0, sizeof(one), &one);
        alarm(60); // never outlives a test that dies
        for (;;) {
        }
      }
      if (pid > 0)
        pids.push_back(pid);
    }
  }
  ~BusyProcesses()
  {
    for (pid_t pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
  std::vector<pid_t> pids;
};

// Asks the meter until it answers expected from a long enough stretch of
// time, or two seconds pass; its last answer, or 0 without an estimate.
int settlesOn(FreeCoresMeter& meter, int expected)
{
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int left = meter.coresLeft();
  while (!(meter.hasEstimate() && left == expected) && std::chrono::steady_clock::now() < stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    left = meter.coresLeft();
  }
  return meter.hasEstimate() ? left : 0;
}

} // namespace

TEST(FreeCoresMeterTest, BusyProcessesOnTheProcesssOwnCpusLeaveItOneCore)
{
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all))
      cpus.push_back(cpu);
  if (cpus.size() < 2)
    GTEST_SKIP() << "needs two CPUs";
  // On a thread of its own, confined to half of the CPUs, beside a busy
  // process on each of them.
  const std::vector<int> half(cpus.begin(), cpus.begin() + static_cast<long>(cpus.size() / 2));
  int left = 0;
  std::thread confined([&] {
    cpu_set_t own;
    CPU_ZERO(&own);
    for (int cpu : half)
      CPU_SET(cpu, &own);
    if (sched_setaffinity(0, sizeof(own), &own) != 0)
      return;
    const BusyProcesses busy(half);
    FreeCoresMeter meter;
    left = settlesOn(meter, 1);
  });
  confined.join();
  EXPECT_EQ(left, 1);
}
