#include "hebase/utils/parallel/WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

using vostrine::detail::HelperPlacement;
using vostrine::detail::LoopJob;

namespace {

std::int64_t noClock() noexcept { return 0; }

/// The iterations a thread ran, in order.
struct Recorder
{
  std::vector<std::int64_t> ran;
};

} // namespace

// Each thread starts with the chunk reserved for its seat, whenever it comes,
// so that a loop run again on the same team gives each thread the chunk it
// ran before; then the shared chunks; then the reserved chunks of helpers
// that did not come. The caller's is left to the caller, which always comes.
TEST(LoopJobTest, EachSeatRunsItsOwnChunkFirstAndAbsentHelpersChunksLast)
{
  struct Case
  {
    const char* name;
    std::int64_t begin, end, grain;
    int helperSeats;
    int joined; // helpers that join before anyone works: seats 1 .. joined
    int seat;   // the seat that works first, alone, before the caller
    std::vector<std::int64_t> order;       // what seat runs
    std::vector<std::int64_t> callerOrder; // what the caller runs then
  };
  const Case cases[] = {
      {"a helper before the caller", 0, 2, 1, 1, 1, 1, {1}, {0}},
      {"the caller first", 0, 2, 1, 1, 0, LoopJob::callerSeat, {0, 1}, {}},
      {"shared chunks before absent helpers'", 0, 6, 1, 2, 1, 1, {1, 3, 4, 5, 2}, {0}},
      {"the third of four seats", 0, 4, 1, 3, 2, 2, {2, 1, 3}, {0}},
      {"chunks of two from 1", 1, 9, 2, 1, 1, 1, {3, 4, 5, 6, 7, 8}, {1, 2}},
      {"more seats than chunks", 0, 2, 1, 5, 2, 2, {1}, {0}},
  };
  for (const Case& c : cases) {
    Recorder helper;
    Recorder caller;
    // The body appends to the list of whoever works now.
    Recorder* current = &helper;
    const auto record = [&](std::int64_t i) { current->ran.push_back(i); };
    using Record = decltype(record);
    LoopJob job(c.begin, c.end, c.grain, &vostrine::detail::runLoopBody<std::int64_t, Record>,
                &record, c.helperSeats, &noClock, HelperPlacement{});
    for (int seat = 1; seat <= c.joined; ++seat)
      ASSERT_EQ(job.join(), seat) << c.name;
    EXPECT_EQ(job.work(c.seat), static_cast<std::int64_t>(c.order.size())) << c.name;
    EXPECT_EQ(helper.ran, c.order) << c.name;
    current = &caller;
    EXPECT_EQ(job.work(LoopJob::callerSeat), static_cast<std::int64_t>(c.callerOrder.size()))
        << c.name;
    EXPECT_EQ(caller.ran, c.callerOrder) << c.name;
    EXPECT_FALSE(job.hasUnclaimedWork()) << c.name;
    EXPECT_EQ(job.join(), -1) << c.name;
    job.waitUntilFinished();
  }
}

// A helper takes the seat it had in its last loop where that is free, so that
// a team's helpers keep their parts of the data from loop to loop whatever
// order they come in.
TEST(LoopJobTest, AHelperTakesItsLastSeatWhereItIsFree)
{
  const auto body = [](std::int64_t) {};
  using Body = decltype(body);
  LoopJob job(0, 8, 1, &vostrine::detail::runLoopBody<std::int64_t, Body>, &body, 3, &noClock,
              HelperPlacement{});
  const int preferred[] = {3, 3, -1, 1};
  const int seats[] = {3, 1, 2, -1};
  for (size_t helper = 0; helper < std::size(seats); ++helper)
    EXPECT_EQ(job.join(preferred[helper]), seats[helper]) << "helper " << helper;
  EXPECT_EQ(job.work(LoopJob::callerSeat), 8);
  job.waitUntilFinished();

  // Beyond the seats chosen by number, helpers still get one each.
  LoopJob large(0, 200, 1, &vostrine::detail::runLoopBody<std::int64_t, Body>, &body, 70,
                &noClock, HelperPlacement{});
  std::vector<int> taken;
  for (int helper = 0; helper < 71; ++helper)
    taken.push_back(large.join(70 - helper));
  EXPECT_EQ(taken.back(), -1);
  taken.pop_back();
  std::sort(taken.begin(), taken.end());
  for (int seat = 1; seat <= 70; ++seat)
    EXPECT_EQ(taken[static_cast<size_t>(seat - 1)], seat);
  EXPECT_EQ(large.work(LoopJob::callerSeat), 200);
  large.waitUntilFinished();
}
