/*
 * Verifies how RotateDependencyMapper expresses a rotation as a shortest chain of the available
 * steps, modulo the slot count. init() must come before any query; it takes the steps, and the
 * search itself runs later, when an offset needs it. Results are compared with hand-written
 * chains, with a plain search by levels and with EagerSearch, which builds the complete answer at
 * once. The last tests check that neither query order, nor threads and copies, nor the delayed
 * search change the answers, and that memory for tables is taken late.
 */
#include "../../engine/address_space_limit.h"

#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/Assert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <thread>

using namespace vostrine;
using testing::ThrowsMessage;

namespace {

// Reports a failed composition with its rotation, then returns whatever was appended, which is
// empty for a chain that could not be made.
std::vector<int> chainOf(const RotateDependencyMapper& mapper, int rot)
{
  std::vector<int> out;
  EXPECT_TRUE(mapper.composeRotate(rot, out)) << rot;
  return out;
}

RotateDependencyMapper mapperOf(int slots, const std::vector<int>& steps)
{
  RotateDependencyMapper mapper;
  mapper.init(slots, steps);
  return mapper;
}

} // namespace

// Among chains of equal length the order of the given steps decides, so that order is part of the
// behaviour. With 16 slots, 5 is {4, 1} for steps {1, 4} and {1, 4} for steps {4, 1}.
TEST(RotateDependencyMapperTest, ShortestChainsWithTieBreaksByOrder)
{
  struct Case
  {
    int slots;
    std::vector<int> steps;
    int rot;
    std::vector<int> chain;
  };
  // Chains run from the last step back to the first. For steps {1, 4} the search reaches 1, then
  // 2, then 6 by adding 4, so 6 reads {4, 1, 1}. Rotations are reduced first: -3 on 8 slots is 5,
  // and 16 is 0 with an empty chain. On 16 slots, 9 takes seven steps of -1, which beats nine of
  // 1.
  const std::vector<Case> cases = {
      {8, {1}, 5, {1, 1, 1, 1, 1}},
      {8, {1}, -3, {1, 1, 1, 1, 1}},
      {8, {1}, 0, {}},
      {8, {1}, 16, {}},
      {16, {1, 4}, 6, {4, 1, 1}},
      {16, {1, 4}, 5, {4, 1}},
      {16, {4, 1}, 5, {1, 4}},
      {16, {1, -1}, 15, {-1}},
      {16, {1, -1}, 9, {-1, -1, -1, -1, -1, -1, -1}},
      {16, {1, 20}, 4, {20}},           // steps are returned as given
      {16, {16, 3, 3}, 6, {3, 3}},      // multiples of n and repeats change nothing
      {5, {std::numeric_limits<int>::max()}, 2, {std::numeric_limits<int>::max()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.slots << " rot=" << c.rot);
    const RotateDependencyMapper mapper = mapperOf(c.slots, c.steps);
    const std::vector<int> chain = chainOf(mapper, c.rot);
    EXPECT_EQ(chain, c.chain);
    EXPECT_EQ(mapper.getNumComposedRotations(c.rot), static_cast<int>(c.chain.size()));
    // The 0LL start makes the sum a long long, since steps may be as large as the greatest int.
    const long long sum = std::accumulate(chain.begin(), chain.end(), 0LL);
    // The chain has to add up to the rotation modulo the slot count. For -3 on 8 slots, five steps
    // of 1 give 5 + 3 = 8, which leaves 0.
    EXPECT_EQ(((sum - c.rot) % c.slots + c.slots) % c.slots, 0);
  }
}

TEST(RotateDependencyMapperTest, EveryChainIsShortest)
{
  // Exhaustive check against a direct search over chain lengths.
  const int n = 24;
  const std::vector<int> steps = {5, -7, 9};
  const RotateDependencyMapper mapper = mapperOf(n, steps);
  // Holds the least number of steps for each offset, with -1 for offsets not reached yet.
  std::vector<int> best(n, -1);
  std::vector<int> frontier = {0};
  best[0] = 0;
  // Handles the offsets one length at a time. The first visit to an offset is thus by a shortest
  // chain, and the loop ends once a length adds no new offset.
  for (int length = 1; !frontier.empty(); ++length) {
    std::vector<int> next;
    for (int t : frontier)
      for (int s : steps) {
        // Adding n before the second remainder lifts negative results into range: from 0 by -7
        // gives -7, then 17.
        const int u = ((t + s) % n + n) % n;
        if (best[u] < 0) {
          best[u] = length;
          next.push_back(u);
        }
      }
    frontier = next;
  }
  for (int t = 0; t < n; ++t) {
    SCOPED_TRACE(t);
    // Step 5 shares no factor with 24, so repeating it alone reaches each offset and none may be
    // left at -1.
    ASSERT_GE(best[t], 0);
    EXPECT_EQ(mapper.getNumComposedRotations(t), best[t]);
    EXPECT_EQ(static_cast<int>(chainOf(mapper, t).size()), best[t]);
  }
}

// On 8 slots a step of 2 reaches the even offsets and no odd ones.
TEST(RotateDependencyMapperTest, UnreachableOffsets)
{
  const RotateDependencyMapper mapper = mapperOf(8, {2});
  // A value placed beforehand shows that a failed composition leaves the output vector alone.
  std::vector<int> out = {42};
  EXPECT_FALSE(mapper.composeRotate(3, out));
  EXPECT_EQ(out, std::vector<int>{42});
  EXPECT_FALSE(mapper.canComposeRotate(3));
  EXPECT_TRUE(mapper.canComposeRotate(-2));
  // The message names the reduced offset: -5 on 8 slots is reported as 3.
  EXPECT_THAT([&] { mapper.getNumComposedRotations(-5); },
              ThrowsMessage<std::runtime_error>(std::string(
                  "Insufficient rotation keys: cannot compose a rotation of 3 out of the "
                  "supported rotations: [2]")));

  // With no steps, a rotation by a multiple of the slot count still works, because it needs an
  // empty chain.
  const RotateDependencyMapper noSteps = mapperOf(4, {});
  EXPECT_TRUE(noSteps.canComposeRotate(4));
  EXPECT_FALSE(noSteps.canComposeRotate(1));
}

// Existing entries stay in front, so a caller who reuses a vector must clear it first.
TEST(RotateDependencyMapperTest, ComposeAppendsWithoutClearing)
{
  const RotateDependencyMapper mapper = mapperOf(16, {1, 4});
  std::vector<int> out = {7};
  EXPECT_TRUE(mapper.composeRotate(6, out));
  EXPECT_EQ(out, (std::vector<int>{7, 4, 1, 1}));
}

// The slot count has to be checked before anything is replaced, so that a refused init() leaves a
// mapper that still answers from its old steps.
TEST(RotateDependencyMapperTest, InitRefusesNonPositiveSlotsAndKeepsOldTables)
{
  RotateDependencyMapper mapper = mapperOf(8, {1});
  for (int slots : {0, -3}) {
    EXPECT_THAT([&] { mapper.init(slots, {1}); },
                ThrowsMessage<std::invalid_argument>(
                    "Slot count must be positive. Recieved: " + std::to_string(slots)));
  }
  EXPECT_EQ(mapper.getSlots(), 8);
  EXPECT_EQ(mapper.getNumComposedRotations(5), 5);

  // A successful second init() replaces the steps entirely. If the old step 1 survived, offset 5
  // would still be reachable.
  mapper.init(8, {2});
  EXPECT_FALSE(mapper.canComposeRotate(5));
  EXPECT_EQ(mapper.getAvailableSteps(), std::vector<int>{2});
}

// An uninitialized mapper throws even from canComposeRotate, where an answer of false would
// wrongly speak of missing keys.
TEST(RotateDependencyMapperTest, QueriesNeedInit)
{
  const RotateDependencyMapper mapper;
  EXPECT_FALSE(mapper.isInitialized());
  std::vector<int> out;
  for (const auto& query : std::vector<std::function<void()>>{
           [&] { mapper.composeRotate(1, out); },
           [&] { mapper.canComposeRotate(1); },
           [&] { mapper.getNumComposedRotations(1); }}) {
    EXPECT_THAT(query, ThrowsMessage<std::runtime_error>(
                           std::string("RotateDependencyMapper not initialized")));
  }
}

TEST(RotateDependencyMapperTest, UsedPowersOfTwoRotations)
{
  // 3 is made from 1 and 2, while -1 is taken as a single step and not as 1, 2 and 4, which end at
  // the same offset 7. The result is sorted.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(8, {3, -1}),
            (std::vector<int>{-1, 1, 2}));
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(8, {}), std::vector<int>{});
  // 0 and 16 are no rotation at all on 16 slots, so they add no power.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {8, 0, 16}),
            std::vector<int>{8});
  // 6 is reached as 2 then 4, and 10 (that is -6) as 2 then 8.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {6, -6}),
            (std::vector<int>{2, 4, 8}));
}

namespace {

// The whole breadth-first search at once, as the reference for the chains:
// by offset, the chain that reaches it (empty when none does; offset 0 holds
// the empty chain too, with reached[0] set).
struct EagerSearch
{
  std::vector<std::vector<int>> chains;
  std::vector<bool> reached;

  EagerSearch(int n, const std::vector<int>& steps) : chains(n), reached(n, false)
  {
    // Takes a long long because an offset plus a step near the limits of int would overflow before
    // the remainder is taken.
    auto mod = [n](long long v) { return static_cast<int>(((v % n) + n) % n); };
    // The step by which each offset was first reached, enough to walk back to 0 later.
    std::vector<int> lastStep(n, 0);
    std::vector<int> queue = {0};
    reached[0] = true;
    // Uses an index because the queue grows inside the loop, and growth can invalidate iterators.
    for (size_t head = 0; head < queue.size(); ++head)
      for (int s : steps) {
        const int u = mod(static_cast<long long>(queue[head]) + s);
        // Keeping the first arrival is what breaks ties, by queue order first and then by step
        // order. A later arrival must not overwrite it.
        if (!reached[u]) {
          reached[u] = true;
          lastStep[u] = s;
          queue.push_back(u);
        }
      }
    // Walks back from each reached offset by undoing its last step. Each move lands on an offset
    // found earlier, so the walk ends at 0, and the steps come out last one first, as the mapper
    // gives them.
    for (int t = 1; t < n; ++t)
      for (int u = t; reached[t] && u != 0; u = mod(static_cast<long long>(u) - lastStep[u]))
        chains[t].push_back(lastStep[u]);
  }
};

} // namespace

TEST(RotateDependencyMapperTest, LazySearchGivesTheEagerChainsInAnyQueryOrder)
{
  struct Case
  {
    int slots;
    std::vector<int> steps;
  };
  const int maxInt = std::numeric_limits<int>::max();
  // With 16 slots, -13 equals 3, so the earlier 3 must appear in the chains. With 40 slots the
  // greatest int equals 7 and comes first in the list, so it stands in the chains in place of 7.
  // The slot count 1 and the empty step list leave offset 0 as the one reachable offset.
  const std::vector<Case> cases = {
      {16, {3, 3, -13, 5, 0, 16}},   // repeats, a step equal to another modulo n, no-ops
      {24, {5, -7, 9}},
      {30, {6, 10, -15}},            // reaches the multiples of 1 only through all three
      {32, {4, -8, 12}},             // leaves every offset not a multiple of 4
      {40, {maxInt, std::numeric_limits<int>::min(), 7}},
      {1, {1, -1}},
      {64, {1, -1, 2, -2, 4, -4, 8, -8, 16, -16, 32}},
      {97, {}},
  };
  // A fixed seed makes the shuffled orders repeat from run to run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.slots);
    const EagerSearch expected(c.slots, c.steps);
    std::vector<int> order(c.slots);
    std::iota(order.begin(), order.end(), 0);
    for (int round = 0; round < 3; ++round) {
      std::shuffle(order.begin(), order.end(), random);
      // A new mapper per round makes the delayed search start over, this time driven by another
      // order of queries.
      const RotateDependencyMapper mapper = mapperOf(c.slots, c.steps);
      for (int t : order) {
        // Offsets are asked for in every spelling: t, t - n and t + n.
        const int rot = t - (round == 1 ? c.slots : 0) + (round == 2 ? c.slots : 0);
        SCOPED_TRACE(rot);
        std::vector<int> chain;
        ASSERT_EQ(mapper.composeRotate(rot, chain), static_cast<bool>(expected.reached[t]));
        EXPECT_EQ(chain, expected.chains[t]);
        EXPECT_EQ(mapper.canComposeRotate(rot), static_cast<bool>(expected.reached[t]));
        // An offset without a chain has no length to report, so the count throws where
        // composeRotate returns false.
        if (expected.reached[t])
          EXPECT_EQ(mapper.getNumComposedRotations(rot), static_cast<int>(chain.size()));
        else
          EXPECT_THROW(mapper.getNumComposedRotations(rot), std::runtime_error);
      }
    }
  }
}

TEST(RotateDependencyMapperTest, ConcurrentQueriesOnSharedAndCopiedMappersAgree)
{
  const int n = 1 << 12;
  const std::vector<int> steps = {3, -7, 100, 1000, -2500, 3};
  const EagerSearch expected(n, steps);
  const RotateDependencyMapper shared = mapperOf(n, steps);
  const int threads = 8;
  // One counter per thread, so the workers write to separate elements and need no lock. The
  // comparison waits until they have finished.
  std::vector<int> mismatches(threads, 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w)
    workers.emplace_back([&, w] {
      // Half of the threads ask a copy, which shares the search with the original.
      const RotateDependencyMapper copy = shared;
      const RotateDependencyMapper& mapper = w % 2 ? copy : shared;
      for (int i = 0; i < n; ++i) {
        // The odd factor shares no divisor with 4096, so each thread asks for every offset once,
        // in an order of its own. Thread 1 begins with 97, 100 and 103. The largest product stays
        // far below the int limit.
        const int t = (i * (2 * w + 1) + 97 * w) % n;
        std::vector<int> chain;
        if (!mapper.composeRotate(t, chain) || chain != expected.chains[t] ||
            mapper.getNumComposedRotations(t) != static_cast<int>(chain.size()))
          ++mismatches[w];
      }
    });
  // The workers refer to local variables of this test, so they must end before those go away and
  // before the counters are read.
  for (std::thread& worker : workers)
    worker.join();
  EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
}

TEST(RotateDependencyMapperTest, SearchTablesWaitForAnOffsetThatNeedsThem)
{
  if (!engine_test::address_space_limit_works)
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  // Gives 1,000 even steps of alternating sign. The largest product is 15,838,000, below 2^24, so
  // the remainder leaves the products as they are. Even steps on an even slot count cannot reach
  // an odd offset.
  std::vector<int> thousandEven;
  for (int i = 1; i <= 1000; ++i)
    thousandEven.push_back((i * 7919 * 2) % (1 << 24) * (i % 2 ? 1 : -1));
  struct Case
  {
    std::string what;
    std::function<void()> work;
  };
  // On 2^24 slots a single table of 32-bit entries takes 64 MiB, so the first two cases pass under
  // a 16 MiB limit only if no such table is made. The last case does need the search: -1 is offset
  // 2^20 - 1, that many steps of 1, and its 12 MiB fit.
  const std::vector<Case> cases = {
      {"init with 2^24 slots and 1,000 steps",
       [&] { mapperOf(1 << 24, thousandEven); }},
      {"offsets no chain reaches, and offset 0",
       [&] {
         const RotateDependencyMapper mapper = mapperOf(1 << 24, thousandEven);
         std::vector<int> chain;
         always_assert(!mapper.composeRotate(1, chain) && !mapper.canComposeRotate(-3));
         always_assert(mapper.getNumComposedRotations(1 << 24) == 0);
       }},
      // Two tables of 32-bit entries by offset and a queue: 12 MiB here.
      {"a search over all 2^20 offsets",
       [&] { always_assert(mapperOf(1 << 20, {1}).getNumComposedRotations(-1) == (1 << 20) - 1); }},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(engine_test::stays_within_address_space(c.work, 16 * engine_test::mebibytes))
        << c.what;
}
