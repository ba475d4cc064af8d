#include "hebase/utils/parallel/FreeCoresMeter.h"

#include "MeterRig.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

using namespace vostrine::detail;
using namespace vostrine::testing;

namespace {

// Four CPUs: 0 and 1 mostly idle, 2 busy, 3 running niced work; iowait counts as idle.
constexpr const char* procStat = "cpu  400 300 100 1000 10 0 0 0 0 0\n"
                                 "cpu0 10 0 5 400 3 0 0 0 0 0\n"
                                 "cpu1 20 0 5 300 7 0 0 0 0 0\n"
                                 "cpu2 180 0 45 150 0 0 0 0 0 0\n"
                                 "cpu3 190 300 45 150 0 0 0 0 0 0\n"
                                 "intr 330990 0 0 0\n"
                                 "ctxt 316303\n";

} // namespace

TEST(FreeCoresMeterTest, TicksCountOnlyTheGivenCpus)
{
  struct Case
  {
    const char* name;
    cpu_set_t cpus;
    std::int64_t idle, niced;
    int found;
  };
  const Case cases[] = {
      {"the idle half", cpuSet({0, 1}), 403 + 307, 0, 2},
      {"the busy half", cpuSet({2, 3}), 300, 300, 2},
      {"all", cpuSet({0, 1, 2, 3}), 1010, 300, 4},
      {"a cpu without a line", cpuSet({1, 9}), 307, 0, 1},
      {"none", cpuSet({}), 0, 0, 0},
  };
  for (const Case& c : cases) {
    const CpuTicks ticks = ticksOf(procStat, c.cpus);
    EXPECT_EQ(ticks.idle, c.idle) << c.name;
    EXPECT_EQ(ticks.niced, c.niced) << c.name;
    EXPECT_EQ(ticks.cpus, c.found) << c.name;
  }
}

TEST(FreeCoresMeterTest, MalformedLinesAreSkipped)
{
  const char* text = "cpu0 10 0 5\n"           // too few fields
                     "cpux 1 2 3 4 5\n"        // no number
                     "cpu1 1 0 1 -4 0 0\n"     // negative
                     "cpu2 1 6 1 40 2 0 0 0"; // last line without a newline
  const CpuTicks ticks = ticksOf(text, cpuSet({0, 1, 2}));
  EXPECT_EQ(ticks.idle, 42);
  EXPECT_EQ(ticks.niced, 6);
  EXPECT_EQ(ticks.cpus, 1);
}

TEST(FreeCoresMeterTest, FreeCoresAreIdleAndNicedTimePlusTheLoopsOwnUse)
{
  constexpr std::int64_t ms = 1'000'000;
  // Idle and niced time in ticks of 10 ms, as /proc/stat counts them.
  constexpr std::int64_t tick = 10 * ms;
  struct Case
  {
    const char* name;
    std::int64_t idle, niced, process, workers; // used over a 100 ms window of 4 CPUs
    bool nicedIsFree;
    double free;
  };
  const Case cases[] = {
      {"all idle", 400 * ms, 0, 0, 0, true, 4.0},
      {"caller busy, others idle", 300 * ms, 0, 100 * ms, 0, true, 4.0},
      {"caller and 3 workers busy", 0, 0, 400 * ms, 300 * ms, true, 4.0},
      {"others busy everywhere, caller shares a core", 0, 0, 50 * ms, 0, true, 0.5},
      {"two other processes", 100 * ms, 0, 100 * ms, 0, true, 2.0},
      {"two niced processes", 100 * ms, 200 * ms, 100 * ms, 0, true, 4.0},
      // A niced process finds its own time in the niced column.
      {"two niced processes beside a niced one", 100 * ms, 300 * ms, 100 * ms, 0, false, 2.0},
      // Threads of the process other than the loop's own compete as others do.
      {"three other threads of the process", 0, 0, 400 * ms, 0, true, 1.0},
      {"idle above the window (tick rounding)", 450 * ms, 0, 0, 0, true, 4.0},
  };
  // Ticks since boot: near 2^63 nanoseconds, of which only the differences count.
  for (const std::int64_t since : {std::int64_t{500}, INT64_MAX / tick}) {
    for (const Case& c : cases) {
      const CoreSample older{1000 * ms, since, since / 2, 70 * ms, 20 * ms, 4, c.nicedIsFree, -1, {}};
      const CoreSample newer{older.wall + 100 * ms,      older.idle + c.idle / tick,
                             older.niced + c.niced / tick, older.process + c.process,
                             older.workers + c.workers,  4,
                             c.nicedIsFree,
                             -1,
                             {}};
      EXPECT_NEAR(freeCoresBetween(older, newer, tick), c.free, 1e-9) << c.name << ", " << since;
    }
  }
  const CoreSample a{0, 0, 0, 0, 0, 4, true, -1, {}};
  EXPECT_EQ(freeCoresBetween(a, a, tick), 4.0) << "no time between the samples";
  // The process was reniced between the samples: its own time may be in
  // either column, so niced time counts as taken.
  const CoreSample niced{100 * ms, 0, 0, 0, 0, 4, false, -1, {}};
  EXPECT_EQ(freeCoresBetween(a, {100 * ms, 0, 20, 0, 0, 4, true, -1, {}}, tick), 2.0);
  EXPECT_EQ(freeCoresBetween(niced, {200 * ms, 0, 20, 0, 0, 4, true, -1, {}}, tick), 0.0);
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
      // Others' share passes a whole core by less than ticks blur it: two free
      // cores read as a little less are still two.
      {1.8, 4, 4, 2}, {4.8, 8, 8, 5}, {1.7, 4, 4, 1},
      // Fewer cpu lines than cores: the others counted on those cpus still count.
      {1.0, 3, 4, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(teamCoresFor(c.free, c.cpus, c.cores), c.team)
        << "free " << c.free << " of " << c.cpus << ", cores " << c.cores;
}

TEST(FreeCoresMeterTest, TheMeterAnswersOneThreadUntilItHasAStretchOfTime)
{
  MeterRig rig;
  EXPECT_EQ(rig.meter.coresLeft(), 1);
  EXPECT_FALSE(rig.meter.hasEstimate());
  EXPECT_EQ(rig.advance(allIdle), 1);
  EXPECT_EQ(rig.advance(allIdle), 1);
  EXPECT_EQ(rig.advance(allIdle), 4) << "three intervals are a stretch";
  EXPECT_TRUE(rig.meter.hasEstimate());
  // Asked again within the interval, it answers without a sample.
  EXPECT_EQ(rig.meter.coresLeft(), 4);
  // Other CPUs: the history does not compare.
  rig.readings.cpus = cpuSet({0, 1});
  EXPECT_EQ(rig.advance(allIdle), 1);
  EXPECT_FALSE(rig.meter.hasEstimate());
  EXPECT_EQ(rig.settle(allIdle), 2);
}

TEST(FreeCoresMeterTest, TheMeterLeavesTheCoresThatOthersLeave)
{
  const CpuUse idle{1.0, 0.0}, busy{0.0, 0.0}, niced{0.0, 1.0}, halfNiced{0.5, 0.5},
      halfBusy{0.5, 0.0}, loops{0.0, 0.0, 1.0};
  const std::vector<int> all{0, 1, 2, 3};
  struct Case
  {
    const char* name;
    std::vector<CpuUse> use;
    double process, workers, callers;
    int nice;
    int samplerCpu;
    int left;
    std::vector<int> free; // the CPUs left to the loops
  };
  const Case cases[] = {
      {"idle", {idle, idle, idle, idle}, 0, 0, 0, 0, 0, 4, all},
      {"two busy CPUs", {idle, idle, busy, busy}, 0, 0, 0, 0, 0, 2, {0, 1}},
      {"two busy CPUs, the caller on a third", {busy, idle, busy, busy}, 1, 0, 0, 0, 0, 2, {0, 1}},
      {"a team of the caller and a worker beside them", {busy, loops, busy, busy}, 2, 1, 0, 0, 0,
       2, {0, 1}},
      {"all busy", {busy, busy, busy, busy}, 0, 0, 0, 0, 0, 1, {}},
      {"niced work on two CPUs", {idle, idle, niced, niced}, 0, 0, 0, 0, 0, 4, all},
      {"niced work everywhere", {niced, niced, halfNiced, niced}, 0, 0, 0, 0, 0, 4, all},
      {"niced work beside a niced process", {idle, idle, niced, niced}, 0, 0, 0, 10, 0, 2, {0, 1}},
      // Each CPU is judged on its own too: half a core taken is forgiven over
      // four CPUs, but not on one CPU.
      {"half of one CPU taken", {idle, idle, idle, halfBusy}, 0, 0, 0, 0, 0, 3, {0, 1, 2}},
      {"a fifth of each CPU taken", std::vector<CpuUse>(4, {0.8, 0.0}), 0, 0, 0, 0, 0, 4, all},
      {"the pool's workers on two CPUs", {idle, idle, loops, loops}, 2, 2, 0, 0, 0, 4, all},
      {"the sampling caller on its CPU", {busy, idle, idle, idle}, 1, 0, 0, 0, 0, 4, all},
      // A caller notes its loops where it ran them; what it did outside them
      // counts on the CPU it samples on.
      {"the caller's loops on another CPU than it samples on", {loops, idle, idle, idle}, 1, 0, 1,
       0, 1, 4, all},
      {"the caller's other work on another CPU than it samples on", {busy, idle, idle, idle}, 1, 0,
       0, 0, 1, 3, {1, 2, 3}},
      {"the caller's loops on another CPU, others' work on the one it samples on",
       {loops, busy, idle, idle}, 1, 0, 1, 0, 1, 3, {0, 2, 3}},
      // Two callers, one sampling on CPU 0 and one on CPU 1, beside others on
      // CPU 3: what the other noted counts where it ran; what it ran in loops
      // too short to note counts on the sampler's CPU, and its own looks kept
      // busy, as the whole counts it. The sampler's CPU may then hide others'
      // work.
      {"another caller's noted loops on its CPU", {busy, loops, idle, busy}, 2, 0, 1, 0, 0, 2,
       {0, 1, 2}},
      {"another caller's short loops on its CPU", {busy, busy, idle, busy}, 2, 0, 0, 0, 0, 2,
       {0, 2}},
      {"another caller's short loops on its CPU, others' work on the sampler's",
       {busy, busy, idle, busy}, 1, 0, 0, 0, 0, 2, {0, 2}},
  };
  // Counters of a machine just booted, and of one whose CPUs have counted
  // ticks for long: in nanoseconds, each CPU's alone is near 2^63.
  for (const std::int64_t sinceBoot : {std::int64_t{0}, INT64_MAX / 10'000'000}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(sinceBoot));
      MeterRig rig(sinceBoot);
      rig.readings.nice = c.nice;
      rig.readings.cpu = c.samplerCpu;
      EXPECT_EQ(rig.settle(c.use, c.process, c.workers, c.callers), c.left);
      EXPECT_EQ(rig.meter.coresAllowed(), 4);
      cpu_set_t mask, free;
      ASSERT_TRUE(rig.meter.cpus(mask, free));
      EXPECT_TRUE(CPU_EQUAL(&mask, &rig.readings.cpus));
      const cpu_set_t expected = cpuSetOf(c.free);
      EXPECT_TRUE(CPU_EQUAL(&free, &expected)) << CPU_COUNT(&free) << " CPUs free";
    }
  }
}

TEST(FreeCoresMeterTest, NoCpuIsFreeUntilTheMeterHasAnEstimate)
{
  MeterRig rig;
  rig.advance(allIdle);
  cpu_set_t mask, free;
  ASSERT_TRUE(rig.meter.cpus(mask, free));
  EXPECT_EQ(CPU_COUNT(&free), 0);
  rig.settle(allIdle);
  rig.meter.cpus(mask, free);
  EXPECT_EQ(CPU_COUNT(&free), 4);
}

TEST(FreeCoresMeterTest, TheLimitCapsWhatTheLoadLeavesAndIsReadAtEverySample)
{
  // Cgroup CPU limits of one and a half CPUs (v1) and three (v2).
  MeterRig rig;
  hybridGroups(rig);
  cfs(rig, "/a/b", "150000");
  cpuMax(rig, "/c", "300000 100000\n");
  EXPECT_EQ(rig.settle(allIdle), 2);
  EXPECT_EQ(rig.meter.coresAllowed(), 2);
  // The limit caps the load's answer; it does not add to what others take.
  const CpuUse idle{1.0, 0.0}, busy{0.0, 0.0};
  EXPECT_EQ(rig.settle({idle, busy, idle, idle}), 2);
  EXPECT_EQ(rig.settle({busy, busy, busy, idle}), 1);
  EXPECT_EQ(rig.settle(allIdle), 2);
  cfs(rig, "/a/b", "-1");
  EXPECT_EQ(rig.advance(allIdle), 3);
  EXPECT_EQ(rig.meter.coresAllowed(), 3);
  EXPECT_EQ(rig.settle({idle, busy, idle, idle}), 3);
  cpuMax(rig, "/c", "max 100000\n");
  EXPECT_EQ(rig.advance({idle, busy, idle, idle}), 3);
  EXPECT_EQ(rig.meter.coresAllowed(), 4);
  EXPECT_EQ(rig.settle(allIdle), 4);
}

TEST(FreeCoresMeterTest, UnreadableLoadLeavesEveryAllowedCore)
{
  MeterRig rig;
  rig.readings.cpus = cpuSet({0, 1, 2});
  EXPECT_EQ(rig.settle(allIdle), 3);
  // A /proc/stat without cpu lines: no history, the allowed cores.
  rig.dir.write("/proc/stat", "intr 1 2 3\n");
  rig.readings.wall += MeterRig::step;
  EXPECT_EQ(rig.meter.coresLeft(), 3);
  EXPECT_FALSE(rig.meter.hasEstimate());

  ScratchDir empty("fake-meter-empty");
  FakeReadings nothing(empty);
  FreeCoresMeter meter(nothing);
  EXPECT_EQ(meter.coresLeft(), 4);
  EXPECT_EQ(meter.coresAllowed(), 4);
}

namespace {

/// Holds the next meter that publishes its CPUs, half way, until released.
class PublisherHold
{
public:
  PublisherHold() { FreeCoresMeter::setPublishingHook(&hold); }
  ~PublisherHold() { FreeCoresMeter::setPublishingHook(nullptr); }
  PublisherHold(const PublisherHold&) = delete;
  PublisherHold& operator=(const PublisherHold&) = delete;

  /// Arms the hold and returns once a publisher of the process's meter, on a
  /// thread of its own, is held; the thread stops as the hold is released.
  std::thread holdAPublisher()
  {
    held = false;
    released = false;
    armed = true;
    std::thread publisher([] {
      while (!held) {
        FreeCoresMeter::ofProcess().coresLeft(); // samples every hundredth of a second or so
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    while (!held)
      std::this_thread::yield();
    return publisher;
  }

  void release() { released = true; }

private:
  static void hold() noexcept
  {
    bool wasArmed = true;
    if (!armed.compare_exchange_strong(wasArmed, false))
      return;
    held = true;
    while (!released)
      std::this_thread::yield();
  }

  static inline std::atomic<bool> armed{false}, held{false}, released{false};
};

} // namespace

TEST(FreeCoresMeterTest, AChildForkedWhileTheProcessMeterPublishesCanAskIt)
{
  PublisherHold hold;
  for (int fork = 0; fork < 100; ++fork) {
    std::thread publisher = hold.holdAPublisher();
    // The child has no thread to finish the publication it finds half done.
    const ::testing::AssertionResult childAsked = childSucceeds(
        [] {
          cpu_set_t cpus, free;
          FreeCoresMeter::ofProcess().cpus(cpus, free);
          FreeCoresMeter::ofProcess().coresLeft();
          return 0;
        },
        20);
    hold.release();
    publisher.join();
    ASSERT_TRUE(childAsked) << "fork " << fork;
  }
}
