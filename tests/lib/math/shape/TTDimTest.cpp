/*
 * Checks a single tile tensor dimension from construction through its setters to its saved bytes.
 * Tables pair a dimension with the text, sizes or error message expected of it, and the text form
 * serves as a compact way to see the state after a change. A rule runs through the failure tests:
 * a refused setter or load must leave the dimension exactly as it was, which a shared helper
 * verifies beyond plain equality. Records are tested both by round trip and by handwritten bytes
 * that break one rule or another.
 */
#include "math/shape/TTDim.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;
using vostrine::testing::bytes;
using vostrine::testing::messageOf;
using vostrine::testing::savedBytes;

namespace {

// Leaving out the external size keeps the smallest one that fits, so 10 elements over tiles of 4
// take 3 tiles. A given size is applied afterwards through the setter, which refuses values below
// that minimum.
TTDim interleaved(int originalSize, int tileSize, int externalSize = -1)
{
  TTDim dim(originalSize, tileSize, 1, false, true);
  if (externalSize != -1)
    dim.setInterleavedExternalSize(externalSize);
  return dim;
}

// Builds an ordinary dimension first and then turns it diagonal. The setter wants a positive block
// size that is a multiple of the tile size, such as 8 for 4 but not 6, and a dimension index of 0
// or 1.
TTDim diagonalized(int originalSize, int tileSize, int blockSize, int dimIndex)
{
  TTDim dim(originalSize, tileSize);
  dim.setDiagonalized(true, blockSize, dimIndex);
  return dim;
}

TTDim complexPacked(int originalSize, int tileSize, int numDuplicated = 1)
{
  return TTDim(originalSize, tileSize, numDuplicated, false, false, true);
}

/// The dimension a record loads into, checked to be untouched by a failed load.
TTDim loadTarget() { return interleaved(10, 4, 4); }

// Plain equality passes over the block size on diagonal index 1, so it alone would miss a change
// there. The block size is therefore compared separately, and the text and saved bytes are
// compared as further evidence of identical state.
void expectSameDim(const TTDim& actual, const TTDim& expected)
{
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actual.toString(), expected.toString());
  EXPECT_EQ(actual.getDiagonalizedBlockSize(), expected.getDiagonalizedBlockSize());
  EXPECT_EQ(savedBytes(actual), savedBytes(expected));
}

} // namespace

TEST(TTDimTest, TextForm)
{
  // A star stands for a duplicated element, followed by the number of copies unless they fill the
  // tile. A tile size of 1 is left out, and the number after a tilde appears just when the
  // external size is above the minimum: 10 over 4 needs 3, so 4 is printed. Diagonal layout leaves
  // no mark here; the shape prints it.
  const std::vector<std::pair<TTDim, std::string>> cases = {
      {TTDim(4, 8), "4/8"},
      {TTDim(3, 1), "3"},
      {TTDim(-1, 4), "-1/4"},
      {TTDim(1, 16, 16), "*/16"},
      {TTDim(1, 16, 4), "*4/16"},
      {TTDim(5, 8, 1, true), "5?/8"},
      {interleaved(10, 4), "10~/4"},
      {interleaved(10, 4, 4), "10~4/4"},
      {interleaved(-1, 4, 2), "-1~2/4"},
      {complexPacked(10, 4), "10(c)/4"},
      {complexPacked(1, 4, 8), "*(c)/4"},
      {complexPacked(1, 8, 4), "*4(c)/8"},
      {diagonalized(16, 2, 8, 0), "16/2"},
  };
  for (const auto& [dim, text] : cases) {
    EXPECT_EQ(dim.toString(), text);
    // Title and verbosity change nothing.
    std::ostringstream out;
    dim.debugPrint("title", VERBOSITY_NONE, out);
    EXPECT_EQ(out.str(), text);
  }
}

TEST(TTDimTest, DerivedSizes)
{
  // Expected sizes for one dimension. Unused slots are the external size times the tile size, less
  // the used slots: 10 elements over tiles of 4 take 3 tiles, so 12 - 10 = 2 are unused.
  struct Case
  {
    TTDim dim;
    int originalSlots;
    int externalSize;
    int usedSlots;
    int unusedSlots;
    // Interleaving with a larger external size spreads the elements thinner: 10 elements over 4
    // tiles put at most 3 in a tile, although each has room for 4.
    int maxUsedSlotsInTile;
  };
  // In the diagonal rows at the end, 12 rows in blocks of 8 need two blocks of 4 tiles, so the
  // external size is 8 and 16 - 12 = 4 slots stay unused. On index 1 no rounding to blocks takes
  // place, and 12 / 2 gives 6.
  const std::vector<Case> cases = {
      {TTDim(10, 4), 10, 3, 10, 2, 4},
      {TTDim(3, 4), 3, 1, 3, 1, 3},
      {TTDim(7, 1), 7, 7, 7, 0, 1},
      {TTDim(1, 16, 16), 1, 1, 16, 0, 16},
      {TTDim(1, 16, 4), 1, 1, 4, 12, 4},
      {interleaved(10, 4), 10, 3, 10, 2, 4},
      {interleaved(10, 4, 4), 10, 4, 10, 6, 3},
      {complexPacked(10, 4), 6, 2, 6, 2, 4},
      {complexPacked(16, 4), 8, 2, 8, 0, 4},
      {complexPacked(6, 4), 4, 1, 4, 0, 6},
      {complexPacked(1, 4, 8), 1, 1, 4, 0, 8},
      // Diagonal rows are rounded up to whole blocks.
      {diagonalized(12, 2, 8, 0), 12, 8, 12, 4, 2},
      {diagonalized(12, 2, 8, 1), 12, 6, 12, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dim.toString());
    EXPECT_EQ(c.dim.getOriginalSizeSlots(), c.originalSlots);
    EXPECT_EQ(c.dim.getExternalSize(), c.externalSize);
    EXPECT_EQ(c.dim.getNumUsedSlots(), c.usedSlots);
    EXPECT_EQ(c.dim.getNumUnusedSlots(), c.unusedSlots);
    EXPECT_EQ(c.dim.getMaxUsedSlotsInTile(), c.maxUsedSlotsInTile);
  }

  // An incomplete dimension reports -1 for the sizes that depend on its original size, so a caller
  // must test for -1 before doing arithmetic. The complex-packed slot query below throws instead.
  const TTDim incomplete(-1, 4);
  EXPECT_EQ(incomplete.getExternalSize(), -1);
  EXPECT_EQ(incomplete.getMinimalExternalSize(), -1);
  EXPECT_EQ(incomplete.getNumUsedSlots(), -1);
  EXPECT_EQ(incomplete.getNumUnusedSlots(), -1);
  EXPECT_EQ(messageOf<std::runtime_error>([] { complexPacked(-1, 4).getOriginalSizeSlots(); }),
            "Can't compute original size slots for incomplete dims");
}

TEST(TTDimTest, DuplicationQueries)
{
  EXPECT_TRUE(TTDim(1, 16, 16).isFullyDuplicated());
  EXPECT_FALSE(TTDim(1, 16, 4).isFullyDuplicated());
  // Two values share a complex slot, so filling a tile of 4 slots takes 8 copies, not 4.
  EXPECT_TRUE(complexPacked(1, 4, 8).isFullyDuplicated());
  EXPECT_EQ(complexPacked(1, 4, 8).getNumDuplicatedSlots(), 4);

  // The argument says whether unknown values in the unused slots may be disregarded. It lifts that
  // one obstacle; partial duplication, a size above 1 and diagonal layout still rule it out even
  // when it is true.
  EXPECT_TRUE(TTDim(1, 8).canBecomeFullyDuplicated(false));
  EXPECT_TRUE(TTDim(1, 8, 8).canBecomeFullyDuplicated(false));
  EXPECT_FALSE(TTDim(1, 8, 4).canBecomeFullyDuplicated(true));
  EXPECT_FALSE(TTDim(2, 8).canBecomeFullyDuplicated(true));
  EXPECT_FALSE(TTDim(1, 8, 1, true).canBecomeFullyDuplicated(false));
  EXPECT_TRUE(TTDim(1, 8, 1, true).canBecomeFullyDuplicated(true));
  EXPECT_FALSE(diagonalized(1, 8, 8, 1).canBecomeFullyDuplicated(true));
}

TEST(TTDimTest, EqualityOnOriginalSlots)
{
  // The final argument decides whether the external sizes must agree too. Unknown unused slots do
  // not matter here even with true, since the comparison concerns the slots that hold elements.
  EXPECT_TRUE(TTDim(10, 4).isEqualOnOriginalSlots(TTDim(10, 4, 1, true), true));
  EXPECT_FALSE(TTDim(10, 4).isEqualOnOriginalSlots(TTDim(9, 4), true));
  EXPECT_FALSE(TTDim(10, 4).isEqualOnOriginalSlots(interleaved(10, 4), false));
  // An unknown original size cannot be shown to match, so even two identical incomplete dimensions
  // compare as unequal.
  EXPECT_FALSE(TTDim(-1, 4).isEqualOnOriginalSlots(TTDim(-1, 4), false));
  // Sizes 3 and 4 along the external side are accepted with false and told apart with true.
  EXPECT_TRUE(interleaved(10, 4).isEqualOnOriginalSlots(interleaved(10, 4, 4), false));
  EXPECT_FALSE(interleaved(10, 4).isEqualOnOriginalSlots(interleaved(10, 4, 4), true));
  EXPECT_FALSE(diagonalized(8, 4, 8, 1).isEqualOnOriginalSlots(TTDim(8, 4), false));
}

TEST(TTDimTest, ConstructionRefusesInvalidValues)
{
  // Each lambda builds a temporary and drops it; the constructor's exception is the whole result.
  // Running them through a table keeps the message next to the values that trigger it.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { TTDim(-1, 4, 2); }, "Incomplete shape must not have duplicated or unknown values"},
      {[] { TTDim(-1, 4, 1, true); },
       "Incomplete shape must not have duplicated or unknown values"},
      {[] { TTDim(0, 4); },
       "Original size must be a positive number (or -1 to mark an incomplete dimension)"},
      {[] { TTDim(-2, 4); },
       "Original size must be a positive number (or -1 to mark an incomplete dimension)"},
      {[] { TTDim(3, 0); }, "Tile size must be a positive number"},
      {[] { TTDim(3, -4); }, "Tile size must be a positive number"},
      {[] { TTDim(3, 6); }, "Tile size must be a power of 2"},
      {[] { TTDim(1, 4, 0); }, "Number of duplicated values must be a positive number"},
      {[] { TTDim(1, 4, 8); }, "Number of duplicated values must not exceed the size of the tile"},
      {[] { TTDim(2, 4, 2); },
       "Cannot have duplicated values when original size is greater than 1"},
      {[] { TTDim(4, 4, 1, true); },
       "Cannot have unknown values: dimension sizes leave no unused slots"},
      {[] { TTDim(1, 4, 4, true); },
       "Cannot have unknown values: dimension duplicated values leave no unused slots "},
      {[] { TTDim(4, 4, 1, false, true, true); },
       "complex-packing currently does not support the interleaved mode"},
      // Two values share a complex slot: odd counts are refused in the user's terms.
      {[] { complexPacked(3, 4); },
       "complex-packing currently supports only even number of values"},
      {[] { complexPacked(7, 16); },
       "complex-packing currently supports only even number of values"},
      {[] { complexPacked(1, 8, 3); },
       "complex-packing currently supports only even number of duplicated values"},
  };
  for (const auto& [construct, message] : cases)
    EXPECT_EQ(messageOf<std::invalid_argument>(construct), message);

  // Unknown unused slots need unused slots, which interleaving may leave.
  EXPECT_EQ(TTDim(4, 4, 1, true, true).toString(), "4?~/4");
  // A dim of tile size 1 that is not duplicated has one used slot per tile:
  // spread over more tiles than elements, the others are unused.
  TTDim spread = interleaved(1, 1, 2);
  spread.setUnusedSlotsUnknown();
  EXPECT_EQ(spread.toString(), "1?~2");
  // Complex packing halves the duplicated slots.
  EXPECT_EQ(complexPacked(1, 4, 8).getNumDuplicatedSlots(), 4);

  // This refusal is a runtime_error while those in the table are invalid_argument. Neither type
  // derives from the other, so code catching one would miss the other.
  EXPECT_EQ(messageOf<std::runtime_error>([] { complexPacked(1, 4); }),
            "Dimension 1(c)/4 is complex packed with original size 1 and num duplications 1");
}

// Setters must be all or nothing: each row applies one invalid change to a copy and then compares
// that copy with its starting state. A setter that stored a value before validating it would fail
// here even with the right message.
TEST(TTDimTest, RefusedChangeLeavesDimensionUnchanged)
{
  struct Case
  {
    TTDim start;
    // Takes the dimension by reference so that the change acts on the test's own copy and leaves
    // the start value in the table available for comparison.
    std::function<void(TTDim&)> change;
    std::string message;
  };
  // Messages about interleaving describe the attempted state, not the current one. Growing 3~/4 to
  // 10 while keeping its external size of 1 is reported as 10~1/4, because 10 elements over tiles
  // of 4 need at least 3 tiles.
  const std::vector<Case> cases = {
      {TTDim(1, 16, 16), [](TTDim& d) { d.setAreUnusedSlotsUnknown(true); },
       "Cannot have unknown values: dimension duplicated values leave no unused slots "},
      {TTDim(3, 4), [](TTDim& d) { d.setTileSize(6); }, "Tile size must be a power of 2"},
      {TTDim(3, 4), [](TTDim& d) { d.setOriginalSize(0); },
       "Original size must be a positive number (or -1 to mark an incomplete dimension)"},
      {TTDim(3, 4), [](TTDim& d) { d.setNumDuplicated(2); },
       "Cannot have duplicated values when original size is greater than 1"},
      {TTDim(6, 4, 1, true), [](TTDim& d) { d.setIsComplexPacked(true); },
       "Cannot have unknown values: dimension sizes leave no unused slots"},
      {complexPacked(10, 4), [](TTDim& d) { d.setInterleaved(true); },
       "complex-packing currently does not support the interleaved mode"},
      {interleaved(10, 4), [](TTDim& d) { d.setInterleavedExternalSize(2); },
       "Trying to set to dim [10~/4] an external size 2 smaller than the minimum 3"},
      {interleaved(10, 4, 4), [](TTDim& d) { d.reduceOriginalSize(9, 2); },
       "Interleaved external size 2 is smaller than the minimum 3 in dim [9~2/4]"},
      {interleaved(3, 4), [](TTDim& d) { d.setOriginalSize(10, true); },
       "Interleaved external size 1 is smaller than the minimum 3 in dim [10~1/4]"},
      {interleaved(1, 4, 2), [](TTDim& d) { d.setNumDuplicated(2); },
       "Cannot have duplicated values when external size is greater than 1"},
      {TTDim(1, 4, 1, true), [](TTDim& d) { d.duplicate(); },
       "Cannot have unknown values: dimension duplicated values leave no unused slots "},
      {TTDim(1, 4), [](TTDim& d) { d.duplicate(0); }, "Illegaul value to duplicate: 0"},
      {TTDim(1, 4), [](TTDim& d) { d.duplicate(-2); }, "Illegaul value to duplicate: -2"},
      {TTDim(1, 4, 2), [](TTDim& d) { d.duplicate(); }, "Dimension already duplicated"},
      {TTDim(2, 4), [](TTDim& d) { d.duplicate(); },
       "Dimension has size larger than 1 and cannot be duplicated"},
      {TTDim(4, 4), [](TTDim& d) { d.setDiagonalized(true, 0, 0); },
       "Diagonalized dim must have a positive diagonalized block size. Current block size=0"},
      {TTDim(4, 4), [](TTDim& d) { d.setDiagonalized(true, 6, 1); },
       "Diagonalized block size must divide tile size. Current block size=6, tile size=4"},
      {TTDim(4, 4), [](TTDim& d) { d.setDiagonalized(true, 8, 2); },
       "Diagonalized-dim-index must be 0 or 1. Current diagonalized dim index=2"},
      {TTDim(4, 4), [](TTDim& d) { d.setDiagonalized(true, 8, -1); },
       "Diagonalized-dim-index must be 0 or 1. Current diagonalized dim index=-1"},
      {interleaved(4, 4), [](TTDim& d) { d.setDiagonalized(true, 8, 0); },
       "Diagonalized dim can't be interleaved, complex packed, or duplicated"},
      {diagonalized(4, 4, 8, 0), [](TTDim& d) { d.setDiagonalized(false, 8, 0); },
       "A non-diagonalized dim must have an unset diagonalized block size. Current block size=8"},
      {diagonalized(4, 4, 8, 1), [](TTDim& d) { d.setDiagonalized(false, -1, 1); },
       "A non-diagonalized dim must have an unset diagonalized dim index. Current diagonalized "
       "dim index=1"},
      {diagonalized(4, 4, 8, 0), [](TTDim& d) { d.reduceOriginalSize(2); },
       "Can't reduce original size on a diagonalized dim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.toString() + ": " + c.message);
    TTDim dim = c.start;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.change(dim); }), c.message);
    expectSameDim(dim, c.start);
  }

  // A complex-packed first diagonal dimension needs tile size 1.
  TTDim packed = complexPacked(4, 2);
  // This combination raises runtime_error, unlike the rows above, yet has to leave the dimension
  // just as untouched.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { packed.setDiagonalized(true, 4, 0); }),
            "Complex packing with diagonalized dim and tile size>1 not yet supported");
  expectSameDim(packed, complexPacked(4, 2));
}

TEST(TTDimTest, Duplicate)
{
  // Duplicating an incomplete dimension also completes it: the original size turns from -1 into 1,
  // and without an argument the copies fill the tile.
  EXPECT_EQ(TTDim(-1, 8).duplicate().toString(), "*/8");
  EXPECT_EQ(TTDim(1, 8).duplicate(2).toString(), "*2/8");
  // The whole tile holds twice the tile size of complex-packed values.
  EXPECT_EQ(complexPacked(-1, 4).duplicate().getNumDuplicated(), 8);
  TTDim dim = interleaved(-1, 8, 3);
  dim.duplicate();
  EXPECT_EQ(dim.toString(), "*~/8");
  // The external size of 3 falls back to 1, as copies of a single element are not allowed across
  // several tiles. The interleaved flag itself survives, which the tilde in the text shows.
  EXPECT_EQ(dim.getExternalSize(), 1);
}

TEST(TTDimTest, SizeChanges)
{
  // An explicit external size shows in the text just when it exceeds the minimum: 10 over tiles of
  // 4 needs 3, so 4 is printed and 3 is not. For an incomplete dimension the requested 4 does not
  // appear in the result.
  EXPECT_EQ(TTDim(10, 4).setInterleaved(true, 4).toString(), "10~4/4");
  EXPECT_EQ(TTDim(10, 4).setInterleaved(true, 3).toString(), "10~/4");
  EXPECT_EQ(TTDim(-1, 4).setInterleaved(true, 4).toString(), "-1~/4");
  EXPECT_EQ(interleaved(10, 4, 4).setInterleaved(false).toString(), "10/4");

  // The flag asks to carry the interleaved external size over. Going from 10~4/4 to size 2 ends
  // with external size 2 when it is true, and with the minimum of 1 when it is false.
  EXPECT_EQ(interleaved(10, 4, 4).setOriginalSize(2, true).toString(), "2~2/4");
  EXPECT_EQ(interleaved(10, 4, 4).setOriginalSize(2, false).toString(), "2~/4");
  EXPECT_EQ(interleaved(10, 4, 4).setOriginalSize(-1, true).toString(), "-1~/4");
  EXPECT_EQ(TTDim(10, 4).setOriginalSize(13).getExternalSize(), 4);

  // Reduction keeps the external size of 4 unless a new one is given. The given 2 equals the
  // minimum for 6 elements over tiles of 4, so no number is printed.
  EXPECT_EQ(interleaved(10, 4, 4).reduceOriginalSize(6).toString(), "6~4/4");
  EXPECT_EQ(interleaved(10, 4, 4).reduceOriginalSize(6, 2).toString(), "6~/4");
  TTDim five(5, 8);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { five.reduceOriginalSize(6); }),
            "reduceOriginalSize: cannot increase original size. In dim 5/8, newOriginalSize=6");

  // Marking unused slots as unknown is tolerant, unlike the setter that takes a flag: with no
  // unused slots, or with an incomplete dimension, it changes nothing instead of throwing.
  EXPECT_EQ(TTDim(3, 4).setUnusedSlotsUnknown().toString(), "3?/4");
  EXPECT_EQ(TTDim(4, 4).setUnusedSlotsUnknown().toString(), "4/4");
  EXPECT_EQ(TTDim(-1, 4).setUnusedSlotsUnknown().toString(), "-1/4");
  // A partly duplicated dimension is accepted here, whereas duplicate() refuses one that already
  // holds copies.
  EXPECT_EQ(TTDim(1, 4, 2).setFullyDuplicated().toString(), "*/4");
  // Becoming incomplete also clears the unknown mark, because an incomplete dimension may not
  // carry it.
  EXPECT_EQ(TTDim(3, 4, 1, true).setIncomplete().toString(), "-1/4");
}

TEST(TTDimTest, ReinterpretOriginalSize)
{
  struct Case
  {
    TTDim start;
    int newSize;
    std::string expected;
  };
  // Reinterpreting changes what the existing slots mean, so the number of tiles must stay the
  // same: 12 and 10 both take 3 tiles of 4. Shrinking marks the freed slots unknown, while growing
  // from 9 to 11 takes in slots that were unused and adds no such mark. A duplicated or
  // complex-packed start becomes a plain dimension when the size changes.
  const std::vector<Case> cases = {
      // Old values remain in the slots that become unused.
      {TTDim(12, 4), 10, "10?/4"},
      {TTDim(9, 4), 11, "11/4"},
      {TTDim(9, 4, 1, true), 11, "11?/4"},
      {TTDim(1, 4, 4), 3, "3?/4"},
      {complexPacked(8, 4), 4, "4/4"},
      {interleaved(10, 4), 9, "9?~/4"},
      {TTDim(1, 16, 16), 1, "*/16"},
  };
  for (const auto& c : cases) {
    TTDim dim = c.start;
    EXPECT_EQ(dim.reinterpretOriginalSize(c.newSize).toString(), c.expected)
        << c.start << " as " << c.newSize;
  }

  // The size tried on these is 7. It would need 2 tiles of 4 where 10 elements occupy 3, which is
  // why the first entry is refused.
  const std::vector<std::pair<TTDim, std::string>> refusals = {
      {TTDim(10, 4), "Cannot reinterpret a dimension into a different external size"},
      {TTDim(-1, 4), "Cannot reinterpret an incomplete dimension"},
      {diagonalized(16, 2, 8, 0), "Cannot reinterpret a diagonalized dimension"},
  };
  for (const auto& [start, message] : refusals) {
    TTDim dim = start;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { dim.reinterpretOriginalSize(7); }), message);
    expectSameDim(dim, start);
  }
  TTDim dim(10, 4);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { dim.reinterpretOriginalSize(0); }),
            "New original size must be positive");
}

TEST(TTDimTest, AsIncompleteKeepsTileSizeAndExplicitInterleaving)
{
  // An external size survives when it was above the minimum or set on an incomplete dimension. The
  // 3 tiles of a plain 10~/4 follow from its size, so they vanish along with it. Unknown marks,
  // copies, complex packing and diagonal layout are dropped.
  const std::vector<std::pair<TTDim, std::string>> cases = {
      {interleaved(10, 4, 4), "-1~4/4"},
      {interleaved(10, 4), "-1~/4"},
      {interleaved(-1, 4, 2), "-1~2/4"},
      {TTDim(5, 8, 1, true), "-1/8"},
      {complexPacked(1, 8, 4), "-1/8"},
      {diagonalized(16, 2, 8, 0), "-1/2"},
  };
  for (const auto& [dim, expected] : cases) {
    const TTDim incomplete = dim.getAsIncompleteTileSizeAndInterleaved();
    EXPECT_EQ(incomplete.toString(), expected);
    EXPECT_FALSE(incomplete.isDiagonalized());
    // Validation runs on the result because leftovers such as a copy count above 1 would be
    // illegal next to an original size of -1.
    EXPECT_NO_THROW(incomplete.validateValues());
  }
}

TEST(TTDimTest, EqualityIgnoresOnlyTheBlockSize)
{
  // On index 1 the block size does not enter the external size, so 8 and 16 describe the same
  // layout. On index 0, 16 rows with tile size 2 take 8 tiles in blocks of 8 but 16 tiles in a
  // block of 32.
  EXPECT_EQ(diagonalized(16, 2, 8, 1), diagonalized(16, 2, 16, 1));
  EXPECT_NE(diagonalized(16, 2, 8, 0), diagonalized(16, 2, 8, 1));
  // On dimension 0 the block size changes the external size.
  EXPECT_NE(diagonalized(16, 2, 8, 0), diagonalized(16, 2, 32, 0));
  EXPECT_NE(interleaved(10, 4), interleaved(10, 4, 4));
  EXPECT_NE(TTDim(3, 4), TTDim(3, 4, 1, true));
  EXPECT_NE(TTDim(1, 4, 2), TTDim(1, 4, 4));
  EXPECT_NE(TTDim(4, 4), complexPacked(4, 4));
  EXPECT_NE(TTDim(4, 4), diagonalized(4, 4, 16, 1));
}

TEST(TTDimTest, Record)
{
  // The plain record takes 16 bytes: three integers of 4 bytes and four flags. An interleaved one
  // adds 4 bytes for the external size and a diagonal one adds 8 for block size and index, so a
  // reader must look at the flags to know the length.
  EXPECT_EQ(savedBytes(TTDim(4, 8)),
            bytes("04 00 00 00 08 00 00 00 01 00 00 00 00 00 00 00"));
  EXPECT_EQ(savedBytes(interleaved(10, 4, 4)),
            bytes("0A 00 00 00 04 00 00 00 01 00 00 00 00 00 01 04 00 00 00 00"));
  EXPECT_EQ(savedBytes(diagonalized(16, 2, 8, 1)),
            bytes("10 00 00 00 02 00 00 00 01 00 00 00 00 00 00 01 08 00 00 00 01 00 00 00"));

  const std::vector<TTDim> dims = {
      TTDim(4, 8),
      TTDim(-1, 4),
      TTDim(5, 8, 1, true),
      TTDim(1, 16, 4),
      interleaved(10, 4),
      interleaved(10, 4, 4),
      interleaved(-1, 4, 2),
      complexPacked(10, 4),
      complexPacked(1, 8, 4),
      diagonalized(16, 2, 8, 0),
      diagonalized(12, 4, 16, 1),
  };
  for (const TTDim& dim : dims) {
    SCOPED_TRACE(dim.toString());
    std::stringstream stream;
    const std::streamoff written = dim.save(stream);
    EXPECT_EQ(written, static_cast<std::streamoff>(stream.str().size()));
    // The target starts as a valid but different dimension, so fields that load failed to
    // overwrite would show up in the comparison.
    TTDim loaded(1, 1);
    // Save and load must report the same byte count, since callers can add these up to find the
    // length of a longer record.
    EXPECT_EQ(loaded.load(stream), written);
    expectSameDim(loaded, dim);
  }
}

TEST(TTDimTest, LoadRefusesInvalidRecords)
{
  // Fields: original size, tile size, duplicates, unknown, complex, interleaved,
  // [external size], diagonalized, [block size, dim index].
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"04 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00", "Tile size must be a positive number"},
      {"04 00 00 00 06 00 00 00 01 00 00 00 00 00 00 00", "Tile size must be a power of 2"},
      {"04 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00",
       "Number of duplicated values must be a positive number"},
      {"00 00 00 00 08 00 00 00 01 00 00 00 00 00 00 00",
       "Original size must be a positive number (or -1 to mark an incomplete dimension)"},
      {"04 00 00 00 08 00 00 00 01 00 00 00 00 01 01 01 00 00 00 00",
       "complex-packing currently does not support the interleaved mode"},
      {"0A 00 00 00 04 00 00 00 01 00 00 00 00 00 01 00 00 00 00 00",
       "Interleaved external size 0 is smaller than the minimum 3 in dim [10~0/4]"},
      {"0A 00 00 00 04 00 00 00 01 00 00 00 00 00 01 FF FF FF FF 00",
       "Interleaved external size -1 is smaller than the minimum 3 in dim [10~-1/4]"},
      {"FF FF FF FF 04 00 00 00 01 00 00 00 00 00 01 00 00 00 00 00",
       "Interleaved external size 0 is smaller than the minimum 1 in dim [-1~0/4]"},
      {"0A 00 00 00 04 00 00 00 01 00 00 00 00 00 01 00 00 00 40 00",
       "Dimension [10~1073741824/4] has too many slots: tile size 4 x external size 1073741824 "
       "exceeds 2147483647"},
      {"10 00 00 00 02 00 00 00 01 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00",
       "Diagonalized dim must have a positive diagonalized block size. Current block size=0"},
      {"10 00 00 00 02 00 00 00 01 00 00 00 00 00 00 01 08 00 00 00 05 00 00 00",
       "Diagonalized-dim-index must be 0 or 1. Current diagonalized dim index=5"},
      {"FF FF FF 7F 01 00 00 00 01 00 00 00 00 00 00 01 04 00 00 00 00 00 00 00",
       "Dimension [2147483647] has too many slots: tile size 1 x external size 2147483648 "
       "exceeds 2147483647"},
  };
  for (const auto& [record, message] : cases) {
    SCOPED_TRACE(message);
    // A fresh target for each record keeps a failure in one case from spoiling the next.
    TTDim dim = loadTarget();
    std::istringstream in(bytes(record));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { dim.load(in); }), message);
    expectSameDim(dim, loadTarget());
  }

  // A complex-packed record with an odd size.
  TTDim dim = loadTarget();
  std::istringstream odd(bytes("03 00 00 00 04 00 00 00 01 00 00 00 00 01 00 00"));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { dim.load(odd); }),
            "complex-packing currently supports only even number of values");
  expectSameDim(dim, loadTarget());

  // Every truncation of a valid record fails.
  const std::string full = savedBytes(diagonalized(16, 2, 8, 0));
  // Lengths run from 0 to one byte short of the full record, so cuts inside integers, between
  // fields and before the diagonal data are covered. The same target is reused throughout, as each
  // failed load must leave it unchanged.
  for (size_t length = 0; length < full.size(); ++length) {
    std::istringstream in(full.substr(0, length));
    const std::string message = messageOf<std::runtime_error>([&] { dim.load(in); });
    EXPECT_TRUE(
        message.starts_with("Input stream is truncated while reading a tile tensor dimension"))
        << length << ": " << message;
    expectSameDim(dim, loadTarget());
  }
}
