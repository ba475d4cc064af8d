#include "math/linear/RotationKeySwitches.h"

#include "hebase/HeContext.h"
#include "math/HeUtils.h"

#include <cstdint>
#include <vector>

namespace vostrine {

RotationKeySwitches::RotationKeySwitches(const HeContext& he)
    : he(&he),
      policy(he.getPublicFunctions().rotate),
      slots(he.slotCount()),
      slotsArePowerOfTwo(slots > 0 && (slots & (slots - 1)) == 0)
{
  // The mapper's search runs lazily, at the first amount asked for.
  if (!slotsArePowerOfTwo)
    powersOfTwo.init(slots, HeUtils::getPowerOf2Rotations(slots));
}

int RotationKeySwitches::powersOfTwoCount(int amount) const
{
  if (!slotsArePowerOfTwo)
    return powersOfTwo.getNumComposedRotations(amount);
  // The fewest signed powers of two that add up to the amount modulo the slot
  // count: the digits of its non-adjacent form, less a digit worth the whole
  // slot count (a rotation by all slots does nothing). The same as the
  // shortest composition the tracking contexts search for.
  int64_t rest = ((static_cast<int64_t>(amount) % slots) + slots) % slots;
  int count = 0;
  for (int64_t weight = 1; rest != 0; weight *= 2) {
    const int64_t digit = (rest & 1) ? 2 - (rest & 3) : 0;
    rest = (rest - digit) / 2;
    if (digit != 0 && weight != slots)
      ++count;
  }
  return count;
}

bool RotationKeySwitches::canRotate(int amount) const { return count(amount) >= 0; }

int RotationKeySwitches::count(int amount) const
{
  if (amount % slots == 0)
    return 0;
  switch (policy) {
  case DEFAULT_ROTATIONS:
    return powersOfTwoCount(amount);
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
  return policy == DEFAULT_ROTATIONS || switches <= powersOfTwoCount(amount);
}

} // namespace vostrine
