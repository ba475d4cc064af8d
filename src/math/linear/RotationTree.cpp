/*
 * Links the requested amounts into a tree once, in the constructor, then makes one ciphertext per
 * amount by walking it. The maps hold -1 until the search reaches an amount; from them come the
 * child lists that the work queue follows and the places that give each node its own slot in the
 * result. Amounts the search misses are only counted at first; rotate() and workerCount() throw
 * when there are any.
 */
#include "math/linear/RotationTree.h"

#include "hebase/CTile.h"
#include "hebase/CTileRotations.h"
#include "math/MathUtils.h"
#include "math/linear/RotationWorkQueue.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace vostrine {

RotationTree::RotationTree(const std::vector<int>& amounts, int slots) : slots(slots)
{
  for (int r : amounts) {
    if (r < 0 || r >= slots)
      throw std::out_of_range("RotationTree: rotation " + std::to_string(r) +
                              " is outside [0, " + std::to_string(slots) + ")");
    parents.emplace(r, -1);
    steps.emplace(r, -1);
    depths.emplace(r, -1);
  }
  parents[0] = 0;
  steps[0] = 0;
  depths[0] = 0;

  // Every node, 0 included, must be reached (the work queue waits for each).
  const int total = static_cast<int>(parents.size());
  const int n = slots;
  if (total >= 2) {
    int reached = 1;
    for (int d = 0;; ++d) {
      const int before = reached;
      for (const auto& [z, depth] : depths) {
        if (depth != d)
          continue;
        if (n < 2 || reached >= total)
          break;
        for (long long f = 1; f < n && reached < total; f *= 2) {
          const int step = static_cast<int>(f);
          for (int sign : {1, -1}) {
            const int t = MathUtils::mod(z + sign * step, n);
            auto parent = parents.find(t);
            if (parent == parents.end())
              continue;
            const bool fresh = parent->second == -1;
            // A later parent on the same level wins only with a strictly smaller step. With
            // amounts 1, 3, 4 and 11 in 16 slots, 3 is first reached from 1 by +2, then moved
            // under 4 by -1.
            if (fresh || (step < std::abs(steps[t]) && depths[t] == d + 1)) {
              parent->second = z;
              steps[t] = sign * step;
              depths[t] = d + 1;
              if (fresh)
                ++reached;
            }
          }
        }
      }
      if (reached >= total)
        break;
      // A level that adds nothing leaves no nodes to expand. Amounts 3 and 5 in 8 slots stop here
      // at once, both unreached, as neither is a power of two away from 0.
      if (reached == before) {
        unreached = total - reached;
        break;
      }
    }
  }

  children.assign(n > 0 ? n : 1, {});
  places.assign(n > 0 ? n : 1, -1);
  int place = 0;
  for (const auto& [r, parent] : parents) {
    places[r] = place++;
    if (parent >= 0 && r != parent)
      children.at(parent).push_back(r);
  }
}

std::vector<CTile> RotationTree::rotate(const CTile& tile,
                                        const std::function<void(int)>& progress) const
{
  if (unreached > 0)
    throw std::runtime_error("RotationTree: " + std::to_string(unreached) +
                             " rotations cannot be reached");
  const RotationWorkQueue queue(children, static_cast<int>(parents.size()));
  // Made in place as the nodes are reached: no empty tile is made (and, on
  // the tracking contexts, counted as a copy) for them.
  std::vector<std::optional<CTile>> made(parents.size());
  const CTileRotations fromRoot(tile);
  queue.run(
      [&](int k) {
        const int parent = parents.at(k);
        std::optional<CTile>& rotated = made[indexOf(k)];
        if (parent != 0) {
          rotated.emplace(*made[indexOf(parent)]);
          rotated->rotate(steps.at(k));
        } else {
          // Takes the whole amount, not the signed step: 7 in 8 slots has step -1 but is asked for
          // as 7. The root comes this way too, as amount 0.
          rotated.emplace(fromRoot.rotated(k));
        }
      },
      progress);
  std::vector<CTile> rotations;
  rotations.reserve(made.size());
  for (std::optional<CTile>& m : made)
    rotations.push_back(std::move(*m));
  return rotations;
}

int RotationTree::indexOf(int amount) const
{
  return amount >= 0 && amount < static_cast<int>(places.size()) ? places[amount] : -1;
}

int RotationTree::workerCount() const
{
  return RotationWorkQueue(children, static_cast<int>(parents.size())).workerCount();
}

} // namespace vostrine
