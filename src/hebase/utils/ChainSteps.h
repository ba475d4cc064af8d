#ifndef VOSTRINE_HEBASE_UTILS_CHAINSTEPS_H
#define VOSTRINE_HEBASE_UTILS_CHAINSTEPS_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vostrine::detail {

/// Hands out the steps of count chains of steps each, every chain's steps in
/// order, to the threads of a loop with an iteration per step. Its memory
/// grows with the chains, not with their steps.
///
/// A thread alone runs each chain to its end, whose data then stays in its
/// cache from one step to the next. Once another thread takes steps, a thread
/// that ends a step takes the least advanced chain that waits for a thread,
/// its own only when no other waits and no other thread waits for work: a
/// thread slower than the rest (its CPU shared with other work) then leaves
/// its chain after each step instead of holding it back, and a chain's data
/// moving to another thread is the smaller cost. An iteration that finds no
/// chain waiting waits for one to be ready instead of leaving the loop.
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
