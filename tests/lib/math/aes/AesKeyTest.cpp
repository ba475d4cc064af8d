/*
 * Encrypts AES keys of the three standard sizes, either as ready round keys with one tile per bit
 * or compressed into a single tile, and compares the decrypted round keys with the plain key
 * schedule. A compressed key has to be uncompressed, directly or by loading a saved copy, before
 * its round keys can be read. Further tests check that failed calls leave the key's state as it
 * was, that a damaged stream is refused, and that printing reveals no key bits.
 */
#include "AesTestSupport.h"
#include "TestUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vostrine {
namespace {

using namespace aestest;
using testing::messageOf;

/// Every round key of the key decrypts, in every slot, to the plain schedule.
void expectRoundKeys(const AesKey& key, const Block& plainKey)
{
  const auto plain = AesUtils::expandPlain(plainKey);
  ASSERT_EQ(key.getNumRoundKeys(), static_cast<int>(plain.size()));
  const int slots = key.getHeContext().slotCount();
  for (size_t k = 0; k < plain.size(); ++k) {
    const AesBitwiseKey& roundKey = key.getRoundKey(k);
    // The round keys lie at the chain index meant for adding them to the state, which is asked for
    // separately from the key's own getChainIndex().
    EXPECT_EQ(roundKey.getChainIndex(), key.getChainIndexAtAddRoundKey());
    // Each slot carries the same round key, since the blocks of a batch, one per slot, are all
    // processed with it.
    EXPECT_EQ(aestest::decryptElement(roundKey, slots), Blocks(slots, plain[k])) << k;
  }
}

TEST(AesKeyTest, RoundKeysOfTheThreeSizes)
{
  auto he = aestest::makeAesMockup(8, 4, false);
  struct Case
  {
    size_t bytes;
    int roundKeys;
    int tiles;
  };
  // Tiles are round keys times 128 bits: 11 * 128 = 1408, 13 * 128 = 1664 and 15 * 128 = 1920.
  for (const Case& c : {Case{16, 11, 1408}, Case{24, 13, 1664}, Case{32, 15, 1920}}) {
    AesKey key(*he);
    const Block plainKey = aestest::counting(c.bytes);
    key.heEncrypt(plainKey, false);
    EXPECT_EQ(key.getNumRoundKeys(), c.roundKeys);
    EXPECT_EQ(key.getNumUsedTiles(), c.tiles);
    EXPECT_EQ(key.getChainIndex(), 8);
    expectRoundKeys(key, plainKey);
  }
}

TEST(AesKeyTest, RefusesBadSizesAndStates)
{
  auto he = aestest::makeAesMockup(8, 4, false);
  AesKey key(*he);
  // A key that was never encrypted does not count as legal.
  EXPECT_THROW(key.validateLegal(), assert_error);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { key.heEncrypt(Block(20), false); }),
            "Unsupported AES key size: 160-bit");
  EXPECT_FALSE(key.isInitialized());
  key.heEncrypt(aestest::counting(16), false);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { key.uncompress(); }),
            "AesKey::uncompress - this AES key is not compressed");
  // A refused re-encryption keeps the key it had.
  EXPECT_THROW(key.heEncrypt(Block(20), true), std::runtime_error);
  // The refused call asked for a 160-bit compressed key, and neither its size nor its compressed
  // flag may have been taken over.
  EXPECT_EQ(key.getKeySize(), 128);
  EXPECT_FALSE(key.isCompressed());
  EXPECT_NO_THROW(key.validateLegal());

  // A 256-bit key expands to 15 * 128 = 1920 bits. A compressed key needs them in one tile, so
  // 1024 slots are too few.
  auto small = aestest::makeAesMockup(8, 1024, false);
  AesKey big(*small);
  const std::string message =
      messageOf<assert_error>([&] { big.heEncrypt(aestest::counting(32), true); });
  EXPECT_NE(message.find("bits.size() <= he.slotCount() bits.size()= 1920 while "
                         "he.slotCount()= 1024"),
            std::string::npos)
      << message;
  EXPECT_FALSE(big.isInitialized());
}

TEST(AesKeyTest, CompressedKeySavedAndLoaded)
{
  auto he = aestest::makeAesMockup(8, 2048, false);
  const Block plainKey = hex("000102030405060708090a0b0c0d0e0f");
  AesKey key(*he);
  key.heEncrypt(plainKey, true);
  EXPECT_TRUE(key.isCompressed());
  EXPECT_EQ(key.getNumUsedTiles(), 1);
  std::stringstream stream;
  key.save(stream);
  // Loading a compressed key also uncompresses it: one tile was saved and 1408 come back. Saving
  // leaves the original compressed, so it can be uncompressed on its own below.
  const auto loaded = std::dynamic_pointer_cast<AesKey>(Saveable::load(*he, stream));
  ASSERT_NE(loaded, nullptr);
  EXPECT_FALSE(loaded->isCompressed());
  EXPECT_EQ(loaded->getNumUsedTiles(), 1408);
  expectRoundKeys(*loaded, plainKey);

  key.uncompress();
  expectRoundKeys(key, plainKey);
}

TEST(AesKeyTest, CompressedKeyAtTheTopChainIndexIsBootstrapped)
{
  // g 4 on a context of depth 4: the keys lie at the top chain index.
  auto he = mocktest::makeMockup(
      {.slots = 2048, .depth = 4, .bootstrap = mocktest::bootstrapConfigWith(0, 4)});
  he->setAutomaticBootstrapping(true);
  const Block plainKey = aestest::counting(16);
  AesKey key(*he);
  key.heEncrypt(plainKey, true);
  key.uncompress();
  expectRoundKeys(key, plainKey);
}

TEST(AesKeyTest, UncompressRefusesNonPowerOfTwoSlots)
{
  // The 1408 bits fit into 1536 slots, so encrypting the compressed key works, but 1536 is not a
  // power of two and uncompressing refuses it. The key must still be compressed afterwards.
  auto he = mocktest::makeMockup(
      {.slots = 1536, .depth = 10, .bootstrap = mocktest::bootstrapConfigWith(0, 8)});
  AesKey key(*he);
  key.heEncrypt(aestest::counting(16), true);
  EXPECT_THROW(key.uncompress(), std::invalid_argument);
  EXPECT_TRUE(key.isCompressed());
}

TEST(AesKeyTest, LoadRefusesAWrongRoundKeyCount)
{
  auto he = aestest::makeAesMockup(8, 4, false);
  AesKey key(*he);
  key.heEncrypt(aestest::counting(16), false);
  std::stringstream good;
  key.save(good);
  // Patch the round-key count (after the header and three fields) to 5.
  std::string bytes = good.str();
  // The header is saved alone to measure its length, so the offset stays right if the header's
  // size changes. The fields after it take 1, 1 and 4 bytes.
  std::stringstream header;
  key.saveHeader(header);
  const size_t at = header.str().size() + 1 + 1 + 4;
  // A 128-bit key has 11 round keys, a count small enough that replacing a single byte changes it
  // to 5.
  bytes[at] = 5;
  std::stringstream bad(bytes);
  AesKey target(*he);
  const std::string message = messageOf<assert_error>([&] { target.load(bad); });
  EXPECT_NE(message.find("numRoundKeys == getNumRoundKeys() || numRoundKeys == 0"),
            std::string::npos)
      << message;
  // A load that fails halfway must not leave a key that looks usable.
  EXPECT_FALSE(target.isInitialized());
}

TEST(AesKeyTest, PrintsShowNoKeyBit)
{
  auto he = aestest::makeAesMockup(8, 2048, false);
  const Block plainKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
  AesKey compressed(*he);
  compressed.heEncrypt(plainKey, true);
  AesKey prepared(*he);
  prepared.heEncrypt(plainKey, false);
  for (const AesKey* key : {&compressed, &prepared}) {
    std::ostringstream out;
    key->debugPrint("k", VERBOSITY_EXTRA_DETAILED, out);
    const std::string text = out.str();
    EXPECT_NE(text.find("AES key k:"), std::string::npos);
    EXPECT_NE(text.find("chain index: "), std::string::npos);
    EXPECT_EQ(text.find("AES blocks"), std::string::npos);
    EXPECT_EQ(text.find(toHex(plainKey)), std::string::npos);
    // Catches a dump with spaces between the bytes, which the search for the unbroken hex string
    // would miss.
    EXPECT_EQ(text.find("2b 7e"), std::string::npos);
  }
  std::ostringstream roundKey;
  // The first round key of a 128-bit AES key is the key itself, so printing this one would give it
  // away.
  prepared.getRoundKey(0).debugPrint("r", VERBOSITY_EXTRA_DETAILED, roundKey);
  EXPECT_EQ(roundKey.str().find(toHex(plainKey)), std::string::npos);
  std::ostringstream quiet;
  prepared.debugPrint("k", VERBOSITY_LOW, quiet);
  EXPECT_EQ(quiet.str(), "");
}

} // namespace
} // namespace vostrine
