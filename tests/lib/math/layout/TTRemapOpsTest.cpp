/*
 * Compares the remappings of TTRemapOps with plain computations on unencrypted tensors. A table of
 * cases pairs each homomorphic operation with its reference, and one test runs the table on
 * several thread counts, asking for equal slots each time. The tests after it look at what values
 * alone do not show: the resulting tile shape, the levels spent (a fresh input has chain index 6,
 * a masked result 5), the number of operations, and the kind and text of refusals.
 */
#include "BootstrapTestSupport.h"
#include "CTileTensorOpsTestSupport.h"
#include "SealCkksOpsTestSupport.h"
#include "TestUtils.h"

#include "hebase/RunStats.h"
#include "math/layout/TTRemapOps.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::expectAssertion;
using vostrine::testing::messageOf;

namespace {

/// Distinct values: 1 + c0 + 100 c1 + 10000 c2 + base.
DoubleTensor valuesFor(const std::vector<int>& sizes, double base = 0)
{
  // With base 0.5 the values lie halfway between those of base 0, so an element taken from the
  // wrong one of two tensors cannot match by chance.
  return distinctValues(sizes, 1 + base);
}

/// Homomorphic operations counted by a tracking context, copies aside.
int homomorphicOps(const TrackingContext& he)
{
  // Copies are left out because an identity remapping still returns a tensor of its own, and
  // making that copy is not counted against it.
  int count = 0;
  for (int t = 0; t < RunStats::NUM_OPERATION_TYPES; ++t)
    if (t != RunStats::cCopy)
      count += he.getRunStats()->getOperationCount(static_cast<RunStats::OperationType>(t));
  return count;
}

class TTRemapOpsTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup16();
  /// The tile layout [4, 4]: the tensor encoded on it gives the original sizes.
  const TTShape square = TTShape({4, 4});

  CTileTensor input(const TTShape& shape, const std::vector<int>& sizes, double base = 0) const
  {
    return encrypted(*he, shape, valuesFor(sizes, base));
  }
};

// ----- Every remapping against a plain reference -----

struct RemapCase
{
  std::string name;
  TTShape shape;
  std::vector<int> sizes;
  // op gets its input as const and returns a new tensor, which lets one encrypted input serve
  // every thread count.
  std::function<CTileTensor(const CTileTensor&)> op;
  std::function<DoubleTensor(const DoubleTensor&)> reference;
  /// Conjugations and halvings of the complex-packing rows round.
  double eps = 1e-9;
};

/// A copy of x changed in place by op.
std::function<CTileTensor(const CTileTensor&)> inPlace(const std::function<void(CTileTensor&)>& op)
{
  // op is captured by value: the returned function outlives the reference passed in, and a
  // captured reference would dangle.
  return [op](const CTileTensor& x) {
    CTileTensor c(x);
    op(c);
    return c;
  };
}

std::vector<RemapCase> remapCases()
{
  using R = TTRemapOps;
  std::vector<RemapCase> cases;
  cases.push_back({"reorder [1,0]", shapeOf({TTDim(5, 4), TTDim(3, 4)}), {5, 3},
                   [](auto& x) { return R::getReorderDims(x, {1, 0}, 1); },
                   [](DoubleTensor t) {
                     // The reference takes its tensor by value, so reordering in place does not
                     // touch the caller's values.
                     t.reorderDims({1, 0});
                     return t;
                   }});
  // Entry i of the order names the old dim that becomes new dim i, so sizes 3, 2, 2 become 2, 2,
  // 3. A cycle of three dims tells an order from its inverse, which a swap cannot.
  cases.push_back({"reorder [1,2,0]", shapeOf({TTDim(3, 4), TTDim(2, 2), TTDim(2, 2)}), {3, 2, 2},
                   [](auto& x) { return R::getReorderDims(x, {1, 2, 0}, 1); },
                   [](DoubleTensor t) {
                     t.reorderDims({1, 2, 0});
                     return t;
                   }});
  // Here the 6 rows are interleaved over 2 tiles, so neighbouring rows are not neighbouring slots,
  // yet the logical result is the same as for a plain layout.
  cases.push_back({"reorder interleaved", shapeOf({TTDim(6, 4, 1, false, true), TTDim(3, 4)}),
                   {6, 3}, [](auto& x) { return R::getReorderDims(x, {1, 0}, 1); },
                   [](DoubleTensor t) {
                     t.reorderDims({1, 0});
                     return t;
                   }});
  // One used dim and one of size 1, the pattern that reorderFitsMoveDim accepts. The factor 3 has
  // to be applied along with the move.
  cases.push_back({"move dim with factor 3", shapeOf({TTDim(4, 4), TTDim(1, 4)}), {4, 1},
                   [](auto& x) { return R::getReorderDims(x, {1, 0}, 3); },
                   [](DoubleTensor t) {
                     t.reorderDims({1, 0});
                     t.multiplyScalar(3);
                     return t;
                   }});
  cases.push_back({"new layout with a new dim", shapeOf({TTDim(5, 4), TTDim(3, 4)}), {5, 3},
                   [](auto& x) {
                     // The -1 asks for a new dim of size 1, so sizes 5, 3 become 1, 3, 5. The tile
                     // sizes change from 4, 4 to 2, 2, 4 in the same step, and all values are
                     // doubled.
                     return R::getReorderDimsAndModifyTileLayout(x, {-1, 1, 0}, TTShape({2, 2, 4}),
                                                                 2, false);
                   },
                   [](const DoubleTensor& t) {
                     return tensorOf({1, 3, 5}, [&](auto c) { return 2 * t.at(c[2], c[1]); });
                   }});
  cases.push_back({"concatenate with a seam along 1", shapeOf({TTDim(5, 4), TTDim(3, 4)}), {5, 3},
                   [](auto& x) {
                     const CTileTensor b = encrypted(x.getHeContext(), shapeOf({TTDim(5, 4), TTDim(2, 4)}),
                                                     valuesFor({5, 2}, 0.5));
                     // The first tensor ends at column 3 of a tile of 4. Column 0 of b goes into
                     // that tile's last column, and column 1 starts the next tile.
                     return R::getConcatenate(x, b, 1);
                   },
                   [](const DoubleTensor& t) {
                     const DoubleTensor b = valuesFor({5, 2}, 0.5);
                     return tensorOf({5, 5}, [&](auto c) {
                       return c[1] < 3 ? t.at(c[0], c[1]) : b.at(c[0], c[1] - 3);
                     });
                   }});
  cases.push_back({"concatenate interleaved", shapeOf({TTDim(6, 4, 1, false, true), TTDim(3, 4)}),
                   {6, 3},
                   [](auto& x) {
                     const CTileTensor b = encrypted(x.getHeContext(), shapeOf({TTDim(3, 4), TTDim(3, 4)}),
                                                     valuesFor({3, 3}, 0.5));
                     // Only the first tensor is interleaved, so rows of b have to be placed by the
                     // interleaved layout. Logically they still follow as rows 6 to 8.
                     return R::getConcatenate(x, b, 0);
                   },
                   [](const DoubleTensor& t) {
                     const DoubleTensor b = valuesFor({3, 3}, 0.5);
                     return tensorOf({9, 3}, [&](auto c) {
                       return c[0] < 6 ? t.at(c[0], c[1]) : b.at(c[0] - 6, c[1]);
                     });
                   }});
  // Column-major order counts (i, j) as n = i + 4j and places n at (n % 2, n / 2). Element (3, 1)
  // has n = 7 and lands at (1, 3).
  cases.push_back({"reshape column-major", shapeOf({TTDim(4, 4), TTDim(3, 4)}), {4, 3},
                   [](auto& x) { return R::getReshape(x, {2, 6}, {0, 1}, {0, 1}, true, 1); },
                   [](DoubleTensor t) {
                     t.reshape({2, 6}, false, true);
                     return t;
                   }});
  // Row-major order counts (i, j) as n = 3i + j. Element (3, 1) has n = 10, lands at (1, 4), and
  // its value 104 becomes 52 through the factor.
  cases.push_back({"reshape row-major, factor 0.5", shapeOf({TTDim(4, 4), TTDim(3, 4)}), {4, 3},
                   [](auto& x) { return R::getReshape(x, {2, 6}, {0, 1}, {0, 1}, false, 0.5); },
                   [](DoubleTensor t) {
                     t.reshapeLastOrder({2, 6}, false);
                     t.multiplyScalar(0.5);
                     return t;
                   }});
  // The last list says where each new dim goes: size 3 to dim 1 and size 2 to dim 0, which gives a
  // 2 x 3 result. Element (1, 2) reads source index 2 + 3 * 1 = 5.
  cases.push_back({"reshape into other dims", shapeOf({TTDim(6, 4), TTDim(1, 4)}), {6, 1},
                   [](auto& x) { return R::getReshape(x, {3, 2}, {0}, {1, 0}, true, 1); },
                   [](const DoubleTensor& t) {
                     return tensorOf({2, 3}, [&](auto c) { return t.at(c[1] + 3 * c[0], 0); });
                   }});
  // Dims from the axis on are joined, 3 * 2 = 6. The tensor keeps three dims, the one without a
  // target being left at size 1.
  cases.push_back({"flatten", shapeOf({TTDim(2, 2), TTDim(3, 4), TTDim(2, 2)}), {2, 3, 2},
                   [](auto& x) { return R::getFlatten(x, 1, {0, 1, 2}, {0, 1}, true, 1); },
                   [](DoubleTensor t) {
                     t.reshape({2, 6, 1}, false, true);
                     return t;
                   }});
  // Gives dim 0 an interleaved layout over 3 tiles, one more than 6 rows on a tile size of 4 need,
  // and leaves dim 1 as it is with -1. Elements change slots but not coordinates, so the reference
  // is the input.
  cases.push_back({"modify interleaved dims", shapeOf({TTDim(6, 4), TTDim(3, 4)}), {6, 3},
                   [](auto& x) { return R::getModifyInterleavedDims(x, {3, -1}, 1); },
                   [](const DoubleTensor& t) { return t; }});
  // Ends are exclusive: rows 1 to 4 and columns 2 to 4, a 4 x 3 result. Both ranges cross a tile
  // border, at row 4 and at column 4.
  cases.push_back({"slice two dims", shapeOf({TTDim(6, 4), TTDim(5, 4)}), {6, 5},
                   [](auto& x) { return R::getSlice(x, {1, 2}, {5, 5}, {0, 1}); },
                   [](const DoubleTensor& t) { return t.getMultiDimSlice({1, 2}, {5, 5}, {0, 1}); }});
  // Rows 2 to 5 of an interleaved dim, whose rows are spread over the tiles instead of lying next
  // to each other.
  cases.push_back({"slice interleaved", shapeOf({TTDim(7, 4, 1, false, true), TTDim(3, 4)}),
                   {7, 3}, [](auto& x) { return R::getSlice(x, {2}, {6}, {0}); },
                   [](const DoubleTensor& t) { return t.getMultiDimSlice({2}, {6}, {0}); }});
  // Merges source dim 1 into destination dim 0 by placing the columns one below the other. Row 5
  // of the result is row 5 % 4 = 1 of column 5 / 4 = 1.
  cases.push_back({"special merge", shapeOf({TTDim(4, 4), TTDim(2, 4)}), {4, 2},
                   inPlace([](CTileTensor& c) { R::specialMergeDimensions(c, 1, 0); }),
                   [](const DoubleTensor& t) {
                     return tensorOf({8, 1}, [&](auto c) { return t.at(c[0] % 4, c[0] / 4); });
                   }});
  // The 4 tiles along dim 0 become 4 indices of dim 1, while the tile size stays. Element (2, 3,
  // 0) is the old row 4 * 3 + 2 = 14.
  cases.push_back({"split excess logical", shapeOf({TTDim(16, 4), TTDim(1, 2), TTDim(1, 2)}),
                   {16, 1, 1},
                   inPlace([](CTileTensor& c) { R::splitDimensionExcessLogical(c, 0, 1); }),
                   [](const DoubleTensor& t) {
                     return tensorOf({4, 4, 1}, [&](auto c) { return t.at(4 * c[1] + c[0], 0, 0); });
                   }});
  // Splits inside the tile: 24 = 6 * 4 elements and 8 = 2 * 4 slots. The second new dim fills its
  // tile size, so old row n is at (n / 4, n % 4).
  cases.push_back({"split tile", shapeOf({TTDim(24, 8), TTDim(1, 2)}), {24, 1},
                   inPlace([](CTileTensor& c) { R::splitDimensionTile(c, 0, {6, 4}, {2, 4}); }),
                   [](const DoubleTensor& t) {
                     return tensorOf({6, 4, 1}, [&](auto c) { return t.at(4 * c[0] + c[1], 0); });
                   }});
  // Eight rows fill two tiles exactly, so the tiles of b can follow without being shifted, unlike
  // in the case with a seam.
  cases.push_back({"concatenate tile-aligned", shapeOf({TTDim(8, 4), TTDim(3, 4)}), {8, 3},
                   [](auto& x) {
                     const CTileTensor b = encrypted(x.getHeContext(), TTShape({4, 4}),
                                                     valuesFor({3, 3}, 0.5));
                     return R::getConcatenate(x, b, 0);
                   },
                   [](const DoubleTensor& t) {
                     const DoubleTensor b = valuesFor({3, 3}, 0.5);
                     return tensorOf({11, 3}, [&](auto c) {
                       return c[0] < 8 ? t.at(c[0], c[1]) : b.at(c[0] - 8, c[1]);
                     });
                   }});
  // The source rows are interleaved and the row-major result is not, so the pairs must go by
  // logical index and not by slot.
  cases.push_back({"reshape interleaved", shapeOf({TTDim(6, 4, 1, false, true), TTDim(1, 4)}),
                   {6, 1}, [](auto& x) { return R::getReshape(x, {2, 3}, {0}, {0, 1}, false, 1); },
                   [](const DoubleTensor& t) {
                     return tensorOf({2, 3}, [&](auto c) { return t.at(3 * c[0] + c[1], 0); });
                   }});
  // The size-1 dim is duplicated over its whole tile. Every copy must move with its row, or the
  // duplicates would no longer agree.
  cases.push_back({"slice beside a fully duplicated dim", shapeOf({TTDim(6, 4), TTDim(1, 4, 4)}),
                   {6, 1}, [](auto& x) { return R::getSlice(x, {1}, {5}, {0}); },
                   [](const DoubleTensor& t) { return t.getMultiDimSlice({1}, {5}, {0}); }});
  // Tiles 0 and 1 along dim 0 share tile 0, the second shifted by 2 along dim 1.
  cases.push_back({"compress", shapeOf({TTDim(8, 4), TTDim(2, 4)}), {8, 2},
                   [](auto& x) { return R::getCompress(x); },
                   [](const DoubleTensor& t) {
                     // Element (1, 3) has 3 / 2 = 1 and reads row 1 + 4 = 5, column 3 % 2 = 1.
                     return tensorOf({4, 4}, [&](auto c) { return t.at(c[0] + 4 * (c[1] / 2), c[1] % 2); });
                   }});
  cases.push_back({"compress and uncompress", shapeOf({TTDim(8, 4), TTDim(2, 4)}), {8, 2},
                   [](auto& x) { return R::getUncompress(R::getCompress(x), x.getShape()); },
                   [](const DoubleTensor& t) { return t; }});
  // Three tiles along dim 0, so the last has no partner for its imaginary part. Decryption undoes
  // the packing, hence the unchanged reference.
  cases.push_back({"complex packing of a dim", shapeOf({TTDim(12, 4), TTDim(3, 4)}), {12, 3},
                   inPlace([](CTileTensor& c) { R::compressDimensionByComplexPacking(c, 0, false); }),
                   [](const DoubleTensor& t) { return t; }, 1e-6});
  cases.push_back({"complex packing and unpacking", shapeOf({TTDim(12, 4), TTDim(3, 4)}), {12, 3},
                   inPlace([](CTileTensor& c) {
                     R::compressDimensionByComplexPacking(c, 0, false);
                     R::uncompressComplexPackedDimension(c, 0, true);
                   }),
                   [](const DoubleTensor& t) { return t; }, 1e-6});
  // The middle dim has size 1 and tile size 1, the form this concatenation demands. The first
  // tensor becomes index 0 and the second index 1.
  cases.push_back({"concatenation by complex packing", shapeOf({TTDim(4, 4), TTDim(1, 1), TTDim(3, 4)}),
                   {4, 1, 3},
                   inPlace([](CTileTensor& c) {
                     const CTileTensor b = encrypted(c.getHeContext(), c.getShape(),
                                                     valuesFor({4, 1, 3}, 0.5));
                     R::concatenateUsingComplexPacking(c, b, 1);
                   }),
                   [](const DoubleTensor& t) {
                     const DoubleTensor b = valuesFor({4, 1, 3}, 0.5);
                     return tensorOf({4, 2, 3}, [&](auto c) {
                       return c[1] == 0 ? t.at(c[0], 0, c[2]) : b.at(c[0], 0, c[2]);
                     });
                   },
                   1e-6});
  cases.push_back({"deconcatenation by complex packing",
                   shapeOf({TTDim(4, 4), TTDim(1, 1), TTDim(3, 4)}), {4, 1, 3},
                   inPlace([](CTileTensor& c) {
                     const CTileTensor b = encrypted(c.getHeContext(), c.getShape(),
                                                     valuesFor({4, 1, 3}, 0.5));
                     R::concatenateUsingComplexPacking(c, b, 1);
                     CTileTensor second(c.getHeContext());
                     R::deconcatenateUsingComplexPacking(c, second, 1, true);
                     // A case returns one tensor, so the two outputs are added. An error in either
                     // half changes the sum.
                     c.add(second);
                   }),
                   [](const DoubleTensor& t) {
                     const DoubleTensor b = valuesFor({4, 1, 3}, 0.5);
                     return tensorOf({4, 1, 3}, [&](auto c) {
                       return t.at(c[0], 0, c[2]) + b.at(c[0], 0, c[2]);
                     });
                   },
                   1e-6});
  return cases;
}

} // namespace

// Runs the whole table against its references. Thread count 1 comes first in the list because its
// slots are the standard for 2 and 8, so the order matters. Those later runs must agree exactly
// and not merely within eps, which rules out results that depend on how the work was shared out.
TEST_F(TTRemapOpsTest, EveryRemappingMatchesThePlainReferenceOnAnyThreadCount)
{
  for (const RemapCase& c : remapCases()) {
    SCOPED_TRACE(c.name);
    const DoubleTensor values = valuesFor(c.sizes);
    const CTileTensor x = encrypted(*he, c.shape, values);
    std::vector<std::vector<double>> single;
    for (int threads : {1, 2, 8}) {
      // Declared inside the loop body so that the setting covers this run of the operation and
      // ends with it.
      const bstest::ThreadCount count(threads);
      const CTileTensor res = c.op(x);
      // Takes the slots of the tiles and not the decrypted tensor, so differences in unused slots
      // count as well.
      const std::vector<std::vector<double>> slots = tileSlots(res);
      if (threads == 1) {
        single = slots;
        expectNear(decrypted(res), c.reference(values), c.eps);
        // The input is compared after the operation, to show that it was only read.
        expectNear(decrypted(x), values);
      } else {
        EXPECT_EQ(slots, single) << threads << " threads";
      }
    }
  }
}

// ----- Reordering -----

TEST_F(TTRemapOpsTest, ReorderMovesOrPermutes)
{
  const TTShape column = shapeOf({TTDim(4, 4), TTDim(1, 4)});
  const CTileTensor y = encrypted(*he, column, tensorOf({4, 1}, [](auto c) { return 1 + c[0]; }));
  EXPECT_EQ(y.getShape().toString(), "[4/4, 1/4]");
  const DoubleTensor row = tensorOf({1, 4}, [](auto c) { return 1 + c[1]; });

  const CTileTensor moved = TTRemapOps::getReorderDimsAndModifyTileLayout(y, {1, 0}, TTShape({4, 4}));
  EXPECT_EQ(moved.getShape().toString(), "[*/4, 4/4]");
  EXPECT_EQ(moved.getChainIndex(), 5);
  expectNear(decrypted(moved), row);

  // The trailing true asks for the permutation although the move would fit.
  const CTileTensor permuted =
      TTRemapOps::getReorderDimsAndModifyTileLayout(y, {1, 0}, TTShape({4, 4}), 1, true);
  EXPECT_EQ(permuted.getShape().toString(), "[1/4, 4/4]");
  EXPECT_EQ(permuted.getChainIndex(), 5);
  expectNear(decrypted(permuted), row);

  // A size-1 dim with unknown unused slots cannot receive the move.
  int src = 0;
  int dst = 0;
  // Reports the dims through src and dst: the used dim 0 goes to dim 1. When the move does not
  // fit, both are set to -1 and do not keep earlier values.
  EXPECT_TRUE(TTRemapOps::reorderFitsMoveDim(column, {1, 0}, TTShape({4, 4}), src, dst));
  EXPECT_EQ(std::make_pair(src, dst), std::make_pair(0, 1));
  EXPECT_FALSE(TTRemapOps::reorderFitsMoveDim(shapeOf({TTDim(4, 4), TTDim(1, 4, 1, true)}),
                                              {1, 0}, TTShape({4, 4}), src, dst));
  EXPECT_EQ(std::make_pair(src, dst), std::make_pair(-1, -1));
  // In this order the size-4 dim would go from a tile size of 4 to a tile size of 1, and the move
  // is refused.
  EXPECT_FALSE(TTRemapOps::reorderFitsMoveDim(shapeOf({TTDim(4, 4), TTDim(1, 4), TTDim(1, 1)}),
                                              {1, 2, 0}, TTShape({4, 4, 1}), src, dst));

  // Naming dim 0 twice would send it to two places and lose dim 1.
  expectAssertion([&] { TTRemapOps::getReorderDimsAndModifyTileLayout(y, {0, 0}, TTShape({4, 4})); },
                  "math/TTRemapOpsReorder.cpp", "getReorderDimsAndModifyTileLayout",
                  "mappedDims.count(dim) == 0");
  const CTileTensor wide = input(square, {4, 3});
  // The order leaves out old dim 1, which has 3 columns. Only a dim of original size 1 can be
  // dropped without losing elements.
  expectAssertion(
      [&] { TTRemapOps::getReorderDimsAndModifyTileLayout(wide, {-1, 0}, TTShape({4, 4})); },
      "math/TTRemapOpsReorder.cpp", "getReorderDimsAndModifyTileLayout",
      "ctt.getShape().getDim(i).getOriginalSize() == 1");
  // One order is too short and the other repeats a dim, so in both some dim is missing.
  for (const std::vector<int>& order : {std::vector<int>{0}, std::vector<int>{1, 1}})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTRemapOps::getReorderDims(wide, order, 1); }),
              "New order of dimensions must include all the dimensions of the tile tensor");
}

// On SEAL the move's mask of tiles of zeros and of equal diagonals is encoded
// a distinct tile at a time: a column of three row tiles, the last partial.
TEST(TTRemapOpsSealTest, MoveOfAColumnOverSeveralTiles)
{
  auto he = sealtest::makeContext();
  // Ten rows on a tile size of 4 take 3 tiles, the last with 2 rows. The result spans 3 tiles
  // along dim 1 instead. The wide tolerance of 1e-3 allows for the noise of real CKKS arithmetic,
  // unlike the mockup tests.
  const CTileTensor y = encrypted(*he, shapeOf({TTDim(10, 4), TTDim(1, 4)}),
                                  tensorOf({10, 1}, [](auto c) { return 1 + c[0]; }));
  const CTileTensor moved =
      TTRemapOps::getReorderDimsAndModifyTileLayout(y, {1, 0}, TTShape({4, 4}), 0.5);
  EXPECT_EQ(moved.getShape().toString(), "[*/4, 10/4]");
  expectNear(decrypted(moved), tensorOf({1, 10}, [](auto c) { return 0.5 * (1 + c[1]); }), 1e-3);
}

TEST_F(TTRemapOpsTest, IdentityReorderAndReshapeMakeNoHomomorphicOperation)
{
  // Uses a context of its own, and counting starts only after the encryption, so the counters hold
  // nothing but the two remappings.
  auto counting = makeMockup16();
  const CTileTensor x = encrypted(*counting, square, valuesFor({4, 3}));
  counting->startOperationCountTrack();

  const CTileTensor reordered = TTRemapOps::getReorderDims(x, {0, 1}, 1);
  // Reshaping to the sizes the tensor already has, with each dim mapped to itself, moves no
  // element.
  const CTileTensor reshaped = TTRemapOps::getReshape(x, {4, 3}, {0, 1}, {0, 1}, true, 1);
  EXPECT_EQ(homomorphicOps(*counting), 0);
  EXPECT_EQ(reordered.getChainIndex(), 6);
  expectNear(decrypted(reordered), valuesFor({4, 3}));
  expectNear(decrypted(reshaped), valuesFor({4, 3}));

  // A factor other than 1 is a scalar multiplication.
  const CTileTensor scaled = TTRemapOps::getReshape(x, {4, 3}, {0, 1}, {0, 1}, true, 2);
  expectNear(decrypted(scaled), tensorOf({4, 3}, [](auto c) { return 2 * valuesFor({4, 3}).at(c[0], c[1]); }));
}

// ----- Concatenation -----

TEST_F(TTRemapOpsTest, ConcatenationWithAndWithoutSeam)
{
  struct Case
  {
    int rowsA;
    int rowsB;
    int chainIndex;
  };
  // Six rows end in the middle of tile 1, so rows 0 and 1 of B go into its last two rows and the
  // rest into tile 2. This seam needs masks and costs a level. Eight rows end on a tile border and
  // cost none. Both cases give 11 rows on 3 tiles.
  for (const Case& c : std::vector<Case>{{6, 5, 5}, {8, 3, 6}}) {
    SCOPED_TRACE(c.rowsA);
    const CTileTensor a = input(square, {c.rowsA, 4});
    const CTileTensor b = input(square, {c.rowsB, 4}, 0.5);
    const CTileTensor res = TTRemapOps::getConcatenate(a, b, 0);
    EXPECT_EQ(res.getShape().toString(), "[11/4, 4/4]");
    EXPECT_EQ(res.getShape().getDim(0).getExternalSize(), 3);
    EXPECT_EQ(res.getChainIndex(), c.chainIndex);
    const DoubleTensor va = valuesFor({c.rowsA, 4});
    const DoubleTensor vb = valuesFor({c.rowsB, 4}, 0.5);
    expectNear(decrypted(res), tensorOf({11, 4}, [&](auto p) {
                 return p[0] < c.rowsA ? va.at(p[0], p[1]) : vb.at(p[0] - c.rowsA, p[1]);
               }));
    expectNear(decrypted(a), va);
    expectNear(decrypted(b), vb);
  }

  // A's unknown unused rows are cleared before the seam.
  CTileTensor garbage = input(square, {6, 4});
  // Rows 6 and 7 of the second tile now count as unknown. B's first two rows go there, and
  // whatever those slots held would be mixed into them if it were not cleared first.
  garbage.setDimUnknown(0);
  const CTileTensor seam = TTRemapOps::getConcatenate(garbage, input(square, {5, 4}, 0.5), 0);
  expectNear(decrypted(seam), tensorOf({11, 4}, [&](auto p) {
               return p[0] < 6 ? valuesFor({6, 4}).at(p[0], p[1])
                               : valuesFor({5, 4}, 0.5).at(p[0] - 6, p[1]);
             }));
}

TEST_F(TTRemapOpsTest, ConcatenationRefusals)
{
  CerrCapture quiet;
  const CTileTensor a = input(square, {6, 4});
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTRemapOps::getConcatenate(a, a, -1); }),
            "Dimension -1 does not exist for this shape");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTRemapOps::getConcatenate(a, a, 2); }),
            "Cannot concatenate, dimension 2 does not exist in shape");
  // Dim 1 consists of 4 copies of one element, so there is no free place along it where the second
  // tensor could begin.
  const CTileTensor dup = encrypted(*he, shapeOf({TTDim(4, 4), TTDim(1, 4, 4)}),
                                    valuesFor({4, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTRemapOps::getConcatenate(dup, dup, 1); }),
            "Cannot concatenate, concatenation dimension cannot be duplicated");
  // Both layouts have 16 slots, 4 x 4 and 2 x 8, so it is the tile size of each dim that is
  // compared and not the slot count.
  const CTileTensor narrow = encrypted(*he, shapeOf({TTDim(4, 2), TTDim(4, 8)}), valuesFor({4, 4}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTRemapOps::getConcatenate(a, narrow, 0); }),
            "Cannot concatenate, shapes do not have the same tile size");

  // A complex-packed concatenation dim: the tile walk would pass B's grid.
  const TTShape packedShape = shapeOf({TTDim(12, 4, 1, false, false, true), TTDim(4, 4)});
  const CTileTensor packed = encrypted(*he, packedShape, valuesFor({12, 4}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTRemapOps::getConcatenate(packed, packed, 0); }),
            "Cannot concatenate, concatenation dimension cannot be complex packed");

  // A fully duplicated dim against a larger one elsewhere: the tile counts
  // differ, or the duplicated copies would pass for elements.
  const CTileTensor broadcast = encrypted(*he, shapeOf({TTDim(4, 4), TTDim(1, 4, 4)}),
                                          valuesFor({4, 1}));
  const CTileTensor wide = encrypted(*he, shapeOf({TTDim(3, 4), TTDim(8, 4)}), valuesFor({3, 8}));
  // The first has two tiles along dim 1 against one, which the tile count would reveal. The second
  // has one tile like broadcast, but its 4 columns are distinct elements, so only the duplication
  // tells them apart.
  for (const CTileTensor* other : {&wide, &a})
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { TTRemapOps::getConcatenate(broadcast, *other, 0); }),
              "Cannot concatenate, a fully duplicated dimension cannot be broadcast against a "
              "larger one");
  // Both duplicated, or one duplicated against size 1: the same elements.
  const CTileTensor one = encrypted(*he, shapeOf({TTDim(3, 4), TTDim(1, 4)}), valuesFor({3, 1}, 0.5));
  const CTileTensor joined = TTRemapOps::getConcatenate(broadcast, one, 0);
  // Four rows and then three, in one column: the duplicated dim still counts as original size 1 in
  // the result.
  expectNear(decrypted(joined), tensorOf({7, 1}, [&](auto p) {
               return p[0] < 4 ? valuesFor({4, 1}).at(p[0], 0) : valuesFor({3, 1}, 0.5).at(p[0] - 4, 0);
             }));

  auto other = makeMockup16();
  // Same shape and values, but encrypted on another context, whose ciphertexts cannot be combined
  // with those of a.
  const CTileTensor foreign = encrypted(*other, square, valuesFor({6, 4}));
  EXPECT_THROW(TTRemapOps::getConcatenate(a, foreign, 0), std::invalid_argument);
}

// ----- Reshape and flatten -----

TEST_F(TTRemapOpsTest, ReshapePairsElementsInTheChosenOrder)
{
  const CTileTensor x = encrypted(*he, shapeOf({TTDim(6, 4), TTDim(1, 4)}), arange({6, 1}));
  const CTileTensor columnMajor = TTRemapOps::getReshape(x, {2, 3}, {0}, {0, 1}, true, 1);
  const CTileTensor rowMajor = TTRemapOps::getReshape(x, {2, 3}, {0}, {0, 1}, false, 1);
  EXPECT_EQ(columnMajor.getShape().toString(), "[2/4, 3/4]");
  // Source index n goes to (0,0), (1,0), (0,1), ... or (0,0), (0,1), (0,2), ...
  expectNear(decrypted(columnMajor), tensorOf({2, 3}, [](auto c) { return c[0] + 2 * c[1]; }));
  // With the values equal to the source index, each result spells out the order: element (1, 0) is
  // 1 in column-major and 3 in row-major order.
  expectNear(decrypted(rowMajor), tensorOf({2, 3}, [](auto c) { return 3 * c[0] + c[1]; }));

  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::getReshape(x, {4}, {0}, {0}, true, 1); }),
            "Reshape must keep the same number of original slots, the destination original shape "
            "provided is [4]");
  // The product 0 would fail the count check too. The message shows that sizes of 0 or less are
  // looked for first.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { TTRemapOps::getReshape(x, {0, 6}, {0}, {0, 1}, true, 1); }),
            "Cannot reshape into non-positive dimension size, the destination original shape "
            "provided is [0,6]");
  // The count of 6 is right, but three dims do not fit a tensor of two.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::getReshape(x, {6, 1, 1}, {0}, {0, 1, 1}, true, 1); }),
            "Cannot reshape into original shape of [6,1,1], not enough dimensions in packed tile "
            "tensor");
  // Dim 1 is not named as a source although it has 3 columns, so its elements would be left out
  // without notice.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::getReshape(input(square, {2, 3}), {6}, {0}, {0}, true, 1); }),
            "Illegal reshape source dimensions mapping [0], all dimensions that are not mapped "
            "from an original dimension must have original size of 1");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { TTRemapOps::getReshape(x, {2, 3}, {0}, {0}, true, 1); }),
            "Illegal reshape destination dimensions mapping [0], order does not equal the order "
            "of the destination shape [2,3]");

  // Repeated dims would make colliding coordinates and lose elements.
  const CTileTensor pair = encrypted(*he, shapeOf({TTDim(2, 4), TTDim(1, 4)}), arange({2, 1}));
  EXPECT_THROW(TTRemapOps::getReshape(pair, {2, 1}, {0, 0}, {0, 1}, true, 1), std::invalid_argument);
  EXPECT_THROW(TTRemapOps::getReshape(pair, {2, 1}, {0}, {0, 0}, true, 1), std::invalid_argument);
  // The tensor has dims 0 and 1, so 2 is one past the last. This is reported as out of range,
  // while repeated dims are an invalid argument.
  EXPECT_THROW(TTRemapOps::getReshape(pair, {2, 1}, {0}, {0, 2}, true, 1), std::out_of_range);

  // Sizes whose product passes every integer type are a count mismatch.
  const CTileTensor cube = input(TTShape({4, 2, 2}), {3, 2, 2});
  // The cube of this number does not fit 64 bits. The product has to be compared with the 12
  // elements without wrapping around.
  const int big = std::numeric_limits<int>::max();
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::getReshape(cube, {big, big, big}, {0, 1, 2}, {0, 1, 2}, true, 1); }),
            "Reshape must keep the same number of original slots, the destination original shape "
            "provided is [2147483647,2147483647,2147483647]");
}

TEST_F(TTRemapOpsTest, FlattenAxes)
{
  // Dims before the axis are multiplied into the first size and the rest into the second. Axis 0
  // has nothing before it, giving 1 and 12, and axis 2 nothing after it, giving 12 and 1. The axis
  // may thus equal the number of dims, but not pass it.
  const CTileTensor x = input(square, {4, 3});
  EXPECT_EQ(TTRemapOps::getFlatten(x, 0, {0, 1}, {0, 1}, true, 1).getShape().getOriginalSizes(),
            (std::vector<int>{1, 12}));
  EXPECT_EQ(TTRemapOps::getFlatten(x, 2, {0, 1}, {0, 1}, true, 1).getShape().getOriginalSizes(),
            (std::vector<int>{12, 1}));
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { TTRemapOps::getFlatten(x, -1, {0, 1}, {0, 1}, true, 1); }),
            "Illegal flatten axis -1, axis cannot be negative");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { TTRemapOps::getFlatten(x, 3, {0, 1}, {0, 1}, true, 1); }),
            "Illegal flatten axis 3, axis cannot be greater than the order of the original shape, "
            "defined by the source dimensions mapping to be 2");
}

TEST_F(TTRemapOpsTest, ModifyInterleavedDimsClearsUnknowns)
{
  CTileTensor x = input(square, {3, 4});
  // Marks the unused fourth row as unknown. The call below changes no interleaving, yet the result
  // is [3/4, 4/4] without an unknown mark, and the masks that clear the row cost one level.
  x.setDimUnknown(0);
  const CTileTensor res = TTRemapOps::getModifyInterleavedDims(x, {-1, -1}, 1);
  EXPECT_EQ(res.getShape().toString(), "[3/4, 4/4]");
  EXPECT_EQ(res.getChainIndex(), 5);
  CerrCapture quiet;
  // Six rows cannot be interleaved over a single tile of 4.
  EXPECT_THROW(TTRemapOps::getModifyInterleavedDims(input(square, {6, 4}), {1, -1}, 1),
               std::invalid_argument);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::getModifyInterleavedDims(x, {-1}, 1); }),
            "Interleaved external sizes info should be of the same order as the current shape");
}

// ----- Splitting, merging, slicing -----

TEST_F(TTRemapOpsTest, SliceAndItsRefusals)
{
  const CTileTensor x = encrypted(*he, shapeOf({TTDim(8, 4), TTDim(1, 4)}), arange({8, 1}));
  // Rows 2, 3 and 4, with the end left out. Row 4 lies in the second tile, so the slice gathers
  // from two tiles into one.
  const CTileTensor slice = TTRemapOps::getSlice(x, {2}, {5}, {0});
  EXPECT_EQ(slice.getShape().toString(), "[3/4, 1/4]");
  expectNear(decrypted(slice), tensorOf({3, 1}, [](auto c) { return 2 + c[0]; }));

  CerrCapture quiet;
  // A negative start would read before the dim.
  EXPECT_THROW(TTRemapOps::getSlice(x, {-1}, {2}, {0}), std::invalid_argument);
  // Start and end are equal, which is an empty slice and is refused.
  EXPECT_THROW(TTRemapOps::getSlice(x, {2}, {2}, {0}), std::invalid_argument);
  // Two dims but only one start and one end: the lists must be equally long.
  EXPECT_THROW(TTRemapOps::getSlice(x, {2}, {5}, {0, 1}), std::out_of_range);
  // Row 8, the ninth, does not exist. An end past the size is caught only when its coordinate is
  // turned into a flat index, hence an assertion and not an argument error.
  expectAssertion([&] { TTRemapOps::getSlice(x, {2}, {9}, {0}); }, "math/PermutationUtils.cpp",
                  "cordsToFlat", "cords.at(dim) < dimSizes.at(dim)");
}

TEST_F(TTRemapOpsTest, SplitAndMergeChecks)
{
  CTileTensor x = input(shapeOf({TTDim(4, 4), TTDim(2, 4)}), {4, 2});
  // The arguments are the source dim and then the destination dim. This refusal must leave x
  // usable, as the valid merge comes next.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { TTRemapOps::specialMergeDimensions(x, 0, 1); }),
            "Currently only dstDimInd<srcDimInd allowed");
  TTRemapOps::specialMergeDimensions(x, 1, 0);
  // The question mark stands for unknown unused slots: the columns are appended as further tiles
  // without masking, so old contents stay beside column 0.
  EXPECT_EQ(x.getShape().toString(), "[8/4, 1?/4]");

  CTileTensor single = input(shapeOf({TTDim(4, 4), TTDim(1, 4)}), {4, 1});
  // A source dim of size 1 has nothing to append, so the shape stays the same and no slot becomes
  // unknown.
  TTRemapOps::specialMergeDimensions(single, 1, 0);
  EXPECT_EQ(single.getShape().toString(), "[4/4, 1/4]");
  // Three rows on a tile size of 4 leave a gap. The next column would start at row 4 instead of
  // row 3, and the merged dim would have a hole in it.
  CTileTensor unusedRows = input(shapeOf({TTDim(3, 4), TTDim(2, 4)}), {3, 2});
  expectAssertion([&] { TTRemapOps::specialMergeDimensions(unusedRows, 1, 0); },
                  "math/TTRemapOpsSplit.cpp", "specialMergeDimensions",
                  "dstDim.getOriginalSize() % dstDim.getTileSize() == 0 dst dim must not have "
                  "unused slots");

  CTileTensor tiled = input(shapeOf({TTDim(24, 8), TTDim(1, 2)}), {24, 1});
  // The products are right, 4 * 6 = 24 and 2 * 4 = 8. The second dim fails by itself, since its
  // logical size 6 differs from its tile size 4.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::splitDimensionTile(tiled, 0, {4, 6}, {2, 4}); }),
            "New tile shape must equal new logical shape for all but first dimension");
  CerrCapture quiet;
  // The product 5 * 4 = 20 is not 24. Below, the tile sizes 4 * 4 = 16 do not make 8.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::splitDimensionTile(tiled, 0, {5, 4}, {2, 4}); }),
            "Cannot split this dimension to logical sizes [5,4]");
  EXPECT_EQ(tiled.getShape().toString(), "[24/8, 1/2]");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::splitDimensionTile(tiled, 0, {6, 4}, {4, 4}); }),
            "Cannot split this dimension to tile sizes [4,4]");
  // Negative sizes with the right product, and products past every integer type.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::splitDimensionTile(tiled, 0, {-6, -4}, {2, 4}); }),
            "Cannot split this dimension to logical sizes [-6,-4]");
  // Four factors of 2^16 make 2^64, which wraps to 0 in 64 bits. The split has to be refused on
  // the true product, and before the tile sizes are compared with the logical ones.
  const int big = 1 << 16;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::splitDimensionTile(tiled, 0, {big, big, big, big, 24}, {1, 1, 1, 2, 4}); }),
            // The shortened list form: four head elements, the tail after a blank.
            "Cannot split this dimension to logical sizes [65536,65536,65536,65536 24]");
  // None of the refused splits may have changed the tensor along the way.
  EXPECT_EQ(tiled.getShape().toString(), "[24/8, 1/2]");
}
