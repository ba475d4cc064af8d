#ifndef VOSTRINE_MATH_LINEAR_ROTATIONKEYSWITCHES_H
#define VOSTRINE_MATH_LINEAR_ROTATIONKEYSWITCHES_H

#include "hebase/PublicFunctions.h"
#include "hebase/RotateDependencyMapper.h"

namespace vostrine {

class HeContext;

/// The key switches that a rotation of a tile costs on a context, given the
/// rotation keys the context holds: a rotation by a step that has its own key
/// is one key switch, any other amount is composed of the fewest steps that
/// have keys (the default keys are the powers of two in both directions). The
/// tracking contexts count rotations the same way.
class RotationKeySwitches
{
public:
  /// he must outlive this object.
  explicit RotationKeySwitches(const HeContext& he);

  /// Whether the keys can compose a rotation by amount; a multiple of the slot
  /// count always can (it needs no rotation).
  bool canRotate(int amount) const;

  /// Key switches of a rotation by amount (0 for a multiple of the slot
  /// count); -1 when the keys cannot compose it.
  int count(int amount) const;

  /// Whether the keys do a rotation by amount with no more key switches than
  /// the default (power-of-two) keys would: always with the default keys;
  /// with keys chosen for given rotations, only for amounts they were made
  /// for or compose as cheaply.
  bool covers(int amount) const;

private:
  const HeContext* he;
  RotationSetType policy;
  int slots;
  bool slotsArePowerOfTwo;
  /// The compositions by the default keys where the slot count is not a power
  /// of two.
  RotateDependencyMapper powersOfTwo;

  /// Key switches of a rotation by amount with the default keys.
  int powersOfTwoCount(int amount) const;
};

} // namespace vostrine

#endif
