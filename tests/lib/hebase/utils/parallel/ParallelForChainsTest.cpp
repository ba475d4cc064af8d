#include "../../../../engine/address_space_limit.h"
#include "hebase/utils/parallel/ChainSteps.h"
#include "hebase/utils/parallel/ParallelUtils.h"

#include "LoopRig.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace vostrine;
using vostrine::testing::burnThreadCpu;
using vostrine::testing::FakeLoopClocks;
using vostrine::testing::waitUntil;

namespace {

using Step = detail::ChainSteps::Step;

void expectStep(const Step& got, int chain, int step)
{
  EXPECT_EQ(got.chain, chain);
  EXPECT_EQ(got.step, step);
  EXPECT_FALSE(got.chainFailed);
}

/// What a loop over chains did: the steps each chain ran, in the order they
/// ran, the threads that ran them and the steps each began, and whether two
/// steps of one chain ever overlapped. With waitForASecondThread, steps wait until a second thread
/// has begun one: a loop that gets a team is sure to use it, however late its
/// helpers come and whichever thread comes first.
class ChainRecord
{
public:
  explicit ChainRecord(int count, bool waitForASecondThread = false)
      : ran(static_cast<size_t>(count)), busy(static_cast<size_t>(count)),
        waitForASecondThread(waitForASecondThread)
  {}

  void run(int chain, int step)
  {
    if (busy[static_cast<size_t>(chain)].exchange(true))
      overlapped = true;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (starters.insert(std::this_thread::get_id()).second)
        ++threadsStarted;
      begunBy[std::this_thread::get_id()].emplace_back(chain, step);
    }
    if (waitForASecondThread && !secondThreadNeverCame &&
        !waitUntil([this] { return threadsStarted.load() >= 2; }))
      secondThreadNeverCame = true;
    burnThreadCpu(std::chrono::microseconds(50));
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ran[static_cast<size_t>(chain)].push_back(step);
      threads.insert(std::this_thread::get_id());
    }
    busy[static_cast<size_t>(chain)] = false;
  }

  /// Whether every chain ran steps 0 .. steps - 1 once each, in order.
  bool eachChainRanItsStepsInOrder(int steps) const
  {
    for (const std::vector<int>& chain : ran) {
      if (static_cast<int>(chain.size()) != steps)
        return false;
      for (int s = 0; s < steps; ++s)
        if (chain[static_cast<size_t>(s)] != s)
          return false;
    }
    return true;
  }

  /// Whether a thread began a step of another chain before the chain of its
  /// last step had ended: steps were handed out one by one, not whole chains.
  bool aThreadLeftAChainUnfinished(int steps) const
  {
    for (const auto& [thread, begun] : begunBy)
      for (size_t i = 1; i < begun.size(); ++i)
        if (begun[i].first != begun[i - 1].first && begun[i - 1].second < steps - 1)
          return true;
    return false;
  }

  std::vector<std::vector<int>> ran;
  std::set<std::thread::id> threads;
  std::atomic<bool> overlapped{false};
  std::atomic<bool> secondThreadNeverCame{false};

private:
  std::mutex mutex;
  std::vector<std::atomic<bool>> busy;
  const bool waitForASecondThread;
  std::set<std::thread::id> starters; // the threads that began a step
  std::map<std::thread::id, std::vector<std::pair<int, int>>> begunBy; // (chain, step)s
  std::atomic<int> threadsStarted{0};
};

/// Loops may take threads threads whatever the machine's load, for the
/// lifetime of the object.
class TeamOf
{
public:
  explicit TeamOf(int threads) : limit(threads)
  {
    detail::overrideMeter({.coresAllowed = threads, .coresLeft = threads});
  }
  ~TeamOf() { detail::overrideMeter({}); }
  TeamOf(const TeamOf&) = delete;
  TeamOf& operator=(const TeamOf&) = delete;

private:
  vostrine::testing::ThreadCount limit;
};

/// Runs body over chains at a new call site whose steps are known to take a
/// millisecond: the loop asks for its team at once, without timing a first
/// step on the caller alone.
template <typename Body>
void runChainsAtASlowSite(int count, int steps, bool parallel, const Body& body)
{
  detail::ChainSiteCost site;
  site.wholeChains.nanosPerIteration = 1'000'000;
  site.steps.nanosPerIteration = 1'000'000;
  detail::runChains(count, steps, parallel, site, &detail::runChainStep<Body>, &body);
}

struct ChainCase
{
  const char* name;
  int count;
  int steps;
  int threads;
};

} // namespace

TEST(ParallelForChainsTest, EveryChainRunsItsStepsOnceAndInOrder)
{
  const ChainCase cases[] = {
      {"no chains", 0, 3, 4},
      {"no steps", 5, 0, 4},
      {"one chain", 1, 6, 4},
      {"a chain per thread", 4, 7, 4},
      {"a chain more than threads", 5, 6, 4},
      {"a few more chains than threads", 6, 5, 4},
      {"chains enough to share whole", 40, 3, 4},
      {"one thread", 3, 4, 1},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TeamOf team(c.threads);
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(parallel ? "parallel" : "serial");
      const bool teamRuns = parallel && c.threads >= 2 && c.count >= 2 && c.steps >= 1;
      ChainRecord record(c.count, teamRuns);
      runChainsAtASlowSite(c.count, c.steps, parallel,
                           [&](int chain, int step) { record.run(chain, step); });
      EXPECT_TRUE(record.eachChainRanItsStepsInOrder(std::max(c.steps, 0)));
      EXPECT_FALSE(record.overlapped) << "two steps of one chain ran at once";
      EXPECT_FALSE(record.secondThreadNeverCame) << "no second thread in a minute";
      if (teamRuns) {
        EXPECT_GT(record.threads.size(), 1u) << "the steps ran on one thread";
      } else {
        EXPECT_LE(record.threads.size(), 1u);
      }
      EXPECT_LE(record.threads.size(), static_cast<size_t>(std::max(1, c.threads)));
    }
  }
}

namespace {

/// Steps that take stepTime each by the fake loop clocks, recorded.
struct TimedSteps
{
  void operator()(int chain, int step) const
  {
    FakeLoopClocks::spend(stepTime);
    record.run(chain, step);
  }

  ChainRecord& record;
  std::chrono::nanoseconds stepTime;
};

} // namespace

TEST(ParallelForChainsTest, ASiteWhoseStepsTurnCostlyAfterCheapOnesSharesThemAgain)
{
  // Three chains of four steps for a team of two: steps of a millisecond by
  // the fake clocks are worth handing from thread to thread, steps of a
  // microsecond are not.
  constexpr int chains = 3;
  constexpr int steps = 4;
  const TeamOf team(2);
  const FakeLoopClocks clocks;
  detail::ChainSiteCost site;
  // Whether the loop's steps were handed out one by one.
  const auto stepsWereShared = [&](std::chrono::nanoseconds stepTime, bool shareExpected) {
    ChainRecord record(chains, shareExpected);
    const TimedSteps body{record, stepTime};
    detail::runChains(chains, steps, true, site, &detail::runChainStep<TimedSteps>, &body);
    EXPECT_TRUE(record.eachChainRanItsStepsInOrder(steps));
    EXPECT_FALSE(record.secondThreadNeverCame) << "no second thread in a minute";
    return record.aThreadLeftAChainUnfinished(steps);
  };
  using std::chrono::microseconds, std::chrono::milliseconds;
  stepsWereShared(milliseconds(1), false);
  stepsWereShared(microseconds(1), false);
  // Costly steps again: the first such loop finds the cheap steps' cost and
  // runs whole chains; what it measures shares out the next one's steps.
  stepsWereShared(milliseconds(1), false);
  EXPECT_TRUE(stepsWereShared(milliseconds(1), true))
      << "costly steps ran as whole chains after a loop of cheap ones";
}

TEST(ParallelForChainsTest, AStepThatThrowsEndsItsChainAndReachesTheCaller)
{
  // 3 chains of 4 steps share out steps, 40 share whole chains.
  for (int count : {3, 40}) {
    SCOPED_TRACE(count);
    const TeamOf team(4);
    ChainRecord record(count);
    EXPECT_THROW(runChainsAtASlowSite(count, 4, true,
                                      [&](int chain, int step) {
                                        if (chain == 1 && step == 1)
                                          throw std::invalid_argument("bad step");
                                        record.run(chain, step);
                                      }),
                 std::invalid_argument);
    EXPECT_EQ(record.ran[1], std::vector<int>{0}) << "the chain went on after its step threw";
    for (int chain = 0; chain < count; ++chain) {
      if (chain != 1) {
        EXPECT_EQ(record.ran[static_cast<size_t>(chain)].size(), 4u) << "chain " << chain;
      }
    }
  }
  // The library's own call sites, serially or not, the same.
  for (bool parallel : {true, false}) {
    ChainRecord record(3);
    EXPECT_THROW(parallelForChains(3, 4, parallel,
                                   [&](int chain, int step) {
                                     if (chain == 1 && step == 1)
                                       throw std::invalid_argument("bad step");
                                     record.run(chain, step);
                                   }),
                 std::invalid_argument);
    EXPECT_EQ(record.ran[1], std::vector<int>{0});
  }
}

TEST(ParallelForChainsTest, AThreadAloneRunsEachChainToItsEnd)
{
  detail::ChainSteps chains(2, 3);
  for (int chain = 0; chain < 2; ++chain)
    for (int step = 0; step < 3; ++step) {
      const Step next = chains.take();
      expectStep(next, chain, step);
      chains.finish(next, false);
    }
}

TEST(ParallelForChainsTest, StepsGoToTheLeastAdvancedChainThatAnotherThreadLeft)
{
  detail::ChainSteps chains(3, 3);
  // A step taken on another thread: the steps are shared from then on.
  Step a;
  std::thread([&] { a = chains.take(); }).join();
  expectStep(a, 0, 0);
  const Step b = chains.take();
  expectStep(b, 1, 0);
  chains.finish(b, false);
  // Chain 2 has not started: it comes before chain 1, which this thread left.
  const Step c = chains.take();
  expectStep(c, 2, 0);
  // No other chain waits: its own again.
  expectStep(chains.take(), 1, 1);
  chains.finish(c, false);
  chains.finish(a, false);
  // Chains 0 and 2 both have one step done: chain 0, which another thread ran
  // last, before chain 2, which this one did.
  expectStep(chains.take(), 0, 1);
  expectStep(chains.take(), 2, 1);
}

namespace {

/// Runs work on a thread of its own, joined however the test ends (a failed
/// ASSERT included). A thread still running a minute later would hang the
/// test: the test program ends instead, saying so.
class TestThread
{
public:
  template <typename Work>
  explicit TestThread(Work work) : thread([this, work] {
                                     work();
                                     done = true;
                                   })
  {}
  ~TestThread()
  {
    if (!waitUntil([this] { return done.load(); })) {
      std::fprintf(stderr, "a thread of the test did not end within a minute\n");
      std::abort();
    }
    thread.join();
  }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

  std::atomic<bool> done{false};

private:
  std::thread thread;
};

/// Holds the threads that asked for it as they wait in ChainSteps::take,
/// counted among its waiting threads, until it opens (or a minute passes).
class WaitGate
{
public:
  WaitGate()
  {
    opened = false;
    holding = false;
    detail::ChainSteps::setWaitHook(&hold);
  }
  ~WaitGate()
  {
    open();
    detail::ChainSteps::setWaitHook(nullptr);
  }
  WaitGate(const WaitGate&) = delete;
  WaitGate& operator=(const WaitGate&) = delete;

  static void holdThisThread() { heldHere = true; }
  static void open() { opened = true; }
  /// A thread is held now.
  static inline std::atomic<bool> holding{false};

private:
  static void hold() noexcept
  {
    if (!heldHere)
      return;
    holding = true;
    waitUntil([] { return opened.load(); });
    holding = false;
  }

  static inline std::atomic<bool> opened{false};
  static inline thread_local bool heldHere = false;
};

/// take() on a thread of its own, held by a WaitGate if asked to; done once
/// it returned.
class TakerThread
{
public:
  explicit TakerThread(detail::ChainSteps& chains, bool held = false)
      : thread([this, &chains, held] {
          if (held)
            WaitGate::holdThisThread();
          step = chains.take();
        })
  {}

  bool done() const { return thread.done.load(); }

  Step step;

private:
  TestThread thread;
};

} // namespace

TEST(ParallelForChainsTest, AThreadThatFindsNoStepReadyWaitsForOne)
{
  detail::ChainSteps chains(1, 3);
  const Step first = chains.take();
  TakerThread waiter(chains);
  ASSERT_TRUE(waitUntil([&] { return chains.threadsWaiting() == 1; }));
  EXPECT_FALSE(waiter.done()) << "a second step of a running chain";
  chains.finish(first, false);
  ASSERT_TRUE(waitUntil([&] { return waiter.done(); }));
  expectStep(waiter.step, 0, 1);
}

TEST(ParallelForChainsTest, AThreadLeavesItsChainToAThreadThatWaits)
{
  detail::ChainSteps chains(1, 3);
  std::atomic<int> phase{0};
  std::atomic<bool> runnerTookAgain{false};
  Step held, next;
  // A runner takes the chain's first step and ends it when told to, then
  // asks for the next.
  const TestThread runner([&] {
    held = chains.take();
    phase = 1;
    waitUntil([&] { return phase.load() == 2; });
    chains.finish(held, false);
    next = chains.take();
    runnerTookAgain = true;
  });
  ASSERT_TRUE(waitUntil([&] { return phase.load() == 1; }));
  expectStep(held, 0, 0);
  // A thread that finds no step ready waits, and is held there: the runner
  // ends its step and asks for the next before the waiter can look again.
  const WaitGate gate;
  const TakerThread waiter(chains, true);
  ASSERT_TRUE(waitUntil([] { return WaitGate::holding.load(); }));
  EXPECT_EQ(chains.threadsWaiting(), 1);
  phase = 2;
  ASSERT_TRUE(waitUntil([&] { return runnerTookAgain || chains.threadsWaiting() == 2; }));
  EXPECT_FALSE(runnerTookAgain) << "the runner kept its chain while a thread waited for it";
  if (runnerTookAgain)
    chains.finish(next, false); // the waiter gets the last step then
  WaitGate::open();
  ASSERT_TRUE(waitUntil([&] { return waiter.done(); }));
  expectStep(waiter.step, 0, 1);
  chains.finish(waiter.step, false);
  ASSERT_TRUE(waitUntil([&] { return runnerTookAgain.load(); }));
  expectStep(next, 0, 2);
}

TEST(ParallelForChainsTest, AThreadNotesItsLoopCpuTimeBeforeItWaitsForAStep)
{
  // Two chains of three steps for a team of two: one thread runs chain 0,
  // the other chain 1, whose first step lasts until the first thread has
  // noted the time of its three steps. Then the first thread has no step to
  // take and waits: it must note them before, on the CPU it ran them on.
  // Steps of ten seconds by the fake clocks: a stray note of real time is
  // far from so much.
  constexpr std::chrono::nanoseconds stepTime = std::chrono::seconds(10);
  const TeamOf team(2);
  const FakeLoopClocks clocks;
  const std::int64_t before = vostrine::testing::loopsNotedNanos();
  const auto noted = [before] { return vostrine::testing::loopsNotedNanos() - before; };
  std::atomic<bool> chain1Began{false}, notedBeforeWaiting{true}, secondThreadCame{true};
  runChainsAtASlowSite(2, 3, true, [&](int chain, int step) {
    FakeLoopClocks::spend(stepTime);
    if (chain == 0 && step == 0) {
      secondThreadCame = waitUntil([&] { return chain1Began.load(); });
    } else if (chain == 1 && step == 0) {
      chain1Began = true;
      notedBeforeWaiting = waitUntil([&] { return noted() >= 3 * stepTime.count(); });
    }
  });
  ASSERT_TRUE(secondThreadCame) << "no second thread in a minute";
  EXPECT_TRUE(notedBeforeWaiting) << "the thread waited for a step before it noted its time";
  // Every step's time, once each; a helper notes its last steps as its loop
  // ends, which may be after the caller's has returned. A worker that read
  // the real clock as the test swapped it may add the milliseconds it polled.
  const std::int64_t allSteps = 6 * stepTime.count();
  EXPECT_TRUE(waitUntil([&] { return noted() >= allSteps; })) << "steps not noted";
  EXPECT_LT(noted(), allSteps + stepTime.count()) << "a step's time noted twice";
}

TEST(ParallelForChainsTest, AFailedChainSkipsItsLaterSteps)
{
  // A thread alone: chain 0 fails at its first step and skips its second.
  detail::ChainSteps failing(2, 2);
  std::vector<std::pair<int, int>> ran;
  const auto run = [&](const Step& step) {
    ran.emplace_back(step.chain, step.step);
    if (step.chain == 0)
      throw std::runtime_error("chain 0");
  };
  EXPECT_THROW(failing.runIteration(run), std::runtime_error);
  for (int i = 0; i < 3; ++i)
    failing.runIteration(run);
  EXPECT_EQ(ran, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 1}}));

  EXPECT_THROW(detail::ChainSteps(0, 1), std::invalid_argument);
  EXPECT_THROW(detail::ChainSteps(1, 0), std::invalid_argument);
}

TEST(ParallelForChainsTest, ASlowedThreadTakesFewerStepsThanTheOthers)
{
  // As many threads as chains, each with a chain of its own to start with.
  // Each step of the calling thread lasts at least slowStep, fifty helper
  // steps, and until each other thread has run four steps since it began or
  // no step of another chain is left: a loaded machine that slows the
  // helpers too cannot make them as slow as it.
  constexpr int chains = 4;
  constexpr int steps = 8;
  constexpr auto fastStep = std::chrono::milliseconds(2);
  constexpr auto slowStep = 50 * fastStep;
  using Clock = std::chrono::steady_clock;
  const TeamOf team(chains);
  const std::thread::id slowed = std::this_thread::get_id();
  std::mutex mutex;
  std::map<std::thread::id, int> stepsBy;
  std::vector<std::atomic<int>> doneOf(chains);
  std::atomic<int> started{0};
  std::atomic<Clock::rep> teamStart{0}; // when the whole team had come
  std::atomic<Clock::rep> helpersTime{0}; // of the helpers' steps
  std::atomic<bool> teamCame{true}, othersCameOn{true};
  ChainRecord record(chains);
  const auto otherChainsDone = [&](int chain) {
    for (int c = 0; c < chains; ++c)
      if (c != chain && doneOf[static_cast<size_t>(c)].load() < steps)
        return false;
    return true;
  };
  const auto body = [&](int chain, int step) {
    if (step == 0) {
      ++started;
      teamCame = waitUntil([&] { return started.load() >= chains; }) && teamCame;
      Clock::rep none = 0;
      teamStart.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    }
    const auto begin = Clock::now();
    if (std::this_thread::get_id() == slowed) {
      std::map<std::thread::id, int> before;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        before = stepsBy;
      }
      const auto othersRanFour = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        int caughtUp = 0;
        for (const auto& [thread, count] : stepsBy)
          caughtUp += thread != slowed && count >= before[thread] + 4 ? 1 : 0;
        return caughtUp == chains - 1;
      };
      othersCameOn = waitUntil([&] {
                       return Clock::now() - begin >= slowStep &&
                              (othersRanFour() || otherChainsDone(chain));
                     }) &&
                     othersCameOn;
    } else {
      std::this_thread::sleep_for(fastStep);
      helpersTime += (Clock::now() - begin).count();
    }
    record.run(chain, step);
    ++doneOf[static_cast<size_t>(chain)];
    const std::lock_guard<std::mutex> lock(mutex);
    ++stepsBy[std::this_thread::get_id()];
  };
  runChainsAtASlowSite(chains, steps, true, body);
  const auto took = Clock::now() - Clock::time_point(Clock::duration(teamStart.load()));
  ASSERT_TRUE(teamCame) << "the team did not come in a minute";
  ASSERT_TRUE(othersCameOn) << "the other threads ran no step for a minute";
  EXPECT_TRUE(record.eachChainRanItsStepsInOrder(steps));
  ASSERT_EQ(stepsBy.size(), static_cast<size_t>(chains));
  // Fewer than the helpers' mean: the machine may starve one helper as much
  // as the test slows its thread (beside busy processes one ran 3 of 32 steps),
  // but a thread that kept its chain would run a chain's share, as each does.
  const int slowedSteps = stepsBy[slowed];
  const int helperSteps = chains * steps - slowedSteps;
  EXPECT_LT(slowedSteps * (chains - 1), helperSteps)
      << "the slowed thread ran " << slowedSteps << " steps, the helpers " << helperSteps;
  // Its chain alone would take at least this long on the slowed thread.
  // Where the machine left the helpers a fraction of their CPUs (their steps
  // four times as long as they sleep), the loop's time says nothing of it.
  if (Clock::duration(helpersTime.load()) > helperSteps * 4 * fastStep)
    return;
  EXPECT_LT(took, steps * slowStep);
}

TEST(ParallelForChainsTest, TheStepsOfALoopTakeNoMemoryOfTheirOwn)
{
  if (!engine_test::address_space_limit_works)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under RLIMIT_AS";
  // Ten million steps in each of four chains, for a team of two: a loop, and
  // the steps handed out one by one.
  EXPECT_TRUE(engine_test::stays_within_address_space(
      [] {
        constexpr int steps = 10'000'000;
        const TeamOf team(2);
        std::vector<int> done(4, 0);
        parallelForChains(4, steps, true, [&](int chain, int) { ++done[chain]; });
        if (done != std::vector<int>(4, steps))
          throw std::logic_error("steps missing");
        detail::ChainSteps chains(4, steps);
        for (int i = 0; i < 100'000; ++i)
          chains.runIteration([&](const Step& step) { ++done[step.chain]; });
      },
      std::size_t{64} << 20));
}
