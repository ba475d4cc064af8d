/*
 * Tells how many key switches a rotation takes under the context's rotation policy. count does the
 * work, with -1 for an amount that cannot be reached, and canRotate and covers interpret its
 * result.
 */
#include "math/RotationKeySwitches.h"

#include "hebase/HeContext.h"
#include "math/HeUtils.h"

#include <vector>

namespace vostrine {

RotationKeySwitches::RotationKeySwitches(const HeContext& he)
    : he(&he), policy(he.getPublicFunctions().rotate), slots(he.slotCount())
{
  // The mapper's search runs lazily, at the first amount asked for.
  powersOfTwo.init(slots, HeUtils::getPowerOf2Rotations(slots));
}

bool RotationKeySwitches::canRotate(int amount) const { return count(amount) >= 0; }

int RotationKeySwitches::count(int amount) const
{
  // Whole turns need no key, so they cost 0 even under NO_ROTATIONS.
  if (amount % slots == 0)
    return 0;
  switch (policy) {
  case DEFAULT_ROTATIONS:
    return powersOfTwo.getNumComposedRotations(amount);
  case CUSTOM_ROTATIONS: {
    std::vector<int> steps;
    return he->composeRotate(amount, steps) ? static_cast<int>(steps.size()) : -1;
  }
  case NO_ROTATIONS:
    break;
  }
  return -1;
}

bool RotationKeySwitches::covers(int amount) const
{
  const int switches = count(amount);
  if (switches < 0)
    return false;
  // The default count is itself the power-of-two count; custom keys must do at least as well.
  return policy == DEFAULT_ROTATIONS || switches <= powersOfTwo.getNumComposedRotations(amount);
}

} // namespace vostrine
