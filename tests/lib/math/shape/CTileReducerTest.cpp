/*
 * Checks two ways of folding a stream of ciphertext tiles into one result with a binary operation:
 * a plain left fold, and a leveled reducer that merges equal-sized groups as tiles arrive and the
 * leftovers on flush. Value tests compare the decrypted result and its chain index, which shows
 * how many multiplicative levels were used. Structure tests swap the arithmetic for a recording
 * function that writes each combination as a parenthesised string, so the shape of the tree can be
 * compared as text. That recording state is global and is reset before each test that uses it.
 */
#include "math/shape/CTileReducer.h"
#include "math/shape/LeveledCTileReducer.h"
#include "math/shape/SimpleCTileReducer.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"

#include "MockupTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {
namespace {

using mocktest::makeMockup;

constexpr int SLOTS = 4;
// Leaves room for the deepest product here, nine tiles at four levels, and for the linear chain's
// three.
constexpr int TOP = 8;

/// Ciphertext tiles holding one value in every slot on a mockup context of depth TOP.
class ReducerFixture : public ::testing::Test
{
protected:
  // Must be declared before enc, which is initialised from *he.
  std::shared_ptr<MockupContext> he = makeMockup({.slots = SLOTS, .depth = TOP});
  Encoder enc{*he};

  CTile tile(double value, int chainIndex = TOP)
  {
    CTile c(*he);
    enc.encodeEncrypt(c, value, chainIndex);
    return c;
  }

  /// Expects every slot of c to hold value, and c to be at the chain index.
  void expectTile(const CTile& c, double value, int chainIndex)
  {
    // Exact comparison of doubles works because the mockup context returns these small whole
    // values unchanged.
    EXPECT_EQ(enc.decryptDecodeDouble(c), std::vector<double>(SLOTS, value));
    EXPECT_EQ(c.getChainIndex(), chainIndex);
  }
};

// ----- A recording operation that shows the evaluation tree -----

// Each tile holds the index of its expression in `names`; the operation
// replaces its target by a tile holding the index of "(target*source)".
Encoder* recordingEncoder = nullptr;
// Entries are added but not removed during a test, so a label stored in a tile stays valid for the
// whole test.
std::vector<std::string> names;
// Counts the calls of record(), for checking that no combination is done twice or left out.
int recordedOps = 0;

// The cast truncates, so it depends on the label coming back exactly: 2.999 would turn into label
// 2.
int labelOf(const CTile& c)
{
  return static_cast<int>(recordingEncoder->decryptDecodeDouble(c).at(0));
}

// A plain function pointer cannot carry state, hence the globals. With names {t1, t2}, combining
// labels 0 and 1 appends "(t1*t2)" and leaves the target holding 2. The source is not changed.
void record(CTile& target, const CTile& source)
{
  names.push_back("(" + names.at(labelOf(target)) + "*" + names.at(labelOf(source)) + ")");
  recordingEncoder->encodeEncrypt(target, static_cast<double>(names.size() - 1));
  ++recordedOps;
}

class RecordingFixture : public ReducerFixture
{
protected:
  // The recording state outlives a test, so names and counts from the previous one must be
  // cleared, and the encoder must be the one of this fixture's context.
  void SetUp() override
  {
    recordingEncoder = &enc;
    names.clear();
    recordedOps = 0;
  }
  void TearDown() override { recordingEncoder = nullptr; }

  /// Tile t<i>, 1-based as in the expressions.
  CTile leaf(int i)
  {
    // The tile holds its position in names, not i. After t1 to t3 are folded one by one, names
    // already has five entries, so t4 gets label 5.
    names.push_back("t" + std::to_string(i));
    return tile(static_cast<double>(names.size() - 1));
  }

  // Both ends are included. Each leaf is created just before its push, so names lists leaves and
  // combinations in the order they arise.
  void pushLeaves(CTileReducer& reducer, int from, int to)
  {
    for (int i = from; i <= to; ++i)
      reducer.push(leaf(i));
  }

  std::string expressionOf(const CTile& c) { return names.at(labelOf(c)); }
};

// ----- Construction and the operation -----

TEST_F(ReducerFixture, ANullOperationIsRefused)
{
  // The casts pick the constructor, as a bare nullptr would fit a member function pointer and a
  // free function pointer alike. The two reducers cover one form each.
  CTile result(*he);
  EXPECT_THROW(SimpleCTileReducer(result, static_cast<CTileReducer::Op>(nullptr)),
               std::invalid_argument);
  EXPECT_THROW(LeveledCTileReducer(result, static_cast<CTileReducer::Func>(nullptr)),
               std::invalid_argument);
}

// Subtraction shows the argument order: 5 - 2 is 3, while swapped operands would give -3. The
// result tile, the count and the levels must stay as they were.
TEST_F(ReducerFixture, RunReduceAppliesTheOperationToItsArgumentsOnly)
{
  CTile result = tile(100);
  LeveledCTileReducer reducer(result, &CTile::sub);
  CTile target = tile(5);
  reducer.runReduce(target, tile(2));
  expectTile(target, 3, TOP);
  expectTile(result, 100, TOP);
  EXPECT_EQ(reducer.getCount(), 0);
  EXPECT_TRUE(reducer.getLevels().empty());
}

TEST_F(RecordingFixture, RunReduceUsesTheFreeFunction)
{
  CTile result(*he);
  SimpleCTileReducer reducer(result, &record);
  CTile target = leaf(1);
  reducer.runReduce(target, leaf(2));
  EXPECT_EQ(expressionOf(target), "(t1*t2)");
}

// ----- Simple reducer -----

struct SimpleValueCase
{
  std::string name;
  CTileReducer::Op op;
  double expected;
  // How far the result's chain index ends below TOP.
  int consumedLevels;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of the type.
void PrintTo(const SimpleValueCase& c, std::ostream* out) { *out << c.name; }

class SimpleValueTest : public ReducerFixture, public ::testing::WithParamInterface<SimpleValueCase>
{};

TEST_P(SimpleValueTest, FoldsIntoTheResultAfterEveryPush)
{
  const SimpleValueCase& c = GetParam();
  CTile result(*he);
  SimpleCTileReducer reducer(result, c.op);
  // For the product the result goes 2, 6, 30, 210, and its chain index 8, 7, 6, 5, while each new
  // tile still arrives at 8.
  for (double v : {2.0, 3.0, 5.0, 7.0})
    reducer.push(tile(v));
  reducer.flush();
  expectTile(result, c.expected, TOP - c.consumedLevels);
  EXPECT_EQ(reducer.getCount(), 4);
}

// The lambda turns the case name into the test's suffix, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    CTileReducer,
    SimpleValueTest,
    ::testing::Values(SimpleValueCase{"Add", &CTile::add, 17, 0},
                      // ((2-3)-5)-7; a right fold or the reverse order gives -3.
                      SimpleValueCase{"Sub", &CTile::sub, -13, 0},
                      // A linear chain consumes one level per operation.
                      SimpleValueCase{"Multiply", &CTile::multiply, 210, 3}),
    [](const auto& info) { return info.param.name; });

// The first push replaces the old content of the result; multiplying into it would give 300. The
// last check shows that the result is a copy, since the second push leaves the first tile at 3.
TEST_F(ReducerFixture, SimpleFirstPushCopiesTheTile)
{
  CTile result = tile(100);
  SimpleCTileReducer reducer(result, &CTile::multiply);
  CTile first = tile(3);
  reducer.push(first);
  expectTile(result, 3, TOP);
  reducer.push(tile(2));
  expectTile(result, 6, TOP - 1);
  expectTile(first, 3, TOP);
}

// The result is complete after each push, so it can be read without a flush.
TEST_F(RecordingFixture, SimpleReducerFoldsLeftInPushOrder)
{
  CTile result(*he);
  SimpleCTileReducer reducer(result, &record);
  pushLeaves(reducer, 1, 3);
  EXPECT_EQ(expressionOf(result), "((t1*t2)*t3)");
  pushLeaves(reducer, 4, 4);
  EXPECT_EQ(expressionOf(result), "(((t1*t2)*t3)*t4)");
  EXPECT_EQ(recordedOps, 3);
}

// ----- Leveled reducer: the tree -----

struct TreeCase
{
  int pushes;
  // Oldest group first; a group at level k covers 2^k tiles. The levels are the set bits of the
  // push count: 11 = 8 + 2 + 1 gives {3, 1, 0}.
  std::vector<int> levelsBeforeFlush;
  std::string expected;
  // A merge yields one more than the higher of its two levels, which comes to ceil(log2(pushes))
  // here.
  int levelAfterFlush;
};

void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.pushes << " pushes"; }

class LeveledTreeTest : public RecordingFixture, public ::testing::WithParamInterface<TreeCase>
{};

TEST_P(LeveledTreeTest, CombinesTheTilesAsABalancedTreeInPushOrder)
{
  const TreeCase& c = GetParam();
  CTile result(*he);
  LeveledCTileReducer reducer(result, &record);
  pushLeaves(reducer, 1, c.pushes);
  EXPECT_EQ(reducer.getLevels(), c.levelsBeforeFlush);
  // The oldest group lives in the result itself and the others in the partials. This needs at
  // least one push, as an empty list would wrap the unsigned subtraction.
  EXPECT_EQ(reducer.getPartials().size(), c.levelsBeforeFlush.size() - 1);
  EXPECT_EQ(reducer.getCount(), c.pushes);

  reducer.flush();
  EXPECT_EQ(expressionOf(result), c.expected);
  EXPECT_EQ(reducer.getLevels(), std::vector<int>{c.levelAfterFlush});
  EXPECT_TRUE(reducer.getPartials().empty());
  EXPECT_EQ(recordedOps, c.pushes - 1) << "exactly n - 1 operations";
}

// With 11 pushes the flush starts from {3, 1, 0}: levels 1 and 0 merge to 2, then 3 and 2 merge to
// 4.
INSTANTIATE_TEST_SUITE_P(
    CTileReducer,
    LeveledTreeTest,
    ::testing::Values(TreeCase{1, {0}, "t1", 0},
                      TreeCase{2, {1}, "(t1*t2)", 1},
                      TreeCase{3, {1, 0}, "((t1*t2)*t3)", 2},
                      TreeCase{4, {2}, "((t1*t2)*(t3*t4))", 2},
                      TreeCase{5, {2, 0}, "(((t1*t2)*(t3*t4))*t5)", 3},
                      TreeCase{6, {2, 1}, "(((t1*t2)*(t3*t4))*(t5*t6))", 3},
                      // The remaining partials merge from the newest down.
                      TreeCase{7, {2, 1, 0}, "(((t1*t2)*(t3*t4))*((t5*t6)*t7))", 3},
                      TreeCase{8, {3}, "(((t1*t2)*(t3*t4))*((t5*t6)*(t7*t8)))", 3},
                      TreeCase{11,
                               {3, 1, 0},
                               "((((t1*t2)*(t3*t4))*((t5*t6)*(t7*t8)))*((t9*t10)*t11))",
                               4}),
    [](const auto& info) { return std::to_string(info.param.pushes) + "Pushes"; });

// After the flush the result stands at level 2. Tile t4 enters at level 0 and t5 merges with it to
// level 1, which is below 2, so the result is not touched until the next flush. The count runs on
// across flushes.
TEST_F(RecordingFixture, PushingAfterFlushContinuesWithTheFlushedResultAsOldest)
{
  CTile result(*he);
  LeveledCTileReducer reducer(result, &record);
  pushLeaves(reducer, 1, 3);
  reducer.flush();
  EXPECT_EQ(reducer.getLevels(), std::vector<int>{2});

  pushLeaves(reducer, 4, 5);
  EXPECT_EQ(reducer.getLevels(), (std::vector<int>{2, 1}));
  EXPECT_EQ(expressionOf(result), "((t1*t2)*t3)");
  EXPECT_EQ(expressionOf(*reducer.getCTileAt(1)), "(t4*t5)");
  EXPECT_EQ(reducer.getCount(), 5);

  reducer.flush();
  EXPECT_EQ(expressionOf(result), "(((t1*t2)*t3)*(t4*t5))");
  EXPECT_EQ(reducer.getLevels(), std::vector<int>{3});
}

// ----- Leveled reducer: values, chain indexes and access -----

TEST_F(ReducerFixture, LeveledProductKeepsAPartialUntilFlush)
{
  // 2 and 3 merge at once into 6 at one level down, while 5 waits untouched at TOP. The flush
  // multiplies them to 30, two levels down in all. Index 0 is the caller's own result tile, not a
  // copy.
  CTile result(*he);
  LeveledCTileReducer reducer(result, &CTile::multiply);
  for (double v : {2.0, 3.0, 5.0})
    reducer.push(tile(v));

  EXPECT_EQ(reducer.getLevels(), (std::vector<int>{1, 0}));
  EXPECT_EQ(reducer.getCTileAt(0), &result);
  expectTile(result, 6, TOP - 1);
  ASSERT_EQ(reducer.getPartials().size(), 1u);
  expectTile(*reducer.getCTileAt(1), 5, TOP);
  EXPECT_THROW(reducer.getCTileAt(2), std::out_of_range);
  EXPECT_THROW(reducer.getCTileAt(-1), std::out_of_range);

  reducer.flush();
  expectTile(result, 30, TOP - 2);
  EXPECT_EQ(reducer.getLevels(), std::vector<int>{2});
  EXPECT_THROW(reducer.getCTileAt(1), std::out_of_range);
}

// 2 * 3 = 6 and 5 * 7 = 35 are formed side by side and then multiplied, so four tiles use two
// levels where the linear chain uses three. A push count that is a power of two leaves nothing for
// flush.
TEST_F(ReducerFixture, FourPushesLeaveOneLevelAndNoPartials)
{
  CTile result(*he);
  LeveledCTileReducer reducer(result, &CTile::multiply);
  for (double v : {2.0, 3.0, 5.0, 7.0})
    reducer.push(tile(v));
  EXPECT_EQ(reducer.getLevels(), std::vector<int>{2});
  EXPECT_TRUE(reducer.getPartials().empty());
  expectTile(result, 210, TOP - 2);
  EXPECT_EQ(reducer.getCTileAt(0), &result);
  EXPECT_THROW(reducer.getCTileAt(1), std::out_of_range);
}

TEST_F(ReducerFixture, OnePushThenFlushChangesNothing)
{
  CTile result = tile(100);
  LeveledCTileReducer reducer(result, &CTile::multiply);
  // Starting below TOP shows that the first push takes over the tile's chain index along with its
  // value.
  CTile only = tile(3, TOP - 1);
  reducer.push(only);
  expectTile(result, 3, TOP - 1);
  reducer.flush();
  expectTile(result, 3, TOP - 1);
  EXPECT_EQ(reducer.getLevels(), std::vector<int>{0});
  EXPECT_EQ(reducer.getCount(), 1);
  expectTile(only, 3, TOP - 1);
}

// With nothing pushed, the caller's value is neither cleared nor used as an operand, and index 0
// still gives the result tile although there are no levels.
TEST_F(ReducerFixture, FlushWithoutPushesLeavesTheResultAlone)
{
  CTile result = tile(4);
  LeveledCTileReducer reducer(result, &CTile::multiply);
  reducer.flush();
  expectTile(result, 4, TOP);
  EXPECT_TRUE(reducer.getLevels().empty());
  EXPECT_EQ(reducer.getCTileAt(0), &result);
}

// 1 and 2 have already merged to level 1 and 4 stands at level 0, so the call with false finds no
// equal pair. The call with true merges them regardless. Addition uses no chain index, so the tile
// stays at TOP although its tree level is 2.
TEST_F(ReducerFixture, MergeLevelsWithoutAllMergesOnlyEqualLevels)
{
  CTile result(*he);
  LeveledCTileReducer reducer(result, &CTile::add);
  for (double v : {1.0, 2.0, 4.0})
    reducer.push(tile(v));
  reducer.mergeLevels(false);
  EXPECT_EQ(reducer.getLevels(), (std::vector<int>{1, 0}));
  reducer.mergeLevels(true);
  EXPECT_EQ(reducer.getLevels(), std::vector<int>{2});
  expectTile(result, 7, TOP);
}

class LeveledDepthTest : public ReducerFixture, public ::testing::WithParamInterface<int>
{};

TEST_P(LeveledDepthTest, AProductOfNTilesConsumesCeilLog2NLevels)
{
  const int n = GetParam();
  int ceilLog2 = 0;
  // Finds the smallest power of two not below n: for n = 5 it passes 1, 2 and 4 and stops at 8,
  // giving 3.
  while ((1 << ceilLog2) < n)
    ++ceilLog2;
  CTile result(*he);
  LeveledCTileReducer reducer(result, &CTile::multiply);
  for (int i = 0; i < n; ++i)
    reducer.push(tile(2));
  reducer.flush();
  // The product of n twos is 2^n; nine tiles give 512 at four levels below TOP.
  expectTile(result, static_cast<double>(1 << n), TOP - ceilLog2);
}

// Range leaves out its upper end, so n runs from 1 to 9, on both sides of the powers of two.
INSTANTIATE_TEST_SUITE_P(CTileReducer,
                         LeveledDepthTest,
                         ::testing::Range(1, 10),
                         [](const auto& info) { return std::to_string(info.param) + "Tiles"; });

// ----- Errors of the operation -----

TEST_F(ReducerFixture, AnErrorOfTheOperationPropagatesFromPush)
{
  // Built with the same parameters but as a separate context, so it is the context that makes the
  // operation refuse the tile.
  auto other = makeMockup({.slots = SLOTS, .depth = TOP});
  Encoder otherEnc(*other);
  CTile foreign(*other);
  otherEnc.encodeEncrypt(foreign, 3.0);

  CTile result(*he);
  LeveledCTileReducer leveled(result, &CTile::multiply);
  // One tile has to be in place first, as a first push is only copied and would not call the
  // operation.
  leveled.push(tile(2));
  EXPECT_THROW(leveled.push(foreign), std::invalid_argument);
  // The failed push must leave no trace: the count, the levels and the result are those from
  // before it.
  EXPECT_EQ(leveled.getCount(), 1);
  EXPECT_EQ(leveled.getLevels(), std::vector<int>{0});
  expectTile(result, 2, TOP);

  CTile simpleResult(*he);
  SimpleCTileReducer simple(simpleResult, &CTile::add);
  simple.push(tile(2));
  EXPECT_THROW(simple.push(foreign), std::invalid_argument);
  EXPECT_EQ(simple.getCount(), 1);
}

} // namespace
} // namespace vostrine
