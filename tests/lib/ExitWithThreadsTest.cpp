// A program that returns from main while its threads still compute with the
// library ends cleanly: nothing those threads use is destroyed under them.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

// A run that has not ended by then hangs.
constexpr auto RUN_LIMIT = std::chrono::seconds(60);
constexpr int RUNS = 24;

/// How the runs of one program ended.
struct RunOutcomes
{
  int hung = 0;
  int crashed = 0;
  std::string statuses;
};

// The wait status of the run, or -1 when it hung (and was killed).
int waitWithLimit(pid_t run)
{
  const auto stop = std::chrono::steady_clock::now() + RUN_LIMIT;
  int status = 0;
  while (waitpid(run, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > stop) {
      kill(run, SIGKILL);
      waitpid(run, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

RunOutcomes runRepeatedly(const std::string& scenario)
{
  RunOutcomes outcomes;
  for (int i = 0; i < RUNS; ++i) {
    std::string program = VOSTRINE_EXIT_PROGRAM;
    char* const argv[] = {program.data(), const_cast<char*>(scenario.c_str()), nullptr};
    pid_t run = -1;
    if (posix_spawn(&run, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      ADD_FAILURE() << "cannot start " << program;
      return outcomes;
    }
    const int status = waitWithLimit(run);
    if (status == -1)
      ++outcomes.hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++outcomes.crashed;
      outcomes.statuses += WIFSIGNALED(status) ? " signal " + std::to_string(WTERMSIG(status))
                                               : " exit " + std::to_string(WEXITSTATUS(status));
    }
  }
  return outcomes;
}

class ExitWithThreadsTest : public ::testing::TestWithParam<std::string>
{};

TEST_P(ExitWithThreadsTest, ReturnFromMainEndsCleanly)
{
  const RunOutcomes outcomes = runRepeatedly(GetParam());
  EXPECT_EQ(outcomes.hung, 0) << "runs that hung, of " << RUNS;
  EXPECT_EQ(outcomes.crashed, 0) << "runs that crashed, of " << RUNS << ":" << outcomes.statuses;
}

INSTANTIATE_TEST_SUITE_P(Work,
                         ExitWithThreadsTest,
                         ::testing::Values("remap", "encrypt"),
                         [](const auto& info) { return info.param; });

} // namespace
