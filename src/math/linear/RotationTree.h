#ifndef VOSTRINE_MATH_LINEAR_ROTATIONTREE_H
#define VOSTRINE_MATH_LINEAR_ROTATIONTREE_H

#include <functional>
#include <map>
#include <vector>

namespace vostrine {

class CTile;

/// The rotations of one ciphertext tile by a set of amounts, each made from
/// a parent amount by one power-of-two step (a rotation the default keys do
/// in one key switch). The tree is built breadth first from 0 over the given
/// amounts only: each amount takes the parent that reaches it at the lowest
/// level, with the smallest step within that level.
class RotationTree
{
public:
  /// amounts in [0, slots) (std::out_of_range otherwise), 0 joining them.
  RotationTree(const std::vector<int>& amounts, int slots);

  /// The amounts that no chain of power-of-two steps through the others
  /// reaches from 0: rotate() refuses a tree that has any.
  int getUnreachedCount() const { return unreached; }

  /// Amount -> parent amount (0 for 0 and the root's children, -1 where
  /// unreached).
  const std::map<int, int>& getParents() const { return parents; }
  /// Amount -> the signed step from the parent (0 for 0).
  const std::map<int, int>& getSteps() const { return steps; }
  /// Amount -> level in the tree (0 for 0).
  const std::map<int, int>& getDepths() const { return depths; }

  /// rotations[k] = tile rotated by k for every amount k of the tree (k = 0:
  /// a copy); rotations holds slots entries, the others left as they are.
  /// Level by level on the team; the root's children come from one
  /// decomposition of the tile. progress, when given, receives the count of
  /// amounts left every 256 amounts.
  void rotate(const CTile& tile,
              std::vector<CTile>& rotations,
              const std::function<void(int)>& progress = nullptr) const;

  /// The most threads rotate() may use.
  int workerCount() const;

private:
  int slots;
  int unreached = 0;
  std::map<int, int> parents;
  std::map<int, int> steps;
  std::map<int, int> depths;
  /// Children of each amount, ascending, indexed by amount.
  std::vector<std::vector<int>> children;
};

} // namespace vostrine

#endif
