#ifndef VOSTRINE_MATH_LINEAR_LINEARTRANSFORM_H
#define VOSTRINE_MATH_LINEAR_LINEARTRANSFORM_H

namespace vostrine {

class LinearOperands;
class LinearSchedule;

/// Runs linear transforms (sums of masked rotations of ciphertext tiles) on
/// the team: every rotation of a tile that is a first hop from it comes from
/// one key-switching decomposition of the tile (CTileRotations), the others
/// rotate what an earlier step made.
class LinearTransform
{
public:
  /// Runs schedule's direct groups, then its sources by baby and giant
  /// steps, on operands.
  static void run(const LinearSchedule& schedule, LinearOperands& operands);

private:
  static void runDirectGroups(const LinearSchedule& schedule, LinearOperands& operands);
  static void runBabyGiantSteps(const LinearSchedule& schedule, LinearOperands& operands);
};

} // namespace vostrine

#endif
