/*
 * Checks the operations that reduce or fill one dim of a CTileTensor: sums across tiles and inside
 * them, products across tiles, duplication, and multiplication by the imaginary unit. The tests
 * encrypt small tensors on 16-slot tiles, apply an operation in place, and compare the decrypted
 * values, shape string or chain index with a result worked out on plain doubles. In the shape
 * strings a star marks a dim whose slots all repeat one element, and a question mark a dim whose
 * unused slots are unknown. Where an operation throws, several tests also check what is left of
 * the tensor.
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

// Compared with the whole exception text, so a reworded message in CTile makes
// AFailingTileLeavesTheTensorAsItWas fail.
const std::string EMPTY_TILE = "CTile holds no ciphertext: it was moved from";

/// A mockup context and A = arange(32) as a (4, 8) matrix, row by row, on
/// tiles of 4 x 4.
class CTileTensorReduceTest : public ::testing::Test
{
protected:
  // Members are initialised in the order of their declaration, and a needs he, shape and values,
  // so it has to stay last. GoogleTest builds a new fixture for each test, which is why a test may
  // change a directly.
  std::shared_ptr<MockupContext> he = makeMockup16();
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  const DoubleTensor values = tensorOf({4, 8}, [](auto c) { return 8 * c[0] + c[1]; });
  CTileTensor a = encrypted(*he, shape, values);
};

} // namespace

TEST_F(CTileTensorReduceTest, SumOverDim)
{
  // The two dims leave different shapes. Dim 0 is the first tiled one, so the total ends up in
  // each of its slots. Along dim 1, a later one, only position 0 holds the total and the other
  // positions are unknown.
  struct Case
  {
    int dim;
    std::string shape;
    int tiles;
    DoubleTensor expected;
  };
  // Column j sums to 8 * (0 + 1 + 2 + 3) + 4 * j = 48 + 4j, and the two tiles along dim 1 remain.
  // Row i sums to (0 + ... + 7) + 8 * 8 * i = 28 + 64i, and the two tiles merge into one.
  const std::vector<Case> cases{
      {0, "[*/4, 8/4]", 2, tensorOf({1, 8}, [](auto c) { return 48 + 4 * c[1]; })},
      {1, "[4/4, 1?/4]", 1, tensorOf({4, 1}, [](auto c) { return 28 + 64 * c[0]; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim);
    CTileTensor t(a);
    t.sumOverDim(c.dim);
    EXPECT_EQ(t.getShape().toString(), c.shape);
    EXPECT_EQ(t.getNumTilesHeld(), c.tiles);
    expectNear(decrypted(t), c.expected);
    EXPECT_LE(t.assertIntegrity(1e-9), 1e-9);
  }
}

TEST_F(CTileTensorReduceTest, SumTilesOverDimAddsTheTilesAlongTheDim)
{
  // Dim 0 of 10 elements on three tiles; the result keeps the slots of a tile.
  struct Case
  {
    TTDim dim;
    std::string shape;
    std::function<int(int)> position; // of element k inside its tile
  };
  // Elements that share a position are added up. On tiles of 4, position 0 receives elements 0, 4
  // and 8, while position 2 receives just 2 and 6. Interleaving puts element k in tile k mod 3 at
  // slot k / 3, so position 0 receives 0, 1 and 2, and position 3 element 9 alone.
  const std::vector<Case> cases{
      {TTDim(10, 4), "[4/4, 4/4]", [](int k) { return k % 4; }},
      {TTDim(10, 4, 1, false, true), "[4~/4, 4/4]", [](int k) { return k / 3; }},
      {TTDim(3, 1), "[1, 4/16]", [](int) { return 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim.toString());
    const int n = c.dim.getOriginalSize();
    const DoubleTensor vals = tensorOf({n, 4}, [](auto p) { return 1 + p[0] + 10 * p[1]; });
    // The second dim gets 16 divided by the first one's tile size, so that the two tile sizes
    // multiply to the 16 slots of the context: 4 x 4 or 1 x 16.
    CTileTensor t = encrypted(*he, shapeOf({c.dim, TTDim(4, 16 / c.dim.getTileSize())}), vals);
    t.sumTilesOverDim(0);
    EXPECT_EQ(t.getShape().toString(), c.shape);
    const int m = t.getShape().getDim(0).getOriginalSize();
    // The accumulation below relies on a new DoubleTensor starting at zero.
    DoubleTensor expected({m, 4});
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < 4; ++j)
        expected.at(c.position(k), j) += vals.at(k, j);
    expectNear(decrypted(t), expected);
  }

  // A single tile along the dim: nothing changes.
  CTileTensor one(a);
  one.sumTilesOverDim(0);
  EXPECT_EQ(one.getShape(), shape);
  expectNear(decrypted(one), values);
}

TEST_F(CTileTensorReduceTest, SumTilesOverAComplexPackedDimKeepsBothHalvesOfTheSlots)
{
  // 16 complex-packed elements on two tiles of 4 slots: a slot holds
  // elements e and e + 4 of its tile's block of 8.
  const DoubleTensor vals = tensorOf({2, 16}, [](auto c) { return 1 + c[1] + 20 * c[0]; });
  // A tile takes 8 elements of dim 1, four as real and four as imaginary parts. Adding the two
  // tiles therefore pairs element e with e + 8, not with e + 4: in row 0, element 0 becomes 1 + 9
  // = 10.
  CTileTensor t = encrypted(*he, shapeOf({TTDim(2, 4), TTDim(16, 4, 1, false, false, true)}), vals);
  ASSERT_EQ(t.getNumTilesHeld(), 2);
  t.sumTilesOverDim(1);
  EXPECT_EQ(t.getShape().getDim(1).getOriginalSize(), 8);
  EXPECT_EQ(t.getShape().getDim(1).getExternalSize(), 1);
  expectNear(decrypted(t), tensorOf({2, 8}, [&](auto c) {
               return vals.at(c[0], c[1]) + vals.at(c[0], c[1] + 8);
             }));
}

TEST_F(CTileTensorReduceTest, SumInTilesOverDim)
{
  {
    CerrCapture quiet;
    // Dim 1 of a spans two tiles, so a sum inside the tiles would leave two partial totals instead
    // of one.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.sumInTilesOverDim(1); }),
              "Dimension has external size larger than one. Sum over tiles first.");
  }

  // The first dim of tile size above 1: every slot of the dim holds the total.
  CTileTensor t(a);
  t.sumInTilesOverDim(0);
  EXPECT_EQ(t.getShape().toString(), "[*/4, 8/4]");
  for (int tile = 0; tile < 2; ++tile) {
    // The raw slots are read because the decoded tensor shows a duplicated dim as a single
    // element. In tile 1 with j = 2 each row holds 48 + 4 * 6 = 72, which is column 6 added up: 6
    // + 14 + 22 + 30.
    const std::vector<double> slots = slotsOf(t.getTileByFlatIndex(tile));
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(slots[4 * i + j], 48 + 4 * (4 * tile + j), 1e-9) << tile << " " << i << j;
  }

  // A later dim of 3 elements sums 4 positions (the fourth is zero) into
  // position 0; the other positions are unknown.
  const DoubleTensor vals = tensorOf({4, 3}, [](auto c) { return 1 + c[0] + 10 * c[1]; });
  CTileTensor later = encrypted(*he, shapeOf({TTDim(4, 4), TTDim(3, 4)}), vals);
  // Row 0 holds 1, 11 and 21 and sums to 33, the value 3 * (1 + 0) + 30 expected below.
  later.sumInTilesOverDim(1);
  EXPECT_EQ(later.getShape().toString(), "[4/4, 1?/4]");
  expectNear(decrypted(later), tensorOf({4, 1}, [](auto c) { return 3 * (1 + c[0]) + 30; }));

  // Nothing to sum: tile size 1, or one element off the first tiled dim.
  struct Unchanged
  {
    TTShape shape;
    int dim;
  };
  for (const Unchanged& c : {Unchanged{shapeOf({TTDim(1, 1), TTDim(4, 16)}), 0},
                             Unchanged{shapeOf({TTDim(4, 4), TTDim(1, 4)}), 1}}) {
    const DoubleTensor v = tensorOf(c.shape.getOriginalSizes(), [](auto p) { return 1 + p[0]; });
    CTileTensor same = encrypted(*he, c.shape, v);
    same.sumInTilesOverDim(c.dim);
    EXPECT_EQ(same.getShape(), c.shape);
    expectNear(decrypted(same), v);
  }
}

TEST_F(CTileTensorReduceTest, SumsRefuseUnknownSlotsThatWouldEnterTheSum)
{
  // The unused slot of the 3-element dim is unknown: the rotations would add it in.
  CTileTensor t = encrypted(*he, shapeOf({TTDim(4, 4), TTDim(3, 4)}),
                            tensorOf({4, 3}, [](auto c) { return 1 + c[0]; }));
  t.setDimUnknown(1);
  const TTShape before = t.getShape();
  CerrCapture quiet;
  for (const auto& op : std::vector<std::function<void()>>{[&] { t.sumOverDim(1); },
                                                           [&] { t.sumInTilesOverDim(1); }})
    EXPECT_THROW(op(), std::invalid_argument);
  EXPECT_THROW(t.sumOrDuplicateOverDim(1, 0, false), std::invalid_argument);
  EXPECT_THROW(t.sumOrDuplicateOverDim(1, 5, false), std::invalid_argument);
  EXPECT_EQ(t.getShape(), before);
  // A tensor made from a context and a shape alone has not been packed. That is reported as a
  // runtime_error, unlike the invalid_argument for a layout or argument that is refused.
  EXPECT_THROW(CTileTensor(*he, before).sumOverDim(0), std::runtime_error);
}

TEST_F(CTileTensorReduceTest, MultiplyTilesOverDim)
{
  struct Case
  {
    TTDim dim;
    int chainIndexes; // used by the product tree
    std::string shape;
    std::function<std::vector<int>(int)> factors; // elements multiplied into position s
  };
  // Tiles are multiplied in a tree, so the chain indexes used are the base-2 logarithm of the
  // number of tiles, rounded up: 5 tiles use 3, 2 tiles use 1 and 3 tiles use 2.
  const std::vector<Case> cases{
      {TTDim(5, 1), 3, "[1, 4/16]",
       [](int) {
         return std::vector<int>{0, 1, 2, 3, 4};
       }},
      {TTDim(8, 4), 1, "[4/4, 4/4]",
       [](int s) {
         return std::vector<int>{s, s + 4};
       }},
      {TTDim(6, 2, 1, false, true), 2, "[2~/2, 4/8]",
       [](int s) {
         return std::vector<int>{3 * s, 3 * s + 1, 3 * s + 2};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim.toString());
    const int n = c.dim.getOriginalSize();
    const TTDim other(4, 16 / c.dim.getTileSize());
    // Values cycle through 1, 2 and 3, so no factor is zero and products stay small. Column 0 of
    // the 5-element case multiplies 1, 2, 3, 1 and 2 to 12.
    const DoubleTensor vals = tensorOf({n, 4}, [](auto p) { return (p[0] + p[1]) % 3 + 1; });
    CTileTensor t = encrypted(*he, shapeOf({c.dim, other}), vals);
    t.multiplyTilesOverDim(0);
    EXPECT_EQ(t.getShape().toString(), c.shape);
    EXPECT_EQ(t.getChainIndex(), 6 - c.chainIndexes);
    const int m = t.getShape().getDim(0).getOriginalSize();
    expectNear(decrypted(t), tensorOf({m, 4}, [&](auto p) {
                 double product = 1;
                 for (int k : c.factors(p[0]))
                   product *= vals.at(k, p[1]);
                 return product;
               }));
  }
}

TEST_F(CTileTensorReduceTest, MultiplyTilesOverDimRefusesZerosOfUnusedSlotsAndComplexPacking)
{
  struct Case
  {
    TTShape shape;
    int dim;
  };
  // A slot without an element would bring a zero factor into its position. In the first case tile
  // 1 has nothing at positions 2 and 3; in the second, tile 2 holds element 2 and nothing at slot
  // 1. The third case multiplies over a full, plain dim 0 and is refused for the packing of dim 1.
  const std::vector<Case> cases{
      // 6 elements on tiles of 4: the second tile pads with zeros.
      {shapeOf({TTDim(6, 4), TTDim(4, 4)}), 0},
      // Interleaved over 3 tiles, 5 elements: a tile holds only one.
      {shapeOf({TTDim(5, 2, 1, false, true), TTDim(4, 8)}), 0},
      // Any complex-packed dim.
      {shapeOf({TTDim(8, 4), TTDim(4, 4, 1, false, false, true)}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape.toString());
    const DoubleTensor vals = tensorOf(c.shape.getOriginalSizes(), [](auto p) { return 1 + p[0]; });
    CTileTensor t = encrypted(*he, c.shape, vals);
    CerrCapture quiet;
    EXPECT_THROW(t.multiplyTilesOverDim(c.dim), std::invalid_argument);
    EXPECT_EQ(t.getShape(), c.shape);
    // A fresh encryption sits at chain index 6, so this value shows that no level was spent before
    // the refusal.
    EXPECT_EQ(t.getChainIndex(), 6);
    expectNear(decrypted(t), vals);
  }

  EXPECT_EQ(messageOf<std::runtime_error>([&] { a.multiplyOverDim(0); }),
            "CTileTensor::multiplyOverDim - dim to multiply over must be of width 1");
}

TEST_F(CTileTensorReduceTest, DuplicateOverDim)
{
  const DoubleTensor column = tensorOf({8, 1}, [](auto c) { return 1 + c[0]; });
  CTileTensor t = encrypted(*he, shapeOf({TTDim(8, 4), TTDim(1, 4)}), column);
  t.duplicateOverDim(1);
  EXPECT_EQ(t.getShape().toString(), "[8/4, */4]");
  for (int tile = 0; tile < 2; ++tile) {
    // Each row's single element has to fill the four slots of its row. Slot 9 of tile 1 is in the
    // tile's row 2 and holds 1 + 4 + 2 = 7, element 6 of the column.
    const std::vector<double> slots = slotsOf(t.getTileByFlatIndex(tile));
    for (int slot = 0; slot < 16; ++slot)
      EXPECT_NEAR(slots[slot], 1 + 4 * tile + slot / 4, 1e-9) << tile << " " << slot;
  }
  EXPECT_LE(t.assertIntegrity(1e-9), 1e-9);

  // Already duplicated, or of tile size 1: nothing changes.
  for (const TTShape& s : {t.getShape(), shapeOf({TTDim(8, 16), TTDim(1, 1)})}) {
    CTileTensor same = encrypted(*he, s, column);
    same.duplicateOverDim(1);
    EXPECT_EQ(same.getShape(), s);
  }

  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.duplicateOverDim(0); }),
            "Duplicate operator not allowed with original size larger than one");
}

TEST_F(CTileTensorReduceTest, MultiplyImaginaryUnitTwiceNegates)
{
  a.multiplyImaginaryUnit();
  // One call turns the real values into imaginary ones; the second multiplies by i again, and i *
  // i = -1 brings them back to the real part with the opposite sign.
  a.multiplyImaginaryUnit();
  EXPECT_EQ(a.getShape(), shape);
  expectNear(decrypted(a), tensorOf({4, 8}, [](auto c) { return -(8 * c[0] + c[1]); }));
}

TEST_F(CTileTensorReduceTest, AFailingTileLeavesTheTensorAsItWas)
{
  // Tile 1 holds no ciphertext: every operation fails on it inside its tile
  // loop, and the error reaches the caller after the loop.
  struct Case
  {
    std::string name;
    TTShape shape;
    std::function<void(CTileTensor&)> op;
  };
  // Dim 0 has 8 elements on tiles of 4, so tile 0 is intact and tile 1 is the empty one.
  // Duplication needs a dim of one element and therefore uses a shape of its own.
  const TTShape twoTiles = shapeOf({TTDim(8, 4), TTDim(4, 4)});
  const std::vector<Case> cases{
      {"sumTilesOverDim", twoTiles, [](CTileTensor& t) { t.sumTilesOverDim(0); }},
      {"sumOverDim", twoTiles, [](CTileTensor& t) { t.sumOverDim(0); }},
      {"sumInTilesOverDim", twoTiles, [](CTileTensor& t) { t.sumInTilesOverDim(1); }},
      {"sumOrDuplicateOverDim", twoTiles,
       [](CTileTensor& t) { t.sumOrDuplicateOverDim(1, -1, true); }},
      {"multiplyTilesOverDim", twoTiles, [](CTileTensor& t) { t.multiplyTilesOverDim(0); }},
      {"multiplyImaginaryUnit", twoTiles, [](CTileTensor& t) { t.multiplyImaginaryUnit(); }},
      {"duplicateOverDim", shapeOf({TTDim(8, 4), TTDim(1, 4)}),
       [](CTileTensor& t) { t.duplicateOverDim(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor vals = tensorOf(c.shape.getOriginalSizes(), [](auto p) { return 1 + p[0]; });
    CTileTensor t = withEmptyTile(*he, c.shape, vals, 1);
    // Recorded before the call, because an operation that wrote its results straight into the
    // tensor would already have changed tile 0 when tile 1 fails.
    const std::vector<double> tile0 = slotsOf(t.getTileByFlatIndex(0));
    EXPECT_EQ(messageOf<std::logic_error>([&] { c.op(t); }), EMPTY_TILE);
    EXPECT_EQ(t.getShape(), c.shape);
    EXPECT_EQ(t.getNumTilesHeld(), 2);
    EXPECT_EQ(slotsOf(t.getTileByFlatIndex(0)), tile0);
    EXPECT_TRUE(t.getTileByFlatIndex(1).isEmpty());
  }
}

TEST(CTileTensorReduceDataLessTest, ProductTreeDepthOnADataLessContext)
{
  // A data-less context measures the chain indexes an evaluation uses.
  auto he = makeEmpty16();
  const TTShape s = shapeOf({TTDim(5, 1), TTDim(4, 16)});
  CTileTensor t = encrypted(*he, s, tensorOf({5, 4}, [](auto) { return 1; }));
  t.multiplyTilesOverDim(0);
  // Five tiles need the same three levels of products as in MultiplyTilesOverDim, which leaves 6 -
  // 3 = 3. Here the tests look at chain index and shape and decrypt nothing.
  EXPECT_EQ(t.getChainIndex(), 3);
  t.sumOverDim(1);
  EXPECT_EQ(t.getShape().toString(), "[1, */16]");
}
