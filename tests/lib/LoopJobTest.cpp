#include "hebase/utils/WorkerPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using vostrine::detail::HelperPlacement;
using vostrine::detail::LoopJob;

namespace {

std::int64_t noClock() noexcept { return 0; }

/// Appends each iteration it runs.
struct Recorder
{
  std::vector<std::int64_t> ran;

  static void run(const void* body, std::int64_t i)
  {
    const_cast<Recorder*>(static_cast<const Recorder*>(body))->ran.push_back(i);
  }
};

} // namespace

// Each thread starts with the chunk reserved for its seat, whenever it comes,
// so that a loop run again on the same team gives each thread the chunk it
// ran before; then the shared chunks; then the reserved chunks of seats whose
// threads did not come.
TEST(LoopJobTest, EachSeatRunsItsOwnChunkFirstAndAbsentSeatsChunksLast)
{
  struct Case
  {
    const char* name;
    std::int64_t begin, end, grain;
    int helperSeats;
    int joined; // helpers that join before anyone works: seats 1 .. joined
    int seat;   // the seat that works first, alone
    std::vector<std::int64_t> order;
  };
  const Case cases[] = {
      {"a helper before the caller", 0, 2, 1, 1, 1, 1, {1, 0}},
      {"the caller first", 0, 2, 1, 1, 0, LoopJob::callerSeat, {0, 1}},
      {"shared chunks before absent seats'", 0, 6, 1, 1, 1, 1, {1, 2, 3, 4, 5, 0}},
      {"the third of four seats", 0, 4, 1, 3, 2, 2, {2, 0, 1, 3}},
      {"chunks of two from 1", 1, 9, 2, 1, 1, 1, {3, 4, 5, 6, 7, 8, 1, 2}},
      {"more seats than chunks", 0, 2, 1, 5, 2, 2, {0, 1}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    LoopJob job(c.begin, c.end, c.grain, &Recorder::run, &recorder, c.helperSeats, &noClock,
                HelperPlacement{});
    for (int helper = 1; helper <= c.joined; ++helper)
      ASSERT_EQ(job.join(), helper) << c.name;
    EXPECT_EQ(job.work(c.seat), c.end - c.begin) << c.name;
    EXPECT_EQ(recorder.ran, c.order) << c.name;
    EXPECT_FALSE(job.hasUnclaimedWork()) << c.name;
    EXPECT_EQ(job.join(), -1) << c.name;
    EXPECT_EQ(job.work(LoopJob::callerSeat), 0) << c.name;
    job.waitUntilFinished();
  }
}
