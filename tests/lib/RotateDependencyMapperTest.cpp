/*
 * Checks how RotateDependencyMapper builds a rotation out of a given set of steps. init() takes
 * the slot count and the steps, after which queries reduce the wanted rotation modulo the slot
 * count and return a shortest chain of steps. The expected chains come from a table and from an
 * independent breadth-first search, and further tests cover offsets out of reach and queries made
 * before init().
 */
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/Assert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numeric>

using namespace vostrine;
using testing::ThrowsMessage;

namespace {

std::vector<int> chainOf(const RotateDependencyMapper& mapper, int rot)
{
  // composeRotate appends to its output, so the chain has to start from an empty vector.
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

TEST(RotateDependencyMapperTest, ShortestChainsWithTieBreaksByOrder)
{
  struct Case
  {
    int slots;
    std::vector<int> steps;
    int rot;
    std::vector<int> chain;
  };
  // Rotations count modulo the slots, so -3 of 8 is 5 and 16 of 8 needs no step. Among chains of
  // equal length the step listed later comes first: 5 gives {4, 1} for steps {1, 4} but {1, 4} for
  // {4, 1}. With steps 1 and -1, a rotation by 9 of 16 goes back 7 steps rather than forward 9.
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
    // The sum starts as long long because a step can be as large as INT_MAX, and adding rot's
    // negative could otherwise leave the int range.
    const long long sum = std::accumulate(chain.begin(), chain.end(), 0LL);
    EXPECT_EQ(((sum - c.rot) % c.slots + c.slots) % c.slots, 0);
  }
}

TEST(RotateDependencyMapperTest, EveryChainIsShortest)
{
  // Exhaustive check against a direct search over chain lengths.
  const int n = 24;
  const std::vector<int> steps = {5, -7, 9};
  const RotateDependencyMapper mapper = mapperOf(n, steps);
  // -1 marks an offset not reached yet.
  std::vector<int> best(n, -1);
  std::vector<int> frontier = {0};
  best[0] = 0;
  // The frontier holds the offsets first reached with length - 1 steps. An offset keeps the first
  // length it gets, which is therefore the shortest, and the search ends when a round finds
  // nothing new.
  for (int length = 1; !frontier.empty(); ++length) {
    std::vector<int> next;
    for (int t : frontier)
      for (int s : steps) {
        // The remainder of a negative number is negative in C++, hence the added n: from 0, step
        // -7 leads to 17.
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
    // Step 5 shares no factor with 24, so the search must reach all offsets.
    ASSERT_GE(best[t], 0);
    EXPECT_EQ(mapper.getNumComposedRotations(t), best[t]);
    EXPECT_EQ(static_cast<int>(chainOf(mapper, t).size()), best[t]);
  }
}

TEST(RotateDependencyMapperTest, UnreachableOffsets)
{
  const RotateDependencyMapper mapper = mapperOf(8, {2});
  // The 42 shows that a failed compose leaves the output untouched.
  std::vector<int> out = {42};
  EXPECT_FALSE(mapper.composeRotate(3, out));
  EXPECT_EQ(out, std::vector<int>{42});
  EXPECT_FALSE(mapper.canComposeRotate(3));
  EXPECT_TRUE(mapper.canComposeRotate(-2));
  // The message names the reduced offset: -5 of 8 slots is reported as 3.
  EXPECT_THAT([&] { mapper.getNumComposedRotations(-5); },
              ThrowsMessage<std::runtime_error>(std::string(
                  "Insufficient rotation keys: cannot compose a rotation of 3 out of the "
                  "supported rotations: [2]")));

  // Without steps, multiples of the slot count still work, as their chain is empty.
  const RotateDependencyMapper noSteps = mapperOf(4, {});
  EXPECT_TRUE(noSteps.canComposeRotate(4));
  EXPECT_FALSE(noSteps.canComposeRotate(1));
}

TEST(RotateDependencyMapperTest, ComposeAppendsWithoutClearing)
{
  const RotateDependencyMapper mapper = mapperOf(16, {1, 4});
  std::vector<int> out = {7};
  EXPECT_TRUE(mapper.composeRotate(6, out));
  EXPECT_EQ(out, (std::vector<int>{7, 4, 1, 1}));
}

TEST(RotateDependencyMapperTest, InitRefusesNonPositiveSlotsAndKeepsOldTables)
{
  RotateDependencyMapper mapper = mapperOf(8, {1});
  for (int slots : {0, -3}) {
    EXPECT_THAT([&] { mapper.init(slots, {1}); },
                ThrowsMessage<std::invalid_argument>(
                    "Slot count must be positive. Recieved: " + std::to_string(slots)));
  }
  // The refused calls must not have touched the tables: rotation 5 still takes five steps of 1.
  EXPECT_EQ(mapper.getSlots(), 8);
  EXPECT_EQ(mapper.getNumComposedRotations(5), 5);

  // A successful init replaces the steps instead of adding to them, so with step 2 alone the odd
  // offset 5 is out of reach.
  mapper.init(8, {2});
  EXPECT_FALSE(mapper.canComposeRotate(5));
  EXPECT_EQ(mapper.getAvailableSteps(), std::vector<int>{2});
}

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
  // 3 is made of 1 and 2, while -1 is a power of two in the negative direction and stays a single
  // step. Going forward by 7 instead would have added 4 to the result.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(8, {3, -1}),
            (std::vector<int>{-1, 1, 2}));
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(8, {}), std::vector<int>{});
  // 0 and 16 are no rotation at all on 16 slots and add nothing.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {8, 0, 16}),
            std::vector<int>{8});
  // 6 is reached as 2 then 4, and 10 (that is -6) as 2 then 8.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {6, -6}),
            (std::vector<int>{2, 4, 8}));
}
