/*
 * Pins the plain (unencrypted) AES helpers to known values: key schedules, tables, bit order,
 * counters, block checks, printing, field multiplication and encryption. Expected values come from
 * fixed hex strings, from arithmetic small enough to do by hand, or from OpenSSL through the
 * aestest helpers. The tests share no state. Exception types are part of what is pinned, and some
 * messages are compared in full.
 */
#include "AesTestSupport.h"
#include "TestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/aes/impl/AesUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vostrine {
namespace {

using namespace aestest;
using testing::messageOf;

TEST(AesUtilsTest, KeySchedulesOfTheThreeKeySizes)
{
  struct Case
  {
    std::string key;
    size_t numRoundKeys;
    std::string lastRoundKey;
  };
  // The number of round keys is the key length in 32-bit words plus 7: 4 words give 11, 6 give 13
  // and 8 give 15. A round key is 16 bytes whatever the key size, so the first one equals only the
  // first 32 hex digits of the key.
  const std::vector<Case> cases = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 11, "d014f9a8c9ee2589e13f0cc8b6630ca6"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 13, "e98ba06f448c773c8ecc720401002202"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 15,
       "fe4890d1e6188d0b046df344706c631e"},
  };
  for (const auto& c : cases) {
    const auto keys = AesUtils::expandPlain(hex(c.key));
    ASSERT_EQ(keys.size(), c.numRoundKeys) << c.key;
    EXPECT_EQ(toHex(keys.front()), c.key.substr(0, 32));
    EXPECT_EQ(toHex(keys.back()), c.lastRoundKey);
  }
  // 20 bytes is not an AES key length; the schedule answers with out_of_range, while
  // encryptUnderPlainAes below answers with invalid_argument.
  EXPECT_THROW(AesUtils::expandPlain(Block(20, 0)), std::out_of_range);
}

TEST(AesUtilsTest, TablesAndRoundConstants)
{
  EXPECT_EQ(AesUtils::sbox.at(0x00), 0x63);
  EXPECT_EQ(AesUtils::sbox.at(0x53), 0xed);
  EXPECT_EQ(AesUtils::sbox.at(0x52), 0x00);
  EXPECT_EQ(AesUtils::sboxInv.at(0x00), 0x52);
  for (int v = 0; v < 256; ++v)
    EXPECT_EQ(AesUtils::sboxInv.at(AesUtils::sbox.at(v)), v);
  EXPECT_EQ(AesUtils::rcon(1), Block({0x01, 0, 0, 0}));
  EXPECT_EQ(AesUtils::rcon(8), Block({0x80, 0, 0, 0}));
  // The constants double in the AES field: 0x80 doubled is 0x100, which reduced by 0x11B leaves
  // 0x1B, and 0x1B doubled is 0x36. Indexes run from 1 to 10.
  EXPECT_EQ(AesUtils::rcon(9), Block({0x1B, 0, 0, 0}));
  EXPECT_EQ(AesUtils::rcon(10), Block({0x36, 0, 0, 0}));
  EXPECT_THROW(AesUtils::rcon(0), assert_error);
  EXPECT_THROW(AesUtils::rcon(11), assert_error);
  Block word{1, 2, 3, 4};
  AesUtils::rotWord(word);
  EXPECT_EQ(word, Block({2, 3, 4, 1}));
  Block shortWord{1, 2};
  EXPECT_THROW(AesUtils::rotWord(shortWord), std::out_of_range);
}

TEST(AesUtilsTest, BitOrders)
{
  EXPECT_TRUE(AesUtils::getBitAt(uint8_t{0x01}, 0, true));
  EXPECT_TRUE(AesUtils::getBitAt(uint8_t{0x01}, 7, false));
  EXPECT_FALSE(AesUtils::getBitAt(uint8_t{0x01}, 0, false));
  EXPECT_THROW(AesUtils::getBitAt(uint8_t{0x01}, 8, true), assert_error);
  // Bytes are counted from the front in both orders; the flag only turns the order within a byte.
  // Bit 15 with true is byte 1, bit 7 from the low end, and bit 8 with false is byte 1, first from
  // the high end: both hit the 0x80.
  const Block block = hex("0080");
  EXPECT_TRUE(AesUtils::getBitAt(block, 15, true));
  EXPECT_TRUE(AesUtils::getBitAt(block, 8, false));
  EXPECT_THROW(AesUtils::getBitAt(block, 16, true), std::out_of_range);
  EXPECT_THROW(AesUtils::getBitAt(block, 128, true), assert_error);
}

TEST(AesUtilsTest, CountersAndIvChecks)
{
  EXPECT_NO_THROW(AesUtils::validateIv(AesUtils::getEmptyIv()));
  Block iv2 = AesUtils::getEmptyIv();
  iv2.back() = 2;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { AesUtils::validateIv(iv2); }),
            "The given IV is not valid. The 4 last bytes, which represent the counter, must "
            "equal 0x00000001");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { AesUtils::validateIv(Block(15, 0)); }),
            "The given IV is not of valid size. Given IV size= 15. Expected IV size= 16");

  Blocks counters;
  AesUtils::generateCounters(counters, AesUtils::getEmptyIv(), 2, false);
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(toHex(counters[0]), "00000000000000000000000000000001");
  EXPECT_EQ(toHex(counters[1]), "00000000000000000000000000000002");

  // Counters are 128-bit big-endian numbers, so all ones plus one wraps to zero. The vector still
  // holds the earlier result, which the call must replace, not extend.
  AesUtils::generateCounters(counters, Block(16, 0xFF), 2, false);
  EXPECT_EQ(counters[0], Block(16, 0xFF));
  EXPECT_EQ(counters[1], Block(16, 0x00));

  // The carry runs past the last four bytes.
  const Block low = hex("000000000000000000000000ffffffff");
  AesUtils::generateCounters(counters, low, 2, false);
  EXPECT_EQ(toHex(counters[1]), "00000000000000000000000100000000");

  // With the last argument true the counters start at IV + 1 and the IV itself goes to the end:
  // for two blocks 2, 3, then 1. For zero blocks just the IV remains.
  AesUtils::generateCounters(counters, AesUtils::getEmptyIv(), 0, true);
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0], AesUtils::getEmptyIv());
  AesUtils::generateCounters(counters, AesUtils::getEmptyIv(), 2, true);
  ASSERT_EQ(counters.size(), 3u);
  EXPECT_EQ(counters[0].back(), 2);
  EXPECT_EQ(counters[1].back(), 3);
  EXPECT_EQ(counters[2], AesUtils::getEmptyIv());

  EXPECT_EQ(AesUtils::bigIntToAesBlock(1), AesUtils::getEmptyIv());
  EXPECT_EQ(AesUtils::aesBlockToBigInt(AesUtils::getEmptyIv()), 1);
  EXPECT_EQ(AesUtils::aesBlockToBigInt({}), 0);
}

TEST(AesUtilsTest, BlockChecks)
{
  EXPECT_EQ(messageOf<std::invalid_argument>([] { AesUtils::validateAesBlocks({}); }),
            "No AES blocks were given");
  EXPECT_EQ(messageOf<std::invalid_argument>([] {
              AesUtils::validateAesBlocks({Block(16), Block(16), Block(15)});
            }),
            "AES block of size 15 bytes was given. Expecting each block to have16 bytes");
  EXPECT_NO_THROW(AesUtils::validateAesBlocks({Block(16)}));
}

TEST(AesUtilsTest, BlockPrinting)
{
  std::ostringstream flat;
  AesUtils::printAesBlock(aestest::counting(16), 3, flat, false, false);
  EXPECT_EQ(flat.str(), "3: 000102030405060708090a0b0c0d0e0f\n");
  std::ostringstream matrix;
  // Matrix form is the AES state, filled by columns: the first row shows bytes 0, 4, 8 and 12.
  AesUtils::printAesBlock(aestest::counting(16), 3, matrix, true, false);
  EXPECT_EQ(matrix.str(), "3: \n00 04 08 0c \n01 05 09 0d \n02 06 0a 0e \n03 07 0b 0f \n");
  std::ostringstream binary;
  AesUtils::printAesBlock({10}, 0, binary, false, true);
  EXPECT_EQ(binary.str(), "0: 00001010\n");
  std::ostringstream unused;
  EXPECT_THROW(AesUtils::printAesBlock(Block(4), 0, unused, true, false), std::out_of_range);
}

TEST(AesUtilsTest, GcmFieldArithmeticGivesTheOpensslTag)
{
  // GCM puts the coefficient of x^0 in the highest bit of byte 0, so 0x80 followed by zeros is the
  // field's one.
  Block identity(16, 0);
  identity[0] = 0x80;
  const Block x = hex("66e94bd4ef8a2c3b884cfa59ca342b2e");
  EXPECT_EQ(AesUtils::gfMult(x, identity), x);
  EXPECT_EQ(AesUtils::generateHTable(x, 1), Blocks({x}));
  EXPECT_THROW(AesUtils::generateHTable(x, 0), std::out_of_range);

  // GHASH in closed form with the table, checked against OpenSSL's GCM tag.
  const Block key = hex("feffe9928665731c6d6a8f9467308308");
  const Block iv96 = hex("cafebabefacedbaddecaf888");
  const Blocks plain = {
      hex("d9313225f88406e5a55909c5aff5269a"), hex("86a7a9531534f7da2e4c303d8a318a72"),
      hex("1c3c0c95956809532fcf0e2449a6b525"), hex("b16aedf5aa0de657ba637b391aafd255")};
  const auto [cipher, tag] = aestest::opensslGcm(key, iv96, plain);
  EXPECT_EQ(toHex(tag), "4d5c2af327cd64a62cf35abd2ba6fab4");
  const Block h = AesUtils::encryptUnderPlainAes(key, {Block(16, 0)}, AES_MODE_ECB, {}).first.at(0);
  const auto powers = AesUtils::generateHTable(h, 5);
  Blocks hashed = cipher;
  // The closing block of GHASH holds the bit lengths of the additional data and the ciphertext, 64
  // bits each. Without additional data that is the plain number 128 * 4 = 512.
  hashed.push_back(AesUtils::bigIntToAesBlock(128 * cipher.size()));
  Block acc(16, 0);
  // powers[p] is H^(p+1), so the length block is multiplied by H and the first ciphertext block by
  // H^5, the same sum as hashing block by block.
  for (size_t p = 0; p < hashed.size(); ++p)
    AesUtils::xorInplace(acc, AesUtils::gfMult(hashed[hashed.size() - 1 - p], powers[p]));
  Block j0 = iv96;
  j0.insert(j0.end(), {0, 0, 0, 1});
  AesUtils::xorInplace(acc, AesUtils::encryptUnderPlainAes(key, {j0}, AES_MODE_ECB, {}).first[0]);
  EXPECT_EQ(acc, tag);
}

TEST(AesUtilsTest, PlainAesMatchesOpenssl)
{
  const Block key = hex("000102030405060708090a0b0c0d0e0f");
  const Blocks blocks = aestest::randomBlocks(3, 7);
  EXPECT_EQ(AesUtils::encryptUnderPlainAes(key, blocks, AES_MODE_ECB, {}).first,
            aestest::opensslEncrypt("ecb", key, blocks));
  const Block iv = AesUtils::getEmptyIv();
  EXPECT_EQ(AesUtils::encryptUnderPlainAes(key, blocks, AES_MODE_CTR, iv).first,
            aestest::opensslEncrypt("ctr", key, blocks, iv));
  EXPECT_THROW(AesUtils::encryptUnderPlainAes(Block(20), blocks, AES_MODE_ECB, {}),
               std::invalid_argument);
}

TEST(AesUtilsTest, ShiftAndXorInPlace)
{
  Block v = hex("0103");
  // The block shifts right as one number: the low bit of 0x01 moves to the top of the next byte,
  // 0x03 loses its own low bit, and 0x0103 becomes 0x0081.
  AesUtils::shiftInplace(v);
  EXPECT_EQ(v, hex("0081"));
  Block a(16, 0x0F);
  AesUtils::xorInplace(a, Block(16, 0xFF));
  EXPECT_EQ(a, Block(16, 0xF0));
  Block shortBlock(15);
  EXPECT_THROW(AesUtils::xorInplace(shortBlock, Block(16)), std::out_of_range);
}

} // namespace
} // namespace vostrine
