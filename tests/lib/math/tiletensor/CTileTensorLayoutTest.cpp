/*
 * Checks the operations that change how a CTileTensor is laid out: merging, reordering, adding,
 * interleaving and resizing dims, and combining several tensors into one. The usual path is to
 * encrypt known values, apply the operation, compare the printed shape, then decrypt and compare
 * with values rearranged in plain. Where only metadata may change, the raw slots are captured
 * first and must come out equal. Several refused calls are followed by a look at shape or values,
 * since the checks have to come before the first change. In printed shapes ~ marks an interleaved
 * dim, * a duplicated one and ? unknown unused slots.
 */
#include "CTileTensorOpsTestSupport.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::expectAssertion;
using vostrine::testing::messageOf;

namespace {

const std::string NOT_PACKED = "This tile tensor has not been packed";

/// X = 1 + 4i + j of sizes (10, 4) on tiles of 4 x 4.
class CTileTensorLayoutTest : public MatrixOnTiles4x4Test
{
protected:
  // The offset makes 1 the smallest value, so a zero in a decrypted result cannot be mistaken for
  // an element of X.
  CTileTensorLayoutTest() : MatrixOnTiles4x4Test(10, 1) {}

  /// The first n rows of X, then zero rows up to m.
  DoubleTensor rowsOfX(int n, int m) const
  {
    // n may be at most 10, the rows of X, but m may go beyond, as values is read only where c[0] <
    // n. rowsOfX(6, 12) gives six rows of X and six of zeros.
    return tensorOf({m, 4}, [&](auto c) { return c[0] < n ? values.at(c[0], c[1]) : 0.0; });
  }

  /// X as a [6?/4, 4/4] tensor whose unused rows 6 and 7 hold 99.
  CTileTensor withGarbage() const
  {
    CTileTensor t(*he, shapeOf({TTDim(6, 4), TTDim(4, 4)}));
    for (int tile = 0; tile < 2; ++tile) {
      std::vector<double> slots(16);
      for (int slot = 0; slot < 16; ++slot) {
        // Dim 0 is the slower one within a tile: slot 9 of tile 1 is row 4 + 2 = 6, past the six
        // rows, and gets 99; slot 5 is row 5, column 1, and gets 22.
        const int row = 4 * tile + slot / 4;
        slots[slot] = row < 6 ? values.at(row, slot % 4) : 99;
      }
      Encoder(*he).encodeEncrypt(t.getTileByFlatIndexImpl(tile), slots);
    }
    // The tiles were written directly, so the tensor has to be told that it is packed and that the
    // unused slots of dim 0 are not zero. Without the second call the shape would promise zeros
    // where 99 is stored.
    t.internalSetPacked();
    t.setDimUnknown(0);
    return t;
  }
};

} // namespace

TEST_F(CTileTensorLayoutTest, FlattenMergesDimsOfOneElement)
{
  // Tile sizes 4 and 8 need 32 slots, twice what the fixture's context has.
  auto he32 = mocktest::makeMockup({.slots = 32, .depth = 6});
  struct Case
  {
    int dup0;
    int dup1;
    std::string shape;
  };
  // With 4 copies along the first dim and 1 along the second, 7 sits in slots 0, 8, 16 and 24 of
  // the merged 32. That is neither a lone element among zeros nor a full duplication, so the shape
  // can only call the other slots unknown.
  const std::vector<Case> cases{
      {4, 8, "[*/32]"},  // both fully duplicated
      {1, 1, "[1/32]"},  // both plain
      {4, 1, "[1?/32]"}, // mixed: the copies become unknown values
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    CTileTensor t = encrypted(*he32, shapeOf({TTDim(1, 4, c.dup0), TTDim(1, 8, c.dup1)}),
                              tensorOf({1, 1}, [](auto) { return 7; }));
    const auto before = tileSlots(t);
    t.flatten(0, 2);
    EXPECT_EQ(t.getShape().toString(), c.shape);
    EXPECT_EQ(tileSlots(t), before);
    expectNear(decrypted(t), tensorOf({1}, [](auto) { return 7; }));
  }

  // A diagonalized shape stays diagonalized.
  const DoubleTensor vals = tensorOf({4, 4, 1, 1}, [](auto c) { return 1 + c[0] + 4 * c[1]; });
  CTileTensor diagonal =
      encrypted(*he, shapeOf({TTDim(4, 1), TTDim(4, 16), TTDim(1, 1), TTDim(1, 1)}, true), vals);
  diagonal.flatten(2, 4);
  EXPECT_EQ(diagonal.getShape().toString(), "[ (d)4, 4/16, 1]");
  expectNear(decrypted(diagonal),
             tensorOf({4, 4, 1}, [&](auto c) { return vals.at(c[0], c[1], 0, 0); }));

  // endDim is exclusive: 1 to 2 names a single dim and changes nothing, while 2 to 2 is empty and
  // refused.
  x.flatten(1, 2);
  EXPECT_EQ(x.getShape(), shape);
  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { x.flatten(2, 2); }),
            "In flatten, startDim must be < endDim");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.flatten(0, 2); }),
            "The flattened dimensions must all be of original size 1");
  EXPECT_EQ(x.getShape(), shape);
}

// Element (i, j) of the merged dims becomes 4i + j. For i = 3, j = 2 it lies in tile 1 at position
// 1 * 4 + 2 = 6; element 14 of 20/8 lies in tile 14 / 8 = 1 at 14 mod 8 = 6, so no slot has to
// move.
TEST_F(CTileTensorLayoutTest, FlattenFullDimsKeepsEverySlot)
{
  const TTShape s = shapeOf({TTDim(1, 2), TTDim(5, 2), TTDim(4, 4)});
  const DoubleTensor vals = tensorOf({1, 5, 4}, [](auto c) { return 1 + 4 * c[1] + c[2]; });
  CTileTensor t = encrypted(*he, s, vals);
  const auto before = tileSlots(t);
  t.flattenFullDims(1, 3);
  EXPECT_EQ(t.getShape().toString(), "[1/2, 20/8]");
  EXPECT_EQ(t.getShape().getDim(1).getExternalSize(), 3);
  EXPECT_EQ(tileSlots(t), before);
  expectNear(decrypted(t), tensorOf({1, 20}, [](auto c) { return 1 + c[1]; }));

  CerrCapture quiet;
  // Only the first merged dim may have a gap, as 5/2 did. A gap in a later one, here 3 of 4, would
  // recur inside the merged dim after each run of three elements.
  CTileTensor narrow = encrypted(*he, shapeOf({TTDim(4, 4), TTDim(3, 4)}),
                                 tensorOf({4, 3}, [](auto c) { return c[0]; }));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { narrow.flattenFullDims(0, 2); }),
            "All flattened dimensions after the first one must have no unused slots");
  // Two tiles along the later dim would make consecutive elements jump: 0 to 3 in the first tile,
  // 4 to 7 in the second, then 8 back in the first.
  CTileTensor tall = encrypted(*he, shapeOf({TTDim(4, 4), TTDim(8, 4)}),
                               tensorOf({4, 8}, [](auto c) { return c[0]; }));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { tall.flattenFullDims(0, 2); }),
            "All flattened dimensions after the first one must have external size 1");
}

// A dim of tile size 1 takes no part in the placement inside a tile, so it may pass a tiled dim
// without a slot moving. Swapping two tiled dims would mean rearranging the contents of the tiles,
// and is refused.
TEST_F(CTileTensorLayoutTest, ReorderDims)
{
  const TTShape s = shapeOf({TTDim(3, 1), TTDim(4, 4), TTDim(5, 4)});
  // Each coordinate owns a decimal digit: (2, 3, 4) gives 1 + 2 + 30 + 400 = 433, so a misplaced
  // element shows which dim went astray.
  const DoubleTensor vals =
      tensorOf({3, 4, 5}, [](auto c) { return 1 + c[0] + 10 * c[1] + 100 * c[2]; });
  CTileTensor t = encrypted(*he, s, vals);
  t.reorderDims({1, 0, 2});
  EXPECT_EQ(t.getShape().toString(), "[4/4, 3, 5/4]");
  expectNear(decrypted(t), tensorOf({4, 3, 5}, [&](auto c) { return vals.at(c[1], c[0], c[2]); }));

  // Refused before a tile moves: a non-permutation through the shape's
  // report, a changed order of the tiled dims, a wrong length.
  CTileTensor u = encrypted(*he, s, vals);
  CerrCapture quiet;
  // A repeated, a too large and a negative index, in orders of the right length, so the length
  // check is not what fails.
  for (const std::vector<int>& order :
       {std::vector<int>{0, 0, 1}, std::vector<int>{0, 1, 5}, std::vector<int>{2, -1, 1}})
    EXPECT_THROW(u.reorderDims(order), std::invalid_argument);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              u.reorderDims({0, 2, 1});
            }),
            "The relative order of dimensions with tile size > 1 is not the same as in dimOrder.");
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              u.reorderDims({0, 1});
            }),
            "dimOrder size doesn't match number of dims.");
  EXPECT_EQ(u.getShape(), s);
  expectNear(decrypted(u), vals);
}

TEST_F(CTileTensorLayoutTest, AddAndRemoveDims)
{
  const auto before = tileSlots(x);
  x.addDim(-1);
  x.addDim(0);
  EXPECT_EQ(x.getShape().toString(), "[1, 10/4, 4/4, 1]");
  // Strides run fastest along the first dim: the 3 tiles of 10/4 give the dims after it stride 3,
  // while the added dims of one tile change no product.
  EXPECT_EQ(x.getTileStrides(), (std::vector<size_t>{1, 1, 3, 3}));
  // The last dim goes first; removing dim 0 before it would shift its index to 2.
  x.removeDim(3);
  x.removeDim(0);
  EXPECT_EQ(x.getShape(), shape);
  EXPECT_EQ(tileSlots(x), before);

  CerrCapture quiet;
  CTileTensor three = encrypted(*he, shapeOf({TTDim(1, 4), TTDim(4, 4), TTDim(3, 1)}),
                                tensorOf({1, 4, 3}, [](auto c) { return c[1]; }));
  // Dim 0 has one element but tile size 4, dim 2 has tile size 1 but three elements, so each
  // breaks one half of the condition.
  for (int dim : {0, 2})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { three.removeDim(dim); }),
              "Cannot remove dimension: it must have original size 1 and tile size 1.");

  CTileTensor asleep(x);
  asleep.setLazyMode(LAZY_LOADING);
  asleep.setLazyLoadFile("never-written.bin");
  asleep.sleep(false);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { asleep.addDim(-1); }), NOT_PACKED);
  // The refusal has to come before the shape is extended, or the shape would no longer fit the
  // tiles once they are loaded.
  EXPECT_EQ(asleep.getShape(), shape);
}

TEST_F(CTileTensorLayoutTest, SetDimInterleaved)
{
  CTileTensor t = encrypted(*he, shapeOf({TTDim(8, 4), TTDim(1, 4)}),
                            tensorOf({8, 1}, [](auto c) { return 1 + c[0]; }));
  const auto before = tileSlots(t);
  // Both tilings put a single element in tile 0 at position 0, so the switch touches metadata
  // only. The eight elements of dim 0 are placed differently by the two: element 1 would belong in
  // tile 1 instead of tile 0.
  t.setDimInterleaved(1, true);
  EXPECT_EQ(t.getShape().toString(), "[8/4, 1~/4]");
  EXPECT_EQ(tileSlots(t), before);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { t.setDimInterleaved(0, true); }),
            "setDimInterleaved - dim tile size must be 1.");

  // Back to basic tiling the dim would lose its second tile.
  TTShape wide = shapeOf({TTDim(8, 4), TTDim(1, 4, 1, false, true)});
  // One element needs one tile, but the dim is made to span two, so w holds 2 * 2 = 4 tiles
  // against the 2 * 1 of basic tiling.
  wide.getDim(1).setInterleavedExternalSize(2);
  CTileTensor w = encrypted(*he, wide, tensorOf({8, 1}, [](auto c) { return 1 + c[0]; }));
  CerrCapture quiet;
  EXPECT_THROW(w.setDimInterleaved(1, false), std::invalid_argument);
  EXPECT_EQ(w.getShape(), wide);
}

TEST_F(CTileTensorLayoutTest, ResizeOriginalDim)
{
  struct Case
  {
    int from;
    int to;
    std::string shape;
  };
  // Ten rows take 3 tiles and six take 2. From 10 to 6, tile 1 keeps the old rows 6 and 7 in slots
  // that are now unused, hence the ?; from 10 to 8 the cut lies on a tile border and nothing is
  // left over.
  const std::vector<Case> cases{
      {10, 6, "[6?/4, 4/4]"},  // drops a tile; row 7 of the kept tile is garbage now
      {10, 8, "[8/4, 4/4]"},   // drops a tile at a tile border
      {6, 10, "[10/4, 4/4]"},  // appends a tile of zeros
      {10, 12, "[12/4, 4/4]"}, // grows into the zero slots of the last tile
      {10, 3, "[3?/4, 4/4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    CTileTensor t =
        encrypted(*he, shapeOf({TTDim(c.from, 4), TTDim(4, 4)}), rowsOfX(c.from, c.from));
    t.resizeOriginalDim(0, c.to);
    EXPECT_EQ(t.getShape().toString(), c.shape);
    EXPECT_EQ(t.getNumTilesHeld(), t.getShape().getNumUsedTiles());
    // Still the top chain index: no case here spends one, neither when leftovers are marked
    // unknown nor when the tensor grows over zeros.
    EXPECT_EQ(t.getChainIndex(), 6);
    expectNear(decrypted(t), rowsOfX(std::min(c.from, c.to), c.to));
  }
}

TEST_F(CTileTensorLayoutTest, ResizeClearsUnknownsBeforeGrowingOverThem)
{
  for (int to : {8, 12}) {
    SCOPED_TRACE(to);
    CTileTensor t = withGarbage();
    // Growing turns the slots of rows 6 and 7 into elements, and their 99 would decrypt as data
    // unless cleared first. Size 8 stays within the two tiles; size 12 also appends a third.
    t.resizeOriginalDim(0, to);
    EXPECT_EQ(t.getShape().toString(), to == 8 ? "[8/4, 4/4]" : "[12/4, 4/4]");
    expectNear(decrypted(t), rowsOfX(6, to));
    EXPECT_LE(t.assertIntegrity(1e-9), 1e-9);
  }
}

TEST_F(CTileTensorLayoutTest, ResizeChecksBeforeChangingAnything)
{
  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { x.resizeOriginalDim(0, 0); }),
            "Size cannot be non-positive when resizing.");
  // Being positive, INT_MAX passes the check above and is refused by another, with a different
  // exception type.
  EXPECT_THROW(x.resizeOriginalDim(0, INT_MAX), std::invalid_argument);
  // For a basic dim, going from 8 to 4 would just drop a tile. Interleaved, elements 0 to 3 are
  // spread over both tiles.
  CTileTensor interleaved = encrypted(*he, shapeOf({TTDim(8, 4, 1, false, true), TTDim(4, 4)}),
                                      tensorOf({8, 4}, [](auto c) { return c[0]; }));
  EXPECT_THROW(interleaved.resizeOriginalDim(0, 4), std::invalid_argument);
  EXPECT_EQ(x.getShape(), shape);
  EXPECT_EQ(x.getNumTilesHeld(), 3);
  expectNear(decrypted(x), values);
}

TEST_F(CTileTensorLayoutTest, ClearUnknowns)
{
  // x has unused rows 10 and 11, but they are known to be zero, so there is nothing to clear and
  // no chain index is spent.
  x.clearUnknowns();
  EXPECT_EQ(x.getChainIndex(), 6);

  CTileTensor t = withGarbage();
  t.clearUnknowns();
  EXPECT_FALSE(t.getShape().containsUnknownUnusedSlots());
  // Real clearing costs one chain index, from 6 to 5.
  EXPECT_EQ(t.getChainIndex(), 5);
  EXPECT_LE(t.assertIntegrity(1e-9), 1e-9);
}

TEST_F(CTileTensorLayoutTest, InternalChangeMetadataKeepsTheTileCount)
{
  CTileTensor t(x);
  // The tiles stay and only their reading changes: rows 10 and 11 become elements, column 3
  // becomes unused. The new shape still takes 3 * 1 tiles.
  t.internalChangeMetadata(shapeOf({TTDim(12, 4), TTDim(3, 4)}));
  EXPECT_EQ(t.getShape().toString(), "[12/4, 3/4]");
  EXPECT_EQ(tileSlots(t), tileSlots(x));
  // This shape takes 1 tile against the 3 held. File, method and condition text are part of the
  // expectation, so an edit to the assertion must be repeated here.
  expectAssertion(
      [&] {
        t.internalChangeMetadata(shapeOf({TTDim(4, 4), TTDim(3, 4)}));
      },
      "math/CTileTensorLayout.cpp", "internalChangeMetadata",
      "shape.getNumUsedTiles() == newShape.getNumUsedTiles()");
}

TEST_F(CTileTensorLayoutTest, CombineAlongDim)
{
  // The term 16k gives the parts separate ranges, 1 to 16, 17 to 32 and 33 to 48, so parts joined
  // in the wrong order are noticed.
  std::vector<CTileTensor> parts;
  for (int k = 0; k < 3; ++k)
    parts.push_back(
        encrypted(*he, shapeOf({TTDim(4, 4), TTDim(4, 4)}),
                  tensorOf({4, 4}, [&](auto c) { return 1 + c[0] + 4 * c[1] + 16 * k; })));
  const CTileTensor all = CTileTensor::combineAlongDim(parts, 0);
  EXPECT_EQ(all.getShape().toString(), "[12/4, 4/4]");
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(slotsOf(all.getTileByFlatIndex(k)), slotsOf(parts[k].getTileByFlatIndex(0)));

  // One tensor of an interleaved dim of one element: a copy, no longer interleaved.
  const CTileTensor one = CTileTensor::combineAlongDim(
      {encrypted(*he, shapeOf({TTDim(1, 1, 1, false, true), TTDim(4, 16)}),
                 tensorOf({1, 4}, [](auto c) { return c[1]; }))},
      0);
  EXPECT_EQ(one.getShape().toString(), "[1, 4/16]");

  CerrCapture quiet;
  // The two unused rows of x would end up between its rows and those of a next tensor; such a dim
  // is refused even for a list of one.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { CTileTensor::combineAlongDim({x}, 0); }),
            "Combining along a dimension with unused slots is not supported");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { CTileTensor::combineAlongDim({}, 0); }),
            "Empty vector is given. Can not combine.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              CTileTensor::combineAlongDim({parts[0], x}, 0);
            }),
            "CTileTensors with different shapes are given. Can not combine");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              CTileTensor::combineAlongDim({parts[0], parts[1].getReduceChainIndex()}, 0);
            }),
            "CTileTensors with different chain indexes are given. Can not combine");
  // Same shape, yet a separate context object, which is enough for a refusal.
  auto otherContext = makeMockup16();
  EXPECT_THROW(
      CTileTensor::combineAlongDim({parts[0], encrypted(*otherContext, parts[0].getShape(),
                                                        tensorOf({4, 4}, [](auto) { return 0; }))},
                                   0),
      std::invalid_argument);
}

TEST_F(CTileTensorLayoutTest, Combine)
{
  const TTShape s = shapeOf({TTDim(8, 4), TTDim(4, 4)});
  std::vector<std::vector<std::vector<CTileTensor>>> cts(2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      cts[i].push_back(
          {encrypted(*he, s, tensorOf({8, 4}, [&](auto c) { return c[0] + 10 * i + 100 * j; }))});
  const CTileTensor all = CTileTensor::combine(cts);
  // The nesting levels become three leading dims of tile size 1, so 6 tensors of 2 tiles each give
  // 2 * 3 * 1 * 2 = 12 tiles and no slot changes.
  EXPECT_EQ(all.getShape().toString(), "[2, 3, 1, 8/4, 4/4]");
  for (int t = 0; t < 2; ++t)
    EXPECT_EQ(slotsOf(all.getTileAt({1, 2, 0, t})), slotsOf(cts[1][2][0].getTileByFlatIndex(t)));
  expectNear(decrypted(all),
             tensorOf({2, 3, 1, 8, 4}, [](auto c) { return c[3] + 10 * c[0] + 100 * c[1]; }));

  auto ragged = cts;
  ragged[1].pop_back();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { CTileTensor::combine(ragged); }),
            "The given vector does not represent a 3D tensor: cts[1].size() = 2, while "
            "cts[0].size() = 3");
  // Restored from cts, so that the next call meets one defect only.
  ragged = cts;
  ragged[0][1].push_back(cts[0][0][0]);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { CTileTensor::combine(ragged); }),
            "The given vector does not represent a 3D tensor: cts[0][1].size() = 2, while "
            "cts[0][0].size() = 1");
  ragged = cts;
  // The odd tensor is not the first one, so the check has to look past cts[0].
  ragged[1][0][0].reduceChainIndex();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { CTileTensor::combine(ragged); }),
            "CTileTensors with different chain indexes are given. Can not combine");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { CTileTensor::combine({{{}}}); }),
            "Empty vector is given. Can not combine.");
}
