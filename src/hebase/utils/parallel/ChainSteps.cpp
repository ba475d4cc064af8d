#include "hebase/utils/parallel/ChainSteps.h"

#include "hebase/utils/parallel/ParallelUtils.h"

#include <mutex>
#include <stdexcept>

namespace vostrine::detail {

namespace {

// Whether a's next step comes before b's: the less advanced chain, or the
// one that waited longer.
template <typename Chain>
bool lagsBehind(const Chain& a, const Chain& b) noexcept
{
  return a.done != b.done ? a.done < b.done : a.readySince < b.readySince;
}

// Spins on a held lock this many times before it lets other threads run: its
// holder may have lost its CPU.
constexpr int spinsBeforeYield = 128;

std::atomic<void (*)() noexcept> waitHook{nullptr};

} // namespace

void ChainSteps::SpinLock::lock() noexcept
{
  for (int spins = 0; locked.exchange(true, std::memory_order_acquire);) {
    while (locked.load(std::memory_order_relaxed)) {
      if (++spins % spinsBeforeYield == 0)
        std::this_thread::yield();
      else
        cpuRelax();
    }
  }
}

ChainSteps::ChainSteps(int count, int steps) : steps(steps)
{
  if (count < 1 || steps < 1)
    throw std::invalid_argument("ChainSteps: count and steps must be positive");
  chains.resize(static_cast<std::size_t>(count));
}

ChainSteps::Step ChainSteps::take()
{
  const std::thread::id taker = std::this_thread::get_id();
  bool wasWaiting = false;
  for (;;) {
    const std::uint32_t seen = readyEvents.load(std::memory_order_acquire);
    {
      const std::lock_guard<SpinLock> guard(lock);
      if (soleTaker == std::thread::id())
        soleTaker = taker;
      shared = shared || taker != soleTaker;
      waiting -= wasWaiting ? 1 : 0;
      if (Chain* chain = chooseFor(taker)) {
        chain->running = true;
        chain->lastRunner = taker;
        return {static_cast<int>(chain - chains.data()), chain->done, chain->failed};
      }
      ++waiting;
      wasWaiting = true;
    }
    // Its time so far where it ran it: it may wake on another CPU.
    noteLoopCpuTimeSoFar();
    if (const auto hook = waitHook.load(std::memory_order_relaxed))
      hook();
    readyEvents.wait(seen, std::memory_order_acquire);
  }
}

ChainSteps::Chain* ChainSteps::chooseFor(std::thread::id taker) noexcept
{
  Chain* mostAdvanced = nullptr;
  Chain* own = nullptr;   // least advanced of those it ran last
  Chain* other = nullptr; // least advanced of the rest
  int ready = 0;
  for (Chain& chain : chains) {
    if (chain.running || chain.done == steps)
      continue;
    ++ready;
    if (!mostAdvanced || chain.done > mostAdvanced->done)
      mostAdvanced = &chain;
    Chain*& best = chain.lastRunner == taker ? own : other;
    if (!best || lagsBehind(chain, *best))
      best = &chain;
  }
  if (!shared)
    return mostAdvanced;
  if (other)
    return other;
  // Its own chain only when each waiting thread finds another one: else it
  // goes to a thread that waits, which may be faster.
  return own && ready > waiting ? own : nullptr;
}

void ChainSteps::finish(const Step& step, bool failed) noexcept
{
  bool wake = false;
  {
    const std::lock_guard<SpinLock> guard(lock);
    Chain& chain = chains[static_cast<std::size_t>(step.chain)];
    chain.running = false;
    chain.failed = chain.failed || failed;
    chain.readySince = ++readyCount;
    wake = ++chain.done < steps && waiting > 0;
  }
  if (wake) {
    readyEvents.fetch_add(1, std::memory_order_release);
    readyEvents.notify_all();
  }
}

int ChainSteps::threadsWaiting()
{
  const std::lock_guard<SpinLock> guard(lock);
  return waiting;
}

void ChainSteps::setWaitHook(void (*hook)() noexcept) noexcept
{
  waitHook.store(hook, std::memory_order_relaxed);
}

} // namespace vostrine::detail
