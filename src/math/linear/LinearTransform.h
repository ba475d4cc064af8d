#ifndef VOSTRINE_MATH_LINEAR_LINEARTRANSFORM_H
#define VOSTRINE_MATH_LINEAR_LINEARTRANSFORM_H

#include "hebase/CTile.h"

#include <vector>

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

  /// rotations[x][k] = tiles[x] rotated by amounts[k] (0 gives a copy), on the
  /// team, each tile's rotations from one decomposition of it: a team's worth
  /// of tiles at a time, so that no more decompositions are held than threads.
  static std::vector<std::vector<CTile>> rotateEach(const std::vector<const CTile*>& tiles,
                                                    const std::vector<int>& amounts);

  /// Rotates a partial sum of products by amount (a giant step); raw
  /// products of two ciphertexts are relinearized first (relinearizeFirst),
  /// since a ciphertext of three parts cannot be rotated.
  static void rotateSum(CTile& sum, int amount, bool relinearizeFirst);

private:
  static void runDirectGroups(const LinearSchedule& schedule, LinearOperands& operands);
  static void runBabyGiantSteps(const LinearSchedule& schedule, LinearOperands& operands);
};

} // namespace vostrine

#endif
