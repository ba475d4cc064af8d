#include "hebase/utils/parallel/ParallelUtils.h"

#include "LoopRig.h"
#include "TestUtils.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vostrine;
using vostrine::testing::burnThreadCpu;
using vostrine::testing::FakeLoopClocks;
using vostrine::testing::waitUntil;
using vostrine::testing::childSucceeds;
using vostrine::testing::messageOf;
using vostrine::testing::whyAChildForkedBesideBusyThreadsCannotStartThreads;

TEST(ParallelUtilsTest, RunsEveryIndexOnce)
{
  std::vector<int> hits(1000, 0);
  parallelFor(static_cast<int>(hits.size()), [&](int i) { hits[i] += 1; });
  for (int h : hits)
    EXPECT_EQ(h, 1);
}

TEST(ParallelUtilsTest, AnExceptionOfAnyIterationReachesTheCaller)
{
  std::atomic<int> done{0};
  EXPECT_THROW(parallelFor(64LL,
                           [&](long long i) {
                             if (i % 7 == 3)
                               throw std::invalid_argument("bad index");
                             ++done;
                           }),
               std::invalid_argument);
  // The other iterations still ran: the region was left normally.
  EXPECT_EQ(done.load(), 64 - 9);
}

TEST(ParallelUtilsTest, CatcherKeepsTheFirstExceptionOnly)
{
  OmpExceptionCatcher errors;
  errors.run([] { throw std::runtime_error("first"); });
  errors.run([] { throw std::logic_error("second"); });
  EXPECT_EQ(messageOf<std::runtime_error>([&] { errors.rethrow(); }), "first");
  OmpExceptionCatcher quiet;
  EXPECT_NO_THROW(quiet.rethrow());
}

TEST(ParallelUtilsTest, ConditionalLoopRunsSeriallyWhenNotParallel)
{
  for (bool parallel : {false, true}) {
    std::vector<int> order;
    std::vector<int> hits(100, 0);
    parallelFor(100, parallel, [&](int i) {
      hits[i] += 1;
      if (!parallel)
        order.push_back(i);
    });
    for (int h : hits)
      EXPECT_EQ(h, 1);
    if (!parallel) {
      for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    }
    EXPECT_THROW(parallelFor(10, parallel, [](int i) {
                   if (i == 4)
                     throw std::invalid_argument("bad");
                 }),
                 std::invalid_argument);
  }
}

namespace {

// Long enough per iteration for parallelFor to bring helpers in.
constexpr auto slowIteration = std::chrono::microseconds(300);

using ThreadLimit = vostrine::testing::ThreadCount;

/// What one loop did: how often each index ran and on which threads.
struct LoopRecord
{
  explicit LoopRecord(size_t count) : hits(count) {}

  void note(size_t i)
  {
    hits[i].fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    if (!inParallelLoop())
      outsideLoop = true;
  }

  bool everyIndexOnce() const
  {
    return std::all_of(hits.begin(), hits.end(), [](const auto& h) { return h.load() == 1; });
  }

  std::vector<std::atomic<int>> hits;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  bool outsideLoop = false;
};

template <typename Index>
void runRecorded(LoopRecord& record, bool slow)
{
  parallelFor(static_cast<Index>(record.hits.size()), [&](Index i) {
    record.note(static_cast<size_t>(i));
    if (slow)
      burnThreadCpu(slowIteration);
  });
}

struct CountCase
{
  const char* name;
  size_t count;
  bool slow;
  int threads;
};

} // namespace

TEST(ParallelUtilsTest, EveryIndexRunsOnceOnAtMostTheAllowedThreads)
{
  const CountCase cases[] = {
      {"empty", 0, true, 8},          {"one slow iteration", 1, true, 8},
      {"two slow iterations", 2, true, 8}, {"many cheap iterations", 5000, false, 8},
      {"slow, three threads", 64, true, 3}, {"slow, one thread", 16, true, 1},
      {"slow, more threads than iterations", 5, true, 8},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ThreadLimit limit(c.threads);
    LoopRecord asInt(c.count), asSize(c.count), asLong(c.count);
    runRecorded<int>(asInt, c.slow);
    runRecorded<size_t>(asSize, c.slow);
    runRecorded<long long>(asLong, c.slow);
    for (LoopRecord* r : {&asInt, &asSize, &asLong}) {
      EXPECT_TRUE(r->everyIndexOnce());
      EXPECT_FALSE(r->outsideLoop) << "inParallelLoop() was false inside a body";
      EXPECT_LE(r->threads.size(), std::max<size_t>(1, std::min<size_t>(c.count, c.threads)));
    }
    EXPECT_FALSE(inParallelLoop());
  }
}

/// Loops take the given cores as those others leave, whatever the machine's
/// load, for the lifetime of the object.
class CoresLeft
{
public:
  explicit CoresLeft(int cores) { detail::overrideMeter({.coresLeft = cores}); }
  ~CoresLeft() { detail::overrideMeter({}); }
  CoresLeft(const CoresLeft&) = delete;
  CoresLeft& operator=(const CoresLeft&) = delete;
};

namespace {

/// A body whose iterations on the caller wait until a helper has run one:
/// a loop that gets a team is sure to use it, however late the helpers come.
/// They wait for waitAtMost after the body was made, together.
struct WaitsForAHelper
{
  explicit WaitsForAHelper(size_t count,
                           std::chrono::steady_clock::duration waitAtMost = std::chrono::minutes(1))
      : record(count), giveUp(std::chrono::steady_clock::now() + waitAtMost)
  {}

  void operator()(int i) const
  {
    record.note(static_cast<size_t>(i));
    if (std::this_thread::get_id() != caller) {
      helped = true;
      return;
    }
    waitUntil([this] { return helped.load(); }, giveUp);
  }

  mutable LoopRecord record;
  const std::chrono::steady_clock::time_point giveUp;
  const std::thread::id caller = std::this_thread::get_id();
  mutable std::atomic<bool> helped{false};
};

} // namespace

/// Runs body over count iterations at a call site whose iterations are known
/// to take a millisecond: the loop asks for its team at once.
template <typename Body>
void runAtASlowSite(int count, Body& body)
{
  detail::LoopCost site;
  site.nanosPerIteration = 1'000'000;
  detail::runLoop(count, true, site, &detail::runLoopBody<int, Body>, &body);
}

TEST(ParallelUtilsTest, ASlowLoopGetsHelpersAndOneIterationStaysOnTheCaller)
{
  const CoresLeft cores(4);
  const ThreadLimit limit(4);
  if (maxTeamSize() < 2)
    GTEST_SKIP() << "the process may use one CPU only";
  WaitsForAHelper slow(200);
  runAtASlowSite(200, slow);
  EXPECT_TRUE(slow.record.everyIndexOnce());
  EXPECT_TRUE(slow.helped) << "no helper ran an iteration";
  LoopRecord single(1);
  runRecorded<int>(single, true);
  EXPECT_EQ(single.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

namespace {

/// A body whose iterations take callerTime on the calling thread and
/// helperTime on helpers, by the fake clocks. In team runs each waits until
/// two threads have worked: neither the caller nor a helper that comes first
/// takes every iteration alone. Each takes a little real time too, so that
/// every helper a team has comes in.
class TimedIterations
{
public:
  TimedIterations(size_t count, std::chrono::nanoseconds callerTime,
                  std::chrono::nanoseconds helperTime)
      : record(count), callerTime(callerTime), helperTime(helperTime)
  {}

  void operator()(int i) const
  {
    record.note(static_cast<size_t>(i));
    FakeLoopClocks::spend(std::this_thread::get_id() == caller ? callerTime : helperTime);
    FakeLoopClocks::waitForATeam();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  mutable LoopRecord record;

private:
  const std::thread::id caller = std::this_thread::get_id();
  const std::chrono::nanoseconds callerTime, helperTime;
};

} // namespace

TEST(ParallelUtilsTest, WithoutFreeCoresASlowLoopRunsOnTheCallerAlone)
{
  const ThreadLimit limit(4);
  const FakeLoopClocks clocks;
  struct Case
  {
    int coresLeft;
    size_t threads;
  };
  for (const Case c : {Case{1, 1}, Case{2, 2}}) {
    const CoresLeft cores(c.coresLeft);
    // Iterations of 1 ms each would keep four threads busy.
    TimedIterations slow(64, std::chrono::milliseconds(1), std::chrono::milliseconds(1));
    parallelFor(64, slow);
    EXPECT_TRUE(slow.record.everyIndexOnce());
    // All of them, as a team's threads wait for each other, on a machine of as
    // many CPUs.
    EXPECT_EQ(slow.record.threads.size(), std::min<size_t>(c.threads, maxTeamSize()))
        << c.coresLeft << " cores left";
  }
}

TEST(ParallelUtilsTest, TheTeamIsAtMostTheCoresTheProcessIsAllowed)
{
  // No more threads than the CPUs the process may run on (and its quota),
  // whatever OpenMP allows.
  const ThreadLimit limit(4 * omp_get_num_procs());
  EXPECT_GE(maxTeamSize(), 1);
  EXPECT_LE(maxTeamSize(), omp_get_num_procs());
  const ThreadLimit one(1);
  EXPECT_EQ(maxTeamSize(), 1);
  const ThreadLimit two(2);
  parallelFor(2, [&](int) { EXPECT_EQ(maxTeamSize(), 1) << "inside a loop body"; });
}

TEST(ParallelUtilsTest, TeamSizeFollowsTheWork)
{
  struct Case
  {
    const char* name;
    std::int64_t nanosPerIteration;
    std::int64_t iterations;
    int maxThreads;
    int team;
  };
  const Case cases[] = {
      {"cost not known yet", -1, 1000, 8, 1},
      {"one iteration", 50'000'000, 1, 8, 1},
      {"microseconds in all", 2'000, 20, 8, 1},
      {"cheap iterations, many of them", 1'000, 100'000, 8, 8},
      {"slow iterations, fewer than threads", 5'000'000, 3, 8, 3},
      {"slow iterations, capped by the threads", 5'000'000, 64, 4, 4},
      {"one thread allowed", 5'000'000, 64, 1, 1},
      {"enough work for two threads only", 60'000, 2, 8, 2},
      {"huge work", 1'000'000'000, 1'000'000'000, 8, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::loopTeamSize(c.nanosPerIteration, c.iterations, c.maxThreads), c.team)
        << c.name;
}

namespace {

/// Asks cost for the team of loops of work nanoseconds, as runLoop does
/// before each loop, until one gets the whole team or loops have been asked;
/// returns how many loops got less before it (loops if none did).
int loopsBeforeTheWholeTeam(detail::LoopCost& cost, std::int64_t work, int team, int loops,
                            bool& probe)
{
  for (int n = 0; n < loops; ++n)
    if (detail::siteTeamSize(cost, work, team, probe) == team)
      return n;
  return loops;
}

} // namespace

TEST(ParallelUtilsTest, ASiteKeepsItsTeamWhileTeamsPay)
{
  detail::LoopCost cost;
  bool probe = true;
  EXPECT_EQ(detail::siteTeamSize(cost, 400'000, 4, probe), 4);
  EXPECT_FALSE(probe);
  // 4 threads took 150 us for 400 us of serial work; a run that saves just
  // under a tenth is no loss either way once a team has paid.
  detail::learnFromTeamRun(cost, {4, 400'000, 150'000, false});
  EXPECT_EQ(detail::siteTeamSize(cost, 400'000, 4, probe), 4);
  EXPECT_EQ(cost.teamFloorNanos.load(), 0);
}

TEST(ParallelUtilsTest, ASiteWhoseTeamsPayChecksItsSerialCostNowAndThen)
{
  detail::LoopCost cost;
  bool probe = true;
  std::vector<int> serial;
  int longestGap = 0;
  for (int loop = 1; loop <= 10'000; ++loop) {
    if (detail::siteTeamSize(cost, 400'000, 4, probe) == 1) {
      longestGap = std::max(longestGap, loop - (serial.empty() ? 0 : serial.back()));
      serial.push_back(loop);
    }
    EXPECT_FALSE(probe);
  }
  // Soon after the first teams, ever more rarely after.
  EXPECT_EQ(std::vector<int>(serial.begin(), serial.begin() + 5),
            (std::vector<int>{4, 12, 28, 60, 124}));
  EXPECT_EQ(longestGap, 1024);
  // Longer loops are not checked: a serial run would make their call several
  // times slower.
  detail::LoopCost longer;
  for (int loop = 1; loop <= 100; ++loop)
    EXPECT_EQ(detail::siteTeamSize(longer, 8'000'000, 4, probe), 4) << loop;
}

TEST(ParallelUtilsTest, ASiteWhoseTeamLostRunsSeriallyAndProbesNowAndThen)
{
  struct Case
  {
    const char* name;
    detail::TeamRun lost;
    std::int64_t floor;
  };
  // Serial 200 us: 100 us per thread of 2.
  const Case cases[] = {
      {"slower than serial", {2, 200'000, 450'000, false}, 200'000},
      {"as fast as serial", {2, 200'000, 200'000, false}, 200'000},
      {"saved less than a tenth", {2, 200'000, 185'000, false}, 200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::LoopCost cost;
    detail::learnFromTeamRun(cost, c.lost);
    EXPECT_EQ(cost.teamFloorNanos.load(), c.floor);
    bool probe = false;
    // The same loop runs serially until its probe, which gets the team back.
    const int serial = loopsBeforeTheWholeTeam(cost, 200'000, 2, 1000, probe);
    EXPECT_GE(serial, 1);
    EXPECT_LE(serial, 16);
    EXPECT_TRUE(probe);
    // A probe that loses again waits twice as long for the next one.
    detail::learnFromTeamRun(cost, {2, 200'000, 300'000, true});
    EXPECT_EQ(loopsBeforeTheWholeTeam(cost, 200'000, 2, 1000, probe), 2 * serial + 1);
    // Losses do not space probes out for ever.
    for (int i = 0; i < 20; ++i)
      detail::learnFromTeamRun(cost, {2, 200'000, 300'000, true});
    EXPECT_LE(loopsBeforeTheWholeTeam(cost, 200'000, 2, 100'000, probe), 2048);
    EXPECT_TRUE(probe);
  }
}

TEST(ParallelUtilsTest, AProbeThatPaysOpensTheSiteToTeamsAgain)
{
  detail::LoopCost cost;
  detail::learnFromTeamRun(cost, {4, 400'000, 500'000, false});
  bool probe = false;
  loopsBeforeTheWholeTeam(cost, 400'000, 4, 1000, probe);
  ASSERT_TRUE(probe);
  detail::learnFromTeamRun(cost, {4, 400'000, 120'000, true});
  EXPECT_EQ(detail::siteTeamSize(cost, 400'000, 4, probe), 4);
  EXPECT_FALSE(probe);
}

// A team may be let in by a cost that was inflated (iterations that read data
// another core wrote cost several times their steady cost); where it pays with
// less work per thread than the floor, the site keeps teams of that work.
TEST(ParallelUtilsTest, ATeamThatPaysWithLessWorkThanTheFloorLowersIt)
{
  detail::LoopCost cost;
  // 200 us of serial work lost on 2 threads: teams of 100 us a thread lose.
  detail::learnFromTeamRun(cost, {2, 200'000, 300'000, false});
  ASSERT_EQ(cost.teamFloorNanos.load(), 200'000);
  // Then a team paid with 60 us a thread.
  detail::learnFromTeamRun(cost, {2, 120'000, 70'000, false});
  EXPECT_EQ(cost.teamFloorNanos.load(), 60'000);
  bool probe = true;
  EXPECT_EQ(detail::siteTeamSize(cost, 120'000, 2, probe), 2);
  EXPECT_FALSE(probe);
  // A team that pays above the floor leaves it be.
  detail::learnFromTeamRun(cost, {2, 400'000, 150'000, false});
  EXPECT_EQ(cost.teamFloorNanos.load(), 60'000);
}

TEST(ParallelUtilsTest, ALuckyProbeKeepsTheSpacingOfProbesUntilTeamsPayOutsideThem)
{
  for (const bool teamsPayAfterTheProbe : {false, true}) {
    SCOPED_TRACE(teamsPayAfterTheProbe ? "teams pay after the probe" : "the next team loses");
    // 200 us of work for a team of 2, which loses in 300 us and pays in 100 us.
    detail::LoopCost cost;
    detail::learnFromTeamRun(cost, {2, 200'000, 300'000, false});
    bool probe = false;
    while (cost.probeInterval.load() < 16) {
      loopsBeforeTheWholeTeam(cost, 200'000, 2, 10'000, probe);
      ASSERT_TRUE(probe);
      detail::learnFromTeamRun(cost, {2, 200'000, 300'000, true});
    }
    const int spacing = cost.probeInterval.load();
    loopsBeforeTheWholeTeam(cost, 200'000, 2, 10'000, probe);
    detail::learnFromTeamRun(cost, {2, 200'000, 100'000, true});
    ASSERT_EQ(detail::siteTeamSize(cost, 200'000, 2, probe), 2) << "teams are back";
    if (teamsPayAfterTheProbe)
      detail::learnFromTeamRun(cost, {2, 200'000, 100'000, false});
    detail::learnFromTeamRun(cost, {2, 200'000, 300'000, false});
    const int serial = loopsBeforeTheWholeTeam(cost, 200'000, 2, 10'000, probe);
    EXPECT_TRUE(probe);
    EXPECT_EQ(serial, teamsPayAfterTheProbe ? 1 : spacing - 1);
  }
}

TEST(ParallelUtilsTest, ATeamThatLostAsItWokeItsHelpersIsTriedAgainAtOnce)
{
  struct Case
  {
    const char* name;
    bool retryWoke;
    bool retryPaid;
    bool teamAfter; // the loop after the retry gets the team
  };
  const Case cases[] = {
      {"the retry found its helpers awake and paid", false, true, true},
      {"the retry lost with its helpers awake", false, false, false},
      {"the retry had to wake them too, and lost", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::LoopCost cost;
    detail::learnFromTeamRun(cost, {2, 200'000, 400'000, false, true});
    bool probe = false;
    ASSERT_EQ(detail::siteTeamSize(cost, 200'000, 2, probe), 2);
    EXPECT_TRUE(probe);
    detail::learnFromTeamRun(
        cost, {2, 200'000, c.retryPaid ? 110'000 : 400'000, true, c.retryWoke});
    EXPECT_EQ(detail::siteTeamSize(cost, 200'000, 2, probe) == 2, c.teamAfter);
  }
  // A loss with awake helpers waits for the probe as usual.
  detail::LoopCost cost;
  detail::learnFromTeamRun(cost, {2, 200'000, 400'000, false, false});
  bool probe = true;
  EXPECT_EQ(detail::siteTeamSize(cost, 200'000, 2, probe), 1);
  EXPECT_FALSE(probe);
}

TEST(ParallelUtilsTest, BelowItsFloorASiteShrinksItsTeamToWholeShares)
{
  struct Case
  {
    std::int64_t work;
    int team;
    int expected;
  };
  const Case cases[] = {
      {16'000'000, 8, 8}, // at the floor: the team stays
      {8'000'000, 8, 4},
      {5'000'000, 8, 2},
      {3'000'000, 8, 1},
      {100'000'000, 3, 3},
  };
  for (const Case& c : cases) {
    // A team of 8 lost with 1 ms per thread: the floor is 2 ms per thread.
    detail::LoopCost cost;
    detail::learnFromTeamRun(cost, {8, 8'000'000, 9'000'000, false});
    bool probe = true;
    EXPECT_EQ(detail::siteTeamSize(cost, c.work, c.team, probe), c.expected) << c.work;
    EXPECT_FALSE(probe);
  }
}

TEST(ParallelUtilsTest, RunsThatTellNothingTeachNothing)
{
  const detail::TeamRun runs[] = {
      {1, 200'000, 500'000, false},
      {2, 0, 500'000, false},
      {2, 200'000, 0, false},
  };
  for (const detail::TeamRun& run : runs) {
    detail::LoopCost cost;
    detail::learnFromTeamRun(cost, run);
    EXPECT_EQ(cost.teamFloorNanos.load(), 0);
  }
}

namespace {

constexpr int siteLoops = 40;

/// Runs loops of three iterations that take 2 ms on the caller and
/// helperTime on a helper at a call site of its own, new at every run of the
/// test; returns the site.
std::unique_ptr<detail::LoopCost> runLoopsAtANewSite(std::chrono::nanoseconds helperTime)
{
  auto site = std::make_unique<detail::LoopCost>();
  for (int n = 0; n < siteLoops; ++n) {
    // The first loop times its first iteration before it asks for helpers.
    const TimedIterations body(3, std::chrono::milliseconds(2), helperTime);
    detail::runLoop(3, true, *site, &detail::runLoopBody<int, TimedIterations>, &body);
  }
  return site;
}

} // namespace

TEST(ParallelUtilsTest, ALoopWhoseHelpersSlowItDownStopsAskingForThem)
{
  const CoresLeft cores(4);
  const ThreadLimit limit(4);
  if (maxTeamSize() < 2)
    GTEST_SKIP() << "the process may use one CPU only";
  const FakeLoopClocks clocks;
  // Iterations take ten times longer on a helper than on the caller: every
  // team loses to the caller alone.
  const auto site = runLoopsAtANewSite(std::chrono::milliseconds(20));
  // Teams stay away but for probes spaced ever further apart.
  EXPECT_GT(site->teamFloorNanos.load(), 0);
  EXPECT_GE(site->probeInterval.load(), 8);
  EXPECT_LT(FakeLoopClocks::teamRunCount(), siteLoops / 2);
  EXPECT_EQ(site->nanosPerIteration.load(), 2'000'000) << "the caller's own iterations";
}

TEST(ParallelUtilsTest, ALoopWhoseHelpersSpeedItUpKeepsItsTeam)
{
  const CoresLeft cores(4);
  const ThreadLimit limit(4);
  if (maxTeamSize() < 2)
    GTEST_SKIP() << "the process may use one CPU only";
  const FakeLoopClocks clocks;
  // Iterations take as long on a helper as on the caller: every team pays.
  const auto site = runLoopsAtANewSite(std::chrono::milliseconds(2));
  EXPECT_EQ(site->teamFloorNanos.load(), 0);
  EXPECT_EQ(FakeLoopClocks::teamRunCount(), siteLoops);
  EXPECT_EQ(site->nanosPerIteration.load(), 2'000'000);
}

TEST(ParallelUtilsTest, ASiteWhoseLoopsDifferInCostKeepsTeamsForTheCostlyOnes)
{
  const CoresLeft cores(4);
  const ThreadLimit limit(4);
  if (maxTeamSize() < 2)
    GTEST_SKIP() << "the process may use one CPU only";
  const FakeLoopClocks clocks;
  // One call site, as a helper that cheap and costly operations share: cheap
  // loops, whose helpers come too late to pay (20 us on the caller, 200 us on
  // a helper), between costly ones (2 ms each, anywhere).
  detail::LoopCost site;
  int costlyLoops = 0;
  int costlyLoopsWithHelpers = 0;
  for (int n = 0; n < siteLoops; ++n) {
    const bool costly = n % 2 == 0;
    const TimedIterations body(3, costly ? std::chrono::microseconds(2000) : std::chrono::microseconds(20),
                               costly ? std::chrono::microseconds(2000) : std::chrono::microseconds(200));
    detail::runLoop(3, true, site, &detail::runLoopBody<int, TimedIterations>, &body);
    if (costly) {
      ++costlyLoops;
      costlyLoopsWithHelpers += body.record.threads.size() > 1 ? 1 : 0;
    }
  }
  // Each costly loop times its first iteration if the cheap one before left
  // the site's cost low, and shares the rest.
  EXPECT_EQ(costlyLoopsWithHelpers, costlyLoops);
}

TEST(ParallelUtilsTest, ALoopOnOneThreadNotesItsCallersCpuTimeOnce)
{
  // Iterations of a millisecond by the fake clocks, and in the last case a
  // loop of four quarter milliseconds in each, which runs serially inside
  // the body: its time is its outer loop's, noted once.
  struct Case
  {
    const char* name;
    int threads;
    bool parallel;
    int count;
    bool innerLoops;
  };
  const Case cases[] = {
      {"not parallel", 4, false, 5, false},
      {"one iteration", 4, true, 1, false},
      {"one thread allowed", 1, true, 5, false},
      {"a loop inside each iteration", 1, true, 5, true},
      {"a loop inside each iteration, not parallel", 4, false, 5, true},
  };
  using std::chrono::microseconds;
  const FakeLoopClocks clocks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThreadLimit limit(c.threads);
    const std::int64_t before = vostrine::testing::callersNotedNanos();
    parallelFor(c.count, c.parallel, [&](int) {
      FakeLoopClocks::spend(microseconds(1000));
      if (c.innerLoops)
        parallelFor(4, [](int) { FakeLoopClocks::spend(microseconds(250)); });
    });
    const std::int64_t perIteration = c.innerLoops ? 2'000'000 : 1'000'000;
    EXPECT_EQ(vostrine::testing::callersNotedNanos() - before, c.count * perIteration);
  }
}

namespace {

/// Loops of a microsecond an iteration by the fake clocks at a call site of
/// their own, and how often their caller reads its CPU clock and glances at
/// the wall over all of them.
struct CheapLoops
{
  const char* name;
  int threads;
  bool parallel;
  int count;
  int cpuReads;
  int glances;

  bool mayHaveATeam() const { return threads > 1 && parallel && count > 1; }
};

void PrintTo(const CheapLoops& loops, std::ostream* out) { *out << loops.name; }

// The site's first loop, which is noted and not counted towards a glance, and
// as many after it as two glances take.
constexpr int cheapLoops = 1 + 2 * detail::aloneLoopsBetweenGlances;

class LoopsOfAFewMicroseconds : public ::testing::TestWithParam<CheapLoops>
{};

} // namespace

TEST_P(LoopsOfAFewMicroseconds, OnOneThreadReadTheCpuClockRarely)
{
  const CheapLoops& c = GetParam();
  const CoresLeft cores(4);
  const ThreadLimit limit(c.threads);
  if (c.mayHaveATeam() && maxTeamSize() < 2)
    GTEST_SKIP() << "the process may use one CPU only";
  const FakeLoopClocks clocks;
  detail::LoopCost site;
  const auto body = [](int) { FakeLoopClocks::spend(std::chrono::microseconds(1)); };
  const int cpuReads = FakeLoopClocks::cpuReadsOnThisThread();
  const int glanceReads = FakeLoopClocks::glanceReadsOnThisThread();
  for (int n = 0; n < cheapLoops; ++n)
    detail::runLoop(c.count, c.parallel, site, &detail::runLoopBody<int, decltype(body)>, &body);
  EXPECT_EQ(FakeLoopClocks::cpuReadsOnThisThread() - cpuReads, c.cpuReads);
  // A glance reads the clock as the loop starts and as it ends.
  EXPECT_EQ(FakeLoopClocks::glanceReadsOnThisThread() - glanceReads, 2 * c.glances);
}

// On the caller alone, the site's first loop times the site (two reads); its
// cheap loops after it glance at the wall at every 64th, which reads no CPU
// clock. A loop that may have a team times its first iteration before it
// decides to run the rest serially: one read as it starts and one after each
// of the two stretches, shared by its notes for the meter; it never glances.
INSTANTIATE_TEST_SUITE_P(
    ParallelUtilsTest, LoopsOfAFewMicroseconds,
    ::testing::Values(CheapLoops{"OneIteration", 4, true, 1, 2, 2},
                      CheapLoops{"NotParallel", 4, false, 5, 2, 2},
                      CheapLoops{"OneThreadAllowed", 1, true, 5, 2, 2},
                      CheapLoops{"AllowedATeamRunSeriallyAfterTheFirstIteration", 4, true, 5,
                                 3 * cheapLoops, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelUtilsTest, ASiteWhoseLoopsOnOneThreadBecomeCostlyNotesThemAgain)
{
  // Loops of a microsecond at a site leave it unnoted; once its loops take a
  // millisecond, one of the site's next 64 glances at the wall and finds it
  // costly, and from then on each is noted whole.
  const ThreadLimit limit(1);
  const FakeLoopClocks clocks;
  detail::LoopCost site;
  const auto runLoops = [&](int loops, std::chrono::nanoseconds iteration) {
    const auto body = [iteration](int) { FakeLoopClocks::spend(iteration); };
    for (int n = 0; n < loops; ++n)
      detail::runLoop(1, true, site, &detail::runLoopBody<int, decltype(body)>, &body);
  };
  runLoops(8, std::chrono::microseconds(1));
  runLoops(65, std::chrono::milliseconds(1));
  const std::int64_t before = vostrine::testing::callersNotedNanos();
  runLoops(8, std::chrono::milliseconds(1));
  EXPECT_EQ(vostrine::testing::callersNotedNanos() - before, 8'000'000);
}

TEST(ParallelUtilsTest, ASiteThatAlternatesWithAnotherOnOneThreadIsNotedOnceItsLoopsBecomeCostly)
{
  // A thread runs the loops of two sites in turn, each on the caller alone.
  // After the sites' first loops, which are noted, every even one of the
  // thread's loops is the first site's: a count over both sites that glanced
  // at every 64th would end on it every time. Once the second site's loops
  // take a millisecond, one of its own next 64 glances at the wall and finds
  // it costly, and from then on each is noted whole. On a thread of its own,
  // where no loop before these counts.
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const FakeLoopClocks clocks;
  detail::LoopCost first, second;
  int costlyBeforeNoted = -1;
  bool notedWhole = true;
  std::thread thread([&] {
    // What the caller noted of a loop of site.
    const auto notedOfALoop = [](detail::LoopCost& site, std::chrono::nanoseconds iteration) {
      const auto body = [iteration](int) { FakeLoopClocks::spend(iteration); };
      const std::int64_t before = vostrine::testing::callersNotedNanos();
      detail::runLoop(1, true, site, &detail::runLoopBody<int, decltype(body)>, &body);
      return vostrine::testing::callersNotedNanos() - before;
    };
    notedOfALoop(first, microseconds(1));
    notedOfALoop(second, microseconds(1));
    for (int n = 0; n < 100; ++n) {
      notedOfALoop(second, microseconds(1));
      notedOfALoop(first, microseconds(1));
    }
    for (int n = 0; n < 4 * detail::aloneLoopsBetweenGlances && costlyBeforeNoted < 0; ++n) {
      if (notedOfALoop(second, milliseconds(1)) > 0)
        costlyBeforeNoted = n;
      notedOfALoop(first, microseconds(1));
    }
    for (int n = 0; n < 8; ++n) {
      notedWhole = notedOfALoop(second, milliseconds(1)) == 1'000'000 && notedWhole;
      notedOfALoop(first, microseconds(1));
    }
  });
  thread.join();
  ASSERT_GE(costlyBeforeNoted, 0) << "the second site's costly loops were never noted";
  EXPECT_LE(costlyBeforeNoted, detail::aloneLoopsBetweenGlances);
  EXPECT_TRUE(notedWhole);
}

TEST(ParallelUtilsTest, ACallerNotesItsLoopCpuTimeBeforeItWaitsForItsHelpers)
{
  // The caller's iterations take a millisecond each by the fake clocks and
  // wait until a helper has begun one; the helper's last until the caller
  // has noted what it ran. The caller runs the rest of the loop meanwhile,
  // then waits for its helper: it must note its time before, on the CPU it
  // ran it on.
  const CoresLeft cores(2);
  const ThreadLimit limit(2);
  if (maxTeamSize() < 2)
    GTEST_SKIP() << "the process may use one CPU only";
  const FakeLoopClocks clocks;
  const std::int64_t before = vostrine::testing::callersNotedNanos();
  const auto noted = [before] { return vostrine::testing::callersNotedNanos() - before; };
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<std::int64_t> callerSpent{0};
  std::atomic<bool> helped{false}, notedBeforeWaiting{true};
  auto body = [&](int) {
    if (std::this_thread::get_id() == caller) {
      FakeLoopClocks::spend(std::chrono::milliseconds(1));
      callerSpent += 1'000'000;
      waitUntil([&] { return helped.load(); });
      return;
    }
    helped = true;
    if (!waitUntil([&] { return noted() > 0 && noted() == callerSpent.load(); }))
      notedBeforeWaiting = false;
  };
  runAtASlowSite(8, body);
  ASSERT_TRUE(helped) << "no helper came in a minute";
  EXPECT_TRUE(notedBeforeWaiting) << "the caller waited for its helper before it noted its time";
  EXPECT_EQ(noted(), callerSpent.load()) << "what the caller ran, once";
}

TEST(ParallelUtilsTest, TheFirstExceptionReachesTheCallerAfterEveryOtherIteration)
{
  struct Case
  {
    const char* name;
    int count;
    bool (*throws)(int i);
    bool slow;
  };
  const Case cases[] = {
      {"first iteration, slow", 40, [](int i) { return i == 0; }, true},
      {"last iteration, slow", 40, [](int i) { return i == 39; }, true},
      {"every third, slow", 40, [](int i) { return i % 3 == 2; }, true},
      {"every third, cheap", 1000, [](int i) { return i % 3 == 2; }, false},
      {"only iteration", 1, [](int) { return true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto throws = c.throws;
    std::atomic<int> done{0};
    int expectedDone = 0;
    for (int i = 0; i < c.count; ++i)
      expectedDone += throws(i) ? 0 : 1;
    const std::string message = messageOf<std::out_of_range>([&] {
      parallelFor(c.count, [&](int i) {
        if (c.slow)
          burnThreadCpu(slowIteration);
        if (throws(i))
          throw std::out_of_range("iteration " + std::to_string(i));
        ++done;
      });
    });
    EXPECT_EQ(message.rfind("iteration ", 0), 0u) << message;
    EXPECT_EQ(done.load(), expectedDone);
    EXPECT_FALSE(inParallelLoop());
  }
}

TEST(ParallelUtilsTest, LoopsInsideABodyOrAnOpenMpRegionRunSerially)
{
  const ThreadLimit limit(4);
  std::atomic<int> innerOnOtherThread{0};
  std::atomic<int> inner{0};
  parallelFor(8, [&](int) {
    const std::thread::id self = std::this_thread::get_id();
    parallelFor(16, [&](int) {
      burnThreadCpu(slowIteration);
      ++inner;
      if (std::this_thread::get_id() != self)
        ++innerOnOtherThread;
    });
  });
  EXPECT_EQ(inner.load(), 8 * 16);
  EXPECT_EQ(innerOnOtherThread.load(), 0);

  std::atomic<int> inRegion{0};
  std::atomic<int> regionThreads{0};
  std::atomic<int> moved{0};
#pragma omp parallel num_threads(2)
  {
    ++regionThreads;
    const std::thread::id self = std::this_thread::get_id();
    parallelFor(8, [&](int) {
      burnThreadCpu(slowIteration);
      ++inRegion;
      if (std::this_thread::get_id() != self)
        ++moved;
    });
  }
  EXPECT_EQ(inRegion.load(), 8 * regionThreads.load());
  EXPECT_EQ(moved.load(), 0);
}

TEST(ParallelUtilsTest, ShortLoopsBackToBackFromSeveralThreads)
{
  // Helpers that come late must find nothing left: every loop's record lives
  // on the caller's stack and is gone when the loop returns. The caller's own
  // iterations are slow, so that each loop keeps asking for helpers.
  const ThreadLimit limit(4);
  const auto manyLoops = [](int loops, bool& ok) {
    ok = true;
    const std::thread::id caller = std::this_thread::get_id();
    for (int n = 0; n < loops; ++n) {
      LoopRecord record(2 + n % 7);
      parallelFor(static_cast<int>(record.hits.size()), [&](int i) {
        if (std::this_thread::get_id() == caller)
          burnThreadCpu(std::chrono::microseconds(60));
        record.note(static_cast<size_t>(i));
      });
      ok = ok && record.everyIndexOnce();
    }
  };
  bool ok1 = false, ok2 = false, ok3 = false;
  std::thread other([&] { manyLoops(300, ok2); });
  manyLoops(300, ok1);
  other.join();
  // A thread that never set the OpenMP team size gets the default one.
  std::thread third([&] { manyLoops(50, ok3); });
  third.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  EXPECT_TRUE(ok3);
}

TEST(ParallelUtilsTest, AForkedChildRunsParallelLoopsOfItsOwn)
{
  if (whyAChildForkedBesideBusyThreadsCannotStartThreads)
    GTEST_SKIP() << whyAChildForkedBesideBusyThreadsCannotStartThreads;
  const CoresLeft cores(4);
  const ThreadLimit limit(4);
  if (maxTeamSize() < 2)
    GTEST_SKIP() << "the process may use one CPU only";
  WaitsForAHelper before(64);
  runAtASlowSite(64, before); // the pool's workers exist now
  EXPECT_TRUE(childSucceeds([] {
    WaitsForAHelper inChild(64);
    runAtASlowSite(64, inChild);
    return inChild.record.everyIndexOnce() && inChild.helped ? 0 : 1;
  }));
  WaitsForAHelper after(64);
  runAtASlowSite(64, after);
  EXPECT_TRUE(after.record.everyIndexOnce());
  EXPECT_TRUE(after.helped);
}

namespace {

cpu_set_t cpusOfThread(pid_t thread)
{
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(thread, sizeof(cpus), &cpus);
  return cpus;
}

/// What the helpers of a loop did: the kernel's ids of those that ran
/// iterations of it, and the CPUs they ran them on.
struct LoopHelpers
{
  std::set<pid_t> threads;
  std::set<int> cpus;
};

/// Runs a loop whose caller waits for its helpers, for waitAtMost at most,
/// each of whose iterations on a helper takes helperTime.
LoopHelpers runALoopWithHelpers(std::chrono::microseconds helperTime,
                                std::chrono::steady_clock::duration waitAtMost)
{
  std::mutex mutex;
  LoopHelpers helpers;
  WaitsForAHelper waits(64, waitAtMost);
  const auto body = [&](int i) {
    if (std::this_thread::get_id() != waits.caller) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        helpers.threads.insert(gettid());
        helpers.cpus.insert(sched_getcpu());
      }
      std::this_thread::sleep_for(helperTime);
    }
    waits(i);
  };
  runAtASlowSite(64, body);
  return helpers;
}

/// The kernel's ids of the helpers that ran iterations of a loop whose caller
/// waits for them, each of whose iterations on a helper takes helperTime.
std::set<pid_t> helpersOfALoop(std::chrono::microseconds helperTime = {})
{
  return runALoopWithHelpers(helperTime, std::chrono::minutes(1)).threads;
}

} // namespace

TEST(ParallelUtilsTest, HelpersRunOnTheCpusOfTheCallerTheyHelp)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#else
  const cpu_set_t all = cpusOfThread(0);
  if (CPU_COUNT(&all) < 2)
    GTEST_SKIP() << "the process may use one CPU only";
  // In a child, whose pool is new: its helpers start on the caller's CPUs.
  const auto helpersFollowTheCaller = [&] {
    // Teams of three whatever the caller's CPUs, which are the helpers' too.
    detail::overrideMeter(
        {.coresAllowed = 3, .coresLeft = 3, .helpers = detail::Helpers::callersCpus});
    const ThreadLimit limit(3);
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; CPU_COUNT(&first) == 0; ++cpu)
      if (CPU_ISSET(cpu, &all))
        CPU_SET(cpu, &first);
    // Confined, then widened again.
    const cpu_set_t* const steps[] = {&first, &all};
    for (const cpu_set_t* callers : steps) {
      if (sched_setaffinity(0, sizeof(*callers), callers) != 0)
        return 1;
      const std::set<pid_t> helpers = helpersOfALoop();
      if (helpers.empty())
        return 2;
      for (const pid_t helper : helpers) {
        const cpu_set_t cpus = cpusOfThread(helper);
        if (!CPU_EQUAL(&cpus, callers)) {
          std::fprintf(stderr, "a helper may run on %d CPUs, its caller on %d\n",
                       CPU_COUNT(&cpus), CPU_COUNT(callers));
          return 3;
        }
      }
    }
    return 0;
  };
  EXPECT_TRUE(childSucceeds(helpersFollowTheCaller));
#endif
}

TEST(ParallelUtilsTest, NicedTimeIsTakenOnceAThreadOfTheLoopsIsNiced)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#else
  if (detail::threadNiceValue() > 0)
    GTEST_SKIP() << "the tests run niced";
  // In a child, whose pool is new.
  const auto nicedHelpersCount = [] {
    detail::overrideMeter({.coresAllowed = 3, .coresLeft = 3});
    {
      // Helpers started by this thread, at nice 0.
      const ThreadLimit limit(2);
      if (helpersOfALoop().empty() || detail::systemReadings().niceValue() != 0)
        return 1;
    }
    // Another thread, niced, starts one more, which keeps its nice value.
    std::thread niced([] {
      if (setpriority(PRIO_PROCESS, 0, 5) == 0) {
        const ThreadLimit limit(3);
        helpersOfALoop();
      }
    });
    niced.join();
    const int nice = detail::systemReadings().niceValue();
    if (detail::threadNiceValue() != 0 || nice != 5) {
      std::fprintf(stderr, "the loops' threads read as at nice %d\n", nice);
      return 2;
    }
    return 0;
  };
  EXPECT_TRUE(childSucceeds(nicedHelpersCount));
#endif
}

TEST(ParallelUtilsTest, HelpersRunOnFreeCpusOfTheirOwn)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#else
  const cpu_set_t all = cpusOfThread(0);
  const int cpus = CPU_COUNT(&all);
  if (cpus < 4)
    GTEST_SKIP() << "needs 4 CPUs";
  // In a child, whose pool is new: it grows a helper for each CPU but the
  // caller's, then others take the last CPU.
  const auto helpersOnFreeCpusOfTheirOwn = [&] {
    detail::overrideMeter({.coresAllowed = cpus, .coresLeft = cpus,
                           .helpers = detail::Helpers::callersCpus, .freeCpus = all});
    const ThreadLimit limit(cpus);
    if (helpersOfALoop().empty())
      return 1;
    cpu_set_t free = all;
    int last = CPU_SETSIZE - 1;
    while (!CPU_ISSET(last, &free))
      --last;
    CPU_CLR(last, &free);
    detail::overrideMeter({.coresAllowed = cpus, .coresLeft = cpus - 1,
                           .helpers = detail::Helpers::callersCpus, .freeCpus = free});
    for (int loop = 0; loop < 10; ++loop) {
      cpu_set_t taken;
      CPU_ZERO(&taken);
      for (const pid_t helper : helpersOfALoop(std::chrono::microseconds(500))) {
        const cpu_set_t on = cpusOfThread(helper);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &on))
          ++cpu;
        if (CPU_COUNT(&on) != 1 || !CPU_ISSET(cpu, &free) || CPU_ISSET(cpu, &taken)) {
          std::fprintf(stderr, "loop %d: a helper on %d CPUs, the first %d (%s, %s)\n", loop,
                       CPU_COUNT(&on), cpu, CPU_ISSET(cpu, &free) ? "free" : "busy",
                       CPU_ISSET(cpu, &taken) ? "another helper's too" : "its own");
          return 2;
        }
        CPU_SET(cpu, &taken);
      }
    }
    return 0;
  };
  EXPECT_TRUE(childSucceeds(helpersOnFreeCpusOfTheirOwn));
#endif
}

TEST(ParallelUtilsTest, AHelperMovedByOthersIsPlacedAgainAtTheNextLoop)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#else
  const std::vector<int> cpus = vostrine::testing::cpusIn(cpusOfThread(0));
  if (cpus.size() < 2)
    GTEST_SKIP() << "the process may use one CPU only";
  // In a child, whose pool is new: its helper follows a caller confined to
  // one CPU, then others move the helper away, as taskset or a cpuset would.
  const auto helperComesBack = [&] {
    detail::overrideMeter(
        {.coresAllowed = 2, .coresLeft = 2, .helpers = detail::Helpers::callersCpus});
    const ThreadLimit limit(2);
    const cpu_set_t callers = vostrine::testing::cpuSetOf({cpus[0]});
    const cpu_set_t elsewhere = vostrine::testing::cpuSetOf({cpus[1]});
    if (sched_setaffinity(0, sizeof(callers), &callers) != 0)
      return 1;
    for (int loop = 0; loop < 3; ++loop) {
      const std::set<pid_t> helpers = helpersOfALoop();
      if (helpers.empty())
        return 2;
      for (const pid_t helper : helpers) {
        const cpu_set_t on = cpusOfThread(helper);
        if (!CPU_EQUAL(&on, &callers)) {
          std::fprintf(stderr, "loop %d: a helper may run on %d CPUs, the first %d\n", loop,
                       CPU_COUNT(&on), vostrine::testing::cpusIn(on).at(0));
          return 3;
        }
        if (sched_setaffinity(helper, sizeof(elsewhere), &elsewhere) != 0)
          return 4;
      }
    }
    return 0;
  };
  EXPECT_TRUE(childSucceeds(helperComesBack));
#endif
}

TEST(ParallelUtilsTest, OnTwoCpusTheHelperKeepsOffTheBusyOne)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#else
  const std::vector<int> cpus = vostrine::testing::cpusIn(cpusOfThread(0));
  if (cpus.size() < 2)
    GTEST_SKIP() << "the process may use one CPU only";
  // In a child, whose pool is new: of the caller's two CPUs, others keep the
  // first busy. The caller starts each loop there, so that the other is free
  // for its helper; a caller that has moved to the free one by the time it
  // places its helper leaves none, and that loop has no helper.
  const auto helperOnTheFreeCpu = [&] {
    const int busy = cpus[0];
    const int free = cpus[1];
    const cpu_set_t callers = vostrine::testing::cpuSetOf({busy, free});
    const cpu_set_t onBusy = vostrine::testing::cpuSetOf({busy});
    const cpu_set_t onFree = vostrine::testing::cpuSetOf({free});
    detail::overrideMeter({.coresAllowed = 2, .coresLeft = 2,
                           .helpers = detail::Helpers::callersCpus, .freeCpus = onFree});
    const ThreadLimit limit(2);
    int loopsHelped = 0;
    for (int loop = 0; loop < 20 && loopsHelped < 5; ++loop) {
      if (sched_setaffinity(0, sizeof(onBusy), &onBusy) != 0 ||
          sched_setaffinity(0, sizeof(callers), &callers) != 0)
        return 1;
      const LoopHelpers helpers = runALoopWithHelpers({}, std::chrono::seconds(2));
      if (helpers.threads.empty())
        continue;
      ++loopsHelped;
      if (helpers.cpus != std::set<int>{free}) {
        std::fprintf(stderr, "loop %d: helpers ran on %zu CPUs, the first %d; %d is free\n",
                     loop, helpers.cpus.size(), *helpers.cpus.begin(), free);
        return 2;
      }
      for (const pid_t helper : helpers.threads) {
        const cpu_set_t on = cpusOfThread(helper);
        if (!CPU_EQUAL(&on, &onFree)) {
          std::fprintf(stderr, "loop %d: a helper may run on %d CPUs, the first %d\n", loop,
                       CPU_COUNT(&on), vostrine::testing::cpusIn(on).at(0));
          return 3;
        }
      }
    }
    return loopsHelped > 0 ? 0 : 4;
  };
  EXPECT_TRUE(childSucceeds(helperOnTheFreeCpu));
#endif
}
