/*
 * Checks the remappings that put a tensor into fewer tiles. The first group folds tiles along one
 * dim into the unused room of other dims, looks at the plans behind this (a shape and a slot
 * mapping), and at the cache that keeps the plans, also with several threads. The second group
 * stores two real tiles in the real and imaginary parts of one complex tile, either within a dim
 * or from two tensors. Each way of packing is undone again and compared with the input, and
 * refused calls must leave their operands as they were.
 */
#include "CTileTensorOpsTestSupport.h"
#include "TestUtils.h"

#include "math/layout/TTRemapOps.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::expectAssertion;
using vostrine::testing::messageOf;

namespace {

/// A mockup of 256 slots and X (64, 3) on tiles of 16 x 16 (4 tiles).
class TTRemapOpsCompressTest : public ::testing::Test
{
protected:
  // Declared ahead of ctt, which is encrypted on this context: members are initialized in the
  // order of their declaration.
  std::shared_ptr<MockupContext> he = mocktest::makeMockup({.slots = 256, .depth = 6});
  const TTShape shape = shapeOf({TTDim(64, 16), TTDim(3, 16)});
  const DoubleTensor x = distinctValues({64, 3});
  const CTileTensor ctt = encrypted(*he, shape, x);
};

} // namespace

TEST_F(TTRemapOpsCompressTest, CompressAndUncompress)
{
  const CTileTensor compressed = TTRemapOps::getCompress(ctt);
  EXPECT_EQ(compressed.getShape().toString(), "[16/16, 12/16]");
  EXPECT_EQ(compressed.getShape().getNumUsedTiles(), 1);
  EXPECT_EQ(compressed.getChainIndex(), 5);
  // Group g of 3 columns holds tile g of the input. Element (5, 7) has g = 7 / 3 = 2 and column 7
  // % 3 = 1, so it is x at (5 + 32, 1) = (37, 1).
  expectNear(decrypted(compressed), tensorOf({16, 12}, [&](auto c) {
               return x.at(c[0] + 16 * (c[1] / 3), c[1] % 3);
             }));

  // The target shape is passed in because the compressed tensor is [16/16, 12/16] and does not
  // tell that it stands for 64 rows of 3.
  const CTileTensor back = TTRemapOps::getUncompress(compressed, shape);
  EXPECT_EQ(back.getShape(), shape);
  expectNear(decrypted(back), x);

  // A tensor not in the compressed layout of the shape.
  expectAssertion([&] { TTRemapOps::getUncompress(ctt, shape); }, "math/TTRemapOpsCompress.cpp",
                  "getUncompress", "shape.getOriginalSizes() == compressedShape.getOriginalSizes()");

  // Nothing to compress: copies both ways.
  const TTShape oneTile = shapeOf({TTDim(16, 16), TTDim(3, 16)});
  // Sixteen rows fit one tile, so there is nothing to fold. The index stays at 6, which shows that
  // the copy costs no mask.
  const CTileTensor small = encrypted(*he, oneTile, distinctValues({16, 3}));
  EXPECT_FALSE(TTRemapOps::requiresCompress(oneTile));
  EXPECT_EQ(TTRemapOps::getCompress(small).getChainIndex(), 6);
  EXPECT_EQ(TTRemapOps::getUncompress(small, oneTile).getShape(), oneTile);
}

TEST_F(TTRemapOpsCompressTest, PlansStepByStep)
{
  int src = 0;
  int dst = 0;
  int factor = 0;
  // The results come back through src, dst and factor. Dim 0 spans 64 / 16 = 4 tiles, and dim 1
  // has room for 16 / 3 = 5 groups of 3, so all 4 tiles go in at once.
  ASSERT_TRUE(TTRemapOps::getSingleIterationCompressDims(shape, src, dst, factor));
  EXPECT_EQ(std::vector<int>({src, dst, factor}), std::vector<int>({0, 1, 4}));

  struct Case
  {
    TTShape shape;
    // Empty stands for a shape that cannot be compressed.
    std::string compressed;
  };
  // The first shape has 4 tiles along dim 0. Dim 1 has room for 8 / 3 = 2 of them and dim 2 for 2,
  // so it takes both to reach one tile. In the last shape 9 of 16 columns are used, which leaves
  // no room for a second group.
  const std::vector<Case> cases{
      {shapeOf({TTDim(64, 16), TTDim(3, 8), TTDim(1, 2)}), "[16/16, 6/8, 2/2]"}, // two steps
      {shapeOf({TTDim(64, 16), TTDim(3, 8), TTDim(1, 2, 2)}), "[16/16, 6/8, 2/2]"},
      {shapeOf({TTDim(64, 16), TTDim(3, 16)}), "[16/16, 12/16]"},
      {shapeOf({TTDim(64, 32), TTDim(3, 8)}), "[32/32, 6/8]"},
      {shapeOf({TTDim(64, 16), TTDim(9, 16)}), ""}, // room 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape.toString());
    TTShape out;
    FlatIndexPairs mapping;
    const bool compressible = TTRemapOps::getCompressInfo(c.shape, out, mapping);
    EXPECT_EQ(compressible, !c.compressed.empty());
    if (compressible) {
      EXPECT_EQ(out.toString(), c.compressed);
      // One pair for each original element, for example 64 * 3 = 192 in the first case. Unused
      // slots and duplicates are not mapped.
      EXPECT_EQ(static_cast<int>(mapping.size()), c.shape.getNumOriginalSlots());
    }
  }

  // The two-step plan: tile g of 16 rows lands in tile 0, shifted by 3 (g mod 2)
  // along dim 1 and by g div 2 along dim 2.
  const TTShape threeDims = shapeOf({TTDim(64, 16), TTDim(3, 8), TTDim(1, 2)});
  const DoubleTensor v = distinctValues({64, 3, 1});
  const CTileTensor t = encrypted(*he, threeDims, v);
  const CTileTensor packed = TTRemapOps::getCompress(t);
  // Element (2, 4, 1) has 4 / 3 = 1 and c[2] = 1, so it comes from row 2 + 16 + 32 = 50, in tile
  // 3, and column 4 % 3 = 1.
  expectNear(decrypted(packed), tensorOf({16, 6, 2}, [&](auto c) {
               return v.at(c[0] + 16 * (c[1] / 3) + 32 * c[2], c[1] % 3, 0);
             }));
  expectNear(decrypted(TTRemapOps::getUncompress(packed, threeDims)), v);
}

TEST_F(TTRemapOpsCompressTest, ShapesThatDifferInDuplicationOrUnknownsShareOnePlan)
{
  const TTShape base = shapeOf({TTDim(64, 16), TTDim(5, 8), TTDim(1, 2)});
  const std::vector<TTShape> variants{shapeOf({TTDim(64, 16), TTDim(5, 8, 1, true), TTDim(1, 2)}),
                                      shapeOf({TTDim(64, 16), TTDim(5, 8), TTDim(1, 2, 2)})};
  TTShape expectedShape;
  FlatIndexPairs expectedMapping;
  ASSERT_TRUE(TTRemapOps::getCompressInfo(base, expectedShape, expectedMapping));
  // Taken after the base shape was planned, so its entry is counted. Sizes are only compared with
  // each other, because plans made earlier may already be in the cache.
  const int size = TTRemapOps::getCompressionCacheSize();

  for (const TTShape& variant : variants) {
    TTShape out;
    FlatIndexPairs mapping;
    ASSERT_TRUE(TTRemapOps::getCompressInfo(variant, out, mapping));
    EXPECT_EQ(out, expectedShape);
    EXPECT_EQ(mapping, expectedMapping);
  }
  // Sized before the threads start: each thread writes only its own element, and the vectors must
  // not reallocate meanwhile. The index is captured by value since the loop goes on changing it.
  std::vector<TTShape> outs(variants.size());
  std::vector<FlatIndexPairs> mappings(variants.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < variants.size(); ++i)
    threads.emplace_back(
        [&, i] { TTRemapOps::getCompressInfo(variants[i], outs[i], mappings[i]); });
  for (std::thread& thread : threads)
    thread.join();
  // Read only after both threads are joined, as the results are not guarded otherwise.
  for (size_t i = 0; i < variants.size(); ++i) {
    EXPECT_EQ(outs[i], expectedShape);
    EXPECT_EQ(mappings[i], expectedMapping);
  }
  EXPECT_EQ(TTRemapOps::getCompressionCacheSize(), size);

  // X's own shape with unknown unused slots along dim 1 shares X's plan.
  TTShape plain;
  FlatIndexPairs plainMapping;
  ASSERT_TRUE(TTRemapOps::getCompressInfo(shape, plain, plainMapping));
  const int withX = TTRemapOps::getCompressionCacheSize();
  TTShape unknownOut;
  FlatIndexPairs unknownMapping;
  ASSERT_TRUE(TTRemapOps::getCompressInfo(shapeOf({TTDim(64, 16), TTDim(3, 16, 1, true)}),
                                          unknownOut, unknownMapping));
  EXPECT_EQ(unknownOut, plain);
  EXPECT_EQ(unknownMapping, plainMapping);
  EXPECT_EQ(TTRemapOps::getCompressionCacheSize(), withX);

  // Two threads missing together both compute and agree.
  const TTShape fresh = shapeOf({TTDim(48, 16), TTDim(7, 16), TTDim(1, 1)});
  std::vector<TTShape> freshOuts(2);
  std::vector<FlatIndexPairs> freshMappings(2);
  std::thread first([&] { TTRemapOps::getCompressInfo(fresh, freshOuts[0], freshMappings[0]); });
  std::thread second([&] { TTRemapOps::getCompressInfo(fresh, freshOuts[1], freshMappings[1]); });
  first.join();
  second.join();
  EXPECT_EQ(freshOuts[0].toString(), "[32/16, 14/16, 1]");
  EXPECT_EQ(freshOuts[0], freshOuts[1]);
  EXPECT_EQ(freshMappings[0], freshMappings[1]);
}

// ----- Complex-packing merges -----

TEST(TTRemapOpsComplexTest, PackAndUnpackADim)
{
  auto he = makeMockup16();
  // Five tiles along dim 0. In pairs they need 3 complex tiles, the last without a partner, and
  // unpacking must bring back 5 and not 6.
  const TTShape shape = shapeOf({TTDim(20, 4), TTDim(4, 4)});
  const DoubleTensor x = distinctValues({20, 4});
  CTileTensor t = encrypted(*he, shape, x);

  TTRemapOps::compressDimensionByComplexPacking(t, 0, false);
  EXPECT_EQ(t.getShape().toString(), "[20(c)/4, 4/4]");
  EXPECT_EQ(t.getNumTilesHeld(), 3);
  expectNear(decrypted(t), x);

  CerrCapture quiet;
  // A copy from before the refused call, to show that the failure does not change the shape of t.
  const CTileTensor packed = t;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::compressDimensionByComplexPacking(t, 1, false); }),
            "compressDimensionByComplexPacking() failed: The tileTensor to be compressed is "
            "already complex packed in dimension 0");
  EXPECT_EQ(t.getShape(), packed.getShape());

  TTRemapOps::uncompressComplexPackedDimension(t, 0, true);
  EXPECT_EQ(t.getShape().toString(), "[20/4, 4/4]");
  EXPECT_EQ(t.getNumTilesHeld(), 5);
  expectNear(decrypted(t), x, 1e-6);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::uncompressComplexPackedDimension(t, 0, true); }),
            "uncompressComplexPackedDimension() failed: dimension 0 is not complex packed");

  // Negated on packing and not halved: odd tiles come back negated, all doubled.
  CTileTensor n = encrypted(*he, shape, x);
  TTRemapOps::compressDimensionByComplexPacking(n, 0, true);
  TTRemapOps::uncompressComplexPackedDimension(n, 0, false);
  // A complex number plus its conjugate is twice its real part, hence the factor 2 without
  // halving. Row 5 lies in tile 1, which is odd, and comes back as -2x; row 17 lies in tile 4 and
  // comes back as 2x.
  expectNear(decrypted(n), tensorOf({20, 4}, [&](auto c) {
               return (c[0] / 4 % 2 ? -2 : 2) * x.at(c[0], c[1]);
             }), 1e-6);
}

TEST(TTRemapOpsComplexTest, ConcatenateTwoTensorsInOneAndBack)
{
  auto he = makeMockup16();
  // The dim to concatenate along has original size 1 and tile size 1, as the call demands. It then
  // turns into a complex-packed dim of size 2.
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(1, 1), TTDim(4, 4)});
  const DoubleTensor va = distinctValues({4, 1, 4});
  const DoubleTensor vb = distinctValues({4, 1, 4}, 0.5);
  CTileTensor a = encrypted(*he, shape, va);
  const CTileTensor b = encrypted(*he, shape, vb);

  TTRemapOps::concatenateUsingComplexPacking(a, b, 1);
  EXPECT_EQ(a.getShape().toString(), "[4/4, 2(c), 4/4]");
  expectNear(decrypted(a), tensorOf({4, 2, 4}, [&](auto c) {
               return (c[1] == 0 ? va : vb).at(c[0], 0, c[2]);
             }));

  // Starts empty and receives the second tensor, while a is changed in place back to the first.
  CTileTensor second(*he);
  TTRemapOps::deconcatenateUsingComplexPacking(a, second, 1, true);
  EXPECT_EQ(a.getShape(), shape);
  EXPECT_EQ(second.getShape(), shape);
  expectNear(decrypted(a), va, 1e-6);
  expectNear(decrypted(second), vb, 1e-6);

  CerrCapture quiet;
  // The call above has already unpacked a, so a second one finds no complex-packed dim.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::deconcatenateUsingComplexPacking(a, second, 1, true); }),
            "deconcatenateUsingComplexPacking() failed: The given dimension is not complex packed");

  // Refusals leave ctt1 as it was. A tile size above 1 along the dim would
  // put the second tensor where the decoder reads other elements.
  const TTShape wideTile = shapeOf({TTDim(4, 4), TTDim(1, 4)});
  CTileTensor c = encrypted(*he, wideTile, distinctValues({4, 1}));
  const CTileTensor d = encrypted(*he, wideTile, distinctValues({4, 1}, 0.5));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::concatenateUsingComplexPacking(c, d, 1); }),
            "concatenateUsingComplexPacking() failed: the dimension to concatenate along must "
            "have a tile size of 1");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::concatenateUsingComplexPacking(a, c, 1); }),
            "concatenateUsingComplexPacking() failed: shape1 and shape2 are not equal");
  // Dim 0 breaks two rules, with both its original size and its tile size being 4. The message
  // shows that the original size is checked first.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTRemapOps::concatenateUsingComplexPacking(c, d, 0); }),
            "concatenateUsingComplexPacking() failed: the dimension to concatenate along must "
            "have an original size of 1");
  EXPECT_EQ(c.getShape(), wideTile);
  expectNear(decrypted(c), distinctValues({4, 1}));
  expectNear(decrypted(a), va, 1e-6);
}
