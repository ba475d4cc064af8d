/*
 * Checks matrix multiplication of tile tensors and applyBitwiseMethod, which runs a caller's
 * binary tile function over the paired tiles of two tensors. Products are worked out from small
 * matrices and compared after decryption, together with the chain index they cost. For tile
 * functions a counting evaluator makes calls through a copy of it visible, because its copies
 * share one counter. Failure cases check that the receiver is left as it was, whether the call is
 * refused up front or breaks off inside the tile loop.
 */
#include "CTileTensorOpsTestSupport.h"
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "math/tiletensor/BitwiseEvaluator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::messageOf;

namespace {

/// M = 1..16 as a 4 x 4 matrix (row-major) on [4/4, 4/4].
DoubleTensor matrixValues()
{
  return tensorOf({4, 4}, [](const std::vector<int>& c) { return 4 * c[0] + c[1] + 1; });
}

/// v = [[1, 0, 2, 1]] on [*/4, 4/4].
DoubleTensor vectorValues()
{
  DoubleTensor v;
  v.init({1, 4}, {1, 0, 2, 1}, false);
  return v;
}

const TTShape matrixShape = shapeOf({TTDim(4, 4), TTDim(4, 4)});
// The single row is duplicated four times over the tile, so each row of M meets its own copy of v
// in an elementwise product.
const TTShape vectorShape = shapeOf({TTDim(1, 4, 4), TTDim(4, 4)});

class CTileTensorMatMulTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup16();
  CTileTensor m = encrypted(*he, matrixShape, matrixValues());
};

} // namespace

TEST_F(CTileTensorMatMulTest, OrdinaryLayoutsMultiplyAndSum)
{
  const CTileTensor cv = encrypted(*he, vectorShape, vectorValues());
  PTileTensor pv(*he);
  TTEncoder(*he).encode(pv, vectorShape, vectorValues());
  DoubleTensor expected;
  // Row 0 gives 1 * 1 + 2 * 0 + 3 * 2 + 4 * 1 = 11, row 1 gives 5 + 0 + 14 + 8 = 27.
  expected.init({4, 1}, {11, 27, 43, 59}, false);

  for (const TileTensor* v : {static_cast<const TileTensor*>(&cv), static_cast<const TileTensor*>(&pv)}) {
    SCOPED_TRACE(v->isEncrypted() ? "encrypted vector" : "plain vector");
    const CTileTensor res = m.getMatrixMultiplication(*v, 1);
    // Summing along dim 1 leaves one valid column; what the other three slots of a row hold is not
    // promised, hence 1?. The multiplication takes the chain index from 6 to 5.
    EXPECT_EQ(res.getShape().toString(), "[4/4, 1?/4]");
    EXPECT_EQ(res.getChainIndex(), 5);
    expectNear(decrypted(res), expected);
  }
  // Neither operand changes.
  expectNear(decrypted(m), matrixValues());
  auto other = makeMockup16();
  EXPECT_THROW(m.getMatrixMultiplication(encrypted(*other, vectorShape, vectorValues()), 1),
               std::invalid_argument);
  EXPECT_EQ(cv.getShape(), vectorShape);
  expectNear(decrypted(cv), vectorValues());
}

TEST_F(CTileTensorMatMulTest, DiagonalOperandSumsOverDimZeroOnly)
{
  const TTShape diagonal = shapeOf({TTDim(4, 4), TTDim(4, 4)}, true);
  const CTileTensor dm = encrypted(*he, diagonal, matrixValues());
  CerrCapture cerr;
  const std::string message =
      messageOf<std::invalid_argument>([&] { m.getMatrixMultiplication(dm, 1); });
  EXPECT_EQ(message, "'other' has diagonalized shape: sumDim must be 0. Instead found 1");

  // v^T M for v = (1, 0, 2, 1): (1 + 0 + 18 + 13, ...).
  DoubleTensor v;
  v.init({4}, {1, 0, 2, 1}, false);
  // Here the vector is the receiver and the matrix the operand, and v lies in one dim of 16 slots
  // instead of being duplicated over rows.
  const CTileTensor cv = encrypted(*he, TTShape({16}), v);
  const CTileTensor res = cv.getMatrixMultiplication(dm, 0);
  DoubleTensor expected;
  expected.init({1, 4}, {32, 36, 40, 44}, false);
  expectNear(decrypted(res), expected);
  EXPECT_EQ(res.getChainIndex(), 5);
}

namespace {

/// Binary tile functions that count their calls in state shared by copies.
class CountingEvaluator : public BitwiseEvaluator
{
public:
  // Calls are numbered from 1, so the default of -1 matches none and sum does not fail.
  explicit CountingEvaluator(const HeContext& he, int failAt = -1)
      : BitwiseEvaluator(he), failAt(failAt)
  {}

  // Copying as its own type keeps the dynamic type, which a pointer to a method of this class
  // needs, and copies the shared_ptr, so the clone counts in the same counter.
  std::shared_ptr<const BitwiseEvaluator> clone() const override
  {
    return std::make_shared<const CountingEvaluator>(*this);
  }

  CTile sum(const CTile& a, const CTile& b) const
  {
    // Counting comes before the comparison: failAt = 2 lets one tile through and throws on the
    // second.
    if (++*calls == failAt)
      throw std::runtime_error("failing tile");
    CTile res(a);
    res.add(b);
    return res;
  }

  // Ignores the second tile, so a result keeps the receiver's values and a test can look at the
  // shape rules alone.
  CTile first(const CTile& a, const CTile&) const
  {
    ++*calls;
    return a;
  }

  int getCalls() const { return *calls; }

private:
  // Atomic, so that concurrent calls would each be counted.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  int failAt;
};

/// A subclass that forgets to override clone.
class UnclonedEvaluator : public BitwiseEvaluator
{
public:
  using BitwiseEvaluator::BitwiseEvaluator;
  // With clone inherited, a clone would be a plain BitwiseEvaluator, and calling this method on it
  // through a pointer would be undefined.
  CTile first(const CTile& a, const CTile&) const { return a; }
};

// The cast turns a pointer to a derived method into one to a base method. Calling it is valid only
// on an object that really is a CountingEvaluator.
const auto SUM = static_cast<CTileTensor::BitwiseMethod>(&CountingEvaluator::sum);
const auto FIRST = static_cast<CTileTensor::BitwiseMethod>(&CountingEvaluator::first);

/// a = 0..31 as (4, 8) over two tiles; b = 100 + the same.
class BitwiseMethodTest : public ::testing::Test
{
protected:
  // Declared first, since a and b are encrypted with it and members are initialized in order.
  std::shared_ptr<MockupContext> he = makeMockup16();
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  CTileTensor a = encrypted(*he, shape, arange({4, 8}));
  CTileTensor b = encrypted(*he, shape, arange({4, 8}, 100));

  // Compares with the initial values of a, so it does not suit b.
  void expectUnchanged(const CTileTensor& t)
  {
    EXPECT_EQ(t.getShape(), shape);
    expectNear(decrypted(t), arange({4, 8}));
  }
};

} // namespace

TEST(BitwiseEvaluatorTest, CopiesShareTheState)
{
  auto he = makeMockup16();
  const BitwiseEvaluator evaluator(*he);
  const BitwiseEvaluator copy = evaluator;
  EXPECT_TRUE(copy.sharesStateWith(evaluator));
  EXPECT_EQ(&copy.getHeContext(), he.get());
  EXPECT_TRUE(evaluator.clone()->sharesStateWith(evaluator));
  // Sharing comes from copying, not from using the same context.
  EXPECT_FALSE(BitwiseEvaluator(*he).sharesStateWith(evaluator));

  const CountingEvaluator counting(*he);
  const auto clone = counting.clone();
  EXPECT_NE(dynamic_cast<const CountingEvaluator*>(clone.get()), nullptr);
  EXPECT_TRUE(clone->sharesStateWith(counting));
}

TEST_F(BitwiseMethodTest, AppliesTheMethodToEveryTilePair)
{
  const CountingEvaluator evaluator(*he);
  a.applyBitwiseMethod(b, evaluator, SUM, ADDITIVE_ACTION_TYPE);
  // Element k becomes k + (100 + k), so the results run from 100 to 162.
  DoubleTensor expected = arange({4, 8}, 100);
  expected.elementAdd(arange({4, 8}));
  expectNear(decrypted(a), expected);
  // Calls through the evaluator's copy count in the caller's evaluator.
  EXPECT_EQ(evaluator.getCalls(), 2);
}

TEST_F(BitwiseMethodTest, ShapeRulesOfTheActionType)
{
  const CountingEvaluator evaluator(*he);
  // One tile of other, duplicated over the rows, pairs with both tiles of a.
  const TTShape rowShape = shapeOf({TTDim(1, 4, 4), TTDim(8, 4)});
  const CTileTensor row = encrypted(*he, rowShape, arange({1, 8}));
  CTileTensor product = a;
  product.applyBitwiseMethod(row, evaluator, FIRST, MULTIPLICATIVE_ACTION_TYPE);
  expectNear(decrypted(product), arange({4, 8}));
  EXPECT_EQ(evaluator.getCalls(), 2);

  // Unknown unused slots of the operand make the additive result's unknown.
  const TTShape threeRows = shapeOf({TTDim(3, 4), TTDim(8, 4)});
  CTileTensor unknown = encrypted(*he, threeRows, arange({3, 8}));
  unknown.setDimUnknown(0);
  CTileTensor sum = encrypted(*he, threeRows, arange({3, 8}));
  // The tiles kept are those of sum, whose unused row is zero, yet the result says 3?: the flag
  // follows from the shapes and the action type, not from what the method returns.
  sum.applyBitwiseMethod(unknown, evaluator, FIRST, ADDITIVE_ACTION_TYPE);
  EXPECT_EQ(sum.getShape().toString(), "[3?/4, 8/4]");
  expectNear(decrypted(sum), arange({3, 8}));

  // Complex-packed tensors may be added but not multiplied.
  const TTShape packed = shapeOf({TTDim(4, 4), TTDim(8, 4, 1, false, false, true)});
  CTileTensor x = encrypted(*he, packed, arange({4, 8}));
  const CTileTensor y = encrypted(*he, packed, arange({4, 8}, 100));
  CerrCapture cerr;
  EXPECT_THROW(x.applyBitwiseMethod(y, evaluator, FIRST, MULTIPLICATIVE_ACTION_TYPE),
               std::invalid_argument);
  // The same pair and method pass as an addition, so the action type given is what decides.
  x.applyBitwiseMethod(y, evaluator, FIRST, ADDITIVE_ACTION_TYPE);
  expectNear(decrypted(x), arange({4, 8}));
}

TEST_F(BitwiseMethodTest, FailuresLeaveTheReceiver)
{
  // The method fails on the second tile, inside the tile loop.
  const CountingEvaluator failing(*he, 2);
  // The first pair is already computed when the second throws, so no result may reach the receiver
  // before the loop has finished.
  EXPECT_THROW(a.applyBitwiseMethod(b, failing, SUM, ADDITIVE_ACTION_TYPE), std::runtime_error);
  expectUnchanged(a);

  // Refused before any tile is read.
  const UnclonedEvaluator uncloned(*he);
  // A forgotten clone is reported as logic_error, apart from the invalid arguments below.
  EXPECT_THROW(a.applyBitwiseMethod(
                   b, uncloned, static_cast<CTileTensor::BitwiseMethod>(&UnclonedEvaluator::first),
                   ADDITIVE_ACTION_TYPE),
               std::logic_error);
  auto other = makeMockup16();
  EXPECT_THROW(a.applyBitwiseMethod(b, CountingEvaluator(*other), SUM, ADDITIVE_ACTION_TYPE),
               std::invalid_argument);
  EXPECT_THROW(a.applyBitwiseMethod(b, failing, nullptr, ADDITIVE_ACTION_TYPE),
               std::invalid_argument);
  expectUnchanged(a);
}
