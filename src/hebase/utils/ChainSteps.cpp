/*
 * Hands out the steps of several chains, each chain's in order and one at a time. take() removes a
 * chain from the queue for its progress, and finish() adds it to the next. A take() that finds
 * none ready leaves a debt, which takeOwed() can settle after a later finish().
 */
#include "hebase/utils/ChainSteps.h"

#include <stdexcept>

namespace vostrine::detail {

ChainSteps::ChainSteps(int count, int steps)
    : steps(steps), done(static_cast<std::size_t>(count > 0 ? count : 0), 0),
      readyByProgress(static_cast<std::size_t>(steps > 0 ? steps : 0)),
      readyHead(readyByProgress.size(), 0), ready(count),
      failed(done.size(), 0)
{
  // Negative arguments were clamped to 0 above, as casting -1 to size_t would request a huge
  // vector before this throws.
  if (count < 1 || steps < 1)
    throw std::invalid_argument("ChainSteps: count and steps must be positive");
  readyByProgress[0].reserve(static_cast<std::size_t>(count));
  for (int chain = 0; chain < count; ++chain)
    readyByProgress[0].push_back(chain);
}

bool ChainSteps::take(Step& step)
{
  const std::lock_guard<std::mutex> lock(mutex);
  const std::thread::id taker = std::this_thread::get_id();
  if (soleTaker == std::thread::id())
    soleTaker = taker;
  shared = shared || taker != soleTaker;
  if (ready == 0) {
    ++owed;
    return false;
  }
  step = takeReady();
  return true;
}

bool ChainSteps::takeOwed(Step& step)
{
  const std::lock_guard<std::mutex> lock(mutex);
  if (owed == 0 || ready == 0)
    return false;
  --owed;
  step = takeReady();
  return true;
}

// The caller holds the mutex and has checked that ready is not 0; nothing else ends the search.
ChainSteps::Step ChainSteps::takeReady()
{
  const std::size_t last = readyByProgress.size() - 1;
  for (std::size_t i = 0;; ++i) {
    // A sole taker continues the most advanced chain; several start with the least advanced.
    const std::size_t progress = shared ? i : last - i;
    std::vector<int>& waiting = readyByProgress[progress];
    if (readyHead[progress] == waiting.size())
      continue;
    const int chain = waiting[readyHead[progress]++];
    --ready;
    return {chain, static_cast<int>(progress), failed[static_cast<std::size_t>(chain)] != 0};
  }
}

void ChainSteps::finish(int chain, bool stepFailed)
{
  const std::lock_guard<std::mutex> lock(mutex);
  const auto c = static_cast<std::size_t>(chain);
  // A failure sticks, yet the chain's remaining steps are still handed out, flagged.
  failed[c] = failed[c] || stepFailed;
  // With 3 steps the queues are 0 to 2, so a chain reaching 3 joins none.
  if (++done[c] == steps)
    return;
  readyByProgress[static_cast<std::size_t>(done[c])].push_back(chain);
  ++ready;
}

} // namespace vostrine::detail
