/*
 * Checks how a diagonalized matrix shape is cut into blocks and tiles, and which matrix element
 * each slot of a tile holds. One small shape is shared by the geometry, position and printing
 * tests through a fixture, which gtest builds anew for each test. Positions are checked both as
 * fixed examples and as a property over whole blocks. The last test goes the other way: it offers
 * shapes that cannot be diagonal, directly and through loading, and expects an exact message and
 * an unchanged target.
 */
#include "math/impl/TTDiagUtils.h"
#include "math/shape/TTShape.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace vostrine;
using vostrine::testing::bytes;
using vostrine::testing::CerrCapture;
using vostrine::testing::messageOf;
using vostrine::testing::savedBytes;

namespace {

TTShape diagonalShape(int rows, int tileSize0, int columns, int tileSize1)
{
  TTShape shape;
  shape.addDim(TTDim(rows, tileSize0));
  shape.addDim(TTDim(columns, tileSize1));
  // The flag goes on after both dimensions are in place, because the row block size draws on both
  // tile sizes: 2 x 4 gives blocks of 8 rows.
  shape.setDiagonalized(true);
  return shape;
}

/// [ (d)16/2, 8/4]: two blocks of 8 rows, two tiles of 4 columns.
class TTDiagUtilsTest : public ::testing::Test
{
protected:
  TTDiagUtils diag{diagonalShape(16, 2, 8, 4)};
};

} // namespace

TEST_F(TTDiagUtilsTest, BlockGeometry)
{
  EXPECT_EQ(diag.getShape().toString(), "[ (d)16/2, 8/4]");
  EXPECT_EQ(diag.getTileSize0(), 2);
  EXPECT_EQ(diag.getTileSize1(), 4);
  EXPECT_EQ(diag.getBlockSize0(), 8);
  EXPECT_EQ(diag.getBlockSize1(), 4);
  EXPECT_EQ(diag.getNumTilesInBlock(), 4);
  EXPECT_EQ(diag.getNumBabySteps(), 2);
  // 16 rows make two blocks of 8 with 4 tiles each, hence 8 tiles along dimension 0; 8 columns
  // over tiles of 4 give 2.
  EXPECT_EQ(diag.getShape().getExternalSizes(), (std::vector<int>{8, 2}));

  // The expected counts follow the square root of the column tile size, rounded up: 8 gives 3 and
  // 32 gives 6.
  for (const auto& [tileSize1, babySteps] :
       {std::pair{1, 1}, std::pair{2, 2}, std::pair{8, 3}, std::pair{16, 4}, std::pair{32, 6}})
    EXPECT_EQ(TTDiagUtils(diagonalShape(4, 2, tileSize1, tileSize1)).getNumBabySteps(),
              babySteps)
        << tileSize1;
}

TEST_F(TTDiagUtilsTest, LogicalPositions)
{
  using Pos = std::pair<int, int>;
  EXPECT_EQ(diag.computeLogicalInTile(0, 0, 0, 0), Pos(0, 0));
  // Tile 1 of a block holds diagonal 1, shifted by one slot.
  EXPECT_EQ(diag.computeLogicalInTile(1, 0, 0, 0), Pos(1, 0));
  // Tile 4 is the first tile of block 1, so its rows lie in 8 to 15, and column tile 1 covers
  // columns 4 to 7. Row 14 minus column 6 is 8, a multiple of 4, as diagonal 0 requires.
  EXPECT_EQ(diag.computeLogicalInTile(4, 1, 1, 2), Pos(14, 6));

  // The tiles of each block hold every element of its rows exactly once, tile
  // r holding the elements whose column is their row minus r modulo t1.
  for (int block = 0; block < 2; ++block)
    for (int columnTile = 0; columnTile < 2; ++columnTile) {
      std::set<Pos> seen;
      for (int r = 0; r < 4; ++r)
        for (int i0 = 0; i0 < 2; ++i0)
          for (int i1 = 0; i1 < 4; ++i1) {
            const Pos pos = diag.computeLogicalInTile(block * 4 + r, columnTile, i0, i1);
            EXPECT_EQ(pos.first / 8, block);
            EXPECT_EQ(pos.second / 4, columnTile);
            // A C++ remainder keeps the sign of its dividend, so 4 is added before the second
            // remainder to bring the value into 0 to 3.
            EXPECT_EQ(((pos.first - pos.second - r) % 4 + 4) % 4, 0);
            seen.insert(pos);
          }
      // The loops make 4 x 2 x 4 = 32 calls for a block part of 8 rows by 4 columns, so 32
      // distinct positions mean no repeats and no gaps.
      EXPECT_EQ(seen.size(), 32u);
    }
}

TEST(TTDiagUtilsNarrowTest, OneColumnPerTileHoldsOnlyDiagonalZero)
{
  const TTDiagUtils diag(diagonalShape(8, 4, 3, 1));
  EXPECT_EQ(diag.getNumBabySteps(), 1);
  EXPECT_EQ(diag.getNumTilesInBlock(), 1);
  for (int e0 = 0; e0 < 2; ++e0)
    for (int e1 = 0; e1 < 3; ++e1)
      for (int i0 = 0; i0 < 4; ++i0)
        EXPECT_EQ(diag.computeLogicalInTile(e0, e1, i0, 0), std::make_pair(e0 * 4 + i0, e1));
}

TEST_F(TTDiagUtilsTest, DebugPrint)
{
  const std::string body = "Diagonalized matrix shape: [ (d)16/2, 8/4]\n"
                           "On dims 0,1: tile sizes [2,4],  block size [8,4],  tiles in block: 4\n";
  EXPECT_EQ(diag.toString(), "TTDiagUtils\n" + body);
  std::ostringstream titled;
  diag.debugPrint("weights", VERBOSITY_LOW, titled);
  // A title goes between the class name and a colon; without one the heading has no colon.
  EXPECT_EQ(titled.str(), "TTDiagUtils weights:\n" + body);
  EXPECT_EQ(diag.toString(VERBOSITY_NONE), "");
}

TEST(TTDiagUtilsValidationTest, RefusesShapesThatCannotBeDiagonal)
{
  CerrCapture cerr;
  const TTShape plain({2, 4});
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTDiagUtils::validateShape(plain); }),
            "Internal error: TTDiagUtils::validate called on shape without diag");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTDiagUtils{plain}; }),
            "Internal error: TTDiagUtils::validate called on shape without diag");
  EXPECT_EQ(cerr.text().substr(0, 16), "TT shape error:\n");

  // Diagonal dimensions refuse these features themselves; a loaded record
  // flagged diagonal can still carry them on ordinary dimensions.
  const std::string plain16 = savedBytes(TTDim(16, 2));
  const std::vector<std::pair<std::string, std::string>> records = {
      {bytes("02 00 00 00 01") + plain16 + savedBytes(TTDim(4, 4, 1, false, true)),
       "Diagonal shapes must not have interleaved flags in their first two dimensions"},
      {bytes("02 00 00 00 01") + savedBytes(TTDim(4, 4, 1, false, true)) + plain16,
       "Diagonal shapes must not have interleaved flags in their first two dimensions"},
      {bytes("02 00 00 00 01") + savedBytes(TTDim(1, 2, 2)) + savedBytes(TTDim(4, 4)),
       "Diagonal shaped must not have duplications in the first two dimensions"},
      {bytes("02 00 00 00 01") + plain16 + savedBytes(TTDim(1, 4, 4)),
       "Diagonal shaped must not have duplications in the first two dimensions"},
  };
  for (const auto& [record, message] : records) {
    TTShape shape;
    std::istringstream in(record);
    // The refused load must also leave the target equal to a default shape, so a half-read record
    // never shows.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { shape.load(in); }), message);
    EXPECT_EQ(shape, TTShape());
  }
}
