#ifndef VOSTRINE_MATH_AES_NUMBERCONFIG_H
#define VOSTRINE_MATH_AES_NUMBERCONFIG_H

#include "hebase/utils/SaveableBasic.h"

#include <cstddef>
#include <cstdint>

namespace vostrine {

enum NumberSize : int32_t
{
  SIZE_1_BIT = 0,
  SIZE_8_BIT = 1,
  SIZE_16_BIT = 2,
  SIZE_32_BIT = 3
};

enum NumberSigned : int32_t
{
  SIGNED = 0,
  UNSIGNED = 1
};

/// How one number is laid out in plaintext bits: a single bit, an integer,
/// fixed point or floating point, of 1, 8, 16 or 32 bits.
class NumberConfig : public SaveableBasic
{
public:
  NumberConfig() = default;

  static NumberConfig bit();
  static NumberConfig integer(NumberSize size, NumberSigned sign);
  static NumberConfig fixedPoint(NumberSize size, NumberSigned sign, size_t fracBits);
  static NumberConfig floatingPoint(NumberSize size);

  size_t getNumBits() const;
  bool isBit() const { return kind == 0; }
  bool isInteger() const { return kind == 1; }
  bool isFixedPoint() const { return kind == 2 && fixedPointFlag; }
  bool isFloatingPoint() const { return kind == 2 && !fixedPointFlag; }
  bool isSigned() const { return sign == SIGNED; }
  size_t getFixedPointFracBits() const { return fracBits; }
  int32_t getKind() const { return kind; }
  NumberSize getSize() const { return static_cast<NumberSize>(size); }

  std::streamoff save(std::ostream& out) const override;
  /// Reads a record and applies the factory rules to it; a refused record
  /// leaves this configuration unchanged.
  std::streamoff load(std::istream& in) override;

private:
  /// Throws the factory's error when the fields do not describe a valid configuration.
  void validate() const;

  int32_t kind = 0;
  int32_t size = SIZE_1_BIT;
  int32_t sign = SIGNED;
  bool fixedPointFlag = false;
  size_t fracBits = 0;
};

} // namespace vostrine

#endif
