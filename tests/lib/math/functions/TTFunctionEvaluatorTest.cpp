/*
 * Checks polynomials, comparisons, inverses, roots, products and partial-sum layers on encrypted
 * tile tensors, by value, by chain index and in places by operation counts. The parameterised
 * tests encrypt a row of 16 slots, held in one tile or repeated in four, run an operation and
 * compare with values worked out in the clear. The chain index counts the levels left, so its drop
 * from 10 is the depth used. Several refusal tests read the tensor again, since a refused call
 * must leave it as it was. The bootstrap tests use a context of their own, where levels can be
 * regained.
 */
#include "CTileTensorOpsTestSupport.h"
#include "TestUtils.h"

#include "hebase/HeContext.h"
#include "hebase/RunStats.h"
#include "math/MathUtils.h"
#include "math/functions/TTFunctionEvaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::messageOf;

namespace {

constexpr int SLOTS = 16;
constexpr int TOP = 10;

/// The same 16 values in one tile, or repeated in the rows of a (4, 16)
/// tensor of 4 tiles (the parameter is the number of rows): every operation
/// must give the same values and chain index in every row.
class TTFunctionEvaluatorTest : public ::testing::TestWithParam<int>
{
protected:
  // Declared before tfe, which is initialised from *he: members are built in declaration order.
  std::shared_ptr<MockupContext> he = mocktest::makeMockup({.slots = SLOTS, .depth = TOP});
  TTFunctionEvaluator tfe{*he};

  int rows() const { return GetParam(); }
  // Tile size 1 along the rows and 16 along the slots puts one row in one tile, so rows() is also
  // the number of tiles.
  TTShape shape() const { return shapeOf({TTDim(rows(), 1), TTDim(SLOTS, SLOTS)}); }

  /// row padded with 0 in every row.
  CTileTensor encrypt(std::vector<double> row, int chainIndex = -1) const
  {
    // row is taken by value, so it can be padded in place. The zeros matter to the expected
    // results: an operation f acts on them too and gives f(0) there.
    row.resize(SLOTS, 0.0);
    return encrypted(*he, shape(),
                     tensorOf({rows(), SLOTS}, [&](const std::vector<int>& c) { return row[c[1]]; }),
                     chainIndex);
  }

  /// Every row of t equals expected (padded with fill) within tolerance, and t
  /// is at chainIndex.
  void expectRows(const CTileTensor& t,
                  std::vector<double> expected,
                  double fill,
                  int chainIndex,
                  double tolerance = 0) const
  {
    // fill is what the padding zeros turn into, for example 1 for 1 + 2x + 3x^2 and 0.5 for a
    // sigmoid.
    expected.resize(SLOTS, fill);
    EXPECT_EQ(chainIndex, t.getChainIndex());
    const DoubleTensor values = decrypted(t);
    ASSERT_EQ((std::vector<int>{rows(), SLOTS}), values.getShape());
    for (int r = 0; r < rows(); ++r)
      for (int j = 0; j < SLOTS; ++j) {
        // Tolerance 0, the default, asks for exact equality; the tests that use it have inputs and
        // results that are exact in binary.
        if (tolerance == 0)
          EXPECT_EQ(expected[j], values.at(r, j)) << "row " << r << " slot " << j;
        else
          EXPECT_NEAR(expected[j], values.at(r, j), tolerance) << "row " << r << " slot " << j;
      }
  }
};

INSTANTIATE_TEST_SUITE_P(OneAndFourTiles, TTFunctionEvaluatorTest, ::testing::Values(1, 4));

} // namespace

TEST_P(TTFunctionEvaluatorTest, PolynomialsExactlyWithTheFreeCoefficientAtTensorLevel)
{
  // p holds 1 + 2x + 3x^2: 1 + 4 + 12 = 17 at x = 2, and 1 - 4 + 12 = 9 at x = -2. All three
  // evaluation types end one level below the start.
  const std::vector<double> x{0, 1, 2, -1, 0.5, 3, -2, 1.5};
  const std::vector<double> p{1, 6, 17, 2, 2.75, 34, 9, 10.75};
  for (const auto& [type, chainIndex] :
       {std::pair{MIN_DEPTH, 9}, std::pair{PATERSONSTOCKMAYER, 9}, std::pair{EFFICIENT_POWERS, 9}}) {
    SCOPED_TRACE(type);
    CTileTensor t = encrypt(x);
    tfe.polyEvalInPlace(t, {1, 2, 3}, type);
    expectRows(t, p, 1, chainIndex);
  }

  // A constant polynomial (higher coefficients negligible) costs no level.
  for (const std::vector<double>& coefs : {std::vector<double>{5.0}, {5.0, 1e-12, 0}}) {
    // Coefficients below 1e-08 count as zero, so {5, 1e-12, 0} is the constant 5. It replaces the
    // padding as well, and t stays at chain index 10.
    CTileTensor t = encrypt(x);
    tfe.polyEvalInPlace(t, coefs, MIN_DEPTH);
    expectRows(t, {}, 5, TOP);
  }
}

TEST_P(TTFunctionEvaluatorTest, EncryptedCoefficients)
{
  CTile two(*he);
  CTile three(*he);
  CTile one(*he);
  Encoder(*he).encodeEncrypt(one, std::vector<double>(SLOTS, 1.0));
  Encoder(*he).encodeEncrypt(two, std::vector<double>(SLOTS, 2.0));
  Encoder(*he).encodeEncrypt(three, std::vector<double>(SLOTS, 3.0));
  const std::vector<double> x{0, 1, 2, -1};

  // The free coefficient is spread over the used slots by a masking product.
  CTileTensor t = encrypt(x);
  tfe.polyEvalInPlace(t, {one, two, three}, false);
  // The same polynomial as with plain coefficients above, but for two levels instead of one: 10 -
  // 2 = 8.
  expectRows(t, {1, 6, 17, 2}, 1, 8);

  // Normalized: 1 + 2x + x^2.
  t = encrypt(x);
  // true adds an implied leading coefficient 1, so two tiles describe a polynomial of degree 2; at
  // x = 2 it is 1 + 4 + 4 = 9.
  tfe.polyEvalInPlace(t, {one, two}, true);
  expectRows(t, {1, 4, 9, 0}, 1, 9);

  // One coefficient: x + c0 normalized, the constant c0 otherwise.
  t = encrypt(x);
  // The same single tile means x + 3 when normalized and the constant 3 otherwise. Both end one
  // level down although x is not multiplied, which is the cost of masking the free coefficient.
  tfe.polyEvalInPlace(t, {three}, true);
  expectRows(t, {3, 4, 5, 2}, 3, 9);
  t = encrypt(x);
  tfe.polyEvalInPlace(t, {three}, false);
  expectRows(t, {}, 3, 9);

  EXPECT_THROW(tfe.polyEvalInPlace(t, std::vector<CTile>{}, false), std::invalid_argument);
}

TEST_P(TTFunctionEvaluatorTest, RefusesTensorsOfAnotherContext)
{
  // The other context has the same slots and depth, so the refusal rests on which context the
  // tensor belongs to, not on a mismatch of parameters.
  auto other = mocktest::makeMockup({.slots = SLOTS, .depth = TOP});
  CTileTensor t = encrypted(*other, shape(), tensorOf({rows(), SLOTS}, [](const std::vector<int>&) {
                              return 0.5;
                            }));
  EXPECT_THROW(tfe.polyEvalInPlace(t, {1, 2}, MIN_DEPTH), std::invalid_argument);
  EXPECT_THROW(tfe.sigmoidInPlace(t, SIGMOID_DEGREE_7_POLYNOMIAL), std::invalid_argument);
  EXPECT_THROW(tfe.signInPlace(t, 1, 1), std::invalid_argument);
  EXPECT_EQ(TOP, t.getChainIndex());
}

TEST_P(TTFunctionEvaluatorTest, Powers)
{
  const std::vector<double> x{2, -1, 0.5, 3};
  CTileTensor t = encrypt(x);
  // Three levels are enough for x^5, as x^2, x^4 and then x^4 * x, so 10 - 3 = 7. The power 17
  // below is just past 2^4 and needs a fifth.
  tfe.powInPlace(t, 5);
  expectRows(t, {32, -1, 0.03125, 243}, 0, 7);

  t = encrypt(x);
  tfe.powInPlace(t, 0);
  expectRows(t, {}, 1, TOP);

  t = encrypt(x);
  tfe.powInPlace(t, 17);
  EXPECT_EQ(5, t.getChainIndex());
}

TEST_P(TTFunctionEvaluatorTest, Sigmoids)
{
  const std::vector<double> x{0, 1, -1, 5};
  CTileTensor t = encrypt(x);
  // The cubic takes two levels and follows the sigmoid only near 0: at 5 it gives about 1.05,
  // outside [0, 1]. The results at 1 and -1 add up to 1.
  tfe.sigmoid3InPlace(t);
  EXPECT_EQ(0.5, decrypted(t).at(0, 0));
  expectRows(t, {0.5, 0.6485269921875, 0.3514730078125, 1.0514740234375}, 0.5, 8, 1e-12);

  // Scaled input, then the polynomial: one level for the factor.
  for (const auto& [type, chainIndex] :
       {std::pair{SIGMOID_DEGREE_7_POLYNOMIAL, 6}, std::pair{SIGMOID_DEGREE_9_POLYNOMIAL, 5}}) {
    // Degree 7 needs 3 levels and degree 9 needs 4, plus one for the input factor: 10 - 4 = 6 and
    // 10 - 5 = 5.
    t = encrypt(x);
    tfe.sigmoidInPlace(t, type);
    EXPECT_EQ(chainIndex, t.getChainIndex());
    const DoubleTensor values = decrypted(t);
    for (int r = 0; r < rows(); ++r)
      for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(1 / (1 + std::exp(-x[j])), values.at(r, j), 0.03) << type << " slot " << j;
  }
}

TEST_P(TTFunctionEvaluatorTest, SignAndCompare)
{
  const std::vector<double> x{0.75, -0.75, 0.75, -1};
  const CTileTensor ct = encrypt(x);
  // Comparing a tensor with itself gives 0.5, the value for equality, in all slots, after 6
  // levels.
  expectRows(tfe.compare(ct, ct, 1, 1, 1.0), {}, 0.5, 4);

  CTileTensor t = encrypt(x);
  // With the bound 2.0 the input is scaled into [-1, 1], and the call takes 7 levels. With the
  // last argument false the results approach -1 and 1 while the padding zeros stay near 0; so few
  // repetitions leave an error that needs the wide tolerance.
  tfe.signInPlace(t, 1, 1, 2.0, false);
  expectRows(t, {1, -1, 1, -1}, 0, TOP - 7, 0.15);
  EXPECT_TRUE(t.getShape().getDim(1).getAreUnusedSlotsUnknown() ||
              t.getShape().getDim(1).getNumUnusedSlots() == 0);

  // Against a plain tensor: near 1 where a > b.
  PTileTensor zero(*he);
  TTEncoder(*he).encode(zero, shape(),
                        tensorOf({rows(), SLOTS}, [](const std::vector<int>&) { return 0.0; }));
  // Slot 0 holds 0.75, above 0, and slot 3 holds -1, below it, so the results lie near 1 and 0.
  const CTileTensor c = tfe.compare(ct, zero, 1, 1, 1.0);
  EXPECT_EQ(4, c.getChainIndex());
  const DoubleTensor values = decrypted(c);
  for (int r = 0; r < rows(); ++r) {
    EXPECT_NEAR(1, values.at(r, 0), 0.05);
    EXPECT_NEAR(0, values.at(r, 3), 0.05);
  }
}

TEST_P(TTFunctionEvaluatorTest, InverseAndSquareRoot)
{
  CTileTensor t = encrypt({0.5, 1, 1.5}, -1);
  // The bounds must enclose the values of interest; the padding zeros lie outside [0.5, 1.5] and
  // are not read back. 8 is the largest resolution that fits a tensor at chain index 10, as 9 is
  // refused there for want of a level.
  tfe.inversePositive(t, 0.5, 1.5, 8);
  const DoubleTensor inv = decrypted(t);
  EXPECT_NEAR(2, inv.at(0, 0), 1e-3);
  EXPECT_NEAR(1, inv.at(0, 1), 1e-3);
  EXPECT_NEAR(1 / 1.5, inv.at(rows() - 1, 2), 1e-3);

  t = encrypt({0.25, 0.81});
  tfe.sqrt(t, 3);
  const DoubleTensor root = decrypted(t);
  EXPECT_NEAR(0.5, root.at(0, 0), 2e-2);
  EXPECT_NEAR(0.9, root.at(rows() - 1, 1), 2e-2);
}

TEST_P(TTFunctionEvaluatorTest, InverseGivesUnusedSlotsTheMidpointByOnePlainAddition)
{
  // Left as they were, zero unused slots ended at 2^bits / midpoint.
  he->startOperationCountTrack();
  // Counts what run alone costs: the statistics are cleared first, then one count per operation
  // type is collected in enum order. plus uses the type as an index into that list, which requires
  // encode to be numbered 0.
  const auto countsOf = [&](const std::function<void()>& run) {
    he->getStatsAndClear();
    run();
    std::vector<int> counts;
    for (int op = RunStats::encode; op <= RunStats::toDevice; ++op)
      counts.push_back(he->getRunStats()->getOperationCount(static_cast<RunStats::OperationType>(op)));
    return counts;
  };
  // Width 16 fills a tile with 0.5, 0.6 and so on up to 2.0, the whole interval given to
  // inversePositive below; a smaller width leaves unused slots.
  const auto tensorOfWidth = [&](int width) {
    return encrypted(*he, shapeOf({TTDim(rows(), 1), TTDim(width, SLOTS)}),
                     tensorOf({rows(), width}, [](const std::vector<int>& c) { return 0.5 + c[1] * 0.1; }));
  };
  CTileTensor full = tensorOfWidth(SLOTS);
  CTile tile = full.getTileByFlatIndex(0);
  const std::vector<int> perTile = countsOf([&] { tfe.getFunctionEvaluator().inversePositive(tile, 0.5, 2, 7); });
  const auto plus = [&](std::vector<int> counts, RunStats::OperationType op, int n) {
    counts[op] += n;
    return counts;
  };
  // The tile inverse on a copy of every tile; with unused slots a plain
  // addition (and its encode) before, on a further copy; unknown slots are
  // cleared by the scaling's mask, on one more copy.
  std::vector<int> expected = perTile;
  for (int& count : expected)
    count *= rows();
  expected = plus(expected, RunStats::cCopy, rows());
  EXPECT_EQ(expected, countsOf([&] { tfe.inversePositive(full, 0.5, 2, 7); }));
  expected = plus(plus(plus(expected, RunStats::encode, rows()), RunStats::addPlainRaw, rows()),
                  RunStats::cCopy, rows());
  for (bool unknown : {false, true}) {
    SCOPED_TRACE(unknown);
    // 13 of 16 slots are used, which leaves three for the midpoint (0.5 + 2) / 2 = 1.25. Adding 0
    // keeps the values but makes the unused slots count as unknown.
    CTileTensor t = tensorOfWidth(SLOTS - 3);
    if (unknown)
      t.addScalar(0, false);
    EXPECT_EQ(unknown ? plus(expected, RunStats::cCopy, rows()) : expected,
              countsOf([&] { tfe.inversePositive(t, 0.5, 2, 7); }));
    EXPECT_EQ("[" + std::to_string(rows()) + ", 13?/16]", t.getShape().toString());
    const DoubleTensor values = decrypted(t);
    for (int j = 0; j < SLOTS - 3; ++j)
      EXPECT_NEAR(1 / (0.5 + j * 0.1), values.at(rows() - 1, j), 1e-2);
    // This loop reads all 16 slots, the unused ones too. The midpoint 1.25 inverts to 0.8, inside
    // the limit 1 / 0.5 = 2, while a zero would have ended at 2^7 / 1.25 = 102.4.
    for (int i = 0; i < rows(); ++i)
      for (double slot : slotsOf(t.getTileByFlatIndex(i)))
        EXPECT_LE(std::abs(slot), 2 + 1e-2);
  }
}

TEST_P(TTFunctionEvaluatorTest, ReluAndGelu)
{
  CTileTensor t = encrypt({-0.5, 0.5, 0.9, -0.9});
  tfe.relu(t, -1, 1);
  // Passing t's own chain index leaves the depth unchecked, so this call tests the values only,
  // including the padding zeros that must stay near 0.
  expectRows(t, {0, 0.5, 0.9, 0}, 0, t.getChainIndex(), 2e-2);
}

TEST_P(TTFunctionEvaluatorTest, SigmoidBySignScaledTakesOnlyScalesWithinTheSignRange)
{
  // The three sign steps in the clear: g3, g1, then f3 mapped to [0, 1].
  const auto odd = [](std::vector<double> coefs, double y) {
    // Horner's scheme in y^2 with a final factor y, so the coefficients belong to y, y^3, y^5 and
    // y^7.
    double r = 0;
    for (size_t i = coefs.size(); i-- > 0;)
      r = r * y * y + coefs[i];
    return r * y;
  };
  const auto steps = [&](double y) {
    // Each step feeds the next, and together they push y towards -1 or 1. The last line maps [-1,
    // 1] to [0, 1], so y = 0 gives 0.5.
    y = odd({4589.0 / 1024, -16577.0 / 1024, 25614.0 / 1024, -12860.0 / 1024}, y);
    y = odd({2.076171875, -1.3271484375}, y);
    return (odd({35.0 / 16, -35.0 / 16, 21.0 / 16, -5.0 / 16}, y) + 1) / 2;
  };
  const std::vector<double> x{-30, -10, -3, -1, 0, 1, 3, 10, 30};
  // 1.702 is GELU's; a negative scale mirrors the sigmoid, 0 gives 0.5.
  for (double scale : {1.702, -1.702, 1.702001826, 1.0, 0.0, -0.5}) {
    SCOPED_TRACE(scale);
    CTileTensor t = encrypt(x);
    CTile tile = t.getTileByFlatIndex(0);
    tfe.sigmoidBySignScaled(t, 30, scale);
    FunctionEvaluator::sigmoidBySignScaled(tile, 30, scale);
    const DoubleTensor values = decrypted(t);
    const std::vector<double> slots = slotsOf(tile);
    for (size_t j = 0; j < x.size(); ++j) {
      // Two tolerances answer two questions: the encrypted results, from the tensor and from the
      // single tile, must equal these steps to 1e-9, while the steps themselves follow the true
      // sigmoid only to 0.045.
      const double model = steps(scale * x[j] / FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE);
      EXPECT_NEAR(model, values.at(rows() - 1, j), 1e-9) << x[j];
      EXPECT_NEAR(model, slots[j], 1e-9) << x[j];
      EXPECT_NEAR(1 / (1 + std::exp(-scale * x[j])), model, 0.045) << x[j];
    }
  }
  // Beyond it the steps diverge: a scale of 2 gave -8.1e11 for 30.
  for (double scale : {2.0, -2.0, 3.0, 1.8, 1.702002, double(NAN), double(INFINITY),
                       -double(INFINITY)}) {
    // NaN is worth a case because it compares false with everything: a check of the form scale >
    // limit would let it pass. 1.702002 lies just past the limit of 1.702001826.
    SCOPED_TRACE(scale);
    const std::string refusal = " - the scale must lie within [-1.702001826, 1.702001826] for "
                                "the range [-30,30], while it is " +
                                MathUtils::toString(scale, 10) + ".";
    CTileTensor t = encrypt(x);
    CTile tile = t.getTileByFlatIndex(0);
    EXPECT_EQ("TTFunctionEvaluator::sigmoidBySignScaled" + refusal,
              messageOf<std::invalid_argument>([&] { tfe.sigmoidBySignScaled(t, 30, scale); }));
    EXPECT_EQ("FunctionEvaluator::sigmoidBySignScaled" + refusal,
              messageOf<std::invalid_argument>(
                  [&] { FunctionEvaluator::sigmoidBySignScaled(tile, 30, scale); }));
    // The refusal must come before the first operation on the data: values and chain index are
    // still those of the fresh encryption, in the tensor and in the single tile.
    expectRows(t, x, 0, TOP);
    EXPECT_EQ(TOP, tile.getChainIndex());
    EXPECT_EQ(slotsOf(t.getTileByFlatIndex(0)), slotsOf(tile));
  }
}

TEST_P(TTFunctionEvaluatorTest, ArgumentErrorsLeaveTheTensorUnchanged)
{
  struct Case
  {
    std::string name;
    std::function<void(CTileTensor&)> call;
    std::string message;
  };
  const std::string zeroPolynomial =
      "Can't evaluate a zero polynomial (all coefficients are smaller than 1e-08) to a "
      "CTile: the result will be a clear-text zero";
  // Some cases sit right at a limit: resolution 9 needs chain index 11 where the tensor has 10,
  // and the range 29.9 is refused where 30 is accepted. The coefficients 0 and 1e-12 are both
  // below 1e-08 and so make a zero polynomial. A NaN or infinite coefficient is reported by its
  // index, whether it stands first, last or in between.
  const std::vector<Case> cases{
      {"sign 0 0", [&](CTileTensor& t) { tfe.signInPlace(t, 0, 0); },
       "FunctionEvaluator::signInPlace - given gRep and fRep are invalid."},
      {"sign -1", [&](CTileTensor& t) { tfe.signInPlace(t, -1, 2, 2.0); },
       "FunctionEvaluator::signInPlace - given gRep and fRep are invalid."},
      {"sign max 0", [&](CTileTensor& t) { tfe.signInPlace(t, 1, 1, 0.0); },
       "TTFunctionEvaluator::signInPlace - the given maximal absolute value must be positive and "
       "finite, while it is 0.000000."},
      {"compare 0 0", [&](CTileTensor& t) { tfe.compare(t, t, 0, 0, 1.0); },
       "FunctionEvaluator::signInPlace - given gRep and fRep are invalid."},
      {"compare max -1", [&](CTileTensor& t) { tfe.compare(t, t, 1, 1, -1.0); },
       "TTFunctionEvaluator::compare - the given maximal absolute value must be positive and "
       "finite, while it is -1.000000."},
      {"relu 0 0", [&](CTileTensor& t) { tfe.relu(t, 0, 0); },
       "TTFunctionEvaluator::relu - the given maximal absolute value must be positive and "
       "finite, while it is 0.000000."},
      {"pow -1", [&](CTileTensor& t) { tfe.powInPlace(t, -1); }, "degree must be >= 0"},
      {"eval type", [&](CTileTensor& t) { tfe.polyEvalInPlace(t, {1, 2}, static_cast<EvalType>(4)); },
       "Evaluation type not supported"},
      {"zero polynomial", [&](CTileTensor& t) { tfe.polyEvalInPlace(t, {0, 1e-12}, MIN_DEPTH); },
       zeroPolynomial},
      {"no coefficients", [&](CTileTensor& t) { tfe.polyEvalInPlace(t, {}, MIN_DEPTH); },
       "TTFunctionEvaluator::polyEvalInPlace - the coefficient list is empty, while a polynomial "
       "needs at least its free coefficient."},
      {"nan coefficient", [&](CTileTensor& t) { tfe.polyEvalInPlace(t, {0.5, NAN, 1.0}, MIN_DEPTH); },
       "TTFunctionEvaluator::polyEvalInPlace - polynomial coefficients must be finite, while "
       "polynomial coefficient 1 is nan."},
      {"nan leading coefficient",
       [&](CTileTensor& t) { tfe.polyEvalInPlace(t, {1, 1, NAN}, PATERSONSTOCKMAYER); },
       "TTFunctionEvaluator::polyEvalInPlace - polynomial coefficients must be finite, while "
       "polynomial coefficient 2 is nan."},
      {"nan free coefficient",
       [&](CTileTensor& t) { tfe.polyEvalInPlace(t, {NAN, 1}, NUMERICAL_STABILITY); },
       "TTFunctionEvaluator::polyEvalInPlace - polynomial coefficients must be finite, while "
       "polynomial coefficient 0 is nan."},
      {"infinite coefficient",
       [&](CTileTensor& t) { tfe.polyEvalInPlace(t, {1, -INFINITY, 2}, EFFICIENT_POWERS); },
       "TTFunctionEvaluator::polyEvalInPlace - polynomial coefficients must be finite, while "
       "polynomial coefficient 1 is -inf."},
      {"inverse bounds", [&](CTileTensor& t) { tfe.inversePositive(t, 2, 1); },
       "FunctionEvaluator::inversePositive() failed: The given \"lowerBound\" (2.000000) is "
       "larger than \"upperBound\" (1.000000)."},
      {"inverse lower bound 0", [&](CTileTensor& t) { tfe.inversePositive(t, 0, 2); },
       "FunctionEvaluator::inversePositive() failed: \"lowerBound\" must be strictly positive: "
       "1/x grows without bound near 0, where no resolution approximates it."},
      {"inverse resolution 0", [&](CTileTensor& t) { tfe.inversePositive(t, 0.5, 2, 0); },
       "FunctionEvaluator::inversePositive() failed: \"bitResolution\" must be at least 1, the "
       "number of factors of the iteration, while the given \"bitResolution\" is 0."},
      {"inverse too deep", [&](CTileTensor& t) { tfe.inversePositive(t, 0.5, 2, 9); },
       "TTFunctionEvaluator::inversePositive with bitResolution 9 needs a tensor at chain index "
       "11 or above; the tensor given is at chain index 10"},
      {"gelu range", [&](CTileTensor& t) { tfe.geluBySigmoid(t, 29.9); },
       "GeLU approximation currently supports only range of [-30,30]"},
      {"sigmoid range", [&](CTileTensor& t) { tfe.sigmoidBySignScaled(t, 29.9, 1); },
       "GeLU approximation currently supports only range of [-30,30]"},
      {"sigmoid scale", [&](CTileTensor& t) { tfe.sigmoidBySignScaled(t, 30, 2); },
       "TTFunctionEvaluator::sigmoidBySignScaled - the scale must lie within [-1.702001826, "
       "1.702001826] for the range [-30,30], while it is 2."},
      {"inverse sqrt", [&](CTileTensor& t) { tfe.goldschmitInverseSqrt(t, 1, 0, 1, 1); },
       "1/sqrt approximation failed: the given maxAbsVal (0.000000) is not positive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tensor for each case keeps one call from affecting the next.
    CTileTensor t = encrypt({0.5, -0.25});
    EXPECT_EQ(c.message, messageOf([&] { c.call(t); }));
    expectRows(t, {0.5, -0.25}, 0, TOP);
    EXPECT_EQ(shape(), t.getShape());
  }
}

TEST(TTFunctionEvaluatorComplexTest, NonLinearFunctionsReachedFromCppRefuseComplexPacking)
{
  // Two elements share a complex slot: a non-linear function of the slot mixes them.
  const auto he = mocktest::makeMockup({.slots = SLOTS, .depth = 40});
  const TTFunctionEvaluator tfe(*he);
  // 32 elements share 16 slots, two in one complex number a + bi. Squaring shows the mixing: the
  // real part becomes a^2 - b^2, not a^2.
  const TTShape packed = shapeOf({TTDim(32, 16, 1, false, false, true)});
  const DoubleTensor vals = tensorOf({32}, [](auto c) { return 0.5 + c[0] / 64.0; });
  const std::vector<std::pair<std::string, std::function<void(CTileTensor&)>>> cases{
      {"sqrt", [&](CTileTensor& t) { tfe.sqrt(t, 3); }},
      {"relu", [&](CTileTensor& t) { tfe.relu(t, -1, 1); }},
      {"sigmoidBySignScaled", [&](CTileTensor& t) { tfe.sigmoidBySignScaled(t, 30, 1); }},
      {"geluBySigmoid", [&](CTileTensor& t) { tfe.geluBySigmoid(t, 30); }},
  };
  CerrCapture quiet;
  for (const auto& [operation, call] : cases) {
    SCOPED_TRACE(operation);
    CTileTensor t = encrypted(*he, packed, vals);
    const auto& function = call; // clang 14 cannot capture a structured binding in a lambda
    EXPECT_EQ("TTFunctionEvaluator::" + operation +
                  " does not support complex-packed tensors: a non-linear function of a slot "
                  "mixes the two elements packed in it",
              messageOf<std::invalid_argument>([&] { function(t); }));
    expectNear(decrypted(t), vals);
    // 40 is the starting depth, so no level was spent before the refusal.
    EXPECT_EQ(40, t.getChainIndex());
  }
}

TEST_P(TTFunctionEvaluatorTest, InverseSquareRoot)
{
  CTileTensor t = encrypt({0.25});
  // One iteration gives 1.955078125 for 1 / sqrt(0.25) = 2; the exact comparison pins the
  // arithmetic of the iteration, not its accuracy.
  tfe.goldschmitInverseSqrt(t, 1, 1, 1, 1);
  EXPECT_EQ(1.955078125, decrypted(t).at(rows() - 1, 0));

  // Two iterations; maxAbsVal 4 maps 1 to 0.25 and scales the result back.
  t = encrypt({1, 2.56});
  // 2.56 / 4 = 0.64 has the inverse root 1.25, and dividing by sqrt(4) = 2 gives 0.625 = 1 / 1.6.
  tfe.goldschmitInverseSqrt(t, 2, 4, 1, 1);
  const DoubleTensor values = decrypted(t);
  EXPECT_NEAR(1, values.at(0, 0), 2e-3);
  EXPECT_NEAR(1 / 1.6, values.at(rows() - 1, 1), 2e-3);
}

TEST_P(TTFunctionEvaluatorTest, LagrangeBasis)
{
  const CTileTensor x = encrypt({0, 1, 2, 3});
  CTileTensor res(*he);
  // For the points 0, 1, 2 the basis polynomial of index 1 is x(x - 2) / (1 * -1) = x(2 - x),
  // which is 1 at x = 1 and 3 * -1 = -3 at x = 3.
  tfe.computeLagrangeBasis(res, x, {0, 1, 2}, 1);
  expectRows(res, {0, 1, 0, -3}, 0, 8);

  // Five points: each basis polynomial is 1 at its own point, 0 at the others.
  const CTileTensor grid = encrypt({-2, -1, 0, 1, 2});
  for (int index = 0; index <= 4; ++index) {
    tfe.computeLagrangeBasis(res, grid, {-2, -1, 0, 1, 2}, index);
    const DoubleTensor values = decrypted(res);
    for (int j = 0; j < 5; ++j)
      EXPECT_NEAR(j == index ? 1 : 0, values.at(0, j), 1e-9) << index << " " << j;
  }

  // It is the number of factors, one fewer than the points, that must be a power of 2: three and
  // five points give 2 and 4, while four points give 3 and one point gives 0.
  EXPECT_EQ("we don't support non powers of 2 right now",
            messageOf<std::runtime_error>([&] { tfe.computeLagrangeBasis(res, x, {0, 1, 2, 3}, 1); }));
  EXPECT_EQ("we don't support non powers of 2 right now",
            messageOf<std::runtime_error>([&] { tfe.computeLagrangeBasis(res, x, {0}, 0); }));
  for (int index : {-1, 3})
    EXPECT_THROW(tfe.computeLagrangeBasis(res, x, {0, 1, 2}, index), std::invalid_argument);
  // Two equal points would put 1 - 1 = 0 in the denominator.
  EXPECT_THROW(tfe.computeLagrangeBasis(res, x, {0, 1, 1}, 1), std::invalid_argument);
}

TEST_P(TTFunctionEvaluatorTest, ProductsOrderedByChainIndex)
{
  // Four of one chain index: (t0 t1)(t2 t3), depth 2.
  std::vector<CTileTensor> factors;
  for (double v : {2.0, 3.0, 0.5, -1.0})
    factors.push_back(encrypt({v, 1}));
  CTileTensor res(*he);
  // Slot 0 is 2 * 3 * 0.5 * -1 = -3. Multiplying in pairs takes two levels, where one factor after
  // another would take three.
  tfe.multiplyMany(res, factors);
  expectRows(res, {-3, 1}, 0, TOP - 2);

  // Different chain indexes: the two highest first.
  factors = {encrypt({2}, 7), encrypt({3}, 9), encrypt({5}, 8)};
  // 3 at index 9 times 5 at index 8 lands at 7, and the factor 2 at index 7 then brings it to 6.
  // Starting with the two lowest would end at 5.
  tfe.multiplyMany(res, factors);
  expectRows(res, {30}, 0, 6);

  // A single factor needs no product, so it keeps chain index 5. The empty list then throws and
  // leaves that result in place.
  tfe.multiplyMany(res, {encrypt({7}, 5)});
  expectRows(res, {7}, 0, 5);
  EXPECT_THROW(tfe.multiplyMany(res, {}), std::exception);
  expectRows(res, {7}, 0, 5);

  // Without automatic bootstrapping a plain product.
  CTileTensor a = encrypt({1.5}, 6);
  tfe.multiplyAndBootstrapIfNeeded(a, encrypt({4}), 5);
  expectRows(a, {6}, 0, 5);
}

namespace {

/// Automatic bootstrapping from chain index 0 to 8; tiles bootstrap in pairs.
std::shared_ptr<MockupContext> makeAutoBootstrapping()
{
  HeConfigRequirement req = mocktest::mockupRequirement(
      {.slots = SLOTS, .depth = TOP, .bootstrap = mocktest::bootstrapConfigWith(0, 8)});
  req.automaticBootstrapping = true;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  enableBootstrapInPairs(*he);
  he->startOperationCountTrack();
  return he;
}

} // namespace

TEST(TTFunctionEvaluatorBootstrapTest, ProductsGoThroughBootstrappingScaledDown)
{
  auto he = makeAutoBootstrapping();
  const TTFunctionEvaluator tfe(*he);
  const TTShape shape = shapeOf({TTDim(4, 1), TTDim(SLOTS, SLOTS)});
  const auto tensor = [&](double v, int chainIndex) {
    return encrypted(*he, shape, tensorOf({4, SLOTS}, [&](const std::vector<int>&) { return v; }),
                     chainIndex);
  };
  // The operand with more levels takes the 1/3000 scale; the product is
  // bootstrapped at chain index 1 and scaled back without a level.
  CTileTensor a = tensor(1.5, 2);
  // An unscaled 6 would be far above the bound 0.01. Scaled down it is 6 / 3000 = 0.002, or 0.2 of
  // the bound, the ratio checked below.
  he->setMaxAllowedBsValue(0.01);
  tfe.multiplyAndBootstrapIfNeeded(a, tensor(4, 5), 1);
  EXPECT_EQ(8, a.getChainIndex());
  EXPECT_NEAR(0.2, he->getHighestBsSeenToMaxRatio(), 1e-9);
  EXPECT_NEAR(6, decrypted(a).at(3, 7), 1e-9);

  // Far from the bootstrapping chain index: a plain product.
  a = tensor(1.5, 7);
  tfe.multiplyAndBootstrapIfNeeded(a, tensor(4, 7), 1);
  EXPECT_EQ(6, a.getChainIndex());
  EXPECT_EQ(6, decrypted(a).at(0, 0));
}

TEST(TTFunctionEvaluatorBootstrapTest, InverseDeeperThanTheTensorBootstrapsOnTheWay)
{
  // The depth refusal holds only where nothing regains levels.
  auto he = makeAutoBootstrapping();
  const TTFunctionEvaluator tfe(*he);
  const TTShape shape = shapeOf({TTDim(4, 1), TTDim(SLOTS, SLOTS)});
  const DoubleTensor x =
      tensorOf({4, SLOTS}, [](const std::vector<int>& c) { return 0.5 + c[1] / 15.0; });
  // Resolution 8 uses more levels than the 3 this tensor has, so the call can finish only by
  // regaining some.
  CTileTensor t = encrypted(*he, shape, x, 3);
  he->getStatsAndClear();
  tfe.inversePositive(t, 0.5, 1.5, 8);
  // Either kind of bootstrapping counts; the test asks that one took place, not how many.
  EXPECT_GT(he->getRunStats()->getOperationCount(RunStats::bootstrap) +
                he->getRunStats()->getOperationCount(RunStats::bootstrapReal),
            0);
  const DoubleTensor values = decrypted(t);
  for (int j = 0; j < SLOTS; ++j)
    EXPECT_NEAR(1 / x.at(2, j), values.at(2, j), 1e-9);
}

TEST(TTFunctionEvaluatorBootstrapTest, DecidedOncePerTensorWithTheRealDepth)
{
  auto he = makeAutoBootstrapping();
  const TTFunctionEvaluator tfe(*he);

  const TTShape shape = shapeOf({TTDim(4, 1), TTDim(SLOTS, SLOTS)});
  // Columns repeat with period 5, from -0.25 to 0.25 in steps of 0.125, so the five columns
  // checked below cover all values.
  const DoubleTensor x =
      tensorOf({4, SLOTS}, [](const std::vector<int>& c) { return 0.125 * (c[1] % 5) - 0.25; });
  // Degree 7 by Paterson-Stockmeyer needs 3 levels.
  const std::vector<double> coefs{0.5, 1, 0.25, 1, 0.5, 1, 0.25, 1};
  struct Case
  {
    int chainIndex;
    int pairBootstraps;
    int endChainIndex;
  };
  // From index 2 three levels do not fit: the four tiles are bootstrapped as two pairs to 8, and 8
  // - 3 = 5. From index 3 they fit exactly and end at 0 with no bootstrapping, so a depth estimate
  // one too high would show here.
  for (const Case& c : {Case{2, 2, 5}, Case{3, 0, 0}}) {
    SCOPED_TRACE(c.chainIndex);
    CTileTensor t = encrypted(*he, shape, x, c.chainIndex);
    he->getStatsAndClear();
    tfe.polyEvalInPlace(t, coefs, PATERSONSTOCKMAYER);
    EXPECT_EQ(c.endChainIndex, t.getChainIndex());
    EXPECT_EQ(0, he->getRunStats()->getOperationCount(RunStats::bootstrap));
    EXPECT_EQ(c.pairBootstraps, he->getRunStats()->getOperationCount(RunStats::bootstrapReal));
    const DoubleTensor values = decrypted(t);
    for (int j = 0; j < 5; ++j) {
      double v = x.at(0, j);
      double p = 0;
      for (size_t i = coefs.size(); i-- > 0;)
        p = p * v + coefs[i];
      EXPECT_NEAR(p, values.at(3, j), 1e-9);
    }
  }
}

TEST(TTFunctionEvaluatorLayersTest, PartialSumIndicatorsAndVerticalVectors)
{
  auto he = mocktest::makeMockup({.slots = 8, .depth = 6});
  const TTFunctionEvaluator tfe(*he);
  const std::vector<double> bits{1, 0, 1, 1, 0, 1, 0, 0};
  TTDim indicatorDim(8, 8);
  // The partial-sum functions require an interleaved first dimension; the cases at the end of the
  // test check the refusal of one that is not.
  indicatorDim.setInterleaved(true);
  const TTShape shape = shapeOf({indicatorDim, TTDim(1, 1)});
  const CTileTensor src =
      encrypted(*he, shape, tensorOf({8, 1}, [&](const std::vector<int>& c) { return bits[c[0]]; }));

  // Tile b of a layer marks the slots where a sum of bits equals b. Layer 0 sums no bits, so tile
  // 0 is all ones; layer 1 sums one bit, so tile 1 equals the bits and tile 0 their complement.
  CTileTensor zero(*he);
  tfe.partialSumsIndicatorsGetLayerZero(zero, src);
  CTileTensor one(*he);
  tfe.partialSumsIndicatorsGetLayerOne(one, src);
  ASSERT_EQ(8, one.getNumUsedTiles());
  const auto tileValues = [](const CTileTensor& t, int tile) {
    std::vector<double> v = slotsOf(t.getTileByFlatIndex(tile));
    v.resize(8);
    return v;
  };
  EXPECT_EQ(std::vector<double>(8, 1), tileValues(zero, 0));
  std::vector<double> clear(8);
  for (int k = 0; k < 8; ++k)
    clear[k] = 1 - bits[k];
  EXPECT_EQ(bits, tileValues(one, 1));
  EXPECT_EQ(clear, tileValues(one, 0));
  for (int b = 1; b < 8; ++b)
    EXPECT_EQ(std::vector<double>(8, 0), tileValues(zero, b));
  for (int b = 2; b < 8; ++b)
    EXPECT_EQ(std::vector<double>(8, 0), tileValues(one, b));

  // Layer 1 from layers 1 and 0 reproduces layer 1; layer 2 counts pairs.
  CTileTensor layer(*he);
  tfe.partialSumsIndicatorsGetLayer(layer, one, zero, 1);
  for (int b = 0; b < 8; ++b)
    EXPECT_EQ(tileValues(one, b), tileValues(layer, b)) << b;
  CTileTensor two(*he);
  // Joins two layers of one bit each into sums of two neighbouring bits. Bits 2 and 3 are both 1,
  // for example, so slot 2 is marked in tile 2.
  tfe.partialSumsIndicatorsGetLayer(two, one, layer, 2);
  // k stops at 6 because slot 7 has no right neighbour in bits, and b stops at 2, the largest sum
  // of two bits.
  for (int k = 0; k < 7; ++k) {
    const int count = static_cast<int>(bits[k] + bits[k + 1]);
    for (int b = 0; b < 3; ++b)
      EXPECT_EQ(b == count ? 1 : 0, tileValues(two, b)[k]) << k << " " << b;
  }

  CTileTensor vertical(*he);
  // Spreads the single tile over eight: bit i moves to slot 0 of tile i.
  tfe.reshapeVectorHorizontalToVertical(vertical, src);
  ASSERT_EQ(8, vertical.getNumUsedTiles());
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(bits[i], tileValues(vertical, i)[0]) << i;

  struct Case
  {
    TTShape shape;
    std::string message;
  };
  // Interleaved and used in a shape of two dimensions, so that only the check on the number of
  // entries can refuse it.
  TTDim single(1, 8);
  single.setInterleaved(true);
  for (const Case& c :
       {Case{shapeOf({TTDim(8, 8)}), "partialSumsIndicators: src must be of 2 dimension"},
        Case{shapeOf({TTDim(8, 8), TTDim(1, 1)}), "partialSumsIndicators: src must be interleaved."},
        Case{shapeOf({single, TTDim(1, 1)}),
             "partialSumsIndicators: src must contain at least 2 entries"}}) {
    const CTileTensor bad = encrypted(*he, c.shape, DoubleTensor(c.shape.getOriginalSizes()));
    EXPECT_EQ(c.message,
              messageOf<std::runtime_error>([&] { tfe.partialSumsIndicatorsGetLayerZero(zero, bad); }));
    EXPECT_EQ(c.message,
              messageOf<std::runtime_error>([&] { tfe.partialSumsIndicatorsGetLayerOne(zero, bad); }));
  }
}
