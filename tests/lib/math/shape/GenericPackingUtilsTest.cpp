/*
 * Checks how tile sizes and a chain index are chosen for a tensor when only a general packing
 * option is given. Tables of cases feed getShape plain sizes, a config and a slot count, then
 * compare the tile sizes it returns or the text of its refusal. The two rules that select a
 * dimension are also called directly, with tile sizes set by hand, so their tie-breaking and their
 * "nothing found" result can be seen apart from getShape. The last test reads the chain index from
 * a requirement and from a context initialized with it.
 */
#include "hebase/BootstrapConfig.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/shape/GenericPackingUtils.h"
#include "math/shape/TTShape.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {
namespace {

using testing::expectAssertion;
using testing::messageOf;

// Leaves batchDim at the config's own default unless one is given. Writing -1 for "none" would not
// do, since an unset batch dimension and an explicit -1 are refused with different messages below.
GenericPackingConfig configOf(GenericPackingOption option, std::optional<int> batchDim = {})
{
  GenericPackingConfig config;
  config.option = option;
  if (batchDim.has_value())
    config.batchDim = *batchDim;
  return config;
}

TEST(GenericPackingUtilsTest, ShapesSpreadTheSlotsAsTheOptionAsks)
{
  struct Case
  {
    std::string name;
    std::vector<int> plainShape;
    GenericPackingConfig config;
    int numSlots;
    std::vector<int> tileSizes;
  };
  // For {3, 100} and 16 slots the tiles go {1, 1}, {2, 1}, {2, 2}, {2, 4}, {2, 8}; at {2, 2} dim 0
  // is passed over because 4 exceeds 3. SEPARATE_ELEMENTS keeps the batch dimension at tile 1,
  // while BATCH_PACKING gives it the slots.
  const std::vector<Case> cases = {
      // Dim 0 takes the first doubling (lower index on equal tiles), then no longer fits twice.
      {"low space", {3, 100}, configOf(LOW_SPACE), 16, {2, 8}},
      // Trailing size-1 dims keep tile 1; dim 0 grows beyond its size by the ratio rule.
      {"trailing ones", {4, 1, 1}, configOf(LOW_SPACE), 8, {8, 1, 1}},
      {"separate elements", {10, 6}, configOf(SEPARATE_ELEMENTS, 0), 4, {1, 4}},
      {"batch packing", {10, 6}, configOf(BATCH_PACKING, 0), 4, {4, 1}},
      {"one slot", {3, 100}, configOf(LOW_SPACE), 1, {1, 1}},
      // A slot count that is not a power of two rounds the tile up to the next one.
      {"six slots", {3, 100}, configOf(LOW_SPACE), 6, {2, 4}},
      {"one dimension", {5}, configOf(LOW_SPACE), 16, {16}},
      {"all ones", {1, 1, 1}, configOf(LOW_SPACE), 4, {4, 1, 1}},
  };
  for (const Case& c : cases) {
    const TTShape shape = GenericPackingUtils::getShape(c.plainShape, c.config, c.numSlots);
    EXPECT_EQ(shape.getTileSizes(), c.tileSizes) << c.name;
    // Only tile sizes are set in the result; the original sizes stay unset even though plainShape
    // was known.
    EXPECT_TRUE(shape.areAllDimsIncomplete()) << c.name;
  }
}

TEST(GenericPackingUtilsTest, ConfigurationsThatDoNotFitTheTensorAreRefused)
{
  struct Case
  {
    std::vector<int> plainShape;
    GenericPackingConfig config;
    std::string message;
  };
  // For a 2D tensor the valid batch dimensions are 0 and 1, so 2 and -1 test just outside both
  // ends. In the 1D case batch dimension 0 is valid, but no other dimension is left to take the
  // slots.
  const std::vector<Case> cases = {
      {{10, 6}, configOf(SEPARATE_ELEMENTS),
       "Generic packing configuration with generic packing option of SEPARATE_ELEMENTS or "
       "BATCH_PACKING must indicate a batch dimension"},
      {{10, 6}, configOf(BATCH_PACKING, 2),
       "Generic packing configuration indicates a batch dimension of 2 which is not a valid "
       "dimension for a tensor of shape [10,6]"},
      {{10, 6}, configOf(BATCH_PACKING, -1),
       "Generic packing configuration indicates a batch dimension of -1 which is not a valid "
       "dimension for a tensor of shape [10,6]"},
      {{10}, configOf(SEPARATE_ELEMENTS, 0),
       "Cannot generically pack a 1D tensor with generic packing option of SEPARATE_ELEMENTS"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { GenericPackingUtils::getShape(c.plainShape, c.config, 16); }),
              c.message);
  // An empty shape fails an assertion instead of raising runtime_error: even with nothing to skip,
  // 0 < 0 is false.
  expectAssertion([] { GenericPackingUtils::getShape({}, GenericPackingConfig(), 16); },
                  "math/GenericPackingUtils.cpp", "getShape",
                  "dimsToSkip.size() < plainShape.size()");
}

TEST(GenericPackingUtilsTest, SelectionRulesSkipTheGivenDims)
{
  const std::vector<int> sizes = {8, 8, 3};
  // A dimension can be doubled while twice its tile still fits its size. With tiles {2, 1, 1},
  // dims 1 and 2 tie and the lower index wins; with {8, 8, 2}, 16 exceeds 8 and 4 exceeds 3, hence
  // -1.
  EXPECT_EQ(GenericPackingUtils::getSmallestTileDimThatCanBeDoubled(sizes, {2, 1, 1}, {}), 1);
  EXPECT_EQ(GenericPackingUtils::getSmallestTileDimThatCanBeDoubled(sizes, {2, 1, 1}, {1}), 2);
  EXPECT_EQ(GenericPackingUtils::getSmallestTileDimThatCanBeDoubled(sizes, {8, 8, 2}, {}), -1);
  // The external size counts the tiles along a dimension, rounded up. Tiles {8, 8, 2} give 1, 1
  // and 2, so dim 2 wins; {4, 4, 4} give 2, 2 and 1, and the tie goes to dim 0.
  EXPECT_EQ(GenericPackingUtils::getHighestExternalSizeDim(sizes, {8, 8, 2}, {}), 2);
  EXPECT_EQ(GenericPackingUtils::getHighestExternalSizeDim(sizes, {4, 4, 4}, {}), 0);
  EXPECT_EQ(GenericPackingUtils::getHighestExternalSizeDim(sizes, {1, 1, 1}, {0, 1, 2}), -1);
}

TEST(GenericPackingUtilsTest, ChainIndexIsTheDepthOrOneAboveBootstrapping)
{
  HeConfigRequirement plain = HeConfigRequirement::insecure(16, 7, 40, 10);
  EXPECT_EQ(GenericPackingUtils::getChainIndex(plain), 7);

  HeConfigRequirement bootstrappable = plain;
  bootstrappable.bootstrappable = true;
  BootstrapConfig config;
  // Once bootstrappable, the index is this minimum plus one, 3 + 1 = 4, and the 7 above no longer
  // decides it.
  config.minChainIndexForBootstrapping = 3;
  bootstrappable.bootstrapConfig = config;
  EXPECT_EQ(GenericPackingUtils::getChainIndex(bootstrappable), 4);

  // The bootstrappable flag stays set while its config is removed, which is the combination the
  // assertion rejects.
  bootstrappable.bootstrapConfig.reset();
  expectAssertion([&] { GenericPackingUtils::getChainIndex(bootstrappable); },
                  "math/GenericPackingUtils.cpp", "getChainIndex",
                  "req.bootstrapConfig.has_value()");

  // The context overload has to be called after init; from then on it agrees with the overload
  // that takes the requirement.
  MockupContext he;
  expectAssertion([&] { GenericPackingUtils::getChainIndex(he); }, "math/GenericPackingUtils.cpp",
                  "getChainIndex", "he.isInitialized()");
  he.init(plain);
  EXPECT_EQ(GenericPackingUtils::getChainIndex(he), 7);
}

} // namespace
} // namespace vostrine
