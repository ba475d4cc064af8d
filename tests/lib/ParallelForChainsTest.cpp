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
      const Step next = chains.take();
      expectStep(next, chain, step);
      chains.finish(next.chain, false);
    }
}

TEST(ParallelForChainsTest, StepsGoToTheLeastAdvancedChainThatNoThreadRuns)
{
  detail::ChainSteps chains(3, 3);
  // A step taken on another thread: the steps are shared from then on.
  Step a;
  std::thread([&] { a = chains.take(); }).join();
  expectStep(a, 0, 0);
  const Step b = chains.take();
  expectStep(b, 1, 0);
  chains.finish(b.chain, false);
  // Chain 1 is a step ahead: chain 2, which has not started, comes first.
  const Step c = chains.take();
  expectStep(c, 2, 0);
  expectStep(chains.take(), 1, 1);
  chains.finish(c.chain, false);
  chains.finish(a.chain, false);
  // Chains 0 and 2 both have one step done: the one that finished first.
  expectStep(chains.take(), 2, 1);
  expectStep(chains.take(), 0, 1);
}

TEST(ParallelForChainsTest, ATakerWaitsForARunningChainToReleaseItsNextStep)
{
  detail::ChainSteps chains(1, 2);
  const Step first = chains.take();
  std::atomic<bool> taken{false};
  Step second;
  std::thread taker([&] {
    second = chains.take();
    taken = true;
  });
  // However long the wait, the second step may not be handed out before the
  // first has finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken.load());
  chains.finish(first.chain, false);
  taker.join();
  expectStep(second, 0, 1);
}

TEST(ParallelForChainsTest, AFailedChainHandsOutItsLaterStepsMarkedNotToRun)
{
  detail::ChainSteps chains(1, 3);
  int ran = 0;
  EXPECT_THROW(chains.runStep(chains.take(), [] { throw std::runtime_error("step 0"); }),
               std::runtime_error);
  for (int s = 1; s < 3; ++s) {
    const Step next = chains.take();
    EXPECT_EQ(next.step, s);
    EXPECT_TRUE(next.chainFailed);
    chains.runStep(next, [&] { ++ran; });
  }
  EXPECT_EQ(ran, 0);
  EXPECT_THROW(detail::ChainSteps(0, 1), std::invalid_argument);
  EXPECT_THROW(detail::ChainSteps(1, 0), std::invalid_argument);
}
