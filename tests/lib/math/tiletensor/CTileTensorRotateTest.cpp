/*
 * Checks rotations of a CTileTensor along one dim, both the real kind, which is cyclic over the
 * elements of the dim, and the pseudo kind, where values cross into neighbouring rows or unused
 * slots. A positive rot moves element c + rot to position c. For an interleaved dim the work
 * splits in two: prepareRotateOffsets computes where each tile goes and how far its slots turn,
 * and doRotations carries that out. The remaining tests cover layouts that are refused and a tile
 * that fails in the middle of a rotation.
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

// Two different conditions lead to this one message: a dim that is not the first tiled one, and a
// dim with unused slots. Refusals checks both.
const std::string REAL_ROTATION = "Real rotation is only supported when dim is the first "
                                  "non-trivial dimension and it doesn't contain any unused slots.";

class CTileTensorRotateTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup16();
};

} // namespace

TEST_F(CTileTensorRotateTest, RotateAlongTheOnlyTiledDim)
{
  const CTileTensor t = encrypted(*he, shapeOf({TTDim(1, 1), TTDim(16, 16)}),
                                  tensorOf({1, 16}, [](auto c) { return c[1]; }));
  for (int rot : {3, -5, 19, 0}) {
    SCOPED_TRACE(rot);
    CTileTensor r(t);
    r.rotateAlongDim(1, rot);
    // In C++ the remainder of a negative number is negative or zero, hence the added 16: for rot
    // -5 and position 1, -4 becomes 12. Rot 19 goes past the end and acts like 3.
    expectNear(decrypted(r),
               tensorOf({1, 16}, [&](auto c) { return ((c[1] + rot) % 16 + 16) % 16; }));
  }
}

TEST_F(CTileTensorRotateTest, RealRotationAlongAnInterleavedDimMovesTilesCyclically)
{
  // 16 elements interleaved over 4 tiles of 4 slots: element i in tile i mod 4.
  const TTShape shape = shapeOf({TTDim(16, 4, 1, false, true), TTDim(4, 4)});
  const DoubleTensor vals = tensorOf({16, 4}, [](auto c) { return 1 + c[0] + 100 * c[1]; });
  const CTileTensor t = encrypted(*he, shape, vals);
  ASSERT_TRUE(t.isRealRotate(0));
  // Rot 8 is a multiple of the 4 tiles, so tiles keep their place and only their slots turn. Rot
  // 1, 5 and -3 also move tiles, and 17 is a full turn plus 1.
  for (int rot : {1, 5, 8, -3, 17}) {
    SCOPED_TRACE(rot);
    CTileTensor r(t);
    r.rotateAlongDim(0, rot);
    EXPECT_EQ(r.getShape(), shape);
    expectNear(decrypted(r), tensorOf({16, 4}, [&](auto c) {
                 return vals.at(((c[0] + rot) % 16 + 16) % 16, c[1]);
               }));
  }
}

TEST_F(CTileTensorRotateTest, RotationOffsets)
{
  // E = 4, R = 4: coordinate e goes to (e - 5) mod 4, turned by -floor((e - 5) / 4) R.
  CTileTensor t = encrypted(*he, shapeOf({TTDim(16, 4, 1, false, true), TTDim(4, 4)}),
                            tensorOf({16, 4}, [](auto c) { return c[0]; }));
  TileArray<int> tileOffsets;
  TileArray<int> rotOffsets;
  // With rot 5, tile 0 goes to -5 mod 4 = 3 and turns by 2 * 4 = 8 slots, since floor(-5 / 4) is
  // -2. Tile 1 goes to 0 and turns by 4, since floor(-4 / 4) is -1.
  t.prepareRotateOffsets(tileOffsets, rotOffsets, 0, 5);
  EXPECT_EQ(tileOffsets.getExtents(), (std::vector<int>{4, 1}));
  for (int e = 0; e < 4; ++e) {
    EXPECT_EQ(tileOffsets[e], (e + 3) % 4) << e;
    EXPECT_EQ(rotOffsets[e], (e < 1 ? 2 : 1) * 4) << e;
  }

  // Offsets that are not a permutation are refused before a tile moves.
  tileOffsets[1] = tileOffsets[0];
  EXPECT_THROW(t.doRotations(tileOffsets, rotOffsets), std::invalid_argument);
  EXPECT_THROW(t.doRotations(TileArray<int>({2, 2}, 0), rotOffsets), std::invalid_argument);
  expectNear(decrypted(t), tensorOf({16, 4}, [](auto c) { return c[0]; }));
}

TEST_F(CTileTensorRotateTest, PseudoRotationOfALaterDim)
{
  // Along dim 1 of [4/4, 4/4] a position beyond the dim receives the next row.
  const DoubleTensor vals = tensorOf({4, 4}, [](auto c) { return 1 + 4 * c[0] + c[1]; });
  const CTileTensor t = encrypted(*he, shapeOf({TTDim(4, 4), TTDim(4, 4)}), vals);
  EXPECT_FALSE(t.isRealRotate(1));
  // The whole tile turns by one slot, so slot 4 * i + 3 receives slot 4 * i + 4, the start of the
  // next row. Position (3, 3) wraps round to element (0, 0).
  const CTileTensor r = t.getPseudoRotateAlongDim(1, 1, false);
  const DoubleTensor got = decrypted(r);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(got.at(i, j), j < 3 ? vals.at(i, j + 1) : vals.at((i + 1) % 4, 0)) << i << j;
  expectNear(decrypted(t), vals);
}

TEST_F(CTileTensorRotateTest, PseudoRotationsFlagTheUnusedSlotsTheyFill)
{
  // Rotating the full dim 1 of [3/4, 4/4] carries row 0 into the unused row 3
  // (the tile wraps); an interleaved dim's last tiles take the first ones'.
  TTDim interleaved(6, 4, 1, false, true);
  interleaved.setInterleavedExternalSize(3);
  struct Case
  {
    TTShape shape;
    int dim;
    int rot;
    std::string result;
  };
  // With rot -1 on [4/4, 3/4], the unused position 3 of a row receives element 2 of that row. The
  // interleaved dim has 12 positions for 6 elements, and rot -2 carries elements 4 and 5 to
  // positions 6 and 7. The last layout has no unused slots, so no flag may appear.
  for (const auto& [shape, dim, rot, result] :
       {Case{shapeOf({TTDim(3, 4), TTDim(4, 4)}), 1, 1, "[3?/4, 4/4]"},
        Case{shapeOf({TTDim(4, 4), TTDim(3, 4)}), 1, -1, "[4/4, 3?/4]"},
        Case{shapeOf({interleaved, TTDim(4, 4)}), 0, -2, "[6?~3/4, 4/4]"},
        Case{shapeOf({TTDim(4, 4), TTDim(4, 4)}), 1, 1, "[4/4, 4/4]"}}) {
    SCOPED_TRACE(shape.toString());
    const std::vector<int> sizes = shape.getOriginalSizes(false);
    const CTileTensor t =
        encrypted(*he, shape, tensorOf(sizes, [](auto c) { return 1 + c[0] + 10 * c[1]; }));
    // The entry point and the rotation itself (reached from C++ alone) alike.
    CTileTensor direct(t);
    // Called for the plain dims too, not just the interleaved one, and has to give the same shapes
    // as the entry point.
    direct.pseudoRotateAlongInterleavedDim(dim, rot, false);
    for (const CTileTensor& r : {t.getPseudoRotateAlongDim(dim, rot, false), direct}) {
      EXPECT_EQ(result, r.getShape().toString());
      EXPECT_NO_THROW(r.assertIntegrity(1e-9));
    }
    EXPECT_EQ(shape, t.getShape());
  }
}

TEST_F(CTileTensorRotateTest, Refusals)
{
  const DoubleTensor vals = tensorOf({8, 4}, [](auto c) { return 1 + c[0]; });
  // Dim 0 of basic spans two tiles without interleaving, which rules out a pseudo-rotation; its
  // dim 1 comes after a tiled dim, which rules out a real one.
  CTileTensor basic = encrypted(*he, shapeOf({TTDim(8, 4), TTDim(4, 4)}), vals);
  CTileTensor unused = encrypted(*he, shapeOf({TTDim(3, 4), TTDim(4, 4)}),
                                 tensorOf({3, 4}, [](auto c) { return 1 + c[0]; }));
  EXPECT_FALSE(unused.isRealRotate(0));

  // rot 0 returns before the layout is looked at.
  basic.pseudoRotateAlongDim(0, 0, true);
  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { basic.pseudoRotateAlongDim(0, 1, false); }),
            "pseudo-rotation failed: When the rotated dimension is not interleaved, it must have "
            "an external size of 1");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { basic.rotateAlongDim(1, 1); }), REAL_ROTATION);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { unused.rotateAlongDim(0, 1); }), REAL_ROTATION);
  EXPECT_THROW(basic.rotateAlongDim(2, 1), std::invalid_argument);
  // The tensor has a shape but was not packed, hence the different exception type.
  EXPECT_THROW(CTileTensor(*he, basic.getShape()).rotateAlongDim(0, 1), std::runtime_error);
  expectNear(decrypted(basic), vals);
}

TEST_F(CTileTensorRotateTest, AFailingTileLeavesTheTensorAsItWas)
{
  // Eight elements interleaved on tile size 2 give 4 tiles, so rot 1 changes the tile of each
  // element while rot 4 brings each tile back to its own place.
  const TTShape interleaved = shapeOf({TTDim(8, 2, 1, false, true), TTDim(8, 8)});
  const DoubleTensor vals = tensorOf({8, 8}, [](auto c) { return 1 + c[0]; });
  // Tiles move (rot 1) or only turn (rot 4).
  for (int rot : {1, 4}) {
    SCOPED_TRACE(rot);
    CTileTensor t = withEmptyTile(*he, interleaved, vals, 2);
    const std::vector<double> tile0 = slotsOf(t.getTileByFlatIndex(0));
    EXPECT_EQ(messageOf<std::logic_error>([&] { t.rotateAlongDim(0, rot); }),
              "CTile holds no ciphertext: it was moved from");
    EXPECT_EQ(slotsOf(t.getTileByFlatIndex(0)), tile0);
    EXPECT_TRUE(t.getTileByFlatIndex(2).isEmpty());
  }
}
