/*
 * Checks encrypted sorting, maximum and argmax against plain results: values of known order are
 * encrypted, an evaluator overwrites the ciphertext with its answer, and the decrypted slots are
 * compared within a tolerance. The fixture's tests share a 16-slot mockup context whose chain
 * index also shows how many levels a call used, or that a refused call used none. The threshold
 * search and the parameterized cases at the end build their own contexts, because they need other
 * slot counts and depths. Since the calls work in place, fresh input is encrypted or copied before
 * the next result is compared.
 */
#include "CTileTensorOpsTestSupport.h"
#include "TestUtils.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/MinMaxEvaluator.h"
#include "math/functions/SortNetwork.h"
#include "math/functions/TTFunctionEvaluator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::messageOf;

namespace {

// Chain index of freshly encrypted data in the fixture's context. Tests of refused calls compare
// against it to show that nothing was computed before the throw.
constexpr int DEEP = 90;

// The member order matters: members are initialised in declaration order, so the context must come
// before the evaluators that dereference it, and the function evaluator before the min-max
// evaluator that receives it.
class TTSortAndMaxTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mocktest::makeMockup({.slots = 16, .depth = DEEP});
  TTFunctionEvaluator tfe{*he};
  FunctionEvaluator fe{*he};
  MinMaxEvaluator mm{*he, fe, VERBOSITY_NONE};

  /// Column 0 of a (n, 2) tensor holds col0, column 1 holds col1.
  CTileTensor columns(const TTShape& shape,
                      const std::vector<double>& col0,
                      const std::vector<double>& col1) const
  {
    // The row count comes from col0 alone, so col1 must hold at least as many values. The tile
    // sizes in shape must multiply to the 16 slots of the context, as in 8 x 2 or 4 x 4.
    const int n = static_cast<int>(col0.size());
    return encrypted(*he, shape, tensorOf({n, 2}, [&](const std::vector<int>& c) {
                       return c[1] == 0 ? col0[c[0]] : col1[c[0]];
                     }));
  }
};

// Reads one column of a two-dimensional tensor from top to bottom. The length is the tensor's
// original size, so six values packed into eight slots come back as six.
std::vector<double> column(const DoubleTensor& t, int col)
{
  std::vector<double> values(t.getShape()[0]);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = t.at(static_cast<int>(i), col);
  return values;
}

void expectNearAll(const std::vector<double>& expected,
                   const std::vector<double>& actual,
                   double tolerance)
{
  // A size mismatch leaves this helper before actual is indexed past its end, but the calling test
  // goes on.
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(expected[i], actual[i], tolerance) << "position " << i;
}

/// One 1 (within tolerance) at position hot, 0 elsewhere.
void expectOneHot(const std::vector<double>& actual, size_t hot, double tolerance = 0.02)
{
  // With hot = 5 in a 16-slot tile, slot 5 must be near 1 and the other fifteen near 0. An index
  // past the end would turn this into a check for all zeros.
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(i == hot ? 1 : 0, actual[i], tolerance) << "position " << i;
}

} // namespace

TEST_F(TTSortAndMaxTest, SortsEveryColumnAlongADimension)
{
  // The two columns have different orders, with the largest value in row 1 here and in row 2 of b.
  // A sort that applied one column's permutation to both would fail.
  const std::vector<double> a{0.1, 0.7, -0.3, 0.5, -0.9, 0.2, 0.0, -0.5};
  const std::vector<double> b{-0.6, 0.3, 0.9, -0.1, 0.4, 0.0, -0.8, 0.6};
  // The argument is the base 2 logarithm of the number of positions: 3 gives 8, matching the eight
  // rows.
  const SortNetwork net = SortNetwork::createBatcherSort(3);
  CTileTensor t = columns(shapeOf({TTDim(8, 8), TTDim(2, 2)}), a, b);
  tfe.sortAlongDim(t, net, 0, 2, 2, 2.0);
  // The sort starts at 90 and ends at 4, so it uses exactly 86 levels. This pins the cost as well
  // as the result: a change to the network or to the comparison that alters its depth shows up
  // here.
  EXPECT_EQ(4, t.getChainIndex());
  const DoubleTensor sorted = decrypted(t);
  for (const auto& [col, values] : {std::pair{0, a}, std::pair{1, b}}) {
    std::vector<double> expected = values;
    // Sorting through reverse iterators gives descending order, so the largest value is expected
    // at position 0.
    std::sort(expected.rbegin(), expected.rend());
    expectNearAll(expected, column(sorted, col), 0.02);
  }

  // Along an interleaved dimension of two tiles.
  TTDim interleaved(8, 4);
  interleaved.setInterleaved(true);
  // Encrypted anew because the first sort overwrote t and left only 4 levels. Eight rows in tiles
  // of 4 make two tiles, so values must also cross from one ciphertext to the other.
  t = columns(shapeOf({interleaved, TTDim(2, 4)}), a, b);
  tfe.sortAlongDim(t, net, 0, 2, 2, 2.0);
  const DoubleTensor twoTiles = decrypted(t);
  for (const auto& [col, values] : {std::pair{0, a}, std::pair{1, b}}) {
    std::vector<double> expected = values;
    std::sort(expected.rbegin(), expected.rend());
    expectNearAll(expected, column(twoTiles, col), 0.02);
  }

  // Six values on the network of eight positions.
  const std::vector<double> six{0.1, -0.4, 0.8, 0.3, -0.7, 0.5};
  t = encrypted(*he, shapeOf({TTDim(6, 8), TTDim(2, 2)}),
                tensorOf({6, 2}, [&](const std::vector<int>& c) { return six[c[0]]; }));
  tfe.sortAlongDim(t, net, 0, 2, 2, 2.0);
  std::vector<double> expected = six;
  std::sort(expected.rbegin(), expected.rend());
  expectNearAll(expected, column(decrypted(t), 1), 0.02);
}

TEST_F(TTSortAndMaxTest, SortKeepsTheShapeOfItsInput)
{
  // Its pseudo-rotations carry values into unused slots of other dims, which
  // its masks clear again: the sorted tensor keeps the shape, zeros and all.
  TTDim interleaved(7, 4);
  interleaved.setInterleaved(true);
  struct Case
  {
    TTShape shape;
    int dim;
    int log2Positions;
  };
  // The cases sort along the second and the first dimension, and each one has unused slots in at
  // least one dimension.
  for (const auto& [shape, dim, log2Positions] :
       {Case{shapeOf({TTDim(3, 4), TTDim(4, 4)}), 1, 2},
        Case{shapeOf({interleaved, TTDim(3, 4)}), 0, 3},
        Case{shapeOf({TTDim(3, 8), TTDim(4, 2, 1, false, true)}), 1, 2}}) {
    SCOPED_TRACE(shape.toString());
    const std::vector<int> sizes = shape.getOriginalSizes(false);
    CTileTensor t = encrypted(*he, shape, tensorOf(sizes, [](const std::vector<int>& c) {
                                // Gives repeatable values from -0.3 to 0.3: at (1, 2) the sum is 5
                                // + 6 = 11, 11 % 7 = 4, and the value is 0.1. Negative values
                                // expose padding zeros that slip in among the real ones.
                                return ((c[0] * 5 + c[1] * 3) % 7) / 10.0 - 0.3;
                              }));
    const DoubleTensor before = decrypted(t);
    tfe.sortAlongDim(t, SortNetwork::createBatcherSort(log2Positions), dim, 2, 2, 1.0);
    // The shape comparison also covers how the unused slots are described, so it is made before
    // looking at the values.
    EXPECT_EQ(shape, t.getShape());
    EXPECT_NO_THROW(t.assertIntegrity(1e-6));
    const DoubleTensor sorted = decrypted(t);
    // With two dimensions, 1 - dim is the one not being sorted. Each line along dim is sorted on
    // its own and compared with the plain sort of the same line.
    for (int i = 0; i < sizes[1 - dim]; ++i) {
      std::vector<double> expected;
      std::vector<double> got;
      for (int j = 0; j < sizes[dim]; ++j) {
        expected.push_back(dim == 1 ? before.at(i, j) : before.at(j, i));
        got.push_back(dim == 1 ? sorted.at(i, j) : sorted.at(j, i));
      }
      std::sort(expected.rbegin(), expected.rend());
      expectNearAll(expected, got, 0.02);
    }
  }
}

TEST_F(TTSortAndMaxTest, SortRefusesWhatItCannotSort)
{
  const CTileTensor src = columns(shapeOf({TTDim(8, 8), TTDim(2, 2)}), std::vector<double>(8, 0.5),
                                  std::vector<double>(8, -0.5));
  struct Case
  {
    std::string name;
    std::function<void(CTileTensor&)> call;
  };
  // Four positions, too few for the eight rows of src.
  const SortNetwork small = SortNetwork::createBatcherSort(2);
  const SortNetwork eight = SortNetwork::createBatcherSort(3);
  TTDim split(8, 4);
  for (const Case& c : std::vector<Case>{
           {"too few positions", [&](CTileTensor& t) { tfe.sortAlongDim(t, small, 0, 1, 1, 1); }},
           {"no stages", [&](CTileTensor& t) { tfe.sortAlongDim(t, SortNetwork(), 0, 1, 1, 1); }},
           {"maxAbsVal 0", [&](CTileTensor& t) { tfe.sortAlongDim(t, eight, 0, 1, 1, 0); }},
           {"gRep fRep 0", [&](CTileTensor& t) { tfe.sortAlongDim(t, eight, 0, 0, 0, 1); }},
           {"no such dim", [&](CTileTensor& t) { tfe.sortAlongDim(t, eight, 2, 1, 1, 1); }},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so a call that changed its argument could not affect the next one.
    // The unchanged chain index and values together show that the refusal comes before any work on
    // the tensor.
    CTileTensor t(src);
    EXPECT_THROW(c.call(t), std::exception);
    EXPECT_EQ(DEEP, t.getChainIndex());
    expectNear(decrypted(t), decrypted(src));
  }

  // Two tiles along a dimension that is not interleaved.
  CTileTensor twoTiles = columns(shapeOf({TTDim(8, 4), TTDim(2, 4)}), std::vector<double>(8, 0),
                                 std::vector<double>(8, 0));
  EXPECT_EQ("sortAlongDim is only supported on an interleaved dimension or on a dimension whose "
            "external size is 1",
            messageOf<std::invalid_argument>([&] { tfe.sortAlongDim(twoTiles, eight, 0, 1, 1, 1); }));
}

TEST_F(TTSortAndMaxTest, MaxOverDimWithOneHotIndicators)
{
  // All values stay within the bound of 10 passed below. The maxima are at rows 1 and 3, inside
  // the shortest prefix of four rows, so each case has the same winners with a different tile
  // layout.
  const std::vector<double> a{3, 9, 1, 4, 7, 2, 8, 5};
  const std::vector<double> b{-1, 4, 2, 6, -3, 0, -2, 1};
  struct Case
  {
    std::string name;
    TTShape shape;
    int n;
  };
  // One tile of 8 along the dimension, four tiles of 2, three of 2, and
  // tiles of size 1 (no in-tile step).
  for (const Case& c : {Case{"one tile", shapeOf({TTDim(8, 8), TTDim(2, 2)}), 8},
                        Case{"four tiles", shapeOf({TTDim(8, 2), TTDim(2, 8)}), 8},
                        Case{"three tiles", shapeOf({TTDim(6, 2), TTDim(2, 8)}), 6},
                        Case{"tile size one", shapeOf({TTDim(4, 1), TTDim(2, 16)}), 4}}) {
    SCOPED_TRACE(c.name);
    const std::vector<double> col0(a.begin(), a.begin() + c.n);
    const std::vector<double> col1(b.begin(), b.begin() + c.n);
    CTileTensor t = columns(c.shape, col0, col1);
    CTileTensor ind(*he);
    // Works in place on t, which becomes the maximum, and writes the one-hot indicators to ind.
    // The dimension shrinks to size 1 in t, while ind keeps the input's shape.
    mm.maxOverDim(t, ind, 0, 3, 3, 10);
    EXPECT_TRUE(t.getShape().getDim(0).isFullyDuplicated());
    EXPECT_EQ(c.shape, ind.getShape());
    EXPECT_TRUE(ind.getIsPacked());
    const DoubleTensor maxima = decrypted(t);
    ASSERT_EQ((std::vector<int>{1, 2}), maxima.getShape());
    const auto top = [](const std::vector<double>& v) {
      return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
    };
    EXPECT_NEAR(col0[top(col0)], maxima.at(0, 0), 0.05);
    // True only for the first case, where one tile holds the whole dimension. Row i, column j sits
    // in slot 2i + j, so column 0 takes the even slots.
    if (c.n == 8 && c.shape.getDim(0).getTileSize() == 8) {
      // Every slot of the dimension holds the maximum: slot 2i of column 0.
      const std::vector<double> slots = slotsOf(t.getTileByFlatIndex(0));
      for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(9, slots[2 * i], 0.05) << "slot " << 2 * i;
    }
    EXPECT_NEAR(col1[top(col1)], maxima.at(0, 1), 0.05);
    const DoubleTensor indicators = decrypted(ind);
    expectOneHot(column(indicators, 0), top(col0));
    expectOneHot(column(indicators, 1), top(col1));
  }
}

TEST_F(TTSortAndMaxTest, MaxOverDimChecksBeforeChanging)
{
  const TTShape shape = shapeOf({TTDim(8, 8), TTDim(2, 2)});
  const CTileTensor src = columns(shape, {3, 9, 1, 4, 7, 2, 8, 5}, std::vector<double>(8, 0));
  CTileTensor ind(*he);
  struct Case
  {
    std::string name;
    TTShape shape;
    int dim;
    int gRep;
    int fRep;
    double maxAbsVal;
    std::string message;
  };
  // Each case breaks one precondition and keeps the other arguments valid, so the expected message
  // can come only from that check.
  for (const Case& c : std::vector<Case>{
           {"dim 5", shape, 5, 1, 1, 10, "Dimension 5 does not exist in this tile tensor"},
           {"unused slots", shapeOf({TTDim(6, 8), TTDim(2, 2)}), 0, 1, 1, 10,
            "MinMaxEvaluator::maxOverDim() does not support computing maximum over a dimension "
            "with unused slots"},
           {"reps", shape, 0, 0, 0, 10,
            "FunctionEvaluator::signInPlace - given gRep and fRep are invalid."},
           {"maxAbsVal", shape, 0, 1, 1, 0,
            "MinMaxEvaluator::maxOverDim - the given maximal absolute value must be positive and "
            "finite, while it is 0.000000."}}) {
    SCOPED_TRACE(c.name);
    CTileTensor t = c.shape == shape ? CTileTensor(src) : columns(c.shape, std::vector<double>(6, 1),
                                                                 std::vector<double>(6, 1));
    const TTShape before = t.getShape();
    EXPECT_EQ(c.message, messageOf<std::invalid_argument>(
                             [&] { mm.maxOverDim(t, ind, c.dim, c.gRep, c.fRep, c.maxAbsVal); }));
    EXPECT_EQ(before, t.getShape());
    EXPECT_EQ(DEEP, t.getChainIndex());
  }

  // A fully duplicated dimension: unchanged, all indicators 1.
  CTileTensor dup = columns(shape, {3, 9, 1, 4, 7, 2, 8, 5}, std::vector<double>(8, 0));
  // Summing leaves one value repeated along the dimension. Column 0 becomes 39, above the bound of
  // 10, yet the call must succeed: with a single candidate there is nothing to compare, and the
  // indicators keep the chain index of dup.
  dup = dup.getSumOverDim(0);
  const int chainIndex = dup.getChainIndex();
  mm.maxOverDim(dup, ind, 0, 1, 1, 10);
  EXPECT_EQ(chainIndex, ind.getChainIndex());
  expectNear(decrypted(ind), tensorOf({1, 2}, [](const std::vector<int>&) { return 1.0; }));
}

TEST_F(TTSortAndMaxTest, ArgmaxOfATile)
{
  const Encoder encoder(*he);
  // The slots not set below hold 0 and compete too, so the winner has to beat them as well as 0.5.
  std::vector<double> values(16, 0.0);
  values[2] = -0.6;
  values[5] = 0.8;
  values[9] = 0.5;
  CTile t(*he);
  encoder.encodeEncrypt(t, values);
  mm.tournamentArgmax(t, 3, 3, 1.0);
  expectOneHot(encoder.decryptDecodeDouble(t), 5);
  EXPECT_THROW(mm.tournamentArgmax(t, 3, 3, 0.0), std::invalid_argument);

  // Zero iterations only map [-maxAbsVal, maxAbsVal] into [0, 1/n].
  std::vector<double> ends(16, 0.0);
  ends[0] = -2;
  ends[1] = 2;
  ends[2] = -1.5;
  encoder.encodeEncrypt(t, ends);
  // With a bound of 2 and 16 slots, -2 maps to 0, 0 to 1/32 and 2 to 1/16. No slot exceeds 1/16,
  // so the mapped values cannot sum to more than 1.
  mm.argmax(t, 5, 0, 2.0);
  const std::vector<double> mapped = encoder.decryptDecodeDouble(t);
  EXPECT_NEAR(0, mapped[0], 1e-12);
  EXPECT_NEAR(1.0 / 16, mapped[1], 1e-12);
  EXPECT_NEAR(0.5 / 16, mapped[3], 1e-12);
  EXPECT_GE(mapped[2], 0);

  // Normalising and squaring concentrates on the maximum.
  encoder.encodeEncrypt(t, values);
  mm.argmax(t, 8, 4, 1.0);
  const std::vector<double> soft = encoder.decryptDecodeDouble(t);
  // Only the position of the largest slot is checked, since four iterations need not reach a clean
  // one-hot vector.
  EXPECT_EQ(5, std::max_element(soft.begin(), soft.end()) - soft.begin());

  // The inverse forms at least one factor: a resolution of 0 is refused
  // before the mapping changes src.
  encoder.encodeEncrypt(t, values);
  EXPECT_THROW(mm.argmax(t, 0, 4, 1.0), std::invalid_argument);
  // Compared exactly, without a tolerance, because a refused call must leave the tile as it was.
  EXPECT_EQ(values, encoder.decryptDecodeDouble(t));
}

TEST(TTArgmaxThresholdTest, ThresholdSearchFindsTheMaximum)
{
  auto he = mocktest::makeMockup({.slots = 4, .depth = 400});
  const FunctionEvaluator fe(*he);
  const MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  const Encoder encoder(*he);
  CTile t(*he);
  // The two largest values are only 0.05 apart, so the search has to settle on a threshold between
  // 0.65 and 0.7 to single out slot 1.
  encoder.encodeEncrypt(t, std::vector<double>{0.1, 0.7, 0.3, 0.65});
  mm.approxArgmax(t, 5, 4, 4, 1.0);
  expectOneHot(encoder.decryptDecodeDouble(t), 1, 0.05);
}

namespace {

struct ArgmaxCase
{
  // Also becomes the suffix of the generated test name, so it must be unique and use only letters,
  // digits and underscores.
  const char* name;
  bool onSeal;
  bool tournament;                // else the threshold search
  double bound;                   // maxAbsVal
  std::vector<double> unitValues; // the values divided by bound
  // Index into unitValues, and also the slot expected to hold 1.
  int winner;
  int gRep, fRep;
  int numSteps; // threshold search only
  int depth;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ArgmaxCase& c, std::ostream* out) { *out << c.name; }

class ArgmaxAtTheBound : public ::testing::TestWithParam<ArgmaxCase>
{};

std::shared_ptr<HeContext> argmaxContext(bool onSeal, int slots, int depth)
{
  if (!onSeal)
    return mocktest::makeMockup({.slots = slots, .depth = depth});
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

} // namespace

// Values reach -bound and +bound, so their differences reach twice the bound.
TEST_P(ArgmaxAtTheBound, OneHotWithoutOverflow)
{
  const ArgmaxCase& c = GetParam();
  // One slot per value, so the tile has no padding zeros that would compete with the listed
  // values.
  auto he = argmaxContext(c.onSeal, static_cast<int>(c.unitValues.size()), c.depth);
  const FunctionEvaluator fe(*he);
  const MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  const Encoder encoder(*he);
  std::vector<double> values = c.unitValues;
  // With a bound of 2, unit values -1 and 1 become -2 and 2, a difference of 4. The comparison has
  // to scale by the bound to keep such differences in the range its approximation accepts.
  for (double& v : values)
    v *= c.bound;
  CTile t(*he);
  encoder.encodeEncrypt(t, values);
  if (c.tournament)
    mm.tournamentArgmax(t, c.gRep, c.fRep, c.bound);
  else
    mm.approxArgmax(t, c.numSteps, c.gRep, c.fRep, c.bound);
  // NaN never passes the check, nor does an overflow.
  expectOneHot(encoder.decryptDecodeDouble(t), c.winner, 0.05);
}

// On the mockup 8 slots, on SEAL 4 (a depth it can hold); the threshold
// search on SEAL makes one count test (numSteps 0), enough with one positive value.
INSTANTIATE_TEST_SUITE_P(
    BothForms,
    ArgmaxAtTheBound,
    ::testing::Values(
        ArgmaxCase{"TournamentMockupBound1", false, true, 1,
                   {-1, 0.3, -0.4, 1, 0.6, -0.8, 0.1, -0.2}, 3, 3, 3, 0, 100},
        ArgmaxCase{"TournamentMockupBound2", false, true, 2,
                   {0.3, -0.4, 0.6, -0.8, 0.1, -1, 1, -0.2}, 6, 3, 3, 0, 100},
        ArgmaxCase{"TournamentSealBound1", true, true, 1, {-1, 1, 0.2, -0.5}, 1, 1, 2, 0, 30},
        ArgmaxCase{"TournamentSealBound2", true, true, 2, {0.2, -0.5, 1, -1}, 2, 1, 2, 0, 30},
        ArgmaxCase{"ThresholdMockupBound1", false, false, 1,
                   {-1, 0.3, -0.4, 1, 0.6, -0.8, 0.1, -0.2}, 3, 3, 3, 3, 200},
        ArgmaxCase{"ThresholdMockupBound2", false, false, 2,
                   {0.3, -0.4, 0.6, -0.8, 0.1, -1, 1, -0.2}, 6, 3, 3, 3, 200},
        ArgmaxCase{"ThresholdSealBound1", true, false, 1, {-1, 1, -0.2, -0.6}, 1, 1, 2, 0, 40},
        ArgmaxCase{"ThresholdSealBound2", true, false, 2, {-0.2, -0.6, 1, -1}, 2, 1, 2, 0, 40}),
    [](const ::testing::TestParamInfo<ArgmaxCase>& info) { return info.param.name; });
