/*
 * Checks how TTPermutator turns a map of destination and source locations into tile rotations and
 * masks. The plan is made at construction from a source (a tile tensor or a list of tiles), a map
 * keyed by destination, a destination shape and a factor, and bad input is refused there.
 * getPermutation then carries the plan out into a result tensor. The tests look at the plan, at
 * the decrypted values or raw slots, and at the chain index, where a drop from 6 to 5 on the
 * fixture's input shows that a mask multiplication took place.
 */
#include "CTileTensorOpsTestSupport.h"
#include "TestUtils.h"

#include "hebase/HeContext.h"
#include "math/layout/TTPermutator.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::messageOf;

namespace {

/// X = 1 + 4i + j of sizes (4, 4) in one tile.
class TTPermutatorTest : public MatrixOnTiles4x4Test
{
protected:
  TTPermutatorTest() : MatrixOnTiles4x4Test(4, 1) {}

  // The first location of the pair is the destination and the second the source: onePair(0, 5, 0,
  // 2) moves slot 2 of source tile 0 to slot 5 of result tile 0.
  static FlatIndexPairs onePair(int destTile, int destSlot, int srcTile, int srcSlot)
  {
    return {{FlatIndexDetails(destTile, destSlot), FlatIndexDetails(srcTile, srcSlot)}};
  }

  // Starts from an empty tensor on the given context, so the shape, chain index and tiles of the
  // returned value come from getPermutation alone.
  static CTileTensor run(const TTPermutator& p, const HeContext& he)
  {
    CTileTensor res(he);
    p.getPermutation(res);
    return res;
  }
};

} // namespace

TEST_F(TTPermutatorTest, WholeTilesWithFactorOneKeepTheChainIndex)
{
  // X fills its one tile, so the identity takes the tile over whole: no slot has to be cleared,
  // nothing is multiplied and the index stays at 6.
  const CoordinatePermutation identity = PermutationUtils::getIdentityPermutation({4, 4});
  const TTPermutator keep(x, identity, shape, 1.0);
  EXPECT_FALSE(keep.consumesChainIndex());
  const CTileTensor kept = run(keep, *he);
  EXPECT_EQ(kept.getChainIndex(), 6);
  EXPECT_EQ(kept.getShape(), shape);
  expectNear(decrypted(kept), values);

  // The same map with factor 2 needs a multiplication, which costs one level. consumesChainIndex()
  // reports this before anything runs.
  const TTPermutator doubling(x, identity, shape, 2.0);
  EXPECT_TRUE(doubling.consumesChainIndex());
  const CTileTensor doubled = run(doubling, *he);
  EXPECT_EQ(doubled.getChainIndex(), 5);
  expectNear(decrypted(doubled),
             tensorOf({4, 4}, [&](auto c) { return 2 * values.at(c[0], c[1]); }));

  // A tile with unused slots needs a mask even with factor 1.
  const TTShape partial = shapeOf({TTDim(3, 4), TTDim(4, 4)});
  // Three rows on a tile size of 4 leave the last 4 of the 16 slots unused, so the tile cannot be
  // taken over whole.
  const CTileTensor rows = encrypted(*he, partial, tensorOf({3, 4}, [](auto) { return 1.0; }));
  EXPECT_TRUE(
      TTPermutator(rows, PermutationUtils::getIdentityPermutation({3, 4}), partial, 1.0)
          .consumesChainIndex());
}

TEST_F(TTPermutatorTest, OnePairRotatesOnceAndMasks)
{
  // A left rotation by r brings slot s to slot s - r modulo 16. Moving slot 2 to slot 5 therefore
  // takes r = (2 - 5) mod 16 = 13, the rotation expected in the plan's key.
  const TTPermutator p(x, onePair(0, 5, 0, 2), shape, 1.0);
  const TTPermutator::Plan& plan = p.getRotationDetailsMap();
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan.begin()->first.tileIndex, 0);
  EXPECT_EQ(plan.begin()->first.rotation, 13);
  // Under each key the plan lists, by destination tile, the slots that the mask keeps: here slot 5
  // of tile 0.
  EXPECT_EQ(plan.begin()->second, (std::map<int, std::set<int>>{{0, {5}}}));

  const CTileTensor res = run(p, *he);
  EXPECT_EQ(res.getChainIndex(), 5);
  // Slot 5 gets X at (0, 2), which is 1 + 0 + 2 = 3. The other 15 slots must be zero, since
  // without the mask the rotation would carry the rest of the tile along.
  std::vector<double> expected(16, 0.0);
  expected[5] = values.at(0, 2);
  EXPECT_EQ(slotsOf(res.getTileByFlatIndex(0)), expected);

  // Repeated calls give the same result; the source is only read.
  EXPECT_EQ(slotsOf(run(p, *he).getTileByFlatIndex(0)), expected);
  expectNear(decrypted(x), values);
}

TEST_F(TTPermutatorTest, TilesTheMapReachesNotBecomeZerosAndGroupsShareRotations)
{
  // One row of X per tile; rows 1..3 reversed into rows 2..0, row 3 of the
  // result left out, so its tile receives nothing.
  const TTShape rows = shapeOf({TTDim(4, 1), TTDim(4, 16)});
  const CTileTensor t = encrypted(*he, rows, values);
  CoordinatePermutation map;
  // Keys are destinations: i = 1 fills row 2 from row 1, and i = 3 fills row 0 from row 3. Source
  // row 0 is not read, so source tile 0 adds no group to the plan.
  for (int i = 1; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      map[{3 - i, j}] = {i, j};
  const TTPermutator p(t, map, rows, 1.0);
  // One rotation-0 group per source tile, masked (the tiles have unused slots).
  EXPECT_EQ(p.getRotationDetailsMap().size(), 3u);
  const CTileTensor res = run(p, *he);
  EXPECT_EQ(res.getChainIndex(), 5);
  expectNear(decrypted(res),
             tensorOf({4, 4}, [&](auto c) { return c[0] == 3 ? 0.0 : values.at(3 - c[0], c[1]); }));
  // Compares all 16 slots and not just the 4 in use, so a tile that receives nothing must still
  // exist and hold zeros throughout.
  EXPECT_EQ(slotsOf(res.getTileByFlatIndex(3)), std::vector<double>(16, 0.0));
}

TEST_F(TTPermutatorTest, RefusesOutOfRangeAndRepeatedPlansBeforeRunning)
{
  // The destination has two tiles and the source one, which keeps the two ranges apart: tile 1 is
  // valid as a destination, as in the repeated case, but not as a source.
  const TTShape twoTiles = shapeOf({TTDim(8, 4), TTDim(4, 4)});
  struct Case
  {
    std::string what;
    FlatIndexPairs pairs;
    bool repeated;
  };
  const FlatIndexDetails ok(0, 0);
  const std::vector<Case> cases{
      {"source tile past the end", onePair(0, 0, 1, 0), false},
      {"negative source tile", onePair(0, 0, -1, 0), false},
      {"source slot past the end", onePair(0, 0, 0, 16), false},
      {"negative source slot", onePair(0, 0, 0, -3), false},
      {"destination tile past the end", onePair(2, 0, 0, 0), false},
      {"negative destination tile", onePair(-1, 0, 0, 0), false},
      {"destination slot past the end", onePair(0, 16, 0, 0), false},
      {"negative destination slot", onePair(0, -1, 0, 0), false},
      {"destination slot planned twice",
       {{FlatIndexDetails(1, 3), FlatIndexDetails(0, 0)}, {FlatIndexDetails(1, 3), ok}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.repeated)
      EXPECT_THROW(TTPermutator(x, c.pairs, twoTiles, 1.0), std::invalid_argument);
    else
      EXPECT_THROW(TTPermutator(x, c.pairs, twoTiles, 1.0), std::out_of_range);
  }

  // Coordinate maps: outside the sizes, negative, or two keys that name one
  // element (the extra entry is ignored).
  using vostrine::testing::expectAssertion;
  // The key (0, 4) is the destination, one column past a width of 4. The next check puts the bad
  // coordinate, -1, on the source side.
  expectAssertion([&] { TTPermutator(x, CoordinatePermutation{{{0, 4}, {0, 0}}}, shape, 1.0); },
                  "math/PermutationUtils.cpp", "cordsToFlat", "cords.at(dim) < dimSizes.at(dim)");
  expectAssertion([&] { TTPermutator(x, CoordinatePermutation{{{0, 0}, {-1, 0}}}, shape, 1.0); },
                  "math/PermutationUtils.cpp", "cordsToFlat", "cords.at(dim) >= 0");
  // A source with one coordinate for a tensor of two dims is too short, which is reported as out
  // of range rather than by an assertion.
  EXPECT_THROW(TTPermutator(x, CoordinatePermutation{{{0, 0}, {0}}}, shape, 1.0),
               std::out_of_range);
  // Both keys name destination (0, 1) once their third entry is dropped, yet they read (0, 0) and
  // (1, 1). As map keys they are distinct, so the clash shows only after conversion to flat
  // indices.
  EXPECT_THROW(
      TTPermutator(x, CoordinatePermutation{{{0, 1, 0}, {0, 0}}, {{0, 1, 5}, {1, 1}}}, shape, 1.0),
      std::invalid_argument);

  // Tile lists: a source location outside the list or the tile.
  const std::vector<std::shared_ptr<CTile>> tiles{
      std::make_shared<CTile>(x.getTileByFlatIndex(0))};
  EXPECT_THROW(TTPermutator(tiles, TTPermutator::DetailsMap{{{0, 0}, FlatIndexDetails(1, 0)}},
                            shape, 1.0),
               std::out_of_range);
  EXPECT_THROW(TTPermutator(tiles, TTPermutator::DetailsMap{{{0, 0}, FlatIndexDetails(0, -2)}},
                            shape, 1.0),
               std::out_of_range);
  // An empty tile list is refused even when the map asks for nothing.
  EXPECT_THROW(TTPermutator({}, TTPermutator::DetailsMap{}, shape, 1.0), std::out_of_range);
}

TEST_F(TTPermutatorTest, ShapeChecksInOrder)
{
  CerrCapture quiet;
  const std::string prefix = "The destination shape of TTPermutator ";
  struct Case
  {
    TTShape dest;
    std::string message;
  };
  // The second shape breaks two rules, having 8 * 4 = 32 slots and unknown unused slots. The slot
  // count is the one reported, which fixes the order of those two checks.
  const std::vector<Case> cases{
      {TTShape({4, 4}), prefix + "cannot be incomplete"},
      {shapeOf({TTDim(3, 8, 1, true), TTDim(4, 4)}), prefix + "must have 16 slots"},
      {shapeOf({TTDim(3, 4, 1, true), TTDim(4, 4)}), prefix + "cannot contain unknown unused slots"},
      {shapeOf({TTDim(4, 4, 1, false, false, true), TTDim(4, 4)}),
       prefix + "cannot be complex packed"},
  };
  // An empty map has no entry to fault, so the shapes alone decide the outcome.
  const CoordinatePermutation none;
  for (const Case& c : cases)
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTPermutator(x, none, c.dest, 1.0); }),
              c.message);

  // A complex-packed source is refused before the destination is examined.
  CTileTensor packed = encrypted(*he, shapeOf({TTDim(8, 4, 1, false, false, true), TTDim(4, 4)}),
                                 tensorOf({8, 4}, [](auto) { return 1.0; }));
  // The destination is incomplete as well, so getting the message about the source proves that the
  // source is checked first.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { TTPermutator(packed, none, TTShape({4, 4}), 1.0); }),
            "The source TT of TTPermutator cannot be complex packed");
  CTileTensor unpacked(*he);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { TTPermutator(unpacked, none, shape, 1.0); }),
            "This tile tensor has not been packed");
}

TEST_F(TTPermutatorTest, DuplicatedDestinationDims)
{
  // y holds 1 to 4 in one column of a 4 x 4 tile. In the full shape the size-1 dim is duplicated 4
  // times, so each value fills a whole row of slots.
  const TTShape column = shapeOf({TTDim(4, 4), TTDim(1, 4)});
  const CTileTensor y = encrypted(*he, column, tensorOf({4, 1}, [](auto c) { return 1 + c[0]; }));
  const TTShape full = shapeOf({TTDim(4, 4), TTDim(1, 4, 4)});

  // Only copy 0 mapped: the copies come from duplication afterwards.
  CoordinatePermutation copyZero;
  // Row i reads row 3 - i, so the column comes out as 4, 3, 2, 1. Only column 0 of the destination
  // is named.
  for (int i = 0; i < 4; ++i)
    copyZero[{i, 0}] = {3 - i, 0};
  const CTileTensor dup = [&] {
    CTileTensor res(*he);
    TTPermutator(y, copyZero, full, 1.0).getPermutation(res);
    return res;
  }();
  EXPECT_EQ(dup.getShape().toString(), "[4/4, */4]");
  // Four equal slots for each row: 4 four times, then 3, 2 and 1. The two later ways of writing
  // the map are held to the same slots.
  std::vector<double> expected;
  for (int i = 0; i < 4; ++i)
    expected.insert(expected.end(), 4, 4.0 - i);
  EXPECT_EQ(slotsOf(dup.getTileByFlatIndex(0)), expected);

  // Every copy mapped from one element (or from elements that differ only in
  // a duplicated source dim) passes; the result is the same.
  CoordinatePermutation everyCopy;
  // The second coordinate k counts copies, so it may run to 3 although the original size of the
  // dim is 1.
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k)
      everyCopy[{i, k}] = {3 - i, 0};
  CTileTensor viaCopies(*he);
  TTPermutator(y, everyCopy, full, 1.0).getPermutation(viaCopies);
  EXPECT_EQ(slotsOf(viaCopies.getTileByFlatIndex(0)), expected);
  // This source is duplicated too, so reading copy 3 - k gives the same value as reading copy 0,
  // and the sources count as one element.
  const CTileTensor ydup = encrypted(*he, full, tensorOf({4, 1}, [](auto c) { return 1 + c[0]; }));
  CoordinatePermutation fromCopies;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k)
      fromCopies[{i, k}] = {3 - i, 3 - k};
  CTileTensor viaSourceCopies(*he);
  TTPermutator(ydup, fromCopies, full, 1.0).getPermutation(viaSourceCopies);
  EXPECT_EQ(slotsOf(viaSourceCopies.getTileByFlatIndex(0)), expected);

  CerrCapture quiet;
  const std::string prefix = "The destination shape of TTPermutator has ";
  // Only 2 of the 4 slots along dim 1 are copies here. copyZero names copy 0 alone, and for
  // partial duplication the missing copy is not filled in afterwards.
  const TTShape partial = shapeOf({TTDim(4, 4), TTDim(1, 4, 2)});
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTPermutator(y, copyZero, partial, 1.0); }),
            prefix + "partially duplicated dims. In such case, the permutation must define "
                     "mappings that create the duplications");
  // Row 2 keeps its mappings for copies 1 to 3 but loses copy 0, so equal slots would be partly
  // mapped.
  CoordinatePermutation oneCopyMissing = everyCopy;
  oneCopyMissing.erase({2, 0});
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTPermutator(y, oneCopyMissing, full, 1.0); }),
            prefix + "a duplicated dimension in which, for slots that should contain the same "
                     "value, the permutation defines mapping to one and not to another");
  // Copies 0 to 2 of row 1 read source row 2 while copy 3 now reads row 0, so slots meant to be
  // equal would differ.
  CoordinatePermutation twoSources = everyCopy;
  twoSources[{1, 3}] = {0, 0};
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTPermutator(y, twoSources, full, 1.0); }),
            prefix + "a duplicated dimension in which, for slots that should contain the same "
                     "value, the permutation defines mappings from two different slots in the "
                     "original tensor of the source");
}

TEST_F(TTPermutatorTest, TileListSource)
{
  // Two tiles holding X and 10 X; the destination takes element (i, j) from
  // tile (i + j) mod 2.
  CTileTensor tenX = encrypted(*he, shape, tensorOf({4, 4}, [&](auto c) {
                                 return 10 * values.at(c[0], c[1]);
                               }));
  const std::vector<std::shared_ptr<CTile>> tiles{
      std::make_shared<CTile>(x.getTileByFlatIndex(0)),
      std::make_shared<CTile>(tenX.getTileByFlatIndex(0))};
  // A source location is a list index and a slot. Element (0, 1) reads slot 1 of tile 1, so 2
  // becomes 20, while (1, 1) reads slot 5 of tile 0 and stays 6. Each source tile gives only half
  // of the slots, hence the masks and index 5.
  TTPermutator::DetailsMap map;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      map[{i, j}] = FlatIndexDetails((i + j) % 2, 4 * i + j);
  CTileTensor res(*he);
  TTPermutator(tiles, map, shape, 1.0).getPermutation(res);
  EXPECT_EQ(res.getChainIndex(), 5);
  expectNear(decrypted(res), tensorOf({4, 4}, [&](auto c) {
               return ((c[0] + c[1]) % 2 ? 10 : 1) * values.at(c[0], c[1]);
             }));

  // Tiles of another context are refused.
  auto other = makeMockup16();
  const CTileTensor foreign = encrypted(*other, shape, values);
  const std::vector<std::shared_ptr<CTile>> mixed{
      tiles[0], std::make_shared<CTile>(foreign.getTileByFlatIndex(0))};
  EXPECT_THROW(TTPermutator(mixed, map, shape, 1.0), std::invalid_argument);
}

TEST_F(TTPermutatorTest, FailingRunLeavesTheResultAsItWas)
{
  // A source tile emptied after planning fails inside the parallel loop; the
  // error reaches the caller and res keeps what it held.
  CTileTensor broken = encrypted(*he, shape, values);
  // The plan is made while the tile is still whole, so construction passes. The tile is moved out
  // afterwards, and the run then fails: a source must stay intact until getPermutation has
  // finished.
  const TTPermutator p(broken, onePair(0, 5, 0, 2), shape, 1.0);
  CTile taken = std::move(broken.getTileByFlatIndexImpl(0));
  // Holds all of X beforehand, while the plan would leave just one nonzero slot. Any partial write
  // to res would show in the comparison.
  CTileTensor res = encrypted(*he, shape, values);
  EXPECT_ANY_THROW(p.getPermutation(res));
  expectNear(decrypted(res), values);
}

TEST(TTPermutatorAutoBsTest, BootstrapsOnlyWhenMasksAreNeeded)
{
  auto he = mocktest::makeMockup(
      {.slots = 16, .depth = 6, .bootstrap = mocktest::bootstrapConfigWith(1, 4)});
  he->setAutomaticBootstrapping(true);
  const TTShape square = shapeOf({TTDim(4, 4), TTDim(4, 4)});
  const DoubleTensor x = arange({4, 4}, 1);
  // Encrypted at chain index 1, the lowest point from which one more multiplication is asked here.
  const CTileTensor low = encrypted(*he, square, x, 1);

  const CoordinatePermutation identity = PermutationUtils::getIdentityPermutation({4, 4});
  CTileTensor kept(*he);
  // The identity with factor 1 multiplies nothing, so no bootstrap is due and the index stays at
  // 1.
  TTPermutator(low, identity, square, 1.0).getPermutation(kept);
  EXPECT_EQ(kept.getChainIndex(), 1);

  CTileTensor doubled(*he);
  TTPermutator(low, identity, square, 2.0).getPermutation(doubled);
  // The 3 is one below the 4 given in the bootstrap configuration: the level is raised first, then
  // the mask takes one.
  EXPECT_EQ(doubled.getChainIndex(), 3);
  expectNear(decrypted(doubled), tensorOf({4, 4}, [&](auto c) { return 2 * x.at(c[0], c[1]); }),
             1e-6);
  // The source keeps its own index, so the bootstrap must not be done on it in place.
  EXPECT_EQ(low.getChainIndex(), 1);
}
