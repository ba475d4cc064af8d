// A program that returns from main while its threads still compute with the
// library ends cleanly: nothing those threads use is destroyed under them.

#include "ProgramRuns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// A run that has not ended by then hangs.
constexpr auto RUN_LIMIT = std::chrono::seconds(60);
constexpr int RUNS = 24;

class ExitWithThreadsTest : public ::testing::TestWithParam<std::string>
{};

TEST_P(ExitWithThreadsTest, ReturnFromMainEndsCleanly)
{
  const vostrine::testing::ProgramRuns outcomes =
      vostrine::testing::runRepeatedly(VOSTRINE_EXIT_PROGRAM, {GetParam()}, RUNS, RUN_LIMIT);
  EXPECT_EQ(outcomes.hung, 0) << "runs that hung, of " << RUNS;
  EXPECT_EQ(outcomes.failed, 0) << "runs that crashed, of " << RUNS << ":" << outcomes.statuses;
}

INSTANTIATE_TEST_SUITE_P(Work,
                         ExitWithThreadsTest,
                         ::testing::Values("remap", "encrypt"),
                         [](const auto& info) { return info.param; });

} // namespace
