#ifndef VOSTRINE_HEBASE_UTILS_PARALLEL_CHAINSTEPS_H
#define VOSTRINE_HEBASE_UTILS_PARALLEL_CHAINSTEPS_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vostrine::detail {

/// Hands out the steps of count chains of steps each, every chain's steps in
/// order, to the threads of a loop with an iteration per step. Its memory
/// grows with the chains, not with their steps.
///
/// The step a thread takes is the next one of a ready chain (one whose step
/// is not running and that has steps left), chosen so:
/// - while it is the only thread that asked for steps: the most advanced
///   chain (the first of them on a tie), so that it runs each chain to its
///   end and the chain's data stays in its cache from one step to the next;
/// - once another thread asked too: the least advanced chain whose last step
///   it did not run (another thread did, or none ran yet); else the least
///   advanced of those whose last step it ran, and only when more chains are
///   ready than threads wait in take(); else it waits until a step is ready.
/// The least advanced chain has the fewest steps done, or on a tie was ready
/// the longest. So a thread that ends a step leaves its chain to a thread that
/// waits for one, and a thread slower than the rest (its CPU shared with other
/// work) takes fewer steps instead of holding its chain back: a chain's data
/// moving to another thread is the smaller cost.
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

  /// Takes a step, runs run(step) unless its chain failed, and ends it; the
  /// exception of run is rethrown after the step has ended.
  template <typename Run>
  void runIteration(const Run& run)
  {
    const Step step = take();
    if (step.chainFailed) {
      finish(step, true);
      return;
    }
    try {
      run(step);
    } catch (...) {
      finish(step, true);
      throw;
    }
    finish(step, false);
  }

  /// Takes the next step to run, waiting until one is ready. Call once for
  /// each step in all, so that some step is always left to take.
  Step take();

  /// Ends a step taken; failed stops its chain (its later steps come with
  /// chainFailed set).
  void finish(const Step& step, bool failed) noexcept;

  /// The threads waiting in take() for a step.
  int threadsWaiting();

  /// Tests only: a thread of take() that found no step calls hook once it
  /// counts among threadsWaiting() and before it sleeps, where a test may hold
  /// it. nullptr for none.
  static void setWaitHook(void (*hook)() noexcept) noexcept;

private:
  // Guards the chains for the few nanoseconds a thread looks at them: steps
  // may be that short, and a sleeping lock would make their threads queue in
  // the kernel.
  class SpinLock
  {
  public:
    void lock() noexcept;
    void unlock() noexcept { locked.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> locked{false};
  };

  struct Chain
  {
    int done = 0;
    bool running = false;
    bool failed = false;
    std::uint64_t readySince = 0; // when its next step became ready
    std::thread::id lastRunner;
  };

  // The chain whose next step the calling thread should run, or null to
  // wait; the caller holds the lock.
  Chain* chooseFor(std::thread::id taker) noexcept;

  const int steps;
  SpinLock lock;
  // Raised whenever a step becomes ready while threads wait: they wait for
  // it to change.
  std::atomic<std::uint32_t> readyEvents{0};
  std::vector<Chain> chains;
  std::uint64_t readyCount = 0; // steps made ready so far: their order
  int waiting = 0;               // threads waiting in take()
  // The one thread that took steps so far, until another does.
  std::thread::id soleTaker;
  bool shared = false;
};

} // namespace vostrine::detail

#endif
