#ifndef VOSTRINE_MATH_HEUTILS_H
#define VOSTRINE_MATH_HEUTILS_H

#include <vector>

namespace vostrine {

/// Small helpers about homomorphic-encryption parameters.
class HeUtils
{
public:
  /// Total bit length of a CKKS coefficient modulus with the prime sizes
  /// integerBits + fractionBits, fractionBits (depth times), integerBits + fractionBits.
  static int getCkksPolyModulusLength(int multiplicationDepth, int integerBits, int fractionBits);

  /// Rotation steps 1, -1, 2, -2, 4, ... for every power of two below slots,
  /// leaving out -b when 2b equals slots.
  static std::vector<int> getPowerOf2Rotations(int slots);
};

} // namespace vostrine

#endif
