/*
 * Checks that parallelFor runs each index once, in parallel or serially, and that an exception
 * thrown in an iteration reaches the caller through OmpExceptionCatcher's run-then-rethrow
 * pattern.
 */
#include "hebase/utils/ParallelUtils.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

using namespace vostrine;
using vostrine::testing::messageOf;

TEST(ParallelUtilsTest, RunsEveryIndexOnce)
{
  std::vector<int> hits(1000, 0);
  // Iterations write to different elements, so the plain ints need no lock.
  parallelFor(static_cast<int>(hits.size()), [&](int i) { hits[i] += 1; });
  for (int h : hits)
    EXPECT_EQ(h, 1);
}

TEST(ParallelUtilsTest, AnExceptionOfAnyIterationReachesTheCaller)
{
  std::atomic<int> done{0};
  EXPECT_THROW(parallelFor(64LL,
                           [&](long long i) {
                             // Hits i = 3, 10, 17 and so on up to 59, which is 9 of the 64
                             // indices, so 55 iterations reach the counter.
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
  // The second exception is swallowed by run() and dropped, not chained to the first.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { errors.rethrow(); }), "first");
  OmpExceptionCatcher quiet;
  EXPECT_NO_THROW(quiet.rethrow());
}

TEST(ParallelUtilsTest, ConditionalLoopRunsSeriallyWhenNotParallel)
{
  for (bool parallel : {false, true}) {
    std::vector<int> order;
    std::vector<int> hits(100, 0);
    // The order is recorded in the serial case alone, because push_back from several threads would
    // be a data race.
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
