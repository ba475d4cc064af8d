/*
 * Checks how real values are folded into the real and imaginary parts of complex slots, and how
 * they come back. Two pairings are covered: preprocessing joins elements a whole chunk apart and
 * produces a shape and a complex tensor, while encode joins neighbouring elements straight into
 * tiles and decode undoes it. encodeComplex, which takes values that are already complex, must
 * fill the tiles identically with or without a ready-made mapping. The mockup context's tiles are
 * decoded slot by slot to verify the layout.
 */
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/Encoder.h"
#include "math/ComplexTensor.h"
#include "math/impl/TTComplexPackUtils.h"
#include "math/impl/TTTileMappingRepository.h"

#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::messageOf;

namespace {

using Complex = std::complex<double>;

TTDim complexPacked(int originalSize, int tileSize, int numDuplicated = 1)
{
  return TTDim(originalSize, tileSize, numDuplicated, false, false, true);
}

// Reads the slots of one tile directly, so a layout check does not depend on
// TTComplexPackUtils::decode, which could hide an error that encode shares.
std::vector<Complex> tileSlots(const HeContext& he, const PTileTensor& p, int tile)
{
  return Encoder(he).decodeComplex(p.getTileByFlatIndex(tile));
}

} // namespace

TEST(TTComplexPackUtilsTest, PreprocessedShape)
{
  // With 4 slots of two values, 10 elements need two tiles. The first 8 fold into 4 slots and the
  // last 2 take one slot each, which gives 6 and still two tiles, so the external sizes must not
  // change.
  const TTShape shape = shapeOf({complexPacked(10, 4), TTDim(3, 2)});
  const TTShape pre = TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  EXPECT_EQ(pre.toString(), "[6/4, 3/2]");
  EXPECT_EQ(pre.getExternalSizes(), shape.getExternalSizes());

  // A duplicated complex-packed dimension keeps its duplicated slots.
  const TTShape dup = shapeOf({complexPacked(1, 4, 8), TTDim(3, 2)});
  EXPECT_EQ(TTComplexPackUtils::createPreprocessedShapeForComplexPacking(dup).toString(),
            "[*/4, 3/2]");

  // Keeps the error report of the expected failure out of the test output.
  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::invalid_argument>([] {
              TTComplexPackUtils::createPreprocessedShapeForComplexPacking(TTShape({4, 4}));
            }),
            "Dimension -1 does not exist for this shape");
}

TEST(TTComplexPackUtilsTest, ChunkedPairing)
{
  const TTShape shape = shapeOf({complexPacked(10, 4)});
  TTShape pre;
  ComplexTensor packed;
  // Fills pre and packed. Elements 0..3 become real parts and 4..7 their imaginary parts; 8 and 9
  // have no partners a chunk away, so their imaginary parts are 0.
  TTComplexPackUtils::complexPackingPreprocessing(shape, arange({10}), pre, packed);
  EXPECT_EQ(pre.toString(), "[6/4]");
  EXPECT_EQ(packed.getFlattened(true),
            (std::vector<Complex>{{0, 4}, {1, 5}, {2, 6}, {3, 7}, {8, 0}, {9, 0}}));

  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTComplexPackUtils::complexPackingPreprocessing(TTShape({4}), arange({4}), pre,
                                                              packed);
            }),
            "Cannot perform complex-packing preprocessing: no complex packed dimension");
  // The refused call must leave the output shape from the earlier call as it was.
  EXPECT_EQ(pre.toString(), "[6/4]");
}

TEST(TTComplexPackUtilsTest, FirstDiagonalizedDimension)
{
  TTShape pre;
  ComplexTensor packed;
  CerrCapture quiet;
  // The pairing here spans 1 * 4 = 4 rows, the product of the first two tile sizes, so the row
  // count must be a multiple of 8. Six rows would leave an incomplete second half.
  const TTShape six = shapeOf({complexPacked(6, 1), TTDim(4, 4)}, true);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              TTComplexPackUtils::complexPackingPreprocessing(six, arange({6, 4}), pre, packed);
            }),
            "Complex packing of the first diagonalized dimension is currently only supported "
            "for original size which is a multiple of twice the tile sizes of the first two "
            "dimensions");

  const TTShape eight = shapeOf({complexPacked(8, 1), TTDim(4, 4)}, true);
  // The chunk is 4 although the packed dimension's own tile size is 1, because the diagonal layout
  // brings in the second tile size.
  EXPECT_EQ(TTComplexPackUtils::getComplexPackingChunkSize(eight), 4);
  TTComplexPackUtils::complexPackingPreprocessing(eight, arange({8, 4}), pre, packed);
  EXPECT_EQ(pre.toString(), "[ (d)4, 4/4]");
  // Rows 0..3 as real parts, rows 4..7 as imaginary parts.
  EXPECT_EQ(packed.at(1, 2), Complex(arange({8, 4}).at(1, 2), arange({8, 4}).at(5, 2)));
}

TEST(TTComplexPackUtilsTest, EncodeComplexWithAndWithoutAMapping)
{
  auto he = makeMockup16();
  const TTShape shape = shapeOf({TTDim(6, 4), TTDim(5, 4)});
  ComplexTensor src({6, 5});
  for (int i = 0; i < src.size(); ++i)
    src.at(i) = Complex(i, -0.5 * i);
  // A different value in the imaginary part makes swapped or dropped parts visible.
  const Encoder encoder(*he);
  // Passing nullptr makes encodeComplex work out the slot positions itself; the second tensor
  // below uses the repository's mapping, and both must match.
  PTileTensor walked(*he, shape);
  TTComplexPackUtils::encodeComplex(walked, shape, encoder, src, 3, nullptr, true);
  PTileTensor mapped(*he, shape);
  TTComplexPackUtils::encodeComplex(mapped, shape, encoder, src, 3,
                                    TTTileMappingRepository::get().getTileMapping(shape), true);
  // Emptied only after the encoding that uses the mapping, so the entry does not stay behind in
  // the shared repository.
  TTTileMappingRepository::get().clear();
  for (int t = 0; t < shape.getNumUsedTiles(); ++t) {
    EXPECT_EQ(tileSlots(*he, walked, t), tileSlots(*he, mapped, t)) << "tile " << t;
    EXPECT_EQ(walked.getTileByFlatIndex(t).getChainIndex(), 3);
  }
  // The 6 by 5 tensor takes 2 by 2 tiles of 4 by 4, so tile 3 starts at row 4, column 4.
  EXPECT_EQ(tileSlots(*he, walked, 3)[0], src.at(4, 4));

  // Two tiles cannot take the four that shape asks for. The second refusal is for source values
  // whose sizes differ from the shape's original sizes.
  PTileTensor few(*he, shapeOf({TTDim(6, 4), TTDim(4, 4)}));
  EXPECT_THROW(TTComplexPackUtils::encodeComplex(few, shape, encoder, src, 3, nullptr, true),
               std::invalid_argument);
  EXPECT_THROW(TTComplexPackUtils::encodeComplex(walked, shape, encoder, ComplexTensor({6, 4}), 3,
                                                 nullptr, true),
               std::invalid_argument);
}

TEST(TTComplexPackUtilsTest, AdjacentPairing)
{
  auto he = makeMockup16();
  const Encoder encoder(*he);
  const TTShape shape = shapeOf({complexPacked(8, 4), TTDim(3, 4)});
  const DoubleTensor src = arange({8, 3}, 1);
  PTileTensor p(*he, shape);
  TTComplexPackUtils::encode(p, src, encoder, 4, true);
  // Slot g of the packed dimension holds elements 2g and 2g + 1.
  EXPECT_EQ(tileSlots(*he, p, 0)[4 * 1 + 2], Complex(src.at(2, 2), src.at(3, 2)));
  DoubleTensor back(shape.getOriginalSizes());
  TTComplexPackUtils::decode(back, p, encoder);
  expectNear(back, src);

  // A duplicated complex-packed dimension holds the value in both parts.
  const TTShape dup = shapeOf({complexPacked(1, 4, 8), TTDim(3, 4)});
  const DoubleTensor one = arange({1, 3}, 1);
  PTileTensor d(*he, dup);
  TTComplexPackUtils::encode(d, one, encoder, 4, true);
  const std::vector<Complex> slots = tileSlots(*he, d, 0);
  for (int g = 0; g < 4; ++g)
    EXPECT_EQ(slots[4 * g + 1], Complex(2, 2)) << g;
  DoubleTensor dupBack(dup.getOriginalSizes());
  TTComplexPackUtils::decode(dupBack, d, encoder);
  expectNear(dupBack, one);

  // Without gathering, tiles are encoded from empty value lists.
  PTileTensor empty(*he, shape);
  TTComplexPackUtils::encode(empty, src, encoder, 4, false);
  // The tile still exists and decodes to 16 zeros, although src holds no zeros.
  EXPECT_EQ(tileSlots(*he, empty, 0), std::vector<Complex>(16));
}
