/*
 * Turns child lists into levels by a breadth-first walk from node 0, then computes one level after
 * another, the nodes of a level in parallel. The walk is finished and its node count checked
 * against the expected total before the first computation. The child lists are held by reference,
 * so they must outlive the queue.
 */
#include "math/linear/RotationWorkQueue.h"

#include "hebase/utils/parallel/ParallelUtils.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

constexpr int PROGRESS_STEP = 256;

} // namespace

RotationWorkQueue::RotationWorkQueue(const std::vector<std::vector<int>>& children, int total)
    : children(children), total(total)
{}

std::vector<std::vector<int>> RotationWorkQueue::levels() const
{
  std::vector<std::vector<int>> result;
  if (total <= 0)
    return result;
  // A node outside children has none of its own; a node seen twice is
  // computed once.
  std::vector<char> seen(children.size(), 0);
  const auto inRange = [&](int k) { return k >= 0 && k < static_cast<int>(children.size()); };
  if (inRange(0))
    seen[0] = 1;
  result.push_back({0});
  long long reached = 1;
  for (;;) {
    std::vector<int> next;
    for (int k : result.back()) {
      if (!inRange(k))
        continue;
      for (int child : children[k]) {
        if (inRange(child)) {
          // Marking nodes when they are queued, not when expanded, keeps a node with two parents
          // from entering a level twice, and makes a cycle end.
          if (seen[child])
            continue;
          seen[child] = 1;
        }
        next.push_back(child);
      }
    }
    if (next.empty())
      break;
    reached += static_cast<long long>(next.size());
    result.push_back(std::move(next));
  }
  if (reached < total)
    throw std::runtime_error("rotation work queue: " + std::to_string(total - reached) +
                             " rotations cannot be reached");
  if (reached > total)
    throw std::runtime_error("rotation work queue: " + std::to_string(reached) +
                             " rotations are reachable, expected " + std::to_string(total));
  return result;
}

int RotationWorkQueue::workerCount() const
{
  if (total <= 1)
    return 1;
  std::size_t widest = 1;
  for (const std::vector<int>& level : levels())
    widest = std::max(widest, level.size());
  return static_cast<int>(std::min<std::size_t>(maxTeamSize(), widest));
}

void RotationWorkQueue::run(const std::function<void(int)>& compute,
                            const std::function<void(int)>& progress) const
{
  std::atomic<int> remaining{std::max(total, 0)};
  for (const std::vector<int>& level : levels()) {
    // A level's nodes depend only on nodes of earlier levels.
    parallelFor(static_cast<int>(level.size()), [&](int i) {
      compute(level[i]);
      // fetch_sub returns the value before the subtraction, hence the extra -1. Relaxed order is
      // enough because the counter only feeds progress and guards no node data. With 300 nodes,
      // progress receives 256 and 0, possibly from different worker threads.
      const int left = remaining.fetch_sub(1, std::memory_order_relaxed) - 1;
      if (progress && left % PROGRESS_STEP == 0)
        progress(left);
    });
  }
}

} // namespace vostrine
