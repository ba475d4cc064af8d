/*
 * Checks how NumbersExtractor turns encrypted bit tiles into encrypted numbers, and which settings
 * NumberConfig accepts. An extraction test packs one bit pattern per slot into n tiles with
 * bitTiles, calls extract with a configuration, then decrypts and compares the slots. Low chain
 * indexes are covered too, as are failures inside the parallel loop. The NumberConfig tests cover
 * the factories and the saved form, which is held to the same rules.
 */
#include "AesTestSupport.h"
#include "TestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/impl/NumbersExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace vostrine {
namespace {

using testing::messageOf;
using Bits = NumbersExtractor::Bits;

/// n bit tiles: slot s of tile i holds bit i of patterns[s].
Bits bitTiles(const HeContext& he, const std::vector<uint32_t>& patterns, size_t n, int ci)
{
  const Encoder encoder(he);
  Bits bits;
  for (size_t i = 0; i < n; ++i) {
    std::vector<int> values(he.slotCount(), 0);
    // Slots without a pattern stay 0. There may be no more patterns than slots, and n may not
    // exceed 32, the width of the shifted value.
    for (size_t s = 0; s < patterns.size(); ++s)
      values[s] = (patterns[s] >> i) & 1;
    auto tile = std::make_shared<CTile>(he);
    encoder.encodeEncrypt(*tile, values, ci);
    bits.push_back(tile);
  }
  return bits;
}

uint32_t floatBits(float f)
{
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

uint32_t floatWithExponent(uint32_t e, uint32_t fraction = 0)
{
  // With a zero fraction the float is 2^(e - 127); e must stay below 256 or it runs into the sign
  // bit.
  return (e << 23) | fraction;
}

TEST(NumbersExtractorTest, DecodesTheTableOfConfigurations)
{
  auto he = aestest::makeAesMockup(8, 4, false);
  struct Case
  {
    std::string name;
    NumberConfig config;
    // One number per slot. A fixed point value is the integer divided by 2^(fraction bits): 0x80
    // with 7 fraction bits is -128 / 128 = -1, 0x00018000 with 16 is 98304 / 65536 = 1.5, and
    // unsigned 0x28 with 4 is 40 / 16 = 2.5.
    std::vector<uint32_t> patterns;
    // For 32-bit floats the cases expect exponent fields 96 to 159 to decode, from 2^-31 up; 95,
    // 160, denormals, infinity and NaN give 0. A 16-bit float has no such cut at the top: 0x7C01,
    // a NaN in IEEE terms, reads as 2^(31 - 15) * (1 + 1/1024).
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"uint8", NumberConfig::integer(SIZE_8_BIT, UNSIGNED), {0xFF, 0x00, 0x2A}, {255, 0, 42}},
      {"int8", NumberConfig::integer(SIZE_8_BIT, SIGNED), {0xFF, 0x80, 0x7F}, {-1, -128, 127}},
      {"int16",
       NumberConfig::integer(SIZE_16_BIT, SIGNED),
       {0xFFFE, 0x012C, 0x8000},
       {-2, 300, -32768}},
      {"int32",
       NumberConfig::integer(SIZE_32_BIT, SIGNED),
       {0xFFFFFFFF, 123456789, 0x80000000u},
       {-1, 123456789, -2147483648.0}},
      {"uint32", NumberConfig::integer(SIZE_32_BIT, UNSIGNED), {0xFFFFFFFF}, {4294967295.0}},
      {"fixed8", NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7), {0x80, 0x40}, {-1.0, 0.5}},
      {"fixed32",
       NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 16),
       {0x00018000, 0xFFFE8000},
       {1.5, -1.5}},
      {"ufixed8", NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 4), {0x28}, {2.5}},
      {"float32",
       NumberConfig::floatingPoint(SIZE_32_BIT),
       {floatBits(1.0f), floatBits(-3.25f), floatBits(0.0f), 0x00000001},
       {1.0, -3.25, 0.0, 0.0}},
      {"float32 exponents",
       NumberConfig::floatingPoint(SIZE_32_BIT),
       {floatWithExponent(95), floatWithExponent(96), floatWithExponent(159),
        floatWithExponent(160)},
       {0.0, std::ldexp(1.0, -31), std::ldexp(1.0, 32), 0.0}},
      {"float32 specials",
       NumberConfig::floatingPoint(SIZE_32_BIT),
       {floatBits(std::numeric_limits<float>::infinity()),
        floatBits(std::numeric_limits<float>::quiet_NaN())},
       {0.0, 0.0}},
      {"float16",
       NumberConfig::floatingPoint(SIZE_16_BIT),
       {0x3C00, 0xC100, 0x0001, 0x7C01},
       {1.0, -2.5, 0.0, 65536.0 * (1 + 1.0 / 1024)}},
  };
  // Index 8 leaves levels for the products; index 1 makes extract raise the tiles first, and the
  // numbers must come out the same.
  for (const auto& c : cases)
    for (int ci : {8, 1}) {
      const size_t n = c.config.getNumBits();
      const Bits bits = bitTiles(*he, c.patterns, n, ci);
      const Bits numbers = NumbersExtractor::extract(bits, c.config);
      ASSERT_EQ(numbers.size(), 1u) << c.name;
      const auto values = Encoder(*he).decryptDecodeDouble(*numbers[0]);
      for (size_t s = 0; s < c.expected.size(); ++s)
        EXPECT_NEAR(values[s], c.expected[s], 1e-9 * std::max(1.0, std::abs(c.expected[s])))
            << c.name << " slot " << s << " chain index " << ci;
    }
}

TEST(NumbersExtractorTest, ListsOfNumbersAndBits)
{
  auto he = aestest::makeAesMockup(8, 4, false);
  EXPECT_TRUE(NumbersExtractor::extract({}, NumberConfig::integer(SIZE_8_BIT, SIGNED)).empty());
  const Bits six = bitTiles(*he, {1}, 6, 8);
  const std::string message = messageOf<assert_error>(
      [&] { NumbersExtractor::extract(six, NumberConfig::integer(SIZE_8_BIT, SIGNED)); });
  EXPECT_NE(message.find("bits.size() % bitsPerVal == 0"), std::string::npos) << message;
  // A 1-bit configuration hands back the tiles themselves.
  const Bits numbers = NumbersExtractor::extract(six, NumberConfig::bit());
  ASSERT_EQ(numbers.size(), 6u);
  // Compares pointers, so the result shares its tiles with the input and a change to one shows in
  // the other.
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(numbers[i], six[i]);
  // Two 16-bit numbers from 32 tiles, least significant bits first.
  const Bits two = bitTiles(*he, {0x0002FFFF}, 32, 8);
  const Bits ints = NumbersExtractor::extract(two, NumberConfig::integer(SIZE_16_BIT, UNSIGNED));
  ASSERT_EQ(ints.size(), 2u);
  // Tiles 0 to 15 carry the low half 0xFFFF = 65535, tiles 16 to 31 the high half 2.
  EXPECT_NEAR(Encoder(*he).decryptDecodeDouble(*ints[0])[0], 65535, 1e-9);
  EXPECT_NEAR(Encoder(*he).decryptDecodeDouble(*ints[1])[0], 2, 1e-9);
}

TEST(NumbersExtractorTest, BootstrapsOnlyLowTiles)
{
  auto he = aestest::makeAesMockup(8, 4, false);
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, 1, 3);
  NumbersExtractor::bootstrap(tile, 4);
  EXPECT_EQ(tile.getChainIndex(), 8);
  NumbersExtractor::bootstrap(tile, 4);
  EXPECT_EQ(tile.getChainIndex(), 8);
  // Bootstrapping in this context needs at least index 2, so a tile at 1 is left as it is, without
  // an error, though it is under the limit of 4 that raised the tile above.
  auto below = mocktest::makeMockup(
      {.slots = 4, .depth = 10, .bootstrap = mocktest::bootstrapConfigWith(2, 8)});
  CTile low(*below);
  Encoder(*below).encodeEncrypt(low, 1, 1);
  NumbersExtractor::bootstrap(low, 4);
  EXPECT_EQ(low.getChainIndex(), 1);
  // An empty list throws here, unlike in extract, which returns an empty list for one.
  EXPECT_THROW(NumbersExtractor::bootstrap(Bits{}, 2), std::out_of_range);
}

TEST(NumbersExtractorTest, AFailureInTheParallelLoopReachesTheCaller)
{
  // Below the bootstrapping minimum nothing is bootstrapped, and the products fail.
  auto he = mocktest::makeMockup(
      {.slots = 4, .depth = 10, .bootstrap = mocktest::bootstrapConfigWith(2, 8)});
  const Bits low = bitTiles(*he, {1, 2}, 32, 1);
  EXPECT_ANY_THROW(NumbersExtractor::extract(low, NumberConfig::integer(SIZE_8_BIT, SIGNED)));
  Bits withNull = bitTiles(*he, {1, 2}, 32, 8);
  // Tile 20 belongs to the third of four 8-bit numbers, so the failure does not arise in the first
  // one.
  withNull[20] = nullptr;
  EXPECT_THROW(NumbersExtractor::extract(withNull, NumberConfig::integer(SIZE_8_BIT, SIGNED)),
               assert_error);
}

TEST(NumberConfigTest, FactoriesAndTheirChecks)
{
  EXPECT_EQ(NumberConfig::integer(SIZE_16_BIT, SIGNED).getNumBits(), 16u);
  EXPECT_TRUE(NumberConfig::bit().isBit());
  EXPECT_FALSE(NumberConfig::bit().isSigned());
  EXPECT_TRUE(NumberConfig::floatingPoint(SIZE_32_BIT).isFloatingPoint());
  EXPECT_TRUE(NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7).isFixedPoint());
  // An unsigned value may be all fraction, 32 of 32 bits; a signed one gives up a bit for the
  // sign, so 8 bits allow 7.
  EXPECT_NO_THROW(NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 32));
  EXPECT_EQ(messageOf<std::runtime_error>([] { NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 8); }),
            "A fixed point fraction with 7 magnitude bits cannot contain 8 fractional part bits");
  EXPECT_EQ(messageOf<std::runtime_error>([] { NumberConfig::integer(SIZE_1_BIT, SIGNED); }),
            "A single bit cannot represent an integer");
  EXPECT_EQ(messageOf<std::runtime_error>([] { NumberConfig::fixedPoint(SIZE_1_BIT, SIGNED, 0); }),
            "A single bit cannot represent a fixed point fraction");
  EXPECT_EQ(messageOf<std::runtime_error>([] { NumberConfig::floatingPoint(SIZE_8_BIT); }),
            "Floating point is supported for 16 or 32 bits only");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [] { NumberConfig::integer(static_cast<NumberSize>(7), SIGNED).getNumBits(); }),
            "Unknown or unsupported number of bits");
}

TEST(NumberConfigTest, SaveLoadAppliesTheFactoryRules)
{
  for (const NumberConfig& config :
       {NumberConfig(), NumberConfig::bit(), NumberConfig::fixedPoint(SIZE_16_BIT, UNSIGNED, 3),
        NumberConfig::floatingPoint(SIZE_16_BIT)}) {
    std::stringstream stream;
    EXPECT_EQ(config.save(stream), 21);
    // Starts from a different configuration, so that a field which load left untouched would show
    // in the byte comparison.
    NumberConfig loaded = NumberConfig::integer(SIZE_8_BIT, SIGNED);
    EXPECT_EQ(loaded.load(stream), 21);
    EXPECT_EQ(testing::savedBytes(loaded), testing::savedBytes(config));
  }
  // A 1-bit signed integer, a 16-bit float with fraction bits, an unknown kind.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "A single bit cannot represent an integer"},
      {"02 00 00 00 01 00 00 00 00 00 00 00 01 09 00 00 00 00 00 00 00",
       "A fixed point fraction with 7 magnitude bits cannot contain 9 fractional part bits"},
      {"02 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "Floating point is supported for 16 or 32 bits only"},
      {"05 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "Unknown or unsupported number configuration"},
  };
  // A record is a 4-byte kind, size and signedness, a flag byte for fixed point and an 8-byte
  // fraction count, 21 bytes in little-endian order. The second one is kind 2, 8-bit signed, fixed
  // point with 9 fraction bits: more than its 7 magnitude bits, so it is refused.
  for (const auto& [hexText, message] : bad) {
    std::istringstream in(testing::bytes(hexText));
    NumberConfig target = NumberConfig::integer(SIZE_8_BIT, SIGNED);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { target.load(in); }), message);
    // A refused load must leave the target as it was. The kind would give away the last three
    // records, the bit count the 1-bit integer.
    EXPECT_TRUE(target.isInteger());
    EXPECT_EQ(target.getNumBits(), 8u);
  }
}

} // namespace
} // namespace vostrine
