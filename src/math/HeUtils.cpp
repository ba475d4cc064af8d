#include "math/HeUtils.h"

namespace vostrine {

int HeUtils::getCkksPolyModulusLength(int multiplicationDepth, int integerBits, int fractionBits)
{
  return multiplicationDepth * fractionBits + 2 * (integerBits + fractionBits);
}

std::vector<int> HeUtils::getPowerOf2Rotations(int slots)
{
  std::vector<int> steps;
  // Widened so that doubling past 2^30 cannot overflow for large slot counts.
  for (long long b = 1; b < slots; b *= 2) {
    steps.push_back(static_cast<int>(b));
    if (2 * b != slots)
      steps.push_back(static_cast<int>(-b));
  }
  return steps;
}

} // namespace vostrine
