#ifndef VOSTRINE_TESTS_FORKEDCHILD_H
#define VOSTRINE_TESTS_FORKEDCHILD_H

#include "../../engine/exit_child.h"

#include <unistd.h>

#include <functional>

namespace vostrine::testing {

/// Forks a child that runs check under an alarm of seconds, which ends it by
/// SIGALRM when it hangs, and exits at once with what check returns (1 when it
/// throws): exit handlers could wait for threads that the child does not
/// have. The child's pid in the parent, or -1 when fork failed.
inline pid_t forkChecking(const std::function<int()>& check, unsigned seconds)
{
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(seconds);
    int status = 1;
    try {
      status = check();
    } catch (...) {
    }
    engine_test::exit_child(status);
  }
  return child;
}

} // namespace vostrine::testing

#endif
