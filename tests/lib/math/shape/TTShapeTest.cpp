/*
 * Checks a tile tensor shape, an ordered list of dims that each have an original size and a tile
 * size, through its text form, size queries, edits and saved record. Printed dims read original
 * size over tile size, with -1 for a size not yet set, * for duplication, ? for unknown unused
 * slots and ~ for interleaving, while (d) marks a diagonalized shape, so one string can check
 * several fields at once. Helpers build shapes from dims and compare them by equality, text and
 * saved bytes. Refused calls are checked by their error text, and edits and loads that fail must
 * leave the shape as it was.
 */
#include "hebase/utils/Assert.h"
#include "math/shape/TTShape.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;
using vostrine::testing::bytes;
using vostrine::testing::CerrCapture;
using vostrine::testing::contains;
using vostrine::testing::expectAssertion;
using vostrine::testing::messageOf;
using vostrine::testing::savedBytes;

namespace {

// Adds the dims first and diagonalizes last, because addDim refuses a dim that is already
// diagonalized and setDiagonalized needs at least two dims to be present.
TTShape shapeOf(const std::vector<TTDim>& dims, bool diagonalized = false)
{
  TTShape shape;
  for (const TTDim& dim : dims)
    shape.addDim(dim);
  if (diagonalized)
    shape.setDiagonalized(true);
  return shape;
}

// The 1 means the values are not duplicated and the last argument turns interleaving on, so
// interleaved(3, 4) prints as 3~/4.
TTDim interleaved(int originalSize, int tileSize)
{
  return TTDim(originalSize, tileSize, 1, false, true);
}

// Builds a dim that carries its own diagonal marks, which addDim turns away. Its saved bytes let
// the load tests put together records with wrong or misplaced marks.
TTDim diagonalDim(int originalSize, int tileSize, int blockSize, int dimIndex)
{
  TTDim dim(originalSize, tileSize);
  dim.setDiagonalized(true, blockSize, dimIndex);
  return dim;
}

/// [ (d)16/2, 4/4, 3~/4]: a shape with something in every field.
TTShape richShape()
{
  return shapeOf({TTDim(16, 2), TTDim(4, 4), interleaved(3, 4)}, true);
}

// Serves both round trips and refused changes, where no trace of a half-done edit may remain, so a
// match in one view of the shape is not enough.
void expectSameShape(const TTShape& actual, const TTShape& expected)
{
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actual.toString(), expected.toString());
  // Equality ignores the diagonal block size; the record does not.
  EXPECT_EQ(savedBytes(actual), savedBytes(expected));
}

/// The exact standard-error report of a shape error.
std::string report(const std::string& message, const std::string& shape)
{
  // Ends with a newline so that callers can append the lines that follow in longer reports, such
  // as the dimension or the expected shape.
  return "TT shape error:\n" + message + "\nIn this shape: " + shape + "\n";
}

} // namespace

TEST(TTShapeTest, IncompleteShapeThenOriginalSizes)
{
  // Tile sizes alone leave each dim incomplete, with original size -1. The slots in a tile are
  // still known, 2 * 4 = 8, but getNumOriginalSlots asserts until the original sizes are set.
  TTShape shape({2, 4});
  EXPECT_EQ(shape, TTShape(std::vector<int>{2, 4}));
  EXPECT_EQ(shape.toString(), "[-1/2, -1/4]");
  EXPECT_TRUE(shape.isIncomplete());
  EXPECT_TRUE(shape.areAllDimsIncomplete());
  EXPECT_EQ(shape.getNumIncompleteDims(), 2);
  EXPECT_EQ(shape.getNumSlotsInTile(), 8);
  expectAssertion([&] { shape.getNumOriginalSlots(); }, "math/TTShape.cpp",
                  "getNumOriginalSlots", "!isIncomplete()");

  // Sizes are given in dim order. The two tiles of 3/2 have room for 4 values, but only the 3 real
  // ones count, so the original slots are 3 * 8 = 24.
  shape.setOriginalSizes({3, 8});
  EXPECT_EQ(shape.toString(), "[3/2, 8/4]");
  EXPECT_FALSE(shape.isIncomplete());
  EXPECT_FALSE(shape.areAllDimsIncomplete());
  EXPECT_EQ(shape.getNumOriginalSlots(), 24);
  EXPECT_EQ(shape.toString(VERBOSITY_NONE), "[3/2, 8/4]");
  std::ostringstream titled;
  shape.debugPrint("Shape", VERBOSITY_REGULAR, titled);
  EXPECT_EQ(titled.str(), "Shape [3/2, 8/4]");

  // The list needs one size for each dim; a single size for two dims trips the assertion.
  expectAssertion([&] { shape.setOriginalSizes({3}); }, "math/TTShape.cpp", "setOriginalSizes",
                  "orgSizes.size() == dims.size()");
}

TEST(TTShapeTest, LayoutSizes)
{
  // Ten values in tiles of 4 need 3 tiles and three values in tiles of 2 need 2, so the external
  // sizes are 3 and 2 and the shape uses 3 * 2 = 6 tiles. The rotate offset of a dim is the
  // product of the tile sizes after it: 2 for dim 0, and the empty product 1 for the last dim.
  const TTShape shape = shapeOf({TTDim(10, 4), TTDim(3, 2)});
  EXPECT_EQ(shape.getNumUsedTiles(), 6);
  EXPECT_EQ(shape.getNumSlotsInTile(), 8);
  EXPECT_EQ(shape.getRotateOffsetOfDim(0), 2);
  EXPECT_EQ(shape.getRotateOffsetOfDim(1), 1);
  // No dims after the largest index (its i + 1 overflowed to all dims: 8).
  EXPECT_EQ(shape.getRotateOffsetOfDim(std::numeric_limits<int>::max()), 1);
  EXPECT_EQ(shape.tileLayoutToString(), "( 4 x 2 )");
  EXPECT_EQ(shape.getExternalSizes(), (std::vector<int>{3, 2}));
  EXPECT_EQ(shape.getTileSizes(), (std::vector<int>{4, 2}));
  EXPECT_EQ(shape.getOriginalSizes(), (std::vector<int>{10, 3}));
  EXPECT_EQ(shape.getNumOriginalSlots(), 30);

  // Dim 0 holds one value duplicated 4 times, dim 1 has unknown unused slots and dim 2 is complex
  // packed, so each query has a single dim to find. Passing true counts the duplicates, which
  // turns the first original size from 1 into 4. The offset of dim 0 is 2 * 8 = 16.
  const TTShape mixed =
      shapeOf({TTDim(1, 8, 4), TTDim(3, 2, 1, true), TTDim(4, 8, 1, false, false, true)});
  EXPECT_EQ(mixed.getOriginalSizes(true), (std::vector<int>{4, 3, 4}));
  EXPECT_EQ(mixed.getOriginalSizes(false), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(mixed.getRotateOffsetOfDim(0), 16);
  EXPECT_EQ(mixed.getNumComplexPackedDims(), 1);
  EXPECT_EQ(mixed.getComplexPackedDim(), 2);
  // With no complex packed dim the index is -1, so callers must test for it before using it as a
  // position.
  EXPECT_EQ(shape.getComplexPackedDim(), -1);
  EXPECT_TRUE(mixed.containsUnknownUnusedSlots());
  EXPECT_TRUE(mixed.includesDuplicatedSlots());
  EXPECT_FALSE(shape.containsUnknownUnusedSlots());
  EXPECT_FALSE(shape.includesDuplicatedSlots());
}

TEST(TTShapeTest, ProductsBeyondIntRangeAreRefused)
{
  // Four tile sizes of 1024 multiply to 2^40, which a 32-bit int cannot hold, while the two after
  // dim 1 give 2^20 and fit. Index -1 has all four dims after it, so it must throw as well instead
  // of wrapping.
  TTShape shape;
  for (int i = 0; i < 4; ++i)
    shape.addDim(TTDim(1, 1 << 10));
  EXPECT_EQ(shape.getRotateOffsetOfDim(1), 1 << 20);
  EXPECT_THROW(shape.getNumSlotsInTile(), std::overflow_error);
  EXPECT_THROW(shape.getRotateOffsetOfDim(-1), std::overflow_error);
}

TEST(TTShapeTest, EmptyAndOneDimensionalShapesAreOrdinary)
{
  // Products over no dims are 1. No dim is incomplete, so isIncomplete is false, yet
  // areAllDimsIncomplete is true because there is no dim to contradict it. Code that asks only the
  // second question must allow for an empty shape.
  const TTShape empty;
  EXPECT_EQ(empty.toString(), "[]");
  EXPECT_EQ(empty.getNumUsedTiles(), 1);
  EXPECT_EQ(empty.getNumSlotsInTile(), 1);
  EXPECT_EQ(empty.getNumOriginalSlots(), 1);
  EXPECT_FALSE(empty.isIncomplete());
  EXPECT_TRUE(empty.areAllDimsIncomplete());
  EXPECT_EQ(empty.tileLayoutToString(), "(  )");

  TTShape one({4});
  one.setOriginalSizes({3});
  EXPECT_EQ(one.toString(), "[3/4]");
  EXPECT_EQ(one.getNumUsedTiles(), 1);
  EXPECT_EQ(one.getNumSlotsInTile(), 4);
  EXPECT_EQ(one.getRotateOffsetOfDim(0), 1);
  EXPECT_TRUE(one.isFirstNonDegenerateTileDim(0));
  EXPECT_TRUE(one.isCompatible(one, ADDITIVE_ACTION_TYPE));

  // removeDim never takes a shape below two dimensions.
  TTShape three = shapeOf({TTDim(3, 4), TTDim(5, 2), TTDim(2, 1)});
  // Going from three dims to two is allowed. The next removal would leave one, so it throws and
  // both dims stay.
  three.removeDim(0);
  EXPECT_EQ(three.toString(), "[5/2, 2]");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { three.removeDim(0); }),
            "Number of dims is less than 3");
  EXPECT_EQ(three.toString(), "[5/2, 2]");

  // A shape error is both thrown and written to standard error, so the stream is captured here to
  // compare the report as well.
  CerrCapture cerr;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { one.setDiagonalized(true); }),
            "To turn on diagonlization at least two dimensions must be present");
  EXPECT_EQ(cerr.text(),
            report("To turn on diagonlization at least two dimensions must be present", "[3/4]"));
  EXPECT_FALSE(one.isDiagonalized());
}

TEST(TTShapeTest, BatchPackingAndFirstNonDegenerateDim)
{
  // The 2 in {1, 2, 8} breaks batch packing because it is a tile size above 1 before the last dim.
  // A shape with one dim or none has no earlier dim that could break it.
  const TTShape batch({1, 1, 8});
  const TTShape notBatch({1, 2, 8});
  EXPECT_TRUE(batch.isBatchPacking());
  EXPECT_TRUE(batch.isBatchPacking(3));
  EXPECT_FALSE(batch.isBatchPacking(2));
  EXPECT_FALSE(notBatch.isBatchPacking());
  EXPECT_TRUE(TTShape({4}).isBatchPacking());
  EXPECT_TRUE(TTShape().isBatchPacking());

  // Looks for the first dim whose tile size is above 1. Dim 0 has 1, dim 1 has 2 and qualifies,
  // and dim 2 comes too late although its tile size is 8.
  EXPECT_FALSE(notBatch.isFirstNonDegenerateTileDim(0));
  EXPECT_TRUE(notBatch.isFirstNonDegenerateTileDim(1));
  EXPECT_FALSE(notBatch.isFirstNonDegenerateTileDim(2));
  CerrCapture cerr;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { notBatch.isFirstNonDegenerateTileDim(3); }),
            "Dimension 3 does not exist for this shape");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { notBatch.validateDimExists(-1); }),
            "Dimension -1 does not exist for this shape");
}

TEST(TTShapeTest, AddInsertAndRemoveDims)
{
  TTShape shape = shapeOf({TTDim(3, 4), TTDim(5, 2)});
  // A position past the end or below zero appends, so 7 puts 7/8 last and -5 puts 9 last. Other
  // positions insert before the dim now at that index, counting the dims added so far: 2/2 lands
  // between 3/4 and 5/2 because 1 has already been put in front.
  shape.addDim(TTDim(7, 8), 7);
  shape.addDim(TTDim(1, 1), 0);
  shape.addDim(TTDim(2, 2), 2);
  shape.addDim(TTDim(9, 1), -5);
  EXPECT_EQ(shape.toString(), "[1, 3/4, 2/2, 5/2, 7/8, 9]");
  // Unlike addDim, insertDimAt accepts only positions from 0 to the number of dims. The shape has
  // six dims here and again at the failing call below, so 6 appends and 7 asserts.
  shape.insertDimAt(TTDim(4, 4), 6);
  shape.removeDim(0);
  EXPECT_EQ(shape.toString(), "[3/4, 2/2, 5/2, 7/8, 9, 4/4]");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { shape.removeDim(6); }), "Given dim doesn't exists");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { shape.removeDim(-1); }),
            "Given dim doesn't exists");
  expectAssertion([&] { shape.insertDimAt(TTDim(4, 4), 7); }, "math/TTShape.cpp", "insertDimAt",
                  "pos >= 0 && pos <= getNumDims()");

  CerrCapture cerr;
  const std::string diagonalAdd = "Can't add a diagonalized dim. To specify diagonalization, "
                                  "first add ordinary dims, then use TTShape::setDiagonalized().";
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { shape.addDim(diagonalDim(4, 4, 16, 1)); }),
            diagonalAdd);
  EXPECT_EQ(cerr.text(), report(diagonalAdd, "[3/4, 2/2, 5/2, 7/8, 9, 4/4]"));

  // The diagonalized pair must stay at dims 0 and 1, so nothing may be added before or between
  // them and neither may be removed. Positions from 2 on can be edited as in an ordinary shape.
  TTShape diagonal = richShape();
  for (int pos : {0, 1})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { diagonal.addDim(TTDim(2, 2), pos); }),
              "Can't add dimensions in the first or second positions of a diagonalized shape.");
  for (int dim : {0, 1})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { diagonal.removeDim(dim); }),
              "Cannot remove any of the first two dims of a diagonalized shape");
  EXPECT_EQ(diagonal.toString(), "[ (d)16/2, 4/4, 3~/4]");
  diagonal.addDim(TTDim(2, 2), 2);
  diagonal.addDim(TTDim(5, 1));
  // Index 4 is the dim of size 5 just appended, since inserting 2/2 at position 2 moved 3~/4 to
  // index 3.
  diagonal.removeDim(4);
  EXPECT_EQ(diagonal.toString(), "[ (d)16/2, 4/4, 2/2, 3~/4]");
}

TEST(TTShapeTest, ReorderDims)
{
  TTShape shape = shapeOf({TTDim(1, 1), TTDim(2, 2), TTDim(3, 4)});
  // Entry i of the order names the old dim that moves to position i: old dim 2, 3/4, comes first,
  // then old dims 0 and 1. Reading the order the other way round would give [2/2, 3/4, 1].
  shape.reorderDims({2, 0, 1});
  EXPECT_EQ(shape.toString(), "[3/4, 1, 2/2]");

  // Covers a repeated index, too few entries, an index past the end, a negative index and too many
  // entries. After each refusal the shape must still have the order set above.
  const std::vector<std::pair<std::vector<int>, std::string>> refused = {
      {{0, 0, 1}, "[0, 0, 1]"},  {{0, 1}, "[0, 1]"},         {{0, 1, 3}, "[0, 1, 3]"},
      {{-1, 0, 1}, "[-1, 0, 1]"}, {{0, 1, 2, 3}, "[0, 1, 2, 3]"},
  };
  for (const auto& [order, text] : refused) {
    CerrCapture cerr;
    const std::string message = "The order " + text + " is not a permutation of the dims 0 to 2";
    // The init-capture gives the lambda an ordinary reference to the structured binding, which not
    // every compiler lets a lambda capture directly.
    EXPECT_EQ(messageOf<std::invalid_argument>([&, &order = order] { shape.reorderDims(order); }),
              message);
    EXPECT_EQ(cerr.text(), report(message, "[3/4, 1, 2/2]"));
    EXPECT_EQ(shape.toString(), "[3/4, 1, 2/2]");
  }

  // Even the identity order is refused, so what counts is that the shape is diagonalized, not
  // whether dims 0 and 1 would move.
  TTShape diagonal = richShape();
  CerrCapture cerr;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { diagonal.reorderDims({0, 1, 2}); }),
            "Cannot reorder a diagonalized shape");
}

TEST(TTShapeTest, Diagonalize)
{
  TTShape shape = shapeOf({TTDim(16, 2), TTDim(4, 4)});
  const TTShape plain = shape;
  shape.setDiagonalized(true);
  EXPECT_TRUE(shape.isDiagonalized());
  EXPECT_EQ(shape.toString(), "[ (d)16/2, 4/4]");
  EXPECT_EQ(shape.getExternalSizes(), (std::vector<int>{8, 1}));
  // Both dims share one block size, while each keeps its own index within the pair. Loading a
  // record checks these same values.
  for (int i : {0, 1}) {
    EXPECT_TRUE(shape.getDim(i).isDiagonalized());
    EXPECT_EQ(shape.getDim(i).getDiagonalizedBlockSize(), 8);
    EXPECT_EQ(shape.getDim(i).getDiagonalizedDimIndex(), i);
  }
  EXPECT_NO_THROW(shape.validate());
  // Equality does take into account whether a shape is diagonalized, although it skips the block
  // size.
  EXPECT_NE(shape, plain);

  // Turning diagonalization off must also reset the marks kept in the dims; a leftover block size
  // would show up in the saved bytes.
  shape.setDiagonalized(false);
  expectSameShape(shape, plain);

  EXPECT_EQ(shapeOf({TTDim(16, 4), TTDim(8, 2)}, true).toString(), "[ (d)16/4, 8/2]");
}

TEST(TTShapeTest, RefusedEditLeavesShapeUnchanged)
{
  struct Case
  {
    std::string name;
    TTShape start;
    std::function<void(TTShape&)> change;
    std::string message;
  };
  // In the first four cases an earlier dim could take the change and a later one refuses it, so a
  // change applied dim by dim would leave a visible trace. In setOriginalSizes, 3 and 5 are valid
  // and only the final 0 fails. In removeDuplications, the second dim would drop from 8 copies to
  // one value, an odd number that complex packing refuses.
  const std::vector<Case> cases = {
      {"setOriginalSizes", TTShape({2, 4, 2}), [](TTShape& s) { s.setOriginalSizes({3, 5, 0}); },
       "Original size must be a positive number (or -1 to mark an incomplete dimension)"},
      {"setAllInterleaved", shapeOf({TTDim(3, 4), TTDim(4, 4, 1, false, false, true)}),
       [](TTShape& s) { s.setAllInterleaved(); },
       "complex-packing currently does not support the interleaved mode"},
      {"removeDuplications", shapeOf({TTDim(1, 4, 2), TTDim(1, 4, 8, false, false, true)}),
       [](TTShape& s) { s.removeDuplications(); },
       "complex-packing currently supports only even number of values"},
      {"setDiagonalized", shapeOf({TTDim(4, 2), interleaved(6, 4)}),
       [](TTShape& s) { s.setDiagonalized(true); },
       "Diagonalized dim can't be interleaved, complex packed, or duplicated"},
      {"applyCompatibilityAdjustments", shapeOf({TTDim(1, 8, 8), TTDim(3, 4, 1, true)}),
       [](TTShape& s) {
         s.applyCompatibilityAdjustments(shapeOf({TTDim(5, 8), TTDim(4, 4)}),
                                         ADDITIVE_ACTION_TYPE);
       },
       "Cannot have unknown values: dimension sizes leave no unused slots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change runs on a copy, so the start shape stays available as the reference for the
    // comparison.
    TTShape shape = c.start;
    const std::string message = messageOf([&] { c.change(shape); });
    EXPECT_TRUE(contains(message, c.message)) << message;
    expectSameShape(shape, c.start);
  }
}

TEST(TTShapeTest, BulkEdits)
{
  TTShape shape = shapeOf({TTDim(3, 4), TTDim(4, 4), TTDim(-1, 2), TTDim(1, 8, 2)});
  // Only complete dims with slots left over get the mark: 3/4 leaves one slot and *2/8 leaves six.
  // 4/4 is full and -1/2 has no size yet, so both stay as they are.
  shape.setAllUnusedSlotsUnknown();
  EXPECT_EQ(shape.toString(), "[3?/4, 4/4, -1/2, *2?/8]");
  shape.clearUnknowns();
  EXPECT_EQ(shape.toString(), "[3/4, 4/4, -1/2, *2/8]");
  shape.removeDuplications();
  EXPECT_EQ(shape.toString(), "[3/4, 4/4, -1/2, 1/8]");
  // Sets an external size of 2 by hand, where 3 values in tiles of 4 would need only 1.
  // setAllInterleaved must keep it, which is why 2 is printed after the tilde for this dim alone.
  shape.getDim(0).setInterleaved(true, 2);
  shape.setAllInterleaved();
  EXPECT_EQ(shape.toString(), "[3~2/4, 4~/4, -1~/2, 1~/8]");

  // Resets the original sizes to -1 but keeps the tile sizes, the interleaving and the external
  // size set by hand.
  TTShape keep = shape.getIncompleteTileSizesAndInterleaved();
  EXPECT_EQ(keep.toString(), "[-1~2/4, -1~/4, -1~/2, -1~/8]");
  // Copied before the sizes are set, so that both values of the second argument start from the
  // same incomplete shape.
  TTShape recomputed = keep;
  // Kept external sizes are lowered to the new size where larger.
  keep.setOriginalSizes({3, 8, 3, 2}, true);
  EXPECT_EQ(keep.toString(), "[3~2/4, 8~/4, 3~/2, 2~/8]");
  // With false the external size is worked out afresh: 3 values in tiles of 4 need 1 tile, so the
  // 2 after the tilde is gone.
  recomputed.setOriginalSizes({3, 8, 3, 2}, false);
  EXPECT_EQ(recomputed.toString(), "[3~/4, 8~/4, 3~/2, 2~/8]");
  // One value cannot spread over 2 tiles, so the kept external size drops to 1. That is also the
  // ordinary value for 1/4, so no number is printed.
  keep.setOriginalSizes({1, 8, 3, 2}, true);
  EXPECT_EQ(keep.toString(), "[1~/4, 8~/4, 3~/2, 2~/8]");
}

TEST(TTShapeTest, DerivedShapes)
{
  const TTShape shape = shapeOf({TTDim(3, 4), TTDim(5, 2), TTDim(7, 1)});
  // The range includes the first index and leaves out the last, so 1 to 3 takes dims 1 and 2, and
  // 2 to 2 would be empty and is refused.
  EXPECT_EQ(shape.getSubShape(1, 3).toString(), "[5/2, 7]");
  CerrCapture cerr;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { shape.getSubShape(2, 2); }),
            "Can't return an empty sub shape");

  // A sub shape must take both diagonalized dims or neither. Dims 0 and 1 together stay
  // diagonalized, and dim 2 alone becomes an ordinary shape.
  const TTShape diagonal = shapeOf({TTDim(16, 2), TTDim(4, 4), TTDim(7, 1)}, true);
  const TTShape head = diagonal.getSubShape(0, 2);
  EXPECT_EQ(head, shapeOf({TTDim(16, 2), TTDim(4, 4)}, true));
  EXPECT_EQ(head.toString(), "[ (d)16/2, 4/4]");
  EXPECT_EQ(diagonal.getSubShape(2, 3).toString(), "[7]");
  // The first range would take only dim 1 of the pair and the second only dim 0.
  for (const auto& [first, last] : {std::pair{1, 3}, std::pair{0, 1}})
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&, first = first, last = last] { diagonal.getSubShape(first, last); }),
              "Cannot return a subshape of a diagonalized shape with just one of the two "
              "diagonalized dimensions. first=" +
                  std::to_string(first) + " last=" + std::to_string(last));

  const TTShape single = shapeOf({TTDim(1, 4), TTDim(-1, 8), TTDim(3, 2)});
  // Both an original size of 1 and one not yet set can become duplicated, and a dim filled with
  // copies prints as * without a count. The calls return new shapes, so the source is unchanged
  // below.
  EXPECT_EQ(single.getWithDuplicatedDims({0, 1}).toString(), "[*/4, */8, 3/2]");
  EXPECT_EQ(single.getWithDuplicatedDim(1).toString(), "[1/4, */8, 3/2]");
  EXPECT_EQ(single.toString(), "[1/4, -1/8, 3/2]");
  // Index 0 is valid in both lists, so the error comes from the second entry. The bare word vector
  // is the text libc++ uses when a checked vector access fails.
  for (int index : {3, -1})
    EXPECT_EQ(messageOf<std::out_of_range>([&] { single.getWithDuplicatedDims({0, index}); }),
              "vector");

  // The diagonalization is dropped as well, so the result is an ordinary incomplete shape.
  EXPECT_EQ(diagonal.getIncompleteTileSizesAndInterleaved().toString(), "[-1/2, -1/4, -1]");
}

TEST(TTShapeTest, ErrorReports)
{
  const TTShape shape = shapeOf({TTDim(4, 2), TTDim(6, 4)});
  {
    CerrCapture cerr;
    // An expected size of 0 means that dim is not checked, so the mismatch is found at dim 1,
    // where 6 is not 5. Below, {4, 0} passes for the same reason.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { shape.assertOriginalSizes({0, 5}); }),
              "expected shape with original size of 5");
    EXPECT_EQ(cerr.text(), report("expected shape with original size of 5", "[4/2, 6/4]") +
                               "In dimension 1: 6/4\n");
  }
  {
    CerrCapture cerr;
    EXPECT_NO_THROW(shape.assertOriginalSizes({4, 0}));
    // Leaving a dim out is not the same as passing 0 for it: the number of sizes must equal the
    // number of dims.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { shape.assertOriginalSizes({4}); }),
              "expected shape with 1 dims");
  }
  {
    CerrCapture cerr;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { shape.reportError("bad", TTShape({2})); }),
              "bad");
    EXPECT_EQ(cerr.text(), report("bad", "[4/2, 6/4]") + "Expected shape: [-1/2]\n");
  }
  {
    CerrCapture cerr;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { shape.reportError("bad", 0, TTDim(5, 2)); }),
              "bad");
    EXPECT_EQ(cerr.text(),
              report("bad", "[4/2, 6/4]") + "In dimension 0: 4/2\nExpected dim: 5/2\n");
  }
  {
    // A missing dimension is reported inside the report.
    CerrCapture cerr;
    // The report is already partly written when looking up dim 5 fails. That failure writes its
    // own full report, so the second one sits inside the first, right after "In dimension 5: ".
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { shape.printError("bad", 5); }),
              "Dimension 5 does not exist for this shape");
    EXPECT_EQ(cerr.text(), report("bad", "[4/2, 6/4]") + "In dimension 5: " +
                               report("Dimension 5 does not exist for this shape", "[4/2, 6/4]"));
  }
}

TEST(TTShapeTest, Record)
{
  const TTShape shape = shapeOf({TTDim(3, 2), TTDim(8, 4)});
  const std::string record = savedBytes(shape);
  // A header of 5 bytes, the number of dims in four bytes and the diagonalized flag in one, comes
  // before the dims' own records. Here each dim takes 16 bytes, so the total is 5 + 2 * 16 = 37.
  EXPECT_EQ(record.size(), 37u);
  EXPECT_EQ(record, bytes("02 00 00 00 00") + savedBytes(TTDim(3, 2)) + savedBytes(TTDim(8, 4)));

  const std::vector<TTShape> shapes = {
      TTShape(),
      shapeOf({TTDim(3, 4)}),
      TTShape({2, 4}),
      shapeOf({TTDim(1, 8, 4), interleaved(10, 4), TTDim(5, 8, 1, true),
               TTDim(4, 8, 1, false, false, true)}),
      richShape(),
  };
  for (const TTShape& original : shapes) {
    SCOPED_TRACE(original.toString());
    std::stringstream stream;
    const std::streamoff written = original.save(stream);
    EXPECT_EQ(written, static_cast<std::streamoff>(stream.str().size()));
    // Starts with three dims of its own so that loading has to replace them; any dim left over
    // would fail the comparison, most plainly when the empty shape is loaded.
    TTShape loaded({1, 2, 4});
    EXPECT_EQ(loaded.load(stream), written);
    expectSameShape(loaded, original);
  }
}

TEST(TTShapeTest, LoadRefusesInvalidRecords)
{
  const std::string plain16 = savedBytes(TTDim(16, 2));
  const std::string plain4 = savedBytes(TTDim(4, 4));
  // These two carry the marks a 16/2, 4/4 pair should have, block size 8 and indexes 0 and 1, so
  // the records below can go wrong in one respect at a time.
  const std::string diag0 = savedBytes(diagonalDim(16, 2, 8, 0));
  const std::string diag1 = savedBytes(diagonalDim(4, 4, 8, 1));

  struct Case
  {
    std::string record;
    std::string message;
  };
  // After a zero tile size, the records break the diagonal rules in turn: flag set with only one
  // dim, flag set over plain dims, a marked dim without the flag, a marked third dim, a wrong
  // block size, and the two indexes swapped. In the last two both dims are wrong, and dim 0 is the
  // one reported.
  const std::vector<Case> invalid = {
      {bytes("01 00 00 00 00 10 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"),
       "Tile size must be a positive number"},
      {bytes("01 00 00 00 01") + plain16, "Dimension 1 does not exist for this shape"},
      {bytes("02 00 00 00 01") + plain16 + plain4,
       "Dimensions 0 and 1 of a diagonalized shape must be diagonalized"},
      {bytes("02 00 00 00 00") + diag0 + plain4,
       "A diagonalized dim may only be dimension 0 or 1 of a diagonalized shape"},
      {bytes("03 00 00 00 01") + diag0 + diag1 + savedBytes(diagonalDim(4, 4, 8, 1)),
       "A diagonalized dim may only be dimension 0 or 1 of a diagonalized shape"},
      {bytes("02 00 00 00 01") + savedBytes(diagonalDim(16, 2, 16, 0)) +
           savedBytes(diagonalDim(4, 4, 16, 1)),
       "Diagonalized dim 0 must have block size 8 and diagonalized dim index 0. Current block "
       "size=16, diagonalized dim index=0"},
      {bytes("02 00 00 00 01") + savedBytes(diagonalDim(16, 2, 8, 1)) +
           savedBytes(diagonalDim(4, 4, 8, 0)),
       "Diagonalized dim 0 must have block size 8 and diagonalized dim index 0. Current block "
       "size=8, diagonalized dim index=1"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.message);
    // Loading into a shape that already has content shows that a refused record replaces none of
    // it.
    TTShape shape = richShape();
    std::istringstream in(c.record);
    CerrCapture cerr;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { shape.load(in); }), c.message);
    expectSameShape(shape, richShape());
  }

  TTShape shape = richShape();
  // The count is signed and stored low byte first, so these are -1 and the lowest 32-bit value.
  // Negative counts give a length_error, unlike the too large ones below.
  for (const char* count : {"FF FF FF FF", "00 00 00 80"}) {
    std::istringstream negative(bytes(std::string(count) + " 00"));
    EXPECT_EQ(messageOf<std::length_error>([&] { shape.load(negative); }), "vector");
    expectSameShape(shape, richShape());
  }
  // 1025 is the first count over the limit and 2147483647 the largest possible. The stream ends
  // after the header, so the count must be refused before any dim is read; otherwise the error
  // would speak of a truncated stream.
  for (const auto& [count, text] :
       {std::pair{"01 04 00 00", "1025 dims exceeds the maximum of 1024"},
        std::pair{"FF FF FF 7F", "2147483647 dims exceeds the maximum of 1024"}}) {
    std::istringstream corrupt(bytes(std::string(count) + " 00"));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { shape.load(corrupt); }),
              std::string("Input stream is corrupt: a tile tensor shape of ") + text);
    expectSameShape(shape, richShape());
  }

  const std::string full = savedBytes(richShape());
  // Tries each proper prefix of a valid record, from no bytes to all but the last, so the cut
  // falls in the header, between dims and inside a dim.
  for (size_t length = 0; length < full.size(); ++length) {
    std::istringstream in(full.substr(0, length));
    const std::string message = messageOf<std::runtime_error>([&] { shape.load(in); });
    // Only the shared start of the message is compared, because what follows can depend on where
    // the record was cut.
    EXPECT_TRUE(message.starts_with("Input stream is truncated while reading a tile tensor "))
        << length << ": " << message;
    expectSameShape(shape, richShape());
  }
}
