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

  /// The tile rotated by every amount of the tree (amount 0: a copy), in
  /// ascending amount (the order of getParents(); indexOf gives a place).
  /// Level by level on the team; the root's children come from one
  /// decomposition of the tile. progress, when given, receives the count of
  /// amounts left every 256 amounts.
  std::vector<CTile> rotate(const CTile& tile,
                            const std::function<void(int)>& progress = nullptr) const;

  /// The place of amount in what rotate() returns; -1 for an amount that is
  /// not in the tree.
  int indexOf(int amount) const;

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
  /// Each amount's place in ascending order, -1 where not in the tree.
  std::vector<int> places;
};

} // namespace vostrine

#endif
