/*
 * Checks homomorphic AES storage and round steps against plain values, using a mock context so
 * that decrypted bits compare exactly. The first group packs blocks into a bit-sliced element, one
 * tile per bit and one slot per block, and covers bit order, refusals, save and load, noise
 * reduction, printing and bootstrapping. The second group builds states that run either forward or
 * inverse, applies one step, then compares both the decrypted block and the chain index. That
 * index is the multiplication budget left, so an expected drop pins the cost of a step as well as
 * its result.
 */
#include "AesTestSupport.h"
#include "TestUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"
#include "math/aes/impl/AesUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vostrine {
namespace {

using namespace aestest;
using testing::messageOf;

// Eight slots cap an element at eight blocks. Depth 12 is the chain index a fresh encryption gets
// when -1 is passed, as the printing test shows.
std::shared_ptr<MockupContext> deepMockup(int slots = 8, int depth = 12)
{
  return mocktest::makeMockup({.slots = slots, .depth = depth});
}

// ----- Bit-sliced element -----

TEST(AesElementTest, PacksBlocksOnePerSlot)
{
  auto he = deepMockup();
  AesElement element(*he, VERBOSITY_NONE, std::cout);
  const Blocks blocks = aestest::randomBlocks(3, 1);
  element.heEncrypt(blocks, -1, true);
  EXPECT_EQ(element.getNumBlocks(), 3u);
  EXPECT_EQ(element.getNumUsedTiles(), 128);
  EXPECT_EQ(aestest::decryptElement(element, 3), blocks);
  const Encoder encoder(*he);
  // Reads the raw tiles because decryptElement is asked for three blocks only. Slots 3 to 7 hold
  // no block and must be zero in all 128 tiles (16 bytes of 8 bits).
  for (const auto& tile : element.getFlattenedCTiles()) {
    const auto values = encoder.decryptDecodeInt(*tile);
    for (int s = 3; s < 8; ++s)
      EXPECT_EQ(values[s], 0);
  }
  // The flat index is 8 * byte + bit, so 43 is bit 3 of byte 5. Row and column are column-major:
  // row 1, column 2 is byte 4 * 2 + 1 = 9.
  EXPECT_EQ(element.getBitFlattened(8 * 5 + 3), element.getBitByByte(5, 3));
  EXPECT_EQ(&element.getByte(1, 2), &element.getByte(9 % 4, 9 / 4));
  EXPECT_EQ(element.getBitByRowCol(1, 2, 4), element.getBitByByte(9, 4));

  std::ostringstream printed;
  element.debugPrintAesBlocks(printed, false, false);
  EXPECT_EQ(printed.str(), "0: " + toHex(blocks[0]) + "\n1: " + toHex(blocks[1]) +
                               "\n2: " + toHex(blocks[2]) + "\n");
  // An element is encrypted into once; a second call throws instead of overwriting the tiles.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { element.heEncrypt(blocks, -1, true); }),
            "This AES element has already been packed");
}

TEST(AesElementTest, BitOrderFlag)
{
  auto he = deepMockup();
  const Encoder encoder(*he);
  for (bool lsbFirst : {true, false}) {
    AesElement element(*he, VERBOSITY_NONE, std::cout);
    element.heEncrypt({{0x01}}, -1, lsbFirst);
    // 0x01 has just its lowest bit set, so the single 1 shows which end comes first: index 0 with
    // lsbFirst, index 7 without.
    const int setBit = lsbFirst ? 0 : 7;
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(encoder.decryptDecodeInt(*element.getBitByByte(0, i))[0], i == setBit ? 1 : 0);
  }
}

TEST(AesElementTest, RefusesBadData)
{
  auto he = deepMockup();
  AesElement element(*he, VERBOSITY_NONE, std::cout);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { element.heEncrypt({}, -1, true); }),
            "No data was given to encrypt in AES element");
  EXPECT_EQ(
      messageOf<std::runtime_error>([&] { element.heEncrypt(Blocks(9, Block(16)), -1, true); }),
      "Number of AES blocks exceeds the maximal number (determined by the number of slots "
      "of the HeContext). Number of given AES blocks= 9. Maximal possible number of AES "
      "blocks= 8");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { element.heEncrypt({Block()}, -1, true); }),
            "An empty AES block was given");
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              element.heEncrypt({Block(16), Block(15)}, -1, true);
            }),
            "All AES blocks should be of the same size. Received first block of size 16 bytes "
            "and another block exists with size 15 bytes");
  // Still unpacked after the four refused calls, so a rejected input leaves no half-filled element
  // behind. This is also why the encryption below can succeed, with eight blocks as the exact
  // upper limit.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { element.validate(false); }),
            "This AES element has not been packed yet");
  EXPECT_NO_THROW(element.heEncrypt(Blocks(8, Block(16)), -1, true));
}

TEST(AesElementTest, SaveLoadRoundTripAndHostileCounts)
{
  auto he = deepMockup();
  AesElement element(*he, VERBOSITY_NONE, std::cout);
  const Blocks blocks = aestest::randomBlocks(5, 2);
  element.heEncrypt(blocks, 7, true);
  std::stringstream stream;
  // The byte count returned by save must equal the one load reports, so data written after an
  // element in the same stream would start at the right place.
  const auto written = element.save(stream);
  AesElement loaded(*he, VERBOSITY_NONE, std::cout);
  EXPECT_EQ(loaded.load(stream), written);
  EXPECT_EQ(loaded.getNumBlocks(), 5u);
  EXPECT_TRUE(loaded.isLsbFirst());
  EXPECT_EQ(loaded.getChainIndex(), 7);
  EXPECT_EQ(aestest::decryptElement(loaded, 5), blocks);

  // Each case breaks one size and keeps the other valid, so the failed condition named in the
  // message identifies the check that fired: 33 bytes is too many, 0 too few, and 7 bits is not a
  // byte.
  struct Case
  {
    int bytes;
    int bits;
    std::string condition;
  };
  for (const Case& c :
       {Case{33, 8, "bytesSize <= AesUtils::maxNumBytesInElement"}, Case{0, 8, "bytesSize > 0"},
        Case{16, 7, "bitsSize == AesUtils::numBitsInByte"}}) {
    // Writes the header by hand in the order load reads it and stops after the two sizes. No tiles
    // follow, so the sizes have to be rejected before any tile is read.
    std::stringstream bad;
    BinIoUtils::writeBool(bad, true);
    BinIoUtils::writeUint32(bad, 1);
    BinIoUtils::writeBool(bad, true);
    BinIoUtils::writeDimInt(bad, c.bytes);
    BinIoUtils::writeDimInt(bad, c.bits);
    const std::string message = messageOf<assert_error>([&] { loaded.load(bad); });
    EXPECT_NE(message.find(c.condition), std::string::npos) << message;
  }
  // A failed load leaves the element as it was.
  EXPECT_EQ(aestest::decryptElement(loaded, 5), blocks);
}

TEST(AesElementTest, ReduceNoiseAndAlignment)
{
  auto he = deepMockup();
  AesElement element(*he, VERBOSITY_NONE, std::cout);
  element.heEncrypt(Blocks(2, Block(16)), 6, true);
  const Encoder encoder(*he);
  // Replaces one clean bit with noisy values at the same chain index as the other tiles, so the
  // index read below is still uniform.
  encoder.encodeEncrypt(*element.getBitByByte(0, 0), std::vector<double>{0.9, 0.1}, 6);
  element.alignChainIndexes();
  EXPECT_EQ(element.getChainIndex(), 6);
  element.reduceNoise();
  EXPECT_EQ(element.getChainIndex(), 4);
  const auto values = encoder.decryptDecodeDouble(*element.getBitByByte(0, 0));
  // The expected values are those of 3x^2 - 2x^3, which keeps 0 and 1 fixed and pulls nearby
  // values towards them: 0.9 gives 2.43 - 1.458 = 0.972, and 0.1 gives 0.03 - 0.002 = 0.028. It
  // costs two levels, from 6 to 4.
  EXPECT_NEAR(values[0], 0.972, 1e-9);
  EXPECT_NEAR(values[1], 0.028, 1e-9);

  // With one tile at 2 and the rest at 4 there is no common chain index, so asking for it asserts.
  // Aligning brings the others down to the lowest, 2.
  element.getBitByByte(3, 1)->setChainIndex(2);
  EXPECT_THROW(element.getChainIndex(), assert_error);
  element.alignChainIndexes();
  EXPECT_EQ(element.getChainIndex(), 2);
}

TEST(AesElementTest, PrintsByVerbosity)
{
  auto he = deepMockup();
  AesElement element(*he, VERBOSITY_NONE, std::cout);
  element.heEncrypt({hex("00112233445566778899aabbccddeeff")}, -1, true);
  std::ostringstream regular;
  element.debugPrint("x", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "AES x, chain index: 12\n");
  std::ostringstream low;
  element.debugPrint("x", VERBOSITY_LOW, low);
  EXPECT_EQ(low.str(), "");
  std::ostringstream first;
  element.debugPrint("x", VERBOSITY_DETAILED, first);
  // The elapsed time needs an earlier detailed print to count from. The regular and low prints
  // above don't provide one, so it first appears in the second detailed output.
  EXPECT_EQ(first.str().find("Time since last print (s): "), std::string::npos);
  EXPECT_NE(first.str().find("Max noise: 0"), std::string::npos);
  std::ostringstream second;
  element.debugPrint("x", VERBOSITY_EXTRA_DETAILED, second);
  EXPECT_NE(second.str().find("Time since last print (s): "), std::string::npos);
  EXPECT_NE(second.str().find("0: 00112233445566778899aabbccddeeff"), std::string::npos);
}

TEST(AesElementTest, BootstrapsEveryTile)
{
  auto he = aestest::makeAesMockup(5, 8, false);
  AesElement element(*he, VERBOSITY_NONE, std::cout);
  const Blocks blocks = aestest::randomBlocks(4, 3);
  // Chain index 0 leaves no levels to spend, so the 5 seen afterwards comes from the bootstrap,
  // which must also leave the bits unchanged.
  element.heEncrypt(blocks, 0, true);
  element.bootstrap();
  EXPECT_EQ(element.getChainIndex(), 5);
  EXPECT_EQ(aestest::decryptElement(element, 4), blocks);
}

// ----- Round operations -----

/// A state of the given direction holding one block at chain index ci.
AesState stateOf(const HeContext& he, bool forward, const std::string& block, int ci = -1)
{
  AesState state(he, forward);
  state.heEncrypt({hex(block)}, ci);
  return state;
}

// Decrypts slot 0 only and gives two hex digits per byte, so callers can compare a prefix to check
// the leading bytes.
std::string blockOf(const AesState& state)
{
  return toHex(aestest::decryptElement(state, 1)[0]);
}

AesBitwiseKey roundKeyOf(const HeContext& he, const Block& key)
{
  AesBitwiseKey roundKey(he, VERBOSITY_NONE);
  roundKey.heEncrypt(key, -1);
  return roundKey;
}

/// The first round of the cipher example: every step, its chain-index drop,
/// and the inverse step that undoes it.
TEST(AesStateTest, FirstRoundStepsAndTheirInverses)
{
  auto he = deepMockup(8, 12);
  // Entry 0 of the expansion is the cipher key itself: 32 ^ 2b = 19, the first byte expected from
  // the first step.
  const auto roundKeys = AesUtils::expandPlain(hex("2b7e151628aed2a6abf7158809cf4f3c"));
  const AesBitwiseKey key0 = roundKeyOf(*he, roundKeys[0]);
  const AesBitwiseKey key1 = roundKeyOf(*he, roundKeys[1]);
  struct Step
  {
    std::string name;
    std::string before;
    std::string after;
    // Levels used by the step in each direction. Moving rows is free, adding a key costs one level
    // either way, and mixing columns costs 3 forward but 6 inverse.
    int forwardDrop;
    int inverseDrop;
    std::function<void(AesState&)> apply;
  };
  // The after block of each row is the before block of the next, so the table follows one block
  // through the round. The steps still run separately on fresh encryptions, so one failure does
  // not spread.
  const std::vector<Step> steps = {
      {"addRoundKey", "3243f6a8885a308d313198a2e0370734", "193de3bea0f4e22b9ac68d2ae9f84808", 1, 1,
       [&](AesState& s) { s.addRoundKey(key0); }},
      {"subBytes", "193de3bea0f4e22b9ac68d2ae9f84808", "d42711aee0bf98f1b8b45de51e415230", 3, 3,
       [](AesState& s) { s.subBytes(); }},
      {"shiftRows", "d42711aee0bf98f1b8b45de51e415230", "d4bf5d30e0b452aeb84111f11e2798e5", 0, 0,
       [](AesState& s) { s.shiftRows(); }},
      {"mixColumns", "d4bf5d30e0b452aeb84111f11e2798e5", "046681e5e0cb199a48f8d37a2806264c", 3, 6,
       [](AesState& s) { s.mixColumns(); }},
      {"addRoundKey 1", "046681e5e0cb199a48f8d37a2806264c", "a49c7ff2689f352b6b5bea43026a5049", 1,
       1, [&](AesState& s) { s.addRoundKey(key1); }},
  };
  for (const auto& step : steps) {
    AesState forward = stateOf(*he, true, step.before, 10);
    step.apply(forward);
    EXPECT_EQ(blockOf(forward), step.after) << step.name;
    EXPECT_EQ(forward.getChainIndex(), 10 - step.forwardDrop) << step.name;
    // The same lambda serves both directions: the flag given when the state is built selects the
    // inverse, which must turn the after block back into the before block.
    AesState inverse = stateOf(*he, false, step.after, 10);
    step.apply(inverse);
    EXPECT_EQ(blockOf(inverse), step.before) << step.name;
    EXPECT_EQ(inverse.getChainIndex(), 10 - step.inverseDrop) << step.name;
  }
}

TEST(AesStateTest, ShiftRowsMovesPointersOnly)
{
  auto he = deepMockup();
  AesState forward = stateOf(*he, true, "000102030405060708090a0b0c0d0e0f");
  // Keeps the tile pointer before the shift, since the comparison is by identity and not by value.
  // Forward, row 1 moves one column left, so column 1 lands in column 0; inverse, it lands in
  // column 2. Row 0 stays put.
  const auto tile11 = forward.getBitByRowCol(1, 1, 0);
  const auto row0 = forward.getBitByRowCol(0, 2, 0);
  forward.shiftRows();
  EXPECT_EQ(forward.getBitByRowCol(1, 0, 0), tile11);
  EXPECT_EQ(forward.getBitByRowCol(0, 2, 0), row0);
  AesState inverse = stateOf(*he, false, "000102030405060708090a0b0c0d0e0f");
  const auto inverse11 = inverse.getBitByRowCol(1, 1, 0);
  inverse.shiftRows();
  EXPECT_EQ(inverse.getBitByRowCol(1, 2, 0), inverse11);
  EXPECT_THROW(inverse.shift(true, true, 4), assert_error);
}

TEST(AesStateTest, ByteLevelOperations)
{
  auto he = deepMockup();
  // Doubling in the AES field: 0x80 overflows to 0x100 and is reduced by 0x11b to 0x1b, while 0x57
  // has its top bit clear and simply becomes 0xae. The zeros pad the block to 16 bytes.
  AesState x = stateOf(*he, true, "8057" + std::string(28, '0'));
  x.multByX();
  EXPECT_EQ(blockOf(x).substr(0, 4), "1bae");
  EXPECT_EQ(x.getChainIndex(), 11);

  // Covers both ends of the S-box table: 0x00 maps to 0x63, and 0x52 is the byte that maps to
  // 0x00. The inverse state below takes 0x00 back to 0x52.
  AesState forward = stateOf(*he, true, "0052" + std::string(28, '0'));
  forward.subBytes();
  EXPECT_EQ(blockOf(forward).substr(0, 6), "630063");
  AesState inverse = stateOf(*he, false, std::string(32, '0'));
  inverse.subBytes();
  EXPECT_EQ(blockOf(inverse).substr(0, 2), "52");

  // The second argument is a bit pattern and the first picks a product of bits in its expanded
  // indicator. Pattern 0 is (1-a)(1-b)(1-c)(1-d), where abcd has coefficient +1. Product 3 has one
  // bit beyond pattern 1, giving one minus sign. Product 2 lacks the bit of pattern 1, so its
  // coefficient is 0.
  EXPECT_EQ(AesState::getLiteralCoeffInIndicator(15, 0, 4), 1);
  EXPECT_EQ(AesState::getLiteralCoeffInIndicator(3, 1, 4), -1);
  EXPECT_EQ(AesState::getLiteralCoeffInIndicator(2, 1, 4), 0);
  EXPECT_EQ(AesState::getBits4to7(0xA5), 0xA);
  EXPECT_EQ(AesState::getBits0to3(0xA5), 0x5);
}

TEST(AesStateTest, RefusesStorageAndBadBlocks)
{
  auto he = deepMockup();
  AesState state(*he, true);
  std::stringstream stream;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { state.save(stream); }),
            "Saving AesState is not supported");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { state.load(stream); }),
            "Loading AesState is not supported");
  // A state insists on 16-byte blocks, whereas a plain element also takes other sizes, such as the
  // one-byte block in the bit order test.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { state.heEncrypt({Block(15)}, -1); }),
            "AES state should have blocks of size 16 bytes each. Received a block of size 15 "
            "bytes");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { state.heEncrypt({}, -1); }),
            "No data was given to encrypt in AES state");
  EXPECT_THROW(state.validate(false), assert_error);
  state.heEncrypt({Block(16)}, -1);
  // Two tiles more than the 128 that a plain element uses for blocks of the same size.
  EXPECT_EQ(state.getNumUsedTiles(), 130);
}

} // namespace
} // namespace vostrine
