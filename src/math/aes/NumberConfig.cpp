/*
 * Number formats are built by factories that refuse impossible combinations, and are written to
 * and read from streams as five plain fields. Loading sends the fields back through the same
 * factories, so a stored record has to meet the rules that apply to a fresh configuration. The
 * kind field picks the family: 0 for a bit, 1 for an integer and 2 for fixed or floating point,
 * which fixedPointFlag tells apart.
 */
#include "math/aes/NumberConfig.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/WrittenBytes.h"

#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

// The size field holds an enumerator, not a width: 2 stands for 16 bits. It takes a plain int32_t
// because a loaded record may hold a value outside the enum, which ends in the exception.
size_t bitsOf(int32_t size)
{
  switch (size) {
  case SIZE_1_BIT:
    return 1;
  case SIZE_8_BIT:
    return 8;
  case SIZE_16_BIT:
    return 16;
  case SIZE_32_BIT:
    return 32;
  default:
    throw std::runtime_error("Unknown or unsupported number of bits");
  }
}

} // namespace

// Kind and size keep their defaults, so the result differs from a default-constructed
// configuration only in being unsigned.
NumberConfig NumberConfig::bit()
{
  NumberConfig c;
  c.sign = UNSIGNED;
  return c;
}

// Only the single-bit size is refused here. An unknown size passes and is caught by bitsOf, which
// is why validate calls both.
NumberConfig NumberConfig::integer(NumberSize size, NumberSigned sign)
{
  if (size == SIZE_1_BIT)
    throw std::runtime_error("A single bit cannot represent an integer");
  NumberConfig c;
  c.kind = 1;
  c.size = size;
  c.sign = sign;
  return c;
}

NumberConfig NumberConfig::fixedPoint(NumberSize size, NumberSigned sign, size_t fracBits)
{
  if (size == SIZE_1_BIT)
    throw std::runtime_error("A single bit cannot represent a fixed point fraction");
  if (size != SIZE_8_BIT && size != SIZE_16_BIT && size != SIZE_32_BIT)
    throw std::runtime_error("Unknown or unsupported number of bits");
  // The sign takes one bit, so a signed 8-bit number has 7 magnitude bits: 7 fractional bits are
  // accepted and 8 refused. Unsigned, all 8 may be fractional.
  const size_t magnitude = bitsOf(size) - (sign == SIGNED ? 1 : 0);
  if (magnitude < fracBits)
    throw std::runtime_error("A fixed point fraction with " + std::to_string(magnitude) +
                             " magnitude bits cannot contain " + std::to_string(fracBits) +
                             " fractional part bits");
  NumberConfig c;
  c.kind = 2;
  c.size = size;
  c.sign = sign;
  c.fixedPointFlag = true;
  c.fracBits = fracBits;
  return c;
}

// The sign stays at its default, SIGNED, and validate insists on that for floating-point records.
NumberConfig NumberConfig::floatingPoint(NumberSize size)
{
  if (size != SIZE_16_BIT && size != SIZE_32_BIT)
    throw std::runtime_error("Floating point is supported for 16 or 32 bits only");
  NumberConfig c;
  c.kind = 2;
  c.size = size;
  return c;
}

size_t NumberConfig::getNumBits() const
{
  return bitsOf(size);
}

void NumberConfig::validate() const
{
  // Checked before the switch because the factories do not test the sign themselves.
  if (sign != SIGNED && sign != UNSIGNED)
    throw std::runtime_error("Unknown or unsupported number configuration");
  switch (kind) {
  case 0:
    if (size != SIZE_1_BIT || fixedPointFlag || fracBits != 0)
      throw std::runtime_error("Unknown or unsupported number configuration");
    return;
  case 1:
    // The factory is called only for the exceptions it throws; its result is dropped. The same
    // holds for the calls under kind 2.
    integer(static_cast<NumberSize>(size), static_cast<NumberSigned>(sign));
    bitsOf(size);
    // Fields that a kind does not use must keep their defaults, so stray values in a record are
    // refused.
    if (fixedPointFlag || fracBits != 0)
      throw std::runtime_error("Unknown or unsupported number configuration");
    return;
  case 2:
    if (fixedPointFlag) {
      fixedPoint(static_cast<NumberSize>(size), static_cast<NumberSigned>(sign), fracBits);
    } else {
      floatingPoint(static_cast<NumberSize>(size));
      if (sign != SIGNED || fracBits != 0)
        throw std::runtime_error("Unknown or unsupported number configuration");
    }
    return;
  default:
    throw std::runtime_error("Unknown or unsupported number configuration");
  }
}

// The order and types of the fields are the stored format and must stay in step with load.
std::streamoff NumberConfig::save(std::ostream& stream) const
{
  return countWrittenBytes(stream, [&](std::ostream& out) {
    BinIoUtils::writeInt32(out, kind);
    BinIoUtils::writeInt32(out, size);
    BinIoUtils::writeInt32(out, sign);
    BinIoUtils::writeBool(out, fixedPointFlag);
    BinIoUtils::writeSizeT(out, fracBits);
  });
}

std::streamoff NumberConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Everything is read into a local object and copied over only after validate, so an exception on
  // the way leaves this object as it was.
  NumberConfig loaded;
  loaded.kind = BinIoUtils::readInt32(in);
  loaded.size = BinIoUtils::readInt32(in);
  loaded.sign = BinIoUtils::readInt32(in);
  loaded.fixedPointFlag = BinIoUtils::readBool(in);
  loaded.fracBits = BinIoUtils::readSizeTChecked(in, 100000);
  loaded.validate();
  *this = loaded;
  // The size consumed is the difference of two stream positions, so the stream must be able to
  // report them.
  return in.tellg() - start;
}

} // namespace vostrine
