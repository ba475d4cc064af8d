#include "hebase/utils/ChainSteps.h"
#include "hebase/utils/ParallelUtils.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace vostrine;
using vostrine::testing::burnThreadCpu;

namespace {

using Step = detail::ChainSteps::Step;

void expectStep(const Step& got, int chain, int step)
{
  EXPECT_EQ(got.chain, chain);
  EXPECT_EQ(got.step, step);
  EXPECT_FALSE(got.chainFailed);
}

/// What a loop over chains did: the steps each chain ran, in the order they
/// ran, and whether two steps of one chain ever overlapped.
class ChainRecord
{
public:
  explicit ChainRecord(int count) : ran(static_cast<size_t>(count)), busy(static_cast<size_t>(count))
  {}

  void run(int chain, int step)
  {
    if (busy[static_cast<size_t>(chain)].exchange(true))
      overlapped = true;
    burnThreadCpu(std::chrono::microseconds(50));
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ran[static_cast<size_t>(chain)].push_back(step);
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

  std::vector<std::vector<int>> ran;
  std::atomic<bool> overlapped{false};

private:
  std::mutex mutex;
  std::vector<std::atomic<bool>> busy;
};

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
      {"a few more chains than threads", 6, 5, 4},
      {"chains enough to share whole", 40, 3, 4},
      {"one thread", 3, 4, 1},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const vostrine::testing::ThreadCount limit(c.threads);
    for (bool parallel : {true, false}) {
      ChainRecord record(c.count);
      parallelForChains(c.count, c.steps, parallel,
                        [&](int chain, int step) { record.run(chain, step); });
      EXPECT_TRUE(record.eachChainRanItsStepsInOrder(std::max(c.steps, 0)));
      EXPECT_FALSE(record.overlapped) << "two steps of one chain ran at once";
    }
  }
}

TEST(ParallelForChainsTest, AStepThatThrowsEndsItsChainAndReachesTheCaller)
{
  // 3 chains of 4 steps share out steps, 40 share whole chains.
  for (int count : {3, 40}) {
    SCOPED_TRACE(count);
    const vostrine::testing::ThreadCount limit(4);
    ChainRecord record(count);
    EXPECT_THROW(parallelForChains(count, 4, true,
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
}

TEST(ParallelForChainsTest, AThreadAloneRunsEachChainToItsEnd)
{
  detail::ChainSteps chains(2, 3);
  for (int chain = 0; chain < 2; ++chain)
    for (int step = 0; step < 3; ++step) {
      Step next;
      ASSERT_TRUE(chains.take(next));
      expectStep(next, chain, step);
      chains.finish(next.chain, false);
    }
}

TEST(ParallelForChainsTest, StepsGoToTheLeastAdvancedChainThatNoThreadRuns)
{
  detail::ChainSteps chains(3, 3);
  const auto taken = [&] {
    Step next;
    EXPECT_TRUE(chains.take(next));
    return next;
  };
  // A step taken on another thread: the steps are shared from then on.
  Step a;
  std::thread([&] { a = taken(); }).join();
  expectStep(a, 0, 0);
  const Step b = taken();
  expectStep(b, 1, 0);
  chains.finish(b.chain, false);
  // Chain 1 is a step ahead: chain 2, which has not started, comes first.
  const Step c = taken();
  expectStep(c, 2, 0);
  expectStep(taken(), 1, 1);
  chains.finish(c.chain, false);
  chains.finish(a.chain, false);
  // Chains 0 and 2 both have one step done: the one that finished first.
  expectStep(taken(), 2, 1);
  expectStep(taken(), 0, 1);
}

TEST(ParallelForChainsTest, AnIterationThatFindsEveryChainRunningOwesItsStep)
{
  detail::ChainSteps chains(1, 3);
  Step first, owed;
  ASSERT_TRUE(chains.take(first));
  EXPECT_FALSE(chains.take(owed)) << "a second step of a running chain";
  EXPECT_FALSE(chains.takeOwed(owed)) << "an owed step before its chain is ready";
  chains.finish(first.chain, false);
  // The thread that ended the step takes the owed one, and no more.
  ASSERT_TRUE(chains.takeOwed(owed));
  expectStep(owed, 0, 1);
  chains.finish(owed.chain, false);
  EXPECT_FALSE(chains.takeOwed(owed));
}

TEST(ParallelForChainsTest, AnIterationRunsTheStepsOwedAndSkipsThoseOfAFailedChain)
{
  // While chain 0 runs its first step, another iteration comes and owes its
  // step: the iteration that runs chain 0 runs that step too.
  detail::ChainSteps owing(1, 3);
  std::vector<int> ranByFirst;
  owing.runIteration([&](const Step& step) {
    ranByFirst.push_back(step.step);
    if (step.step == 0)
      owing.runIteration([](const Step&) { ADD_FAILURE() << "a step ran though none was ready"; });
  });
  EXPECT_EQ(ranByFirst, (std::vector<int>{0, 1}));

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
