/*
 * Compares a tile tensor iterator with an independent calculation of what each slot holds. The
 * reference rebuilds coordinates from the tile and slot numbers alone, and a comparison helper
 * turns any difference into readable text, with an empty string for agreement. Full walks, random
 * jumps, walks over used slots and copied iterators all run on one shared table of shapes. Fixed
 * examples, printed output and refused calls complete the picture, so an error common to the
 * iterator and the reference can still surface.
 */
#include "math/impl/TTDiagUtils.h"
#include "math/shape/TTIterator.h"
#include "math/shape/TTShape.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;
using vostrine::testing::CoutCapture;
using vostrine::testing::expectAssertion;
using vostrine::testing::messageOf;

namespace {

TTShape shapeOf(const std::vector<TTDim>& dims, bool diagonalized = false)
{
  TTShape shape;
  for (const TTDim& dim : dims)
    shape.addDim(dim);
  // Diagonal layout is set after the dimensions are added, since it ties the first two of them
  // together.
  if (diagonalized)
    shape.setDiagonalized(true);
  return shape;
}

TTDim interleaved(int originalSize, int tileSize, int externalSize = -1)
{
  TTDim dim(originalSize, tileSize, 1, false, true);
  if (externalSize > 0)
    dim.setInterleavedExternalSize(externalSize);
  return dim;
}

TTDim unknown(int originalSize, int tileSize) { return TTDim(originalSize, tileSize, 1, true); }

TTDim duplicated(int numDuplicated, int tileSize, bool complexPacked = false)
{
  return TTDim(1, tileSize, numDuplicated, false, false, complexPacked);
}

TTDim complexPacked(int originalSize, int tileSize)
{
  return TTDim(originalSize, tileSize, 1, false, false, true);
}

/// What a slot holds, computed from the slot-to-coordinate rule alone.
struct Slot
{
  bool used = true;
  bool unknown = false;
  // Meaningful for used slots; in unused ones it holds a partial sum that the comparison passes
  // over.
  int originalPos = 0;
  // Position of the second value in a complex slot, compared only for shapes with a complex-packed
  // dimension.
  int imaginaryPos = 0;
};

// Works in three steps: split the tile and slot numbers into indices per dimension, turn these
// into logical coordinates, then test the coordinates against the sizes and add up the position.
// It keeps no state between calls, which makes it a fair check on an iterator that updates itself
// step by step.
Slot expectedSlot(const TTShape& shape, int tile, int slot)
{
  const int n = shape.getNumDims();
  std::vector<int> external(n), inTile(n), coordinate(n);
  // Tiles are column-major over the external sizes, slots row-major over the
  // tile sizes.
  for (int i = 0; i < n; ++i) {
    // The first dimension varies fastest here: with external sizes [2, 2], tile 1 is (1, 0).
    external[i] = tile % shape.getDim(i).getExternalSize();
    tile /= shape.getDim(i).getExternalSize();
  }
  for (int i = n - 1; i >= 0; --i) {
    // The last dimension varies fastest here, hence the backward loop: with tile sizes [2, 4],
    // slot 5 is (1, 1).
    inTile[i] = slot % shape.getDim(i).getTileSize();
    slot /= shape.getDim(i).getTileSize();
  }
  for (int i = 0; i < n; ++i) {
    const TTDim& dim = shape.getDim(i);
    // An interleaved tile takes elements one external size apart: for 10~/4, with 3 tiles, tile 2
    // slot 1 holds 2 + 1 x 3 = 5. Without interleaving a tile holds a contiguous run.
    coordinate[i] = dim.isInterleaved() ? external[i] + inTile[i] * dim.getExternalSize()
                                        : external[i] * dim.getTileSize() + inTile[i];
  }
  // The diagonal rule mixes the first two dimensions, so it replaces both coordinates computed
  // above; later dimensions keep theirs.
  if (shape.isDiagonalized()) {
    const auto [row, column] =
        TTDiagUtils(shape).computeLogicalInTile(external[0], external[1], inTile[0], inTile[1]);
    coordinate[0] = row;
    coordinate[1] = column;
  }
  Slot result;
  int stride = 1;
  int complexStride = 0;
  for (int i = 0; i < n; ++i) {
    const TTDim& dim = shape.getDim(i);
    if (dim.getIsComplexPacked()) {
      // Each complex slot covers two neighbouring values, so slot index 1 starts at value 2. The
      // stride is remembered because the partner value lies one step further along this dimension.
      coordinate[i] *= 2;
      complexStride = stride;
    }
    // A duplicated dimension has original size 1, but its copies occupy real slots, so the limit
    // is the number of copies.
    const int size = dim.getNumDuplicated() > 1 ? dim.getNumDuplicated() : dim.getOriginalSize();
    if (coordinate[i] >= size) {
      result.used = false;
      // One out-of-range dimension makes the slot unused, and one such dimension with unknown
      // contents makes it unknown. The loop runs on after the first so that a later one can still
      // contribute.
      result.unknown = result.unknown || dim.getAreUnusedSlotsUnknown();
    } else if (dim.getOriginalSize() > 1) {
      // Dimensions of size 1 add nothing, which maps each copy of a duplicated element to the same
      // position.
      result.originalPos += coordinate[i] * stride;
    }
    stride *= dim.getOriginalSize();
  }
  result.imaginaryPos = result.originalPos + complexStride;
  return result;
}

/// Empty when every query of it matches the rule at (tile, slot); else what
/// differs.
std::string mismatch(const TTIterator& it, const TTShape& shape, int tile, int slot)
{
  const Slot expected = expectedSlot(shape, tile, slot);
  std::ostringstream out;
  if (it.getExternalPos() != tile)
    out << " external pos " << it.getExternalPos();
  if (it.getInternalPos() != slot)
    out << " internal pos " << it.getInternalPos();
  if (it.isUsed() != expected.used)
    out << " used " << it.isUsed();
  if (it.isUnknown() != expected.unknown)
    out << " unknown " << it.isUnknown();
  // Positions are compared for used slots only, as an unused slot corresponds to no element.
  if (expected.used && it.getOriginalPos() != expected.originalPos)
    out << " original pos " << it.getOriginalPos() << " expected " << expected.originalPos;
  if (expected.used && shape.getComplexPackedDim() >= 0 &&
      it.getOriginalComplexPackedImaginaryPos() != expected.imaginaryPos)
    out << " imaginary pos " << it.getOriginalComplexPackedImaginaryPos() << " expected "
        << expected.imaginaryPos;
  if (out.str().empty())
    return "";
  return shape.toString() + " tile " + std::to_string(tile) + " slot " + std::to_string(slot) +
         ":" + out.str();
}

struct ShapeCase
{
  std::string name;
  // A function rather than a stored shape, so each test builds its own instance when it reaches
  // the case.
  std::function<TTShape()> make;
};

const std::vector<ShapeCase>& shapeCases()
{
  static const std::vector<ShapeCase> cases = {
      {"no dims", [] { return TTShape(); }},
      {"1-D partial tile", [] { return shapeOf({TTDim(3, 4)}); }},
      {"1-D several tiles", [] { return shapeOf({TTDim(10, 4)}); }},
      {"1-D unknown", [] { return shapeOf({unknown(3, 4)}); }},
      {"basic", [] { return shapeOf({TTDim(3, 2), TTDim(5, 4)}); }},
      {"basic unknown", [] { return shapeOf({unknown(3, 2), TTDim(5, 4)}); }},
      {"interleaved", [] { return shapeOf({interleaved(10, 4), TTDim(3, 2)}); }},
      {"interleaved external size 4",
       [] { return shapeOf({interleaved(3, 2, 4), TTDim(2, 1), unknown(3, 2)}); }},
      {"interleaved unknown",
       [] {
         // Three elements over tiles of 2 need 2 tiles, but 3 are set. Slot index 1 along this
         // dimension then stands for coordinates 3 to 5, beyond the size, so each tile ends in
         // unknown slots.
         return shapeOf({TTDim(2, 2), TTDim(3, 2, 1, true, true).setInterleavedExternalSize(3)});
       }},
      {"duplicated", [] { return shapeOf({duplicated(4, 8), TTDim(2, 1)}); }},
      {"fully duplicated", [] { return shapeOf({TTDim(5, 2), duplicated(4, 4)}); }},
      {"complex packed", [] { return shapeOf({complexPacked(8, 4)}); }},
      {"complex packed, partial", [] { return shapeOf({TTDim(3, 2), complexPacked(10, 4)}); }},
      {"complex packed duplicated", [] { return shapeOf({duplicated(4, 8, true), TTDim(3, 2)}); }},
      {"diagonalized", [] { return shapeOf({TTDim(10, 2), TTDim(6, 4)}, true); }},
      {"diagonalized, tile size 1", [] { return shapeOf({TTDim(6, 4), TTDim(3, 1)}, true); }},
      {"diagonalized 3-D", [] { return shapeOf({TTDim(5, 2), TTDim(4, 2), unknown(3, 2)}, true); }},
      {"diagonalized complex packed",
       [] { return shapeOf({complexPacked(8, 1), TTDim(4, 4)}, true); }},
      {"4-D", [] { return shapeOf({unknown(3, 2), TTDim(2, 1), interleaved(5, 2), TTDim(2, 2)}); }},
  };
  return cases;
}

/// A small deterministic generator for the move sequences.
class Lcg
{
public:
  int next(int bound)
  {
    // Unsigned overflow wraps by definition, which supplies the modulus of 2 to the 64.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so the upper 31 are used. The
    // result lies in 0 to bound - 1, and bound must be positive.
    return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(bound));
  }

private:
  // The fixed seed makes each failing step reproducible.
  std::uint64_t state = 12345;
};

/// [3/2, 5/4]: 2 x 2 tiles of 8 slots over a 3 x 5 tensor.
TTShape basicShape() { return shapeOf({TTDim(3, 2), TTDim(5, 4)}); }

/// Moves it to (tile, slot) by setTile and nextInTile.
void moveTo(TTIterator& it, int tile, int slot)
{
  // Entering a tile puts the iterator on slot 0, so the number of steps equals the slot number. A
  // slot beyond the tile would wrap round to the start.
  it.setTile(tile);
  for (int i = 0; i < slot; ++i)
    it.nextInTile();
}

} // namespace

TEST(TTIteratorTest, FullWalkMatchesTheSlotRule)
{
  for (const ShapeCase& c : shapeCases()) {
    SCOPED_TRACE(c.name);
    const TTShape shape = c.make();
    TTIterator it(shape);
    int tile = 0;
    // The check comes before the move, so a shape with one tile of one slot is still visited once.
    do {
      int slot = 0;
      do {
        ASSERT_EQ(mismatch(it, shape, tile, slot), "");
        ++slot;
      } while (it.nextInTile());
      EXPECT_EQ(slot, shape.getNumSlotsInTile());
      // The call that returned false has already wrapped to slot 0 of the same tile. The outer
      // loop relies on this before moving to the next tile, and the last nextTile wraps to tile 0
      // in the same way.
      ASSERT_EQ(mismatch(it, shape, tile, 0), "") << "back at slot 0";
      ++tile;
    } while (it.nextTile());
    EXPECT_EQ(tile, shape.getNumUsedTiles());
    EXPECT_EQ(mismatch(it, shape, 0, 0), "") << "back at tile 0";
  }
}

// Entering tiles in any order, by any means, must not depend on the state
// the previous tile left behind.
TEST(TTIteratorTest, RandomMovesMatchTheSlotRule)
{
  for (const ShapeCase& c : shapeCases()) {
    SCOPED_TRACE(c.name);
    const TTShape shape = c.make();
    const std::vector<int> externalSizes = shape.getExternalSizes();
    const int numTiles = shape.getNumUsedTiles();
    const int numSlots = shape.getNumSlotsInTile();
    // Created inside the loop, so each shape starts from the same seed and its moves do not depend
    // on the cases before it.
    Lcg random;
    TTIterator it(shape);
    int tile = 0;
    int slot = 0;
    for (int step = 0; step < 400; ++step) {
      switch (random.next(4)) {
      case 0:
        tile = random.next(numTiles);
        slot = 0;
        it.setTile(tile);
        break;
      case 1: {
        // A shape without dimensions has no external index to set, so this step is skipped.
        if (externalSizes.empty())
          continue;
        const int dim = random.next(static_cast<int>(externalSizes.size()));
        const int value = random.next(externalSizes[dim]);
        int stride = 1;
        for (int d = 0; d < dim; ++d)
          stride *= externalSizes[d];
        const int old = tile / stride % externalSizes[dim];
        // Swaps one external index within the tile number. With external sizes [2, 2], setting
        // dimension 1 of tile 3 to 0 gives 3 + (0 - 1) x 2 = 1.
        tile += (value - old) * stride;
        slot = 0;
        it.setExternalIndex(dim, value);
        break;
      }
      case 2:
        // The return value is false exactly when the move wraps from the last tile to tile 0.
        EXPECT_EQ(it.nextTile(), tile + 1 < numTiles);
        tile = (tile + 1) % numTiles;
        slot = 0;
        break;
      default:
        // Takes between 1 and numSlots steps, so a move can cross the end of the tile and go on
        // from slot 0.
        for (int k = random.next(numSlots) + 1; k > 0; --k) {
          EXPECT_EQ(it.nextInTile(), slot + 1 < numSlots);
          slot = (slot + 1) % numSlots;
        }
      }
      ASSERT_EQ(mismatch(it, shape, tile, slot), "") << "step " << step;
    }
  }
}

TEST(TTIteratorTest, UsedSlotWalkIsTheFullWalkFilteredByUse)
{
  for (const ShapeCase& c : shapeCases()) {
    SCOPED_TRACE(c.name);
    const TTShape shape = c.make();
    TTIterator it(shape);
    for (int tile = 0; tile < shape.getNumUsedTiles(); ++tile) {
      std::vector<int> expected;
      for (int slot = 0; slot < shape.getNumSlotsInTile(); ++slot)
        if (expectedSlot(shape, tile, slot).used)
          expected.push_back(slot);

      it.setTile(tile);
      std::vector<int> visited;
      // nextUsedInTile moves before it reports, so the slot on which the tile is entered has to be
      // recorded separately.
      if (it.isUsed())
        visited.push_back(it.getInternalPos());
      // Outside diagonalized shapes a tile entered on an unused slot holds none.
      if (it.isUsed() || shape.isDiagonalized()) {
        while (it.nextUsedInTile()) {
          ASSERT_EQ(mismatch(it, shape, tile, it.getInternalPos()), "");
          visited.push_back(it.getInternalPos());
        }
        // When no used slot is left the walk returns false and rests on slot 0, ready for another
        // pass.
        EXPECT_EQ(it.getInternalPos(), 0);
      }
      EXPECT_EQ(visited, expected) << "tile " << tile;
    }
  }
}

TEST(TTIteratorTest, KnownSlots)
{
  struct Case
  {
    std::string name;
    TTShape shape;
    int tile;
    int slot;
    bool used;
    bool unknown;
    // For unused slots -1 is a filler, since assertEquals does not compare the position when it is
    // told to expect an unused slot.
    int originalPos;
  };
  const std::vector<Case> cases = {
      // In-tile (1, 1) of tile (1, 0): coordinates (3, 1), beyond 3 rows.
      {"unused, zero", basicShape(), 1, 5, false, false, -1},
      // In-tile (0, 2): coordinates (2, 2), element 2 + 2 x 3.
      {"used", basicShape(), 1, 2, true, false, 8},
      {"3/4 slot 2", shapeOf({TTDim(3, 4)}), 0, 2, true, false, 2},
      {"3/4 slot 3", shapeOf({TTDim(3, 4)}), 0, 3, false, false, -1},
      {"3?/4 slot 3", shapeOf({unknown(3, 4)}), 0, 3, false, true, -1},
      // Tile 2 holds elements 2, 5, 8, 11.
      {"interleaved slot 1", shapeOf({interleaved(10, 4)}), 2, 1, true, false, 5},
      {"interleaved slot 3", shapeOf({interleaved(10, 4)}), 2, 3, false, false, -1},
      {"duplicated slot 3", shapeOf({duplicated(4, 8), TTDim(2, 1)}), 1, 3, true, false, 1},
      {"duplicated slot 4", shapeOf({duplicated(4, 8), TTDim(2, 1)}), 1, 4, false, false, -1},
      {"complex slot 1", shapeOf({complexPacked(8, 4)}), 0, 1, true, false, 2},
      {"complex, stride 3", shapeOf({TTDim(3, 1), complexPacked(8, 4)}), 2, 1, true, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTIterator it(c.shape);
    moveTo(it, c.tile, c.slot);
    EXPECT_NO_THROW(it.assertEquals(c.slot, c.tile, c.originalPos, c.used, c.unknown));
  }

  const TTShape complexShape = shapeOf({complexPacked(8, 4)});
  TTIterator complex(complexShape);
  complex.nextInTile();
  // Slot 1 holds values 2 and 3 of the packed dimension, so the partner sits at 3.
  EXPECT_EQ(complex.getOriginalComplexPackedImaginaryPos(), 3);
  const TTShape stridedShape = shapeOf({TTDim(3, 1), complexPacked(8, 4)});
  TTIterator strided(stridedShape);
  moveTo(strided, 2, 1);
  // Tile 2 gives coordinate 2 along the first dimension, and slot 1 gives value 2 of the packed
  // one: 2 + 2 x 3 = 8. The partner value is one stride of 3 further on.
  EXPECT_EQ(strided.getOriginalComplexPackedImaginaryPos(), 8 + 3);
}

// An interleaved dimension of size 3 over 4 tiles: tiles with external index
// 3 along it start on the invalid coordinate 3.
TEST(TTIteratorTest, SameInvalidTileStartInAnotherTile)
{
  const TTShape shape = shapeOf({interleaved(3, 1, 4), TTDim(4, 2)});
  ASSERT_EQ(shape.getExternalSizes(), (std::vector<int>{4, 2}));
  TTIterator it(shape);
  it.setTile(3);
  it.nextInTile();
  it.assertEquals(1, 3, -1, false, false);
  // Changes only the second external index: tile 3 becomes 3 + 4 = 7. Dimension 0 keeps its
  // invalid start of 3, so the iterator must still count it as invalid after the reset to slot 0.
  it.setExternalIndex(1, 1);
  it.assertEquals(0, 7, -1, false, false);
  it.nextInTile();
  it.assertEquals(1, 7, -1, false, false);
  // Passing through a valid tile checks that the invalid state is cleared, and the jump to tile 7
  // that it is set again.
  it.setTile(2);
  it.assertEquals(0, 2, 2, true, false);
  it.setTile(7);
  it.assertEquals(0, 7, -1, false, false);
}

TEST(TTIteratorTest, CopyWalksOnItsOwn)
{
  for (const ShapeCase& c : shapeCases()) {
    SCOPED_TRACE(c.name);
    const TTShape shape = c.make();
    // The test starts on slot 1, which a tile of one slot does not have.
    if (shape.getNumSlotsInTile() < 2)
      continue;
    const int tile = shape.getNumUsedTiles() - 1;
    TTIterator original(shape);
    moveTo(original, tile, 1);
    TTIterator copy(original);
    ASSERT_EQ(mismatch(copy, shape, tile, 1), "");

    copy.nextInTile();
    // With two slots per tile the step wraps to 0, hence the remainder.
    ASSERT_EQ(mismatch(copy, shape, tile, 2 % shape.getNumSlotsInTile()), "");
    ASSERT_EQ(mismatch(original, shape, tile, 1), "");
    copy.setTile(0);
    ASSERT_EQ(mismatch(original, shape, tile, 1), "");

    // The original's internal iterator still reports to the original only.
    original.nextInTile();
    ASSERT_EQ(mismatch(original, shape, tile, 2 % shape.getNumSlotsInTile()), "");
    ASSERT_EQ(mismatch(copy, shape, 0, 0), "");
  }
}

TEST(TTIteratorTest, AssertEqualsReportsEveryMismatch)
{
  const TTShape shape = basicShape();
  TTIterator it(shape);
  moveTo(it, 1, 5);
  EXPECT_NO_THROW(it.assertEquals(5, 1, 12345, false, false)); // unused: position not compared

  CoutCapture cout;
  const std::string lines = "Expecting internal pos=4\nExpecting external pos=0\n"
                            "Expecting used=1\nExpecting unknown=1\nExpecting original pos=99\n";
  // The position is compared here although the slot is unused, because the caller expects a used
  // one; the call above expected an unused slot and its 12345 passed.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { it.assertEquals(4, 0, 99, true, true); }),
            "TTIterator assertion failed: " + lines);
  std::ostringstream state;
  it.debugPrint(state);
  // The full iterator state goes to standard output ahead of the error, while the exception
  // carries just the list of mismatches.
  EXPECT_EQ(cout.text(), state.str() + "\nERROR: " + lines + "\n");

  moveTo(it, 1, 2);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { it.assertEquals(2, 1, 7, true, false); }),
            "TTIterator assertion failed: Expecting original pos=7\n");
}

TEST(TTIteratorTest, DebugPrint)
{
  const TTShape shape = basicShape();
  TTIterator it(shape);
  moveTo(it, 1, 5);
  // Row 3 lies outside the 3 rows, so the first validity flag is F and the invalid count is 1. The
  // original iterator stays on the last valid row, 2, while the column moves on, giving position 2
  // + 1 x 3 = 5.
  const std::string expected = "Tile tensor iterator: Shape=[3/2, 5/4]\n"
                               "    Internal: TensorIterator for [2, 4]\n"
                               "\tCurrent indices: [1, 1]\n"
                               "\tPos: 5\n"
                               "    External: TensorIterator for [2, 2]\n"
                               "\tCurrent indices: [1, 0]\n"
                               "\tPos: 1\n"
                               "    Original: TensorIterator for [3, 5]\n"
                               "\tCurrent indices: [2, 1]\n"
                               "\tPos: 5\n"
                               "    logical at tile start:[2, 0]\n"
                               "    logical current: [3, 1]\n"
                               "    logical valid: F T\n"
                               "    invalid/unknowns: 1 / 0\n";
  std::ostringstream printed;
  it.debugPrint(printed);
  EXPECT_EQ(printed.str(), expected);
  std::ostringstream streamed;
  streamed << it;
  EXPECT_EQ(streamed.str(), expected);
}

TEST(TTIteratorTest, Refusals)
{
  const TTShape incomplete({2, 4});
  expectAssertion([&] { TTIterator it(incomplete); }, "math/TTIterator.cpp", "TTIterator",
                  "!shape.isIncomplete()");

  const TTShape shape = basicShape();
  TTIterator it(shape);
  EXPECT_THROW(it.setTile(4), std::out_of_range);
  EXPECT_THROW(it.setTile(-1), std::out_of_range);
  EXPECT_THROW(it.setExternalIndex(0, 2), std::out_of_range);
  EXPECT_THROW(it.setExternalIndex(2, 0), std::out_of_range);
  // Four refused moves must not have shifted the iterator, so it still has to match tile 0, slot
  // 0.
  EXPECT_EQ(mismatch(it, shape, 0, 0), "");

  // Starting the skip on an unused slot breaks its precondition: the
  // dimension it resets is invalid at in-tile index 0 too.
  const TTShape padded = shapeOf({interleaved(3, 2, 4)});
  TTIterator paddedIt(padded);
  // With 3 elements over 4 tiles, tile 3 starts at coordinate 3, so its first slot is already
  // unused.
  paddedIt.setTile(3);
  expectAssertion([&] { paddedIt.nextUsedInTile(); }, "math/TTIterator.cpp", "nextUsedInTile",
                  "logicalValid[i]");
}
