/*
 * Runs AES encryption and decryption on tiles of a mockup HE context, decrypts the resulting bit
 * tiles and compares them with OpenSSL output or fixed vectors. The usual path is a plain key
 * encrypted into an AesKey, a converter built on the same context and key, then a CTR or ECB call
 * whose batches hold one block per slot. Other tests check which contexts, keys, IVs and blocks
 * are refused, and at which step. The last one covers the batch arithmetic and the progress lines.
 */
#include "AesTestSupport.h"
#include "TestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/aes/impl/AesUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vostrine {
namespace {

using namespace aestest;
using testing::messageOf;

const Block key128 = hex("2b7e151628aed2a6abf7158809cf4f3c");

std::shared_ptr<AesKey> encryptedKey(const HeContext& he, const Block& plainKey)
{
  auto key = std::make_shared<AesKey>(he);
  // The false leaves the key uncompressed. The converter refuses a compressed key, as the refusal
  // test below shows.
  key->heEncrypt(plainKey, false);
  return key;
}

/// Counter mode of the converter on random blocks, checked against OpenSSL.
void expectCtrMatchesOpenssl(const HeContext& he, const Block& plainKey, size_t numBlocks)
{
  const auto key = encryptedKey(he, plainKey);
  const AesConverter converter(he, *key);
  const Blocks plain = aestest::randomBlocks(numBlocks, 11);
  // The last four bytes hold the counter value 1, the start that CTR decryption insists on.
  const Block iv = hex("f0f1f2f3f4f5f6f7f8f9fafb00000001");
  const Blocks cipher = aestest::opensslEncrypt("ctr", plainKey, plain, iv);
  const auto batches = converter.decryptAesCtr(iv, cipher, NumberConfig::bit());
  const size_t slots = he.slotCount();
  // The division rounds up: 5 blocks on 4 slots give (5 + 3) / 4 = 2 batches.
  ASSERT_EQ(batches.size(), (numBlocks + slots - 1) / slots);
  for (size_t b = 0; b < batches.size(); ++b) {
    // The last batch may be partly filled: with 5 blocks on 4 slots, batch 1 compares min(4, 5 -
    // 4) = 1 block and ignores the other slots.
    const size_t inBatch = std::min(slots, numBlocks - b * slots);
    const Blocks expected(plain.begin() + b * slots, plain.begin() + b * slots + inBatch);
    EXPECT_EQ(aestest::decryptBlocks(he, batches[b], inBatch), expected) << "batch " << b;
  }
}

class AesCtrGapTest : public ::testing::TestWithParam<int>
{
};

TEST_P(AesCtrGapTest, MatchesOpenssl)
{
  const int g = GetParam();
  // Gaps 5 to 13 run without automatic bootstrapping, while 4 and 14 turn it on. A gap of 4
  // without it is refused, see RefusalsBeforeEncryptedWork.
  const bool automatic = g < 5 || g > 13;
  auto he = aestest::makeAesMockup(g, 4, automatic);
  expectCtrMatchesOpenssl(*he, key128, 3);
}

// Range leaves out its upper end, so the gaps are 4 to 14.
INSTANTIATE_TEST_SUITE_P(Gaps, AesCtrGapTest, ::testing::Range(4, 15));

TEST(AesConverterTest, CtrWithLongerKeysAndAnExtraBatch)
{
  auto he = aestest::makeAesMockup(8, 4, false);
  expectCtrMatchesOpenssl(*he, hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"), 2);
  expectCtrMatchesOpenssl(*he, aestest::counting(32), 2);
  // S + 1 blocks: a full batch and a batch of one block.
  expectCtrMatchesOpenssl(*he, key128, 5);
}

TEST(AesConverterTest, EcbVectors)
{
  auto he = aestest::makeAesMockup(4, 4, true);
  struct Case
  {
    Block key;
    std::string plain;
    std::string cipher;
  };
  const std::vector<Case> cases = {
      {aestest::counting(16), "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {aestest::counting(24), "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {aestest::counting(32), "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089"},
      {key128, "6bc1bee22e409f96e93d7e117393172a", "3ad77bb40d7a3660a89ecaf32466ef97"},
  };
  for (const auto& c : cases) {
    const auto key = encryptedKey(*he, c.key);
    const AesConverter converter(*he, *key);
    // One block on four slots: just slot 0 is decoded and compared. Encryption returns the bits of
    // a single batch, whereas decryption below returns a list of batches.
    const auto bits = converter.encryptAesBatchEcb({hex(c.plain)});
    EXPECT_EQ(toHex(aestest::decryptBlocks(*he, bits, 1)[0]), c.cipher);
    const auto decrypted = converter.decryptAesEcb({hex(c.cipher)}, NumberConfig::bit());
    ASSERT_EQ(decrypted.size(), 1u);
    EXPECT_EQ(toHex(aestest::decryptBlocks(*he, decrypted[0], 1)[0]), c.plain);
  }
}

TEST(AesConverterTest, RefusalsBeforeEncryptedWork)
{
  const Blocks blocks = aestest::randomBlocks(2, 5);
  // No bootstrap configuration is given here. The key is not encrypted either, yet the expected
  // message is about the context, so the context is checked first.
  auto plainHe = mocktest::makeMockup({.slots = 4, .depth = 10});
  AesKey plainKey(*plainHe);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { AesConverter converter(*plainHe, plainKey); }),
            "AES converter requires bootstrappable HE context");

  auto manual4 = aestest::makeAesMockup(4, 4, false);
  const auto key4 = encryptedKey(*manual4, key128);
  // Construction succeeds with a gap of 4; the refusal comes from the decryption calls that
  // follow.
  const AesConverter converter4(*manual4, *key4);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              converter4.decryptAesCtr(AesUtils::getEmptyIv(), blocks, NumberConfig::bit());
            }),
            "AES converter requires HE context with automatic bootstrapping for the given HE "
            "context");
  EXPECT_EQ(
      messageOf<std::runtime_error>([&] { converter4.decryptAesEcb(blocks, NumberConfig::bit()); }),
      "AES decryption in ECB mode requires HE context with automatic bootstrapping");

  auto flat = aestest::makeAesMockup(0, 4, true);
  const auto flatKey = encryptedKey(*flat, key128);
  const AesConverter flatConverter(*flat, *flatKey);
  const std::string noGap = messageOf<std::runtime_error>(
      [&] { flatConverter.decryptAesEcb(blocks, NumberConfig::bit()); });
  EXPECT_NE(noGap.find("has a gap of 0"), std::string::npos) << noGap;

  auto he = aestest::makeAesMockup(8, 4, false);
  auto key = encryptedKey(*he, key128);
  const AesConverter converter(*he, *key);
  EXPECT_EQ(converter.getCiToEncrypt(), 8);
  // 1408 is 11 round keys of 128 bit tiles each, the count for a 128-bit key.
  EXPECT_EQ(converter.getNumUsedTiles(), 1408);
  // The CTR vector of SP 800-38A uses a full 128-bit counter: refused.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              converter.decryptAesCtr(hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), blocks,
                                      NumberConfig::bit());
            }),
            "The given IV is not valid. The 4 last bytes, which represent the counter, must "
            "equal 0x00000001");
  EXPECT_THROW(converter.decryptAesCtr(Block(15), blocks, NumberConfig::bit()),
               std::invalid_argument);
  EXPECT_THROW(converter.decryptAesCtr(AesUtils::getEmptyIv(), {Block(15)}, NumberConfig::bit()),
               std::invalid_argument);
  // The converter was built while the key was at chain index 8. The call below must still fail, so
  // the key's chain index is checked at encryption time and not just at construction.
  key->setChainIndex(6);
  const std::string message =
      messageOf<assert_error>([&] { converter.encryptAesBatchEcb(blocks); });
  EXPECT_NE(message.find("isAboveMinBsCi(keyCi, 7)"), std::string::npos) << message;

  // The other context has the same parameters, but a key belongs to the context it was made on,
  // and matching settings are not enough.
  auto other = aestest::makeAesMockup(8, 4, false);
  EXPECT_THROW(AesConverter(*other, *key), std::invalid_argument);

  // A compressed 128-bit key keeps 11 * 128 = 1408 bits in one tile, which is why this context
  // needs 2048 slots rather than 4.
  auto wide = aestest::makeAesMockup(8, 2048, false);
  AesKey compressed(*wide);
  compressed.heEncrypt(key128, true);
  EXPECT_THROW(AesConverter(*wide, compressed), assert_error);
}

TEST(AesConverterTest, CtrAboveANonZeroBootstrappingMinimum)
{
  // The two bootstrap values lie g apart but start at 2 instead of 0: for g = 5 they are 2 and 7
  // on a depth of 9. Code that took the gap for an absolute chain index would fail here.
  for (int g : {5, 8, 13}) {
    auto he = mocktest::makeMockup(
        {.slots = 4, .depth = g + 4, .bootstrap = mocktest::bootstrapConfigWith(2, g + 2)});
    expectCtrMatchesOpenssl(*he, key128, 2);
  }
}

TEST(AesConverterTest, SealCkksIsRefused)
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(2048, 2, 40, 10));
  AesKey key(*he);
  // Encrypting the key works on this context; it is the converter's constructor that refuses.
  key.heEncrypt(key128, true);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { AesConverter converter(*he, key); }),
            "AES converter requires bootstrappable HE context");
}

TEST(AesConverterTest, BatchesAndProgressLines)
{
  // Five blocks in batches of four make batch 0 with four blocks and batch 1 with one. Batch 2
  // would start at block 8, past the end, and is refused instead of coming back empty.
  EXPECT_EQ(AesConverter::getNumBatches(5, 4), 2u);
  EXPECT_EQ(AesConverter::getBatch(aestest::randomBlocks(5, 1), 1, 4).size(), 1u);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { AesConverter::getBatch(aestest::randomBlocks(5, 1), 2, 4); }),
            "Cannot get batch number 2 with batch size 4, vector contains only 5elements");
  EXPECT_EQ(AesConverter::getChainIndexAtAddRoundKey(8, 3), 11);
  // The result is not a plain sum: 8, 4 and 20 are added whole to 3, but 12 gives 13, which is 10
  // above 3.
  EXPECT_EQ(AesConverter::getChainIndexAtAddRoundKey(12, 3), 13);
  EXPECT_EQ(AesConverter::getChainIndexAtAddRoundKey(4, 3), 7);
  EXPECT_EQ(AesConverter::getChainIndexAtAddRoundKey(20, 3), 23);

  auto he = aestest::makeAesMockup(4, 4, true);
  const auto key = encryptedKey(*he, key128);
  // The converter writes to this stream during later calls, so the stream is declared first and
  // outlives it.
  std::ostringstream lines;
  const AesConverter converter(*he, *key, VERBOSITY_LOW, lines);
  converter.encryptAesBatchEcb({Block(16)});
  std::string expected;
  // A 16-byte key has ten rounds and one line is expected for each. The key addition before round
  // 1 prints nothing.
  for (int r = 1; r <= 10; ++r)
    expected += "*** Starting AES round " + std::to_string(r) + " ***\n";
  EXPECT_EQ(lines.str(), expected);
  std::ostringstream quiet;
  const AesConverter silent(*he, *key, VERBOSITY_NONE, quiet);
  silent.encryptAesBatchEcb({Block(16)});
  EXPECT_EQ(quiet.str(), "");
}

} // namespace
} // namespace vostrine
