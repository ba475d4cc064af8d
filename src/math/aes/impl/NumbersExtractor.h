/*
 * Declares stateless functions that rebuild numbers from groups of encrypted bits, with a
 * NumberConfig fixing the group size and the format.
 */
#ifndef VOSTRINE_MATH_AES_IMPL_NUMBERSEXTRACTOR_H
#define VOSTRINE_MATH_AES_IMPL_NUMBERSEXTRACTOR_H

#include "hebase/CTile.h"
#include "math/aes/NumberConfig.h"

#include <memory>
#include <vector>

namespace vostrine {

/// Turns encrypted bit tiles into encrypted number tiles.
class NumbersExtractor
{
public:
  using Bits = std::vector<std::shared_ptr<CTile>>;

  NumbersExtractor() = delete;

  // With n bits per number, result k comes from tiles k * n to k * n + n - 1; bits.size() must be
  // a multiple of n.
  static Bits extract(const Bits& bits, const NumberConfig& config);
  static std::shared_ptr<CTile> extractSingleVal(const Bits& bits, const NumberConfig& config);
  static std::shared_ptr<CTile> extractBit(const Bits& bits);
  static std::shared_ptr<CTile> extractInteger(const Bits& bits, bool isSigned);
  static std::shared_ptr<CTile> extractFixedPoint(const Bits& bits, bool isSigned, size_t fracBits);
  static std::shared_ptr<CTile> extractFloat(const Bits& bits);
  static std::shared_ptr<CTile> extractFloatFrac(const Bits& bits);
  static CTile extractFloat32Exp(const Bits& bits);
  static CTile extractFloat16Exp(const Bits& bits);
  // Sums bit i times 2^(i - fracBits); complement inverts the bits and adds one lowest unit.
  static std::shared_ptr<CTile>
  extractWeightedBits(const Bits& bits, bool complement, size_t fracBits, bool squareBits);
  static std::shared_ptr<CTile> oneMinus(const CTile& b);
  static std::shared_ptr<CTile> getSign(const CTile& s);
  static std::shared_ptr<CTile> bitPower(int base, const CTile& b);
  static Bits getPoweredBits(const Bits& bits);
  // Acts only if 0 to depth - 1 levels remain above the minimum chain index.
  static void bootstrap(CTile& c, size_t depth);
  static void bootstrap(const Bits& bits, size_t depth);
};

} // namespace vostrine

#endif
