#ifndef VOSTRINE_HEBASE_UTILS_CHAINSTEPS_H
#define VOSTRINE_HEBASE_UTILS_CHAINSTEPS_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vostrine::detail {

/// Hands out the steps of count chains of steps each, every chain's steps in
/// order, to threads that take one at a time. Once more than one thread takes
/// steps, always a step of the least advanced chain that no thread is running:
/// a thread that is slower than the rest (its CPU shared with other work) then
/// holds one chain back by a step at most, while the others go on with the
/// rest, instead of the loop waiting for it at the end. A thread alone takes
/// the most advanced chain's next step: it runs a chain to its end, whose data
/// then stays in its cache from one step to the next.
class ChainSteps
{
public:
  struct Step
  {
    int chain = 0;
    int step = 0;
    bool chainFailed = false; // an earlier step failed: this one must not run
  };

  /// count and steps at least 1.
  ChainSteps(int count, int steps);

  /// The next step to run. Waits while every chain that has steps left is
  /// running on another thread: call it only as often as there are steps.
  Step take();

  /// Runs run() for a step that take() gave unless its chain failed, and ends
  /// the step, whether run() returns or throws: a chain whose step threw
  /// skips its later steps.
  template <typename Run>
  void runStep(const Step& step, const Run& run)
  {
    if (step.chainFailed) {
      finish(step.chain, false);
      return;
    }
    try {
      run();
    } catch (...) {
      finish(step.chain, true);
      throw;
    }
    finish(step.chain, false);
  }

  /// Ends a step that take() gave; failed stops its chain.
  void finish(int chain, bool failed);

private:
  const int steps;
  std::mutex mutex;
  std::condition_variable released;
  // Steps done per chain, and the chains that wait for a thread, by steps
  // done: readyByProgress[s] holds chains with s steps done, in the order they
  // became ready.
  std::vector<int> done;
  std::vector<std::vector<int>> readyByProgress;
  std::vector<std::size_t> readyHead;
  int ready = 0;
  std::vector<char> failed;
  // The one thread that took steps so far, until another does.
  std::thread::id soleTaker;
  bool shared = false;
};

} // namespace vostrine::detail

#endif
