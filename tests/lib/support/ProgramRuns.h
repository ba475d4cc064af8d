#ifndef VOSTRINE_TESTS_PROGRAMRUNS_H
#define VOSTRINE_TESTS_PROGRAMRUNS_H

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vostrine::testing {

/// How the runs of a program ended.
struct ProgramRuns
{
  int hung = 0;
  int failed = 0;
  std::string statuses; // of the failed runs
};

/// The wait status of run, or -1 when it had not ended after limit (it is
/// killed).
inline int waitWithLimit(pid_t run, std::chrono::seconds limit)
{
  const auto stop = std::chrono::steady_clock::now() + limit;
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

/// Runs program with arguments runs times, one after another, each a fresh
/// process that hangs when it has not ended after limit. A run fails unless it
/// exits with 0.
inline ProgramRuns runRepeatedly(const std::string& program, std::vector<std::string> arguments,
                                 int runs, std::chrono::seconds limit)
{
  std::string name = program;
  std::vector<char*> argv{name.data()};
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  ProgramRuns outcomes;
  for (int i = 0; i < runs; ++i) {
    pid_t run = -1;
    if (posix_spawn(&run, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << program;
      return outcomes;
    }
    const int status = waitWithLimit(run, limit);
    if (status == -1)
      ++outcomes.hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++outcomes.failed;
      outcomes.statuses += WIFSIGNALED(status) ? " signal " + std::to_string(WTERMSIG(status))
                                               : " exit " + std::to_string(WEXITSTATUS(status));
    }
  }
  return outcomes;
}

} // namespace vostrine::testing

#endif
