/*
 * Follows numbers from a client's plain tensors through AES-CTR encryption by OpenSSL, decryption
 * under HE and packing into tile tensors, and checks that the same values come back. The pipeline
 * tests run the whole path for many number formats and bootstrap settings, and check what is
 * refused before any work starts. The packer tests take its steps apart: number to bytes, element
 * to block position, and number tiles to packed tensor, counting bootstraps and rotations. The
 * last tests save, load and merge the resulting EncryptedData, through streams and through a
 * storage directory. Mockup contexts keep chain indexes and operation counts observable.
 */
#include "AesTestSupport.h"
#include "TestUtils.h"
#include "TileTensorTestSupport.h"
#include "hebase/FileStorage.h"
#include "hebase/RunStats.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/aes/AesPipeline.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/impl/AesUtils.h"
#include "math/linear/LinearSchedule.h"
#include "math/layout/TTPermutator.h"
#include "math/shape/PermutationUtils.h"
#include "math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <sstream>
#include <thread>
#include <tuple>

namespace vostrine {
namespace {

using namespace aestest;
using testing::messageOf;
using tttest::shapeOf;

std::shared_ptr<const DoubleTensor> tensorOf(const std::vector<int>& shape,
                                             const std::vector<double>& storageOrder)
{
  // The values are taken with the first dimension running fastest, so {1.5, 4, 2.5, 5, 3.5, 6} in
  // shape {2, 3} has 1.5, 2.5, 3.5 as its first row.
  auto t = std::make_shared<DoubleTensor>(shape);
  t->init(storageOrder, true);
  return t;
}

/// {1, -2, 300} and [[1.5, 2.5, 3.5], [4, 5, 6]] (given in storage order).
std::vector<std::shared_ptr<const DoubleTensor>> exampleItems()
{
  return {tensorOf({3}, {1, -2, 300}), tensorOf({2, 3}, {1.5, 4, 2.5, 5, 3.5, 6})};
}

/// Shapes [16] and [2, 8] for the two example items, one batch.
DataPacking examplePacking()
{
  // Two items by one batch, addressed as at(item, batch). The element counts set next tell where
  // each item starts in the shared blocks: item 1 follows the three numbers of item 0.
  DataPacking packing(2, 1);
  packing.setNumSlotsInOrigTensor(3, 0);
  packing.setNumSlotsInOrigTensor(6, 1);
  packing.at(0, 0).shape = shapeOf({TTDim(3, 16)});
  packing.at(0, 0).origShape = {3};
  // The tile sizes multiply to 2 * 8 = 16, the slot count of the context used with this packing,
  // just as the single 16 of the first item does.
  packing.at(1, 0).shape = shapeOf({TTDim(2, 2), TTDim(3, 8)});
  packing.at(1, 0).origShape = {2, 3};
  return packing;
}

const Block exampleKey = aestest::counting(16);

/// The client's AES-CTR encryption of the example items.
Blocks clientBlocks(const NumberConfig& config,
                    const std::vector<std::shared_ptr<const DoubleTensor>>& items = exampleItems())
{
  // getEmptyIv() already ends in the counter value 1 that the decryption requires, so client and
  // server can both use it unchanged.
  return aestest::opensslEncrypt("ctr", exampleKey,
                                 prepareDefaultPlainBlocksForAesEncryption(items, config),
                                 AesUtils::getEmptyIv());
}

std::vector<double> decryptItem(const HeContext& he, const EncryptedData& data, size_t item)
{
  // Reads batch 0 and returns the values flattened in storage order, so they can be compared with
  // the lists the items were built from.
  const DoubleTensor values = TTEncoder(he).decryptDecodeDouble(*data.getBatch(0).getItem(item));
  return std::vector<double>(values.data(), values.data() + values.size());
}

TEST(AesPipelineTest, ExampleEndToEnd)
{
  const NumberConfig config = NumberConfig::integer(SIZE_16_BIT, SIGNED);
  const Blocks plain = prepareDefaultPlainBlocksForAesEncryption(exampleItems(), config);
  ASSERT_EQ(plain.size(), 2u);
  // Two bytes per number, low byte first: 1 is 0100, -2 is feff and 300 = 0x012c is 2c01. Item 1
  // follows directly with its fractions dropped, so 1.5 becomes 0100. Eight numbers fill the 16
  // bytes.
  EXPECT_EQ(toHex(plain[0]), "0100feff2c0101000400020005000300");
  // The ninth number, 6, starts the second block, and the remaining 15 bytes are zero, one of them
  // the high byte of the 6.
  EXPECT_EQ(toHex(plain[1]), "06" + std::string(30, '0'));
  const Blocks cipher = clientBlocks(config);
  EXPECT_EQ(toHex(cipher[0]), "7246ed6ab9c1b51e4d7bbfe360f42e0a");
  EXPECT_EQ(toHex(cipher[1]), "4fd68753999ba68ce3897a686081b09d");

  auto he = aestest::makeAesMockup(8, 16, false);
  AesKey key(*he);
  key.heEncrypt(exampleKey, false);
  EncryptedData res(*he);
  decryptDefaultAesEncryptedBlocksUnderFhe(res, cipher, key, AesUtils::getEmptyIv(), config,
                                           examplePacking());
  ASSERT_EQ(res.getNumBatches(), 1u);
  ASSERT_EQ(res.getBatch(0).getNumItems(), 2u);
  const auto first = decryptItem(*he, res, 0);
  const std::vector<double> expectedFirst = {1, -2, 300};
  const auto second = decryptItem(*he, res, 1);
  // The fractions were lost when the client turned the values into 16-bit integers: 1.5, 2.5 and
  // 3.5 come back as 1, 2 and 3.
  const std::vector<double> expectedSecond = {1, 4, 2, 5, 3, 6};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(first[i], expectedFirst[i], 1e-9);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_NEAR(second[i], expectedSecond[i], 1e-9);

  // A flipped key bit changes the numbers.
  Block wrongKey = exampleKey;
  // CTR carries no authentication, so a wrong key is not reported. The call succeeds and the
  // damage shows only in the numbers.
  wrongKey[3] ^= 0x04;
  AesKey wrong(*he);
  wrong.heEncrypt(wrongKey, false);
  EncryptedData garbled(*he);
  decryptDefaultAesEncryptedBlocksUnderFhe(garbled, cipher, wrong, AesUtils::getEmptyIv(), config,
                                           examplePacking());
  const auto changed = decryptItem(*he, garbled, 0);
  // One garbled number might happen to equal the original, so the test asks only that the three do
  // not all match.
  EXPECT_FALSE(changed[0] == 1 && changed[1] == -2 && changed[2] == 300);
}

TEST(AesPipelineTest, CompressedKeySavedAndLoaded)
{
  const NumberConfig config = NumberConfig::integer(SIZE_16_BIT, SIGNED);
  // The compressed key needs its 11 * 128 = 1408 bits in one tile, hence 2048 slots here instead
  // of 16.
  auto he = aestest::makeAesMockup(8, 2048, false);
  AesKey client(*he);
  client.heEncrypt(exampleKey, true);
  std::stringstream sent;
  client.save(sent);
  // Loading uncompresses the key, so the server can use it right away without calling
  // uncompress().
  const auto key = std::dynamic_pointer_cast<AesKey>(Saveable::load(*he, sent));
  ASSERT_NE(key, nullptr);
  DataPacking packing(1, 1);
  packing.setNumSlotsInOrigTensor(3, 0);
  packing.at(0, 0).shape = shapeOf({TTDim(3, 2048)});
  packing.at(0, 0).origShape = {3};
  EncryptedData res(*he);
  // Just the first example item is encrypted, because the packing above describes one item of
  // three numbers.
  decryptDefaultAesEncryptedBlocksUnderFhe(res, clientBlocks(config, {exampleItems()[0]}), *key,
                                           AesUtils::getEmptyIv(), config, packing);
  const auto values = decryptItem(*he, res, 0);
  EXPECT_NEAR(values[0], 1, 1e-9);
  EXPECT_NEAR(values[1], -2, 1e-9);
  EXPECT_NEAR(values[2], 300, 1e-9);
}

TEST(AesPipelineTest, OtherNumberConfigurations)
{
  auto he = aestest::makeAesMockup(6, 16, false);
  AesKey key(*he);
  key.heEncrypt(exampleKey, false);
  struct Case
  {
    std::string name;
    NumberConfig config;
    std::vector<double> values;
    std::vector<double> expected;
  };
  // The expected column differs from the input where the format cannot hold the value: uint8 cuts
  // 17.9 to 17. The fixed-point and floating-point inputs are representable exactly and must
  // return unchanged.
  const std::vector<Case> cases = {
      {"uint8", NumberConfig::integer(SIZE_8_BIT, UNSIGNED), {0, 255, 17.9}, {0, 255, 17}},
      {"fixed32",
       NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 16),
       {1.5, -2.25, 1000.125},
       {1.5, -2.25, 1000.125}},
      {"float32", NumberConfig::floatingPoint(SIZE_32_BIT), {1.0, -0.375, 1e6}, {1.0, -0.375, 1e6}},
  };
  for (const auto& c : cases) {
    const std::vector<std::shared_ptr<const DoubleTensor>> items = {tensorOf({3}, c.values)};
    DataPacking packing(1, 1);
    packing.setNumSlotsInOrigTensor(3, 0);
    packing.at(0, 0).shape = shapeOf({TTDim(3, 16)});
    packing.at(0, 0).origShape = {3};
    EncryptedData res(*he);
    decryptDefaultAesEncryptedBlocksUnderFhe(res, clientBlocks(c.config, items), key,
                                             AesUtils::getEmptyIv(), c.config, packing);
    const auto values = decryptItem(*he, res, 0);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(values[i], c.expected[i], 1e-9) << c.name << " " << i;
  }
}

// ----- Chain indexes through the pipeline -----

/// A number configuration and values it holds exactly.
struct NumberCase
{
  std::string name;
  NumberConfig config;
  std::vector<double> values;
};

/// Both ends of the range of a fixed-point (or, with no fractional bits,
/// integer) configuration and values between them.
std::vector<double> fixedPointValues(size_t width, bool isSigned, size_t fracBits)
{
  // The list below is built in whole steps of the format and scaled by this unit at the end, which
  // keeps the values exact. Its entry 1 therefore means one smallest step, not the number 1.
  const double unit = std::ldexp(1.0, -static_cast<int>(fracBits));
  // For width 8 this is 128 when signed, giving -128 to 127, and 256 when unsigned, giving 0 to
  // 255. With 7 fractional bits the signed range becomes -1 to 127/128.
  const double units = std::ldexp(1.0, static_cast<int>(width) - (isSigned ? 1 : 0));
  const double low = isSigned ? -units : 0;
  const double high = units - 1;
  std::vector<double> values = {low, high, 0, 1, std::floor(high / 3)};
  // Adds a value inside the range, negative for signed formats: at width 8 it is -25 - 1 = -26
  // when signed and 255 / 7 rounded down to 36 when unsigned.
  values.push_back(isSigned ? -std::floor(high / 5) - 1 : std::floor(high / 7));
  for (double& v : values)
    v *= unit;
  return values;
}

/// The number configurations, grouped by the work their extraction does: a
/// bit as it is; unsigned and signed numbers with integer weights (at most one
/// fractional bit) and with fractional weights; 32-bit and 16-bit floating
/// point. Every width appears in each group of integers and fixed point.
std::vector<std::vector<NumberCase>> numberKinds()
{
  std::vector<std::vector<NumberCase>> kinds = {{{"bit", NumberConfig::bit(), {1, 0, 1, 1, 0, 1}}}};
  for (NumberSigned sign : {UNSIGNED, SIGNED}) {
    const bool isSigned = sign == SIGNED;
    std::vector<NumberCase> whole;
    std::vector<NumberCase> fractional;
    // Three sizes with two configurations each give six entries in both lists, which is what the
    // sample number of a test case is reduced by.
    for (NumberSize size : {SIZE_8_BIT, SIZE_16_BIT, SIZE_32_BIT}) {
      const size_t width = NumberConfig::integer(size, sign).getNumBits();
      const std::string name = (isSigned ? "int" : "uint") + std::to_string(width);
      whole.push_back(
          {name, NumberConfig::integer(size, sign), fixedPointValues(width, isSigned, 0)});
      whole.push_back({name + "-frac1", NumberConfig::fixedPoint(size, sign, 1),
                       fixedPointValues(width, isSigned, 1)});
      // Some and all of the magnitude bits below the binary point.
      const size_t magnitude = width - (isSigned ? 1 : 0);
      // At width 8 this gives 4 and 7 fractional bits when signed, 5 and 8 when unsigned. Both
      // exceed one, so these entries have fractional weights.
      for (size_t f : {magnitude / 2 + 1, magnitude})
        fractional.push_back({name + "-frac" + std::to_string(f),
                              NumberConfig::fixedPoint(size, sign, f),
                              fixedPointValues(width, isSigned, f)});
    }
    kinds.push_back(whole);
    kinds.push_back(fractional);
  }
  // Exponents 96 and 159 are the ends that 32-bit floats decode; 1 and 30 those of 16-bit ones.
  kinds.push_back({{"float32",
                    NumberConfig::floatingPoint(SIZE_32_BIT),
                    {1.0, -0.375, 1e6, std::ldexp(1.0, -31), -1.5 * std::ldexp(1.0, 32),
                     static_cast<float>(std::numbers::pi)}}});
  // 2^-14 has the exponent field 1, and 65504 is the largest finite magnitude, with field 30.
  // 3.140625 is 1.5703125 * 2, whose fraction times 1024 is exactly 584.
  kinds.push_back({{"float16",
                    NumberConfig::floatingPoint(SIZE_16_BIT),
                    {1.5, -0.375, 1000, std::ldexp(1.0, -14), -65504, 3.140625}}});
  return kinds;
}

/// The binary16 pattern of a normal number that it holds exactly.
uint64_t float16Pattern(double value)
{
  int e = 0;
  // frexp returns m between 0.5 and 1, so the leading-one form is 2 * m with exponent e - 1. For
  // 1.5, m is 0.75 and e is 1: the exponent field is 15, the fraction 0.5 * 1024 = 512, and the
  // pattern 0x3e00.
  const double m = std::frexp(std::abs(value), &e);
  const auto exponent = static_cast<uint64_t>(e - 1 + 15);
  const auto fraction = static_cast<uint64_t>((2 * m - 1) * 1024);
  return (value < 0 ? uint64_t{1} << 15 : 0) | exponent << 10 | fraction;
}

/// Numbers of the given width laid one after the other into blocks, least
/// significant bit first, as the default layout places them.
Blocks laidOut(const std::vector<uint64_t>& patterns, size_t width)
{
  const size_t bits = AesUtils::numBitsInAesBlock;
  // Rounds up to whole blocks and yields at least one, even for an empty list.
  Blocks blocks(std::max<size_t>(1, (patterns.size() * width + bits - 1) / bits),
                Block(AesUtils::numBytesInAesBlock, 0));
  for (size_t n = 0; n < patterns.size(); ++n)
    for (size_t j = 0; j < width; ++j)
      if ((patterns[n] >> j) & 1) {
        // Bit 9 of number 1 at width 16 has position 25: block 0, byte 3, bit 1. Taking pos % 8
        // without reducing by the block first is fine because a block has 128 bits, a multiple of
        // 8.
        const size_t pos = n * width + j;
        blocks[pos / bits][pos % bits / 8] |= static_cast<uint8_t>(1u << (pos % 8));
      }
  return blocks;
}

/// The plain blocks of one item; the client's own layout where it has one.
Blocks plainBlocksOf(const NumberCase& c)
{
  // The client packer refuses bits and 16-bit floats, see the Bytes test below, so their blocks
  // are laid out by this test itself.
  if (c.config.isBit() || (c.config.isFloatingPoint() && c.config.getNumBits() == 16)) {
    std::vector<uint64_t> patterns;
    for (double v : c.values)
      patterns.push_back(c.config.isBit() ? static_cast<uint64_t>(v) : float16Pattern(v));
    return laidOut(patterns, c.config.getNumBits());
  }
  return prepareDefaultPlainBlocksForAesEncryption({tensorOf({6}, c.values)}, c.config);
}

struct LevelsCase
{
  int gap;
  int minChainIndex;
  bool automatic;
  /// Which configuration of each kind of number runs.
  size_t sample;
};

class AesPipelineLevelsTest : public ::testing::TestWithParam<LevelsCase>
{
};

// The numbers OpenSSL encrypted come back exactly, in a packed tensor that can
// still be bootstrapped: at or above the minimum chain index for bootstrapping.
TEST_P(AesPipelineLevelsTest, EveryNumberConfigurationComesBackAtOrAboveTheMinimum)
{
  const LevelsCase& levels = GetParam();
  const int slots = 4;
  auto he = aestest::makeAesMockup(levels.gap, slots, levels.automatic, levels.minChainIndex);
  AesKey key(*he);
  // One encrypted key serves all the number kinds of the case; each kind gets its own cipher
  // blocks and its own result.
  key.heEncrypt(exampleKey, false);
  DataPacking packing(1, 1);
  packing.setNumSlotsInOrigTensor(6, 0);
  // Six elements at tile size 4 need two tiles, so the packing has to fill more than one tile and
  // leave slots over.
  packing.at(0, 0).shape = shapeOf({TTDim(6, slots)});
  packing.at(0, 0).origShape = {6};
  for (const auto& kind : numberKinds()) {
    // The modulo lets one sample number serve lists of different lengths: sample 7 takes entry 1
    // of a six-entry list and entry 0 of a list with one entry.
    const NumberCase& c = kind.at(levels.sample % kind.size());
    SCOPED_TRACE(c.name);
    const Blocks cipher = aestest::opensslEncrypt("ctr", exampleKey, plainBlocksOf(c),
                                                  AesUtils::getEmptyIv());
    EncryptedData res(*he);
    // A refusal is recorded as a failure of this kind alone and the loop goes on with the next.
    // The result must not be read then, as it may hold no batch.
    try {
      decryptDefaultAesEncryptedBlocksUnderFhe(res, cipher, key, AesUtils::getEmptyIv(), c.config,
                                               packing);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused: " << e.what();
      continue;
    }
    // Below the minimum the result could no longer be bootstrapped, so a caller could not continue
    // computing on it.
    EXPECT_GE(res.getFirstItem()->getChainIndex(), levels.minChainIndex);
    const auto values = decryptItem(*he, res, 0);
    // The tolerance grows with the value: for numbers near 2^32 it is about 4.3, while up to
    // magnitude 1 it stays at 1e-9.
    for (size_t i = 0; i < c.values.size(); ++i)
      EXPECT_NEAR(values[i], c.values[i], 1e-9 * std::max(1.0, std::abs(c.values[i]))) << i;
  }
}

/// Every gap the AES plan handles itself, gaps 5 and 8 (where numbers of
/// some kinds leave the extraction at the minimum) with minimum 0 and above
/// it, and gaps left to automatic bootstrapping. Each case runs one
/// configuration of each kind of number, another one in the next case: a
/// sample of the grid, which would take minutes whole.
std::vector<LevelsCase> levelsCases()
{
  const std::vector<std::tuple<int, int, bool>> grid = {
      {5, 0, false},  {5, 2, false}, {6, 1, false},  {7, 2, false}, {8, 0, false},
      {8, 1, false},  {9, 2, false}, {10, 0, false}, {11, 1, false}, {12, 2, false},
      {13, 0, false}, {1, 1, true},  {4, 2, true},   {14, 0, true}};
  std::vector<LevelsCase> cases;
  // cases.size() is read before the new entry is added, so the samples count 0, 1, 2 and so on,
  // and neighbouring grid points run different configurations.
  for (const auto& [gap, minChainIndex, automatic] : grid)
    cases.push_back({gap, minChainIndex, automatic, cases.size()});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Grid,
                         AesPipelineLevelsTest,
                         ::testing::ValuesIn(levelsCases()),
                         [](const ::testing::TestParamInfo<LevelsCase>& info) {
                           const LevelsCase& c = info.param;
                           // GoogleTest requires unique names made of letters, digits and
                           // underscores, for instance gap5_min0_manual. A new grid point must
                           // differ from the others in at least one of the three parts.
                           return "gap" + std::to_string(c.gap) + "_min" +
                                  std::to_string(c.minChainIndex) +
                                  (c.automatic ? "_automatic" : "_manual");
                         });

TEST(AesPipelineTest, RefusalsBeforeAnyEncryption)
{
  const NumberConfig config = NumberConfig::integer(SIZE_16_BIT, SIGNED);
  const Blocks cipher = clientBlocks(config);
  auto he = aestest::makeAesMockup(8, 16, false);
  AesKey key(*he);
  key.heEncrypt(exampleKey, false);
  EncryptedData res(*he);
  Block iv2 = AesUtils::getEmptyIv();
  // Changes the counter in the last four bytes from 1 to 2.
  iv2.back() = 2;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              decryptDefaultAesEncryptedBlocksUnderFhe(res, cipher, key, iv2, config,
                                                       examplePacking());
            }),
            "The given IV is not valid. The 4 last bytes, which represent the counter, must "
            "equal 0x00000001");
  // The packing describes 3 + 6 = 9 numbers of 16 bits, 144 bits in all, which do not fit into one
  // block of 128.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              decryptDefaultAesEncryptedBlocksUnderFhe(
                  res, {cipher[0]}, key, AesUtils::getEmptyIv(), config, examplePacking());
            }),
            "The packing needs 2 AES blocks, but only 1 were given");
  DataPacking negative = examplePacking();
  // A negative count and a count of zero are refused in different ways: the first by
  // invalid_argument naming the item, the second, below, by an assertion.
  negative.setNumSlotsInOrigTensor(-1, 1);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              decryptDefaultAesEncryptedBlocksUnderFhe(res, cipher, key, AesUtils::getEmptyIv(),
                                                       config, negative);
            }),
            "The element count of item 1 is negative: -1");
  DataPacking unset(1, 1);
  unset.setNumSlotsInOrigTensor(0, 0);
  const std::string unsetMessage = messageOf<assert_error>([&] {
    decryptDefaultAesEncryptedBlocksUnderFhe(res, cipher, key, AesUtils::getEmptyIv(), config,
                                             unset);
  });
  EXPECT_NE(unsetMessage.find("numSlotsInOrigTensors.at(item) > 0"), std::string::npos);

  auto manual4 = aestest::makeAesMockup(4, 16, false);
  AesKey key4(*manual4);
  key4.heEncrypt(exampleKey, false);
  EncryptedData res4(*manual4);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              decryptDefaultAesEncryptedBlocksUnderFhe(res4, cipher, key4, AesUtils::getEmptyIv(),
                                                       config, examplePacking());
            }),
            "AES converter requires HE context with automatic bootstrapping for the given HE "
            "context");

  // A bootstrap that leaves no chain index to spend: nothing can help.
  for (bool automatic : {false, true}) {
    auto flat = aestest::makeAesMockup(0, 16, automatic, 1);
    AesKey flatKey(*flat);
    flatKey.heEncrypt(exampleKey, false);
    EncryptedData flatRes(*flat);
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                decryptDefaultAesEncryptedBlocksUnderFhe(flatRes, cipher, flatKey,
                                                         AesUtils::getEmptyIv(), config,
                                                         examplePacking());
              }),
              "AES under encryption needs a bootstrap gap of at least 1 chain index (between the "
              "minimum chain index for bootstrapping and the chain index after bootstrapping); "
              "the given HE context has a gap of 0")
        << automatic;
    // The refusal must come before anything is added to the result.
    EXPECT_EQ(flatRes.getNumBatches(), 0u);
  }

  // The key is compressed and the context cannot bootstrap. The expected message shows that the
  // context is the complaint reported.
  auto plainHe = mocktest::makeMockup({.slots = 2048, .depth = 4});
  AesKey compressed(*plainHe);
  compressed.heEncrypt(exampleKey, true);
  EncryptedData plainRes(*plainHe);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              decryptDefaultAesEncryptedBlocksUnderFhe(
                  plainRes, cipher, compressed, AesUtils::getEmptyIv(), config, examplePacking());
            }),
            "AES converter requires bootstrappable HE context");
  // The calls above that were given res all failed, and none may have left a batch in it.
  EXPECT_EQ(res.getNumBatches(), 0u);
}

// ----- Packer -----

TEST(AesTtPackerTest, Bytes)
{
  struct Case
  {
    NumberConfig config;
    double value;
    std::string bytes;
  };
  // Bytes are written low byte first. 1.0 is 0x3f800000 as a float, and -2.7 is cut towards zero
  // to -2 = 0xfffe. Fixed point scales first: 2.5 * 16 = 40 = 0x28, and -1.0 * 128 = -128 = 0x80.
  const std::vector<Case> cases = {
      {NumberConfig::floatingPoint(SIZE_32_BIT), 1.0, "0000803f"},
      {NumberConfig::integer(SIZE_16_BIT, SIGNED), -2.7, "feff"},
      {NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 4), 2.5, "28"},
      {NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7), 0.5, "40"},
      {NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7), -1.0, "80"},
      {NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 32), 0.5, "00000080"},
      {NumberConfig::integer(SIZE_32_BIT, UNSIGNED), 4294967295.0, "ffffffff"},
      {NumberConfig::integer(SIZE_32_BIT, SIGNED), -2147483648.0, "00000080"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toHex(AesTtPacker::getBytes(c.value, c.config)), c.bytes) << c.value;

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each value lies outside its format, if only just: 128 is one above the signed 8-bit maximum,
  // and 1.0 with 7 fractional bits scales to the same 128. NaN and infinity are refused too rather
  // than converted to some integer.
  const std::vector<std::pair<NumberConfig, double>> refused = {
      {NumberConfig::integer(SIZE_8_BIT, SIGNED), 128},
      {NumberConfig::integer(SIZE_8_BIT, UNSIGNED), -1},
      {NumberConfig::integer(SIZE_16_BIT, SIGNED), nan},
      {NumberConfig::integer(SIZE_32_BIT, UNSIGNED), inf},
      {NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7), 1.0},
  };
  for (const auto& [config, value] : refused)
    EXPECT_THROW(AesTtPacker::getBytes(value, config), std::invalid_argument) << value;
  const std::string message = messageOf<std::invalid_argument>([&] {
    prepareDefaultPlainBlocksForAesEncryption({tensorOf({2}, {1, 1000})},
                                              NumberConfig::integer(SIZE_8_BIT, SIGNED));
  });
  // rfind with position 0 tests for a prefix. The message has to begin with the item and the
  // element, so that a caller can find the bad number: here 1000, at index 1.
  EXPECT_EQ(message.rfind("Item 0, flat index 1: ", 0), 0u) << message;
  for (const NumberConfig& config : {NumberConfig::bit(), NumberConfig::floatingPoint(SIZE_16_BIT)})
    EXPECT_EQ(messageOf<std::runtime_error>([&] { AesTtPacker::getBytes(1, config); }),
              "Number config not supported for bytes extraction");
}

TEST(AesTtPackerTest, DefaultAndPackingLocations)
{
  // Four floats fit in a block and the items follow each other without a gap. Element 0 of item 1
  // is number 3, so block 0, position 3; element 4 is number 7, block 1, position 3; element 5 is
  // number 8 and opens block 2.
  const auto locations = AesTtPacker::getDefaultLocationsForEncryption(
      {3, 6}, NumberConfig::floatingPoint(SIZE_32_BIT));
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[0][2]->indexInBlock, 2u);
  EXPECT_EQ(locations[1][0]->indexInBlock, 3u);
  EXPECT_EQ(locations[1][0]->blockIndex, 0u);
  EXPECT_EQ(locations[1][4]->indexInBlock, 3u);
  EXPECT_EQ(locations[1][4]->blockIndex, 1u);
  EXPECT_EQ(locations[1][5]->blockIndex, 2u);
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks(locations), 3u);
  EXPECT_EQ(AesTtPacker::getNumRequiredBatches(locations, 2), 2u);
  // Even when no element is used, one block is required.
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks({{std::nullopt}}), 1u);
  EXPECT_THROW(AesTtPacker::getNumRequiredBatches(locations, 0), std::invalid_argument);

  const NumberConfig uint8 = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  std::vector<double> first(10);
  std::vector<double> second(10);
  for (int i = 0; i < 10; ++i) {
    first[i] = i + 1;
    second[i] = i + 101;
  }
  const Blocks blocks = prepareDefaultPlainBlocksForAesEncryption(
      {tensorOf({10}, first), tensorOf({10}, second)}, uint8);
  ASSERT_EQ(blocks.size(), 2u);
  // The first block takes the ten numbers of item 0 and six of item 1, from 0x65 = 101 to 0x6a =
  // 106. The other four go into the second block, followed by twelve zero bytes.
  EXPECT_EQ(toHex(blocks[0]), "0102030405060708090a65666768696a");
  EXPECT_EQ(toHex(blocks[1]), "6b6c6d6e" + std::string(24, '0'));
  EXPECT_EQ(prepareDefaultPlainBlocksForAesEncryption({}, uint8), Blocks({Block(16, 0)}));

  // A packing that uses element 2 first, then 0; element 1 is never sent.
  DataPacking packing(1, 2);
  packing.setNumSlotsInOrigTensor(3, 0);
  for (size_t b = 0; b < 2; ++b) {
    packing.at(0, b).shape = shapeOf({TTDim(1, 4)});
    packing.at(0, b).origShape = {3};
  }
  // Positions are given out in the order in which the packing first uses the elements, batch by
  // batch: element 2 gets position 0 and element 0 position 1. Element 1 is unused and has no
  // location.
  packing.at(0, 0).packedToOrigTensorMapping = {2};
  packing.at(0, 1).packedToOrigTensorMapping = {0};
  const auto used = AesTtPacker::getLocationsForEncryption(packing, uint8);
  EXPECT_EQ(used[0][2]->indexInBlock, 0u);
  EXPECT_EQ(used[0][0]->indexInBlock, 1u);
  EXPECT_FALSE(used[0][1].has_value());

  DataPacking unset(1, 1);
  const std::string message = messageOf<assert_error>([&] { unset.validate(); });
  EXPECT_NE(message.find("numSlotsInOrigTensors.at(item) > 0"), std::string::npos);
}

TEST(AesTtPackerTest, PacksNumberTilesByTheMapping)
{
  auto he = mocktest::makeMockup({.slots = 4, .depth = 4});
  const Encoder encoder(*he);
  // Two AES batches of two number tiles: tile v of batch b holds 100b + 10v + slot.
  AesTtPacker::BatchesOfBlocks numbers(2);
  for (int b = 0; b < 2; ++b)
    for (int v = 0; v < 2; ++v) {
      std::vector<double> values;
      for (int s = 0; s < 4; ++s)
        values.push_back(100 * b + 10 * v + s);
      auto tile = std::make_shared<CTile>(*he);
      encoder.encodeEncrypt(*tile, values);
      numbers[b].push_back(tile);
    }
  // Element e at block e, position 1 (blocks 4 and 5 lie in the second batch).
  AesTtPacker::Locations locations;
  // The location holds the position in the block first and the block second. Position 1 selects
  // tile 1 of a batch, and block e lies in batch e / 4 at slot e % 4; the tiles at position 0 are
  // not read.
  for (size_t e = 0; e < 6; ++e)
    locations.push_back(NumberLocation{1, e});
  TensorPacking packing;
  packing.shape = shapeOf({TTDim(2, 2), TTDim(2, 2)});
  packing.origShape = {6};
  packing.packedToOrigTensorMapping = {5, 0, 3, 4};
  CTileTensor out(*he);
  AesTtPacker::pack(out, packing, numbers, locations);
  const DoubleTensor values = TTEncoder(*he).decryptDecodeDouble(out);
  // Element 5 lies in batch 1, tile 1, slot 1 and so holds 100 + 10 + 1 = 111. Elements 0, 3 and 4
  // give 10, 13 and 110 in the same way.
  EXPECT_EQ(std::vector<double>(values.data(), values.data() + 4),
            std::vector<double>({111, 10, 13, 110}));
  const auto cords = packing.getPackedToOrigCordsMapping(1);
  // With the first dimension fastest, packed coordinate {1, 0} is flat position 1, which the
  // mapping fills with element 0. {1, 1} is position 3 and holds element 4.
  EXPECT_EQ(cords.at({1, 0}), std::vector<int>({0}));
  EXPECT_EQ(cords.at({1, 1}), std::vector<int>({4}));
}

namespace {

/// One AES batch of two number tiles at chainIndex: tile v holds 10 v + slot.
AesTtPacker::BatchesOfBlocks numberTilesAt(const HeContext& he, int chainIndex)
{
  const Encoder encoder(he);
  AesTtPacker::BatchesOfBlocks numbers(1);
  for (int v = 0; v < 2; ++v) {
    auto tile = std::make_shared<CTile>(he);
    // Encrypting directly at the given chain index puts the tiles where a finished AES computation
    // might leave them, without running one.
    encoder.encodeEncrypt(
        *tile, std::vector<double>{10.0 * v, 10.0 * v + 1, 10.0 * v + 2, 10.0 * v + 3},
        chainIndex);
    numbers[0].push_back(tile);
  }
  return numbers;
}

/// Element e at position e / 4 of block e % 4: number tile e / 4, slot e % 4.
AesTtPacker::Locations locationsOfEight()
{
  AesTtPacker::Locations locations;
  for (size_t e = 0; e < 8; ++e)
    locations.push_back(NumberLocation{e / 4, e % 4});
  return locations;
}

/// Eight elements in one tile of 4 x 2, by the mapping (identity when empty).
TensorPacking packingOfEight(const std::vector<int>& mapping)
{
  TensorPacking packing;
  // Size 8 at tile size 4 spans two tiles of four slots, laid out like the two number tiles. An
  // identity mapping therefore moves whole tiles.
  packing.shape = shapeOf({TTDim(8, 4)});
  packing.origShape = {8};
  packing.packedToOrigTensorMapping = mapping;
  return packing;
}

/// out holds the eight elements of numberTilesAt, permuted by mapping.
void expectPacked(const HeContext& he, const CTileTensor& out, const std::vector<int>& mapping)
{
  const DoubleTensor values = TTEncoder(he).decryptDecodeDouble(out);
  for (int p = 0; p < 8; ++p) {
    // An empty mapping means that packed position p holds element p.
    const int e = mapping.empty() ? p : mapping[p];
    EXPECT_EQ(values.data()[p], 10 * (e / 4) + e % 4) << "packed element " << p;
  }
}

/// The caller's number tiles are still at chainIndex with their values.
void expectUnchanged(const HeContext& he, const AesTtPacker::BatchesOfBlocks& numbers, int chainIndex)
{
  const Encoder encoder(he);
  for (int v = 0; v < 2; ++v) {
    // Had the packer bootstrapped a tile in place, its chain index would have risen, which the
    // values alone would not reveal.
    EXPECT_EQ(chainIndex, numbers[0][v]->getChainIndex()) << "tile " << v;
    std::vector<double> values = encoder.decryptDecodeDouble(*numbers[0][v]);
    values.resize(4);
    EXPECT_EQ((std::vector<double>{10.0 * v, 10.0 * v + 1, 10.0 * v + 2, 10.0 * v + 3}), values)
        << "tile " << v;
  }
}

// Swapping elements 0 and 1 happens inside one tile, so slots must be masked out and rotated.
// Moving whole tiles cannot produce this order.
const std::vector<int> SWAPPED_PAIR{1, 0, 2, 3, 4, 5, 6, 7};

} // namespace

// Number tiles that the AES plan left at the minimum chain index for
// bootstrapping are bootstrapped as copies before a permutation that masks
// them, once per pack; a permutation of whole tiles takes no chain index and
// leaves them where they are. The caller's tiles never change.
TEST(AesTtPackerTest, BootstrapsCopiesOfNumberTilesAtTheMinimumBeforeAMask)
{
  // The number tiles are made at this very index, so none is left to spend on a mask unless they
  // are bootstrapped first.
  const int minimum = 1;
  auto he = aestest::makeAesMockup(5, 4, false, minimum);
  struct Case
  {
    std::string name;
    std::vector<int> mapping;
    int bootstraps;
  };
  const std::vector<Case> cases = {
      {"whole tiles", {}, 0},
      {"swapped pair", SWAPPED_PAIR, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AesTtPacker::BatchesOfBlocks numbers = numberTilesAt(*he, minimum);
    he->startOperationCountTrack();
    // Two items from the same number tiles, each packed on its own.
    for (int item = 0; item < 2; ++item) {
      CTileTensor out(*he);
      AesTtPacker::pack(out, packingOfEight(c.mapping), numbers, locationsOfEight());
      // Holds with and without a bootstrap: the packed tensor itself must remain bootstrappable.
      EXPECT_GE(out.getChainIndex(), minimum);
      expectPacked(*he, out, c.mapping);
    }
    he->stopOperationCountTrack();
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::bootstrap), c.bootstraps);
    expectUnchanged(*he, numbers, minimum);
  }
}

// Packing an EncryptedData bootstraps each number tile once for all its items
// and batches, also where automatic bootstrapping would bootstrap again.
TEST(AesTtPackerTest, BootstrapsEachNumberTileOncePerPack)
{
  const int minimum = 1;
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic bootstrapping" : "bootstrappable");
    auto he = aestest::makeAesMockup(5, 4, automatic, minimum);
    const AesTtPacker::BatchesOfBlocks numbers = numberTilesAt(*he, minimum);
    // Two items in two batches are four packed tensors, all drawing on the same two number tiles.
    DataPacking packing(2, 2);
    for (size_t item = 0; item < 2; ++item) {
      packing.setNumSlotsInOrigTensor(8, item);
      for (size_t b = 0; b < 2; ++b)
        packing.at(item, b) = packingOfEight(SWAPPED_PAIR);
    }
    const AesTtPacker::ItemsLocations locations(2, locationsOfEight());
    EncryptedData out(*he);
    he->startOperationCountTrack();
    AesTtPacker::pack(out, packing, numbers, locations);
    he->stopOperationCountTrack();
    // One bootstrap for each number tile, so the copies are shared within this one call. Packing
    // the four tensors by separate calls would take eight.
    EXPECT_EQ(2, he->getRunStats()->getOperationCount(RunStats::bootstrap));
    ASSERT_EQ(2u, out.getNumBatches());
    for (size_t b = 0; b < 2; ++b)
      for (size_t item = 0; item < 2; ++item)
        expectPacked(*he, *out.getBatch(b).getItem(item), SWAPPED_PAIR);
    expectUnchanged(*he, numbers, minimum);
  }
}

// Two threads packing from batches that share number tiles: each bootstraps
// its own copies, and the shared tiles are only read (run under
// ThreadSanitizer).
TEST(AesTtPackerTest, TwoThreadsPackFromSharedNumberTiles)
{
  const int minimum = 1;
  auto he = aestest::makeAesMockup(5, 4, true, minimum);
  const AesTtPacker::BatchesOfBlocks numbers = numberTilesAt(*he, minimum);
  // The second caller's batches hold the same tiles in another batch list.
  const AesTtPacker::BatchesOfBlocks shared{numbers[0]};
  // Each thread writes only to its own entry here and in errors, and neither vector changes its
  // size while the threads run, so no lock is needed.
  std::vector<CTileTensor> outs(2, CTileTensor(*he));
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // An exception that leaves a thread's function ends the whole program, so its text is stored
      // and checked after the join. The index i is captured by value because the loop goes on
      // changing it.
      try {
        for (int round = 0; round < 3; ++round)
          AesTtPacker::pack(outs[i], packingOfEight(SWAPPED_PAIR), i == 0 ? numbers : shared,
                            locationsOfEight());
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  // Joining comes before any result is read; until then the threads may still be writing to outs
  // and errors.
  for (std::thread& t : threads)
    t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ("", errors[i]);
    expectPacked(*he, outs[i], SWAPPED_PAIR);
  }
  expectUnchanged(*he, numbers, minimum);
}

// Many rotation amounts per number tile: the permutator takes baby and giant
// steps, with the counts of its schedule.
TEST(AesTtPackerTest, PacksScatteredNumbersByBabyAndGiantSteps)
{
  auto he = mocktest::makeMockup({.slots = 64, .depth = 4});
  const Encoder encoder(*he);
  // One AES batch of two number tiles: slot s of tile v holds element 64 v + s,
  // of value 100 v + s.
  AesTtPacker::BatchesOfBlocks numbers(1);
  for (int v = 0; v < 2; ++v) {
    std::vector<double> values;
    for (int s = 0; s < 64; ++s)
      values.push_back(100 * v + s);
    auto tile = std::make_shared<CTile>(*he);
    encoder.encodeEncrypt(*tile, values);
    numbers[0].push_back(tile);
  }
  AesTtPacker::Locations locations;
  for (size_t e = 0; e < 128; ++e)
    locations.push_back(NumberLocation{e / 64, e % 64});
  TensorPacking packing;
  packing.shape = shapeOf({TTDim(8, 8), TTDim(16, 8)});
  packing.origShape = {128};
  // 37 is odd and so shares no factor with 128, which makes this a true permutation using each
  // element once: 0, 37, 74, 111, 20 and so on. Neighbouring elements end up far apart, which
  // calls for many different rotations.
  for (int pos = 0; pos < 128; ++pos)
    packing.packedToOrigTensorMapping.push_back(37 * pos % 128);

  // The same permutation, built here to read its schedule.
  TTPermutator::DetailsMap map;
  // pos counts along with the visits, so this relies on the coordinates being visited in the order
  // of the packed positions, the same order the mapping is indexed by.
  int pos = 0;
  PermutationUtils::forEachCoordinate({8, 16}, [&](const std::vector<int>& c) {
    const int e = packing.packedToOrigTensorMapping[pos++];
    // Must name the same tile and slot as the locations above, or the schedule would belong to
    // another permutation.
    map[c] = FlatIndexDetails(e / 64, e % 64);
  });
  const TTPermutator permutator(numbers[0], map, packing.shape, 1.0);
  const LinearSchedule schedule = permutator.getSchedule(maxTeamSize());
  // Guards the point of the test: if the permutation became simple enough to need no baby and
  // giant steps, the rotation count below would prove little.
  EXPECT_FALSE(schedule.getBabyGiantSources().empty());

  CTileTensor out(*he);
  he->startOperationCountTrack();
  AesTtPacker::pack(out, packing, numbers, locations);
  he->stopOperationCountTrack();
  // The expected count is read from the schedule instead of being written as a number, so it
  // follows changes in how the schedule is chosen.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::rotate), schedule.getKeySwitches());
  const DoubleTensor values = TTEncoder(*he).decryptDecodeDouble(out);
  for (int p = 0; p < 128; ++p) {
    const int e = packing.packedToOrigTensorMapping[p];
    // Packed position 2 takes element 74, which is slot 10 of tile 1 and so holds 100 + 10 = 110.
    EXPECT_EQ(values.data()[p], 100 * (e / 64) + e % 64) << "packed element " << p;
  }
}

// ----- Encrypted data -----

std::shared_ptr<const CTileTensor> smallTensor(const HeContext& he, double value)
{
  auto tensor = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*tensor, shapeOf({TTDim(4, 4)}),
                              *tensorOf({4}, {value, value, value, value}));
  return tensor;
}

EncryptedBatch batchOf(const HeContext& he, double value)
{
  EncryptedBatch batch(he);
  batch.addItem(smallTensor(he, value));
  return batch;
}

double firstValue(const HeContext& he, const EncryptedData& data, size_t b)
{
  return TTEncoder(he).decryptDecodeDouble(*data.getBatch(b).getItem(0)).data()[0];
}

class EncryptedDataTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mocktest::makeMockup({.slots = 4, .depth = 4});
  // The process id keeps test processes that run at the same time in one directory from sharing
  // storage files.
  std::string dir = "encrypted-data-storage-" + std::to_string(::getpid());

  // Runs after a failed assertion too, so no files are left for the next test, which uses the same
  // name.
  void TearDown() override { boost::filesystem::remove_all(dir); }
};

TEST_F(EncryptedDataTest, StreamsAndTheirChecks)
{
  EncryptedData empty(*he);
  std::stringstream stream;
  empty.save(stream);
  std::stringstream header;
  empty.saveHeader(header);
  // An empty object takes 16 bytes beyond its header: the 8-byte batch count of the metadata and
  // the 8-byte count that opens the body.
  EXPECT_EQ(stream.str().size(), header.str().size() + 16);
  EXPECT_EQ(loadEncryptedData(*he, stream)->getNumBatches(), 0u);

  EncryptedData data(*he);
  data.addBatch(batchOf(*he, 1));
  data.addBatch(batchOf(*he, 2));
  std::stringstream saved;
  data.save(saved);
  const auto loaded = loadEncryptedData(*he, saved);
  ASSERT_EQ(loaded->getNumBatches(), 2u);
  EXPECT_NEAR(firstValue(*he, *loaded, 1), 2, 1e-9);
  EXPECT_NEAR(loaded->getFirstItem()->getShape().getDim(0).getTileSize(), 4, 0);
  // The stream itself is good. The load is refused because the target already holds two batches,
  // and loading needs an empty object.
  std::stringstream again(saved.str());
  const std::string notEmpty = messageOf<assert_error>([&] { data.load(again); });
  EXPECT_NE(notEmpty.find("batches.empty()"), std::string::npos) << notEmpty;
  EXPECT_THROW(data.getBatch(2), assert_error);

  // Metadata saying 2 batches and a body saying 3.
  std::string bytes = saved.str();
  std::stringstream dataHeader;
  data.saveHeader(dataHeader);
  // Skipping the header and the 8 bytes of the metadata count leads to the count of the body,
  // whose value changes from 2 to 3 while the metadata still says 2.
  bytes[dataHeader.str().size() + 8] = 3;
  std::stringstream mismatched(bytes);
  EncryptedData target(*he);
  const std::string mismatch = messageOf<assert_error>([&] { target.load(mismatched); });
  EXPECT_NE(mismatch.find("numElementsToLoad == numBatches"), std::string::npos) << mismatch;

  std::stringstream batchStream;
  // A valid stream of another type. The error names both the expected and the found type instead
  // of misreading the content.
  batchOf(*he, 3).save(batchStream);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { loadEncryptedData(*he, batchStream); }),
            "Expected input to contain an object of type EncryptedData. Instead found "
            "EncryptedBatch");

  std::ostringstream none;
  data.debugPrint("title", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST_F(EncryptedDataTest, OutputAndInputStorage)
{
  {
    // The inner scope destroys the writing object before its files are opened for reading, so the
    // read below depends on what is in storage and on nothing still in memory.
    EncryptedData data(*he);
    data.attachOutputStorage(std::make_shared<FileStorage>(dir, true));
    for (double v : {1.0, 2.0, 3.0})
      data.addBatch(batchOf(*he, v));
    EXPECT_EQ(data.getNumBatches(), 3u);
    // Called after the last batch and before the files are checked; the header and metadata have
    // to be there along with the three batches for the directory to be loadable.
    data.flushToStorage();
    for (const char* name : {"header", "metadata", "batch-0", "batch-1", "batch-2"})
      EXPECT_TRUE(boost::filesystem::exists(dir + "/" + name)) << name;
  }
  const auto stored = loadEncryptedData(*he, std::make_shared<FileStorage>(dir, false));
  ASSERT_EQ(stored->getNumBatches(), 3u);
  EXPECT_NEAR(firstValue(*he, *stored, 2), 3, 1e-9);
  // An object loaded from storage is a source to read from and takes no further batches.
  EXPECT_THROW(stored->addBatch(batchOf(*he, 4)), std::runtime_error);

  // A storage-backed source is read batch by batch, not skipped.
  EncryptedData merged(*he);
  merged.addBatch(batchOf(*he, 0));
  merged.addEncryptedData(*stored);
  ASSERT_EQ(merged.getNumBatches(), 4u);
  // The batch already present stays at index 0 and the three stored ones follow it, so index 3 is
  // the last stored batch, with value 3.
  EXPECT_NEAR(firstValue(*he, merged, 3), 3, 1e-9);
}

} // namespace
} // namespace vostrine
