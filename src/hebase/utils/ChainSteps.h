#ifndef VOSTRINE_HEBASE_UTILS_CHAINSTEPS_H
#define VOSTRINE_HEBASE_UTILS_CHAINSTEPS_H

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vostrine::detail {

/// Hands out the steps of count chains of steps each, every chain's steps in
/// order, to the threads of a loop with an iteration per step. Once more than
/// one thread takes steps, always a step of the least advanced chain that no
/// thread is running: a thread that is slower than the rest (its CPU shared
/// with other work) then holds one chain back by a step at most, while the
/// others go on with the rest, instead of the loop waiting for it at the end.
/// A thread alone takes the most advanced chain's next step: it runs a chain
/// to its end, whose data then stays in its cache from one step to the next.
///
/// An iteration that finds every chain with steps left running does not wait
/// for one: it owes its step, which the thread that ends a step runs next.
/// That thread has the chain's data in its cache, and is awake.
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

  /// Runs the iteration's step, run(step), and then the steps that other
  /// iterations owe while any is ready; owes its step when none is ready. A
  /// step of a chain whose earlier step threw does not run; the first
  /// exception is rethrown once the owed steps have run.
  template <typename Run>
  void runIteration(const Run& run)
  {
    Step step;
    if (!take(step))
      return;
    std::exception_ptr error;
    do {
      bool failed = step.chainFailed;
      if (!failed) {
        try {
          run(step);
        } catch (...) {
          failed = true;
          if (!error)
            error = std::current_exception();
        }
      }
      finish(step.chain, failed);
    } while (takeOwed(step));
    if (error)
      std::rethrow_exception(error);
  }

  /// Takes the next step, or owes it and returns false when none is ready.
  bool take(Step& step);

  /// Takes a step that an iteration owes, if one is owed and ready.
  bool takeOwed(Step& step);

  /// Ends a step taken; failed stops its chain.
  void finish(int chain, bool failed);

private:
  // Takes a ready step; the caller holds the mutex and knows one is ready.
  Step takeReady();

  const int steps;
  std::mutex mutex;
  // Steps done per chain, and the chains that wait for a thread, by steps
  // done: readyByProgress[s] holds chains with s steps done, in the order they
  // became ready.
  std::vector<int> done;
  std::vector<std::vector<int>> readyByProgress;
  std::vector<std::size_t> readyHead;
  int ready = 0;
  int owed = 0;
  std::vector<char> failed;
  // The one thread that took steps so far, until another does.
  std::thread::id soleTaker;
  bool shared = false;
};

} // namespace vostrine::detail

#endif
