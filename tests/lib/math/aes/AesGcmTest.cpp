/*
 * Decrypts OpenSSL's GCM output under encryption and checks both the numbers and the encrypted
 * indicator that tells whether the tag matched. A setup helper builds the context, the key, the
 * table of powers of H and the converter in the order they depend on each other; the table has to
 * be set on the converter before GCM can run. A second helper does one round trip with a correct
 * or a damaged tag. The remaining tests cover batch boundaries, refusals, and saving, loading and
 * printing the table.
 */
#include "AesTestSupport.h"
#include "TestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vostrine {
namespace {

using namespace aestest;
using testing::messageOf;

const Block gcmKey = hex("feffe9928665731c6d6a8f9467308308");
const Block gcmIv96 = hex("cafebabefacedbaddecaf888");
const Blocks gcmPlain = {
    hex("d9313225f88406e5a55909c5aff5269a"), hex("86a7a9531534f7da2e4c303d8a318a72"),
    hex("1c3c0c95956809532fcf0e2449a6b525"), hex("b16aedf5aa0de657ba637b391aafd255")};

// The 12 bytes of gcmIv96 followed by the counter value 1, which is GCM's first counter block for
// a 96-bit IV. OpenSSL is given the bare IV, the converter this full block.
Block j0()
{
  return hex("cafebabefacedbaddecaf88800000001");
}

// Members are destroyed in reverse order, so the converter goes first and the context, on which
// the other three are built, goes last. Keep the context at the top.
struct GcmSetup
{
  std::shared_ptr<MockupContext> he;
  std::shared_ptr<AesKey> key;
  std::shared_ptr<AesHTable> table;
  std::unique_ptr<AesConverter> converter;
};

// sizeMax is the largest number of blocks the table can authenticate. With 0 the table picks a
// size itself, which on four slots comes to two batches.
GcmSetup gcmSetup(int g, int slots, bool automatic, unsigned sizeMax = 0)
{
  GcmSetup s;
  s.he = aestest::makeAesMockup(g, slots, automatic);
  s.key = std::make_shared<AesKey>(*s.he);
  s.key->heEncrypt(gcmKey, false);
  s.table = std::make_shared<AesHTable>(*s.he);
  s.table->heEncrypt(gcmKey, sizeMax);
  s.converter = std::make_unique<AesConverter>(*s.he, *s.key);
  s.converter->setHTable(s.table);
  return s;
}

/// Decrypts with GCM and checks the indicator and the numbers (bits).
void expectGcm(const GcmSetup& s, const Blocks& plain, bool flipTag)
{
  const auto [cipher, tag] = aestest::opensslGcm(gcmKey, gcmIv96, plain);
  Block sentTag = tag;
  // Flipping one bit with XOR guarantees a tag different from the correct one, whatever its value.
  if (flipTag)
    sentTag[5] ^= 0x10;
  CTile indicator(*s.he);
  const auto batches =
      s.converter->decryptAesGcm(indicator, j0(), cipher, sentTag, NumberConfig::bit());
  const int slots = s.he->slotCount();
  // The verdict is repeated in each slot: 1 for a matching tag, 0 otherwise. A wrong tag raises no
  // exception, since the outcome is known only after decryption.
  for (double v : Encoder(*s.he).decryptDecodeDouble(indicator))
    EXPECT_NEAR(v, flipTag ? 0 : 1, 1e-9);
  for (size_t b = 0; b < batches.size(); ++b) {
    const size_t inBatch = std::min<size_t>(slots, plain.size() - b * slots);
    const Blocks decrypted = aestest::decryptBlocks(*s.he, batches[b], inBatch);
    // With a wrong tag the blocks come back as zeros, so the plaintext is not released along with
    // a failed indicator.
    const Blocks expected =
        flipTag ? Blocks(inBatch, Block(16, 0))
                : Blocks(plain.begin() + b * slots, plain.begin() + b * slots + inBatch);
    EXPECT_EQ(decrypted, expected) << "batch " << b;
  }
}

TEST(AesGcmTest, TestCaseThreeWithTheTagAndAFlippedTag)
{
  // Four blocks on four slots: the IV block is encrypted on its own.
  const GcmSetup s = gcmSetup(8, 4, false);
  EXPECT_EQ(s.table->getRequiredNumBatches(), 2);
  expectGcm(s, gcmPlain, false);
  expectGcm(s, gcmPlain, true);
}

TEST(AesGcmTest, TheIvRidesInTheLastBatch)
{
  // Three blocks on four slots (IV in slot 3), and five (second batch of one).
  const GcmSetup s = gcmSetup(8, 4, false, 8);
  expectGcm(s, Blocks(gcmPlain.begin(), gcmPlain.begin() + 3), false);
  // The fifth block repeats the first but meets another counter value, and it sits alone in slot 0
  // of the second batch.
  Blocks five = gcmPlain;
  five.push_back(gcmPlain[0]);
  expectGcm(s, five, false);
}

TEST(AesGcmTest, AutomaticBootstrappingGap)
{
  const GcmSetup s = gcmSetup(4, 4, true);
  expectGcm(s, Blocks(gcmPlain.begin(), gcmPlain.begin() + 2), false);
}

TEST(AesGcmTest, RefusalsBeforeEncryptedWork)
{
  const GcmSetup s = gcmSetup(8, 4, false, 2);
  CTile indicator(*s.he);
  // Three blocks against a table made for two. The first call below also has a short tag, and its
  // message shows that the tag size is checked before the table size.
  const Blocks cipher = aestest::randomBlocks(3, 1);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              s.converter->decryptAesGcm(indicator, j0(), cipher, Block(15), NumberConfig::bit());
            }),
            "The given tag is not of valid size. Given tag size= 15. Expected tag size= 16");
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              s.converter->decryptAesGcm(indicator, j0(), cipher, Block(16), NumberConfig::bit());
            }),
            "AesConverter::decryptAesGcm - H table too small to authenticated the given number "
            "of blocks. H table size: 2. Given number of blocks: 3");
  AesConverter bare(*s.he, *s.key);
  auto otherHe = aestest::makeAesMockup(8, 4, false);
  auto otherTable = std::make_shared<AesHTable>(*otherHe);
  otherTable->heEncrypt(gcmKey, 2);
  EXPECT_THROW(bare.setHTable(otherTable), std::invalid_argument);
  // A refused table is not kept, so the converter still reports that none is set.
  EXPECT_FALSE(bare.isHTableSet());
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              bare.decryptAesGcm(indicator, j0(), cipher, Block(16), NumberConfig::bit());
            }),
            "AesConverter::decryptAesGcm - H table is not set.");
  // The table is too small here as well, which would be a runtime_error. Getting invalid_argument
  // shows that the IV is checked earlier.
  EXPECT_THROW(
      s.converter->decryptAesGcm(indicator, Block(16, 0), cipher, Block(16), NumberConfig::bit()),
      std::invalid_argument);

  // Six slots are not a power of two. The key, the table and the converter can all be built on
  // such a context; the GCM call is what refuses it.
  auto odd = mocktest::makeMockup(
      {.slots = 6, .depth = 10, .bootstrap = mocktest::bootstrapConfigWith(0, 8)});
  AesKey oddKey(*odd);
  oddKey.heEncrypt(gcmKey, false);
  auto oddTable = std::make_shared<AesHTable>(*odd);
  oddTable->heEncrypt(gcmKey, 0);
  AesConverter oddConverter(*odd, oddKey);
  oddConverter.setHTable(oddTable);
  CTile oddIndicator(*odd);
  EXPECT_THROW(
      oddConverter.decryptAesGcm(oddIndicator, j0(), cipher, Block(16), NumberConfig::bit()),
      std::invalid_argument);
}

TEST(AesGcmTest, HTableSavedAndLoaded)
{
  auto he = aestest::makeAesMockup(8, 4, false);
  AesHTable table(*he);
  EXPECT_EQ(table.getNumUsedTiles(), 0);
  std::ostringstream empty;
  table.debugPrint("t", VERBOSITY_REGULAR, empty);
  EXPECT_EQ(empty.str(), "AES H table t:\nNot initialized\n");
  table.heEncrypt(gcmKey, 10);
  // Authenticating 10 blocks takes 11 powers, because GCM adds a block with the lengths. On four
  // slots that is (11 + 3) / 4 = 3 batches, each with 128 bit tiles.
  EXPECT_EQ(table.getRequiredNumBatches(), 3);
  EXPECT_EQ(table.getNumUsedTiles(), 3 * 128);
  std::stringstream stream;
  table.save(stream);
  const auto loaded = std::dynamic_pointer_cast<AesHTable>(Saveable::load(*he, stream));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getRequiredNumBatches(), 3);
  EXPECT_EQ(loaded->getSizeMaxAuthGroup(), 10);
  EXPECT_EQ(loaded->getChainIndex(), table.getChainIndex());
  // GCM defines H as the encryption of the zero block under the key. The powers are rebuilt here
  // in plain to compare them with the loaded table.
  const Block h = AesUtils::encryptUnderPlainAes(gcmKey, {Block(16, 0)}, AES_MODE_ECB, {}).first[0];
  const auto powers = AesUtils::generateHTable(h, 11);
  // Batch 2 starts at power index 8, so of its four slots three are in use, for indexes 8 to 10.
  EXPECT_EQ(aestest::decryptElement(loaded->getBatch(2), 3),
            Blocks(powers.begin() + 8, powers.end()));

  std::ostringstream printed;
  loaded->debugPrint("t", VERBOSITY_EXTRA_DETAILED, printed);
  EXPECT_NE(printed.str().find("Maximal number of AES blocks that can be authenticated: 10"),
            std::string::npos);
  // H must not show up in the output even at the most detailed verbosity, because it is enough to
  // forge tags.
  EXPECT_EQ(printed.str().find(toHex(h)), std::string::npos);
  EXPECT_EQ(printed.str().find("AES blocks (hex)"), std::string::npos);

  EXPECT_EQ(messageOf<std::runtime_error>([&] { AesHTable(*he).heEncrypt(Block(20), 0); }),
            "Unsupported AES key size: 160-bit");
}

} // namespace
} // namespace vostrine
