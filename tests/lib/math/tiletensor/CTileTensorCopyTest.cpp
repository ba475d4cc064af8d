/*
 * Checks the tensor operations that return a new CTileTensor and leave their source alone. Slices
 * are compared by shape, decrypted values and, for basic tiling, the very slots of the source
 * tiles they come from. An interleaved dim has its own test, because slicing it can change the
 * slot an element belongs in. The last test runs copying forms and their in-place counterparts
 * from one encrypted source and compares the results tile by tile.
 */
#include "CTileTensorOpsTestSupport.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::messageOf;

namespace {

/// X = 4i + j of sizes (10, 4) on tiles of 4 x 4.
class CTileTensorCopyTest : public MatrixOnTiles4x4Test
{
protected:
  // Ten rows on tiles of four take three tiles, the last holding rows 8 and 9 and two unused rows;
  // the slice cases rely on that gap.
  CTileTensorCopyTest() : MatrixOnTiles4x4Test(10, 0) {}

  /// Rows first .. first + count - 1 of X.
  DoubleTensor rows(int first, int count) const
  {
    return tensorOf({count, 4}, [&](auto c) { return values.at(first + c[0], c[1]); });
  }
};

} // namespace

// A basic tiled dim is sliced by picking whole tiles, which is why start must lie on a tile border
// and the picked tiles come out slot for slot as in the source.
TEST_F(CTileTensorCopyTest, SliceOfABasicTiledDim)
{
  struct Case
  {
    int dim;
    int start;
    int depth;
    std::string shape;
    std::vector<int> sourceTiles; // along dim 0
  };
  // Rows 4 to 9 fill tile 1 and half of tile 2, whose other rows are unused in x already, so no ?
  // appears. With depth 3 the slice ends at row 6 while row 7 still sits in tile 1, so the unused
  // slots become unknown.
  const std::vector<Case> cases{
      {0, 4, 6, "[6/4, 4/4]", {1, 2}}, // ends where the dim ends
      {0, 4, 3, "[3?/4, 4/4]", {1}},   // the tile goes on beyond the slice
      {-2, 8, 2, "[2/4, 4/4]", {2}},   // dim counted from the end: rows 8 and 9
      {0, 0, 10, "[10/4, 4/4]", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dim) + " " + std::to_string(c.start) + " " +
                 std::to_string(c.depth));
    const CTileTensor s = x.getSlice(c.dim, c.start, c.depth);
    EXPECT_TRUE(s.getIsPacked());
    EXPECT_EQ(s.getShape().toString(), c.shape);
    expectNear(decrypted(s), rows(c.start, c.depth));
    // A wrong count has to stop the test here, since the loop indexes the tiles of s by the
    // expected count.
    ASSERT_EQ(s.getNumTilesHeld(), static_cast<int>(c.sourceTiles.size()));
    for (size_t i = 0; i < c.sourceTiles.size(); ++i)
      EXPECT_EQ(slotsOf(s.getTileByFlatIndex(i)), slotsOf(x.getTileByFlatIndex(c.sourceTiles[i])));
  }
  // The last dim, by -1.
  expectNear(decrypted(x.getSlice(-1, 0, 2)),
             tensorOf({10, 2}, [&](auto c) { return values.at(c[0], c[1]); }));
  expectNear(decrypted(x), values);
}

// Element 5 sits in tile 1 at position 1, but as element 0 of a slice it belongs in tile 0 at
// position 0. The new tile index is only a matter of picking the tile, whereas the new position
// takes a rotation.
TEST_F(CTileTensorCopyTest, SliceOfAnInterleavedDimRotatesTiles)
{
  // 8 elements interleaved over 4 tiles of 2 slots: element k in tile k mod 4
  // at position k div 4.
  const TTShape interleaved = shapeOf({TTDim(8, 2, 1, false, true), TTDim(8, 8)});
  const DoubleTensor vals = tensorOf({8, 8}, [](auto c) { return 1 + 8 * c[0] + c[1]; });
  const CTileTensor t = encrypted(*he, interleaved, vals);
  struct Case
  {
    int start;
    int depth;
    int externalSize;
  };
  // Start 1 with depth 7 mixes both kinds of tile: element 1 keeps position 0, while element 4
  // becomes element 3 and moves from position 1 to 0.
  for (const Case& c : {Case{5, 3, 3}, Case{1, 7, 4}, Case{0, 8, 4}, Case{2, 2, 2}}) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.depth));
    const CTileTensor s = t.getSlice(0, c.start, c.depth);
    // The slice spans min(depth, 4) tiles along the dim: 3 for depth 3, 4 for depth 7.
    EXPECT_EQ(s.getShape().getDim(0).getExternalSize(), c.externalSize);
    // The expected flag comes from the library's own helper, so this checks that getSlice agrees
    // with it; the values are checked independently below.
    EXPECT_EQ(s.getShape().getDim(0).getAreUnusedSlotsUnknown(),
              CTileTensor::computeUnknownFlagAfterSlice(c.start, c.depth, interleaved.getDim(0)));
    expectNear(decrypted(s),
               tensorOf({c.depth, 8}, [&](auto p) { return vals.at(c.start + p[0], p[1]); }));
  }
}

TEST_F(CTileTensorCopyTest, SliceRefusals)
{
  struct Case
  {
    int dim;
    int start;
    int depth;
    std::string message;
  };
  // A negative dim counts from the end, so -3 on two dims resolves to -1, the number reported. A
  // negative start is not counted that way and is refused as it stands. Start 8 is a tile border,
  // so there only the depth is wrong: the rows end at 9.
  const std::vector<Case> cases{
      {0, 4, 0, "Slice depth must be positive. Received: 0"},
      {0, -2, 2, "getSlice: Invalid startIndex -2"},
      {0, 10, 1, "getSlice: Invalid startIndex 10"},
      {0, 8, 3, "getSlice: Invalid sliceDepth 3 when startIndex is 8"},
      {0, 2, 4,
       "getSlice: for a non-interleaved dimension, startIndex 2 must be a multiple of the current "
       "dimension's tile size"},
      {2, 0, 1, "Dimension 2 does not exist for this shape"},
      {-3, 0, 1, "Dimension -1 does not exist for this shape"},
  };
  CerrCapture quiet;
  for (const Case& c : cases)
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.getSlice(c.dim, c.start, c.depth); }),
              c.message);

  // Start 0 and depth 1 cover the whole dim, so the range is valid and it is the duplicated dim
  // itself that is refused.
  const CTileTensor duplicated = encrypted(*he, shapeOf({TTDim(1, 4, 4), TTDim(4, 4)}),
                                           tensorOf({1, 4}, [](auto) { return 1; }));
  EXPECT_THROW(duplicated.getSlice(0, 0, 1), std::invalid_argument);

  // Without its tiles a tensor is refused before any tile is read.
  CTileTensor asleep(x);
  asleep.setLazyMode(LAZY_LOADING);
  asleep.setLazyLoadFile("never-written.bin");
  asleep.sleep(false);
  const CTileTensor bare(*he, shape);
  for (const CTileTensor* t : std::vector<const CTileTensor*>{&asleep, &bare})
    EXPECT_EQ(messageOf<std::runtime_error>([&] { t->getSlice(0, 0, 4); }),
              "This tile tensor has not been packed");
}

// The in-place operation on a copy serves as the reference, so this test shows that both forms
// agree, not that the operation computes the right values.
TEST_F(CTileTensorCopyTest, CopyingFormsLeaveTheSourceAndMatchTheOperation)
{
  // A [4/4, 8/4] tensor with a column dim of one element to duplicate.
  const TTShape s = shapeOf({TTDim(4, 4), TTDim(8, 4), TTDim(1, 1)});
  const DoubleTensor vals = tensorOf({4, 8, 1}, [](auto c) { return 1 + c[0] + 4 * c[1]; });
  const CTileTensor src = encrypted(*he, s, vals);
  struct Case
  {
    std::string name;
    std::function<CTileTensor(const CTileTensor&)> form;
    std::function<void(CTileTensor&)> op;
  };
  // In each case form must return a new tensor and op must change its argument. For the last one,
  // two reductions take the source's chain index from 6 to 4, hence the plain 4 in op.
  const std::vector<Case> cases{
      {"getSumOverDim", [](auto& t) { return t.getSumOverDim(1); },
       [](auto& t) { t.sumOverDim(1); }},
      {"getSumTilesOverDim", [](auto& t) { return t.getSumTilesOverDim(1); },
       [](auto& t) { t.sumTilesOverDim(1); }},
      {"getSumInTilesOverDim", [](auto& t) { return t.getSumInTilesOverDim(0); },
       [](auto& t) { t.sumInTilesOverDim(0); }},
      {"getMultiplyImaginaryUnit", [](auto& t) { return t.getMultiplyImaginaryUnit(); },
       [](auto& t) { t.multiplyImaginaryUnit(); }},
      {"getDuplicateOverDim", [](auto& t) { return t.getDuplicateOverDim(2); },
       [](auto& t) { t.duplicateOverDim(2); }},
      {"getFlatten", [](auto& t) { return t.getFlatten(2, 3); }, [](auto& t) { t.flatten(2, 3); }},
      {"getPseudoRotateAlongDim", [](auto& t) { return t.getPseudoRotateAlongDim(0, 1, false); },
       [](auto& t) { t.pseudoRotateAlongDim(0, 1, false); }},
      {"getAddScalar", [](auto& t) { return t.getAddScalar(1.5); },
       [](auto& t) { t.addScalar(1.5, false); }},
      {"getMultiplyScalar", [](auto& t) { return t.getMultiplyScalar(0.5); },
       [](auto& t) { t.multiplyScalar(0.5); }},
      {"getSquare", [](auto& t) { return t.getSquare(); }, [](auto& t) { t.square(); }},
      {"getSquareRaw", [](auto& t) { return t.getSquareRaw(); }, [](auto& t) { t.squareRaw(); }},
      {"getRelinearize", [](auto& t) { return t.getRelinearize(); },
       [](auto& t) { t.relinearize(); }},
      {"getRescale", [](auto& t) { return t.getRescale(); }, [](auto& t) { t.rescale(); }},
      {"getConjugate", [](auto& t) { return t.getConjugate(); }, [](auto& t) { t.conjugate(); }},
      {"getClearUnknowns", [](auto& t) { return t.getAddScalar(1).getClearUnknowns(); },
       [](auto& t) {
         t.addScalar(1, false);
         t.clearUnknowns();
       }},
      {"getReduceChainIndex", [](auto& t) { return t.getReduceChainIndex(); },
       [](auto& t) { t.reduceChainIndex(); }},
      {"getSetChainIndex(int)", [](auto& t) { return t.getSetChainIndex(3); },
       [](auto& t) { t.setChainIndex(3); }},
      {"getSetChainIndex(other)",
       [](auto& t) { return t.getSetChainIndex(t.getReduceChainIndex().getReduceChainIndex()); },
       [](auto& t) { t.setChainIndex(4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CTileTensor result = c.form(src);
    // A fresh copy for each case keeps src as the common starting point.
    CTileTensor expected(src);
    c.op(expected);
    EXPECT_EQ(result.getShape(), expected.getShape());
    EXPECT_EQ(result.getChainIndex(), expected.getChainIndex());
    ASSERT_EQ(result.getNumTilesHeld(), expected.getNumTilesHeld());
    for (int i = 0; i < result.getNumTilesHeld(); ++i)
      EXPECT_EQ(slotsOf(result.getTileByFlatIndex(i)), slotsOf(expected.getTileByFlatIndex(i)));
    // src is shared by the cases, so a form that altered it would also spoil the later ones; 6 is
    // the chain index it was encrypted at.
    EXPECT_EQ(src.getShape(), s);
    EXPECT_EQ(src.getChainIndex(), 6);
    expectNear(decrypted(src), vals);
  }
  // Added without mask, the scalar reaches the unused slots too.
  EXPECT_TRUE(
      encrypted(*he, shapeOf({TTDim(3, 4), TTDim(4, 4)}), tensorOf({3, 4}, [](auto) { return 1; }))
          .getAddScalar(1.5)
          .getShape()
          .containsUnknownUnusedSlots());
}
