/*
 * Multiplies small encrypted tile tensors with multiplyMany and compares the decrypted result with
 * the same product computed in the clear. The fixture builds both the encrypted factors and the
 * expected values from valuesOf, so index k means the same factor on both sides. One test follows
 * values and chain indexes, the other the refused arguments and the result tensor they must leave
 * alone.
 */
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "math/functions/FunctionEvaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;

namespace {

/// Tensor k holds 1 + k / 8 + element / 64 as (4, 8) on [4/4, 8/4].
class FunctionEvaluatorMultiplyManyTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup16();
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});

  static DoubleTensor valuesOf(int k)
  {
    DoubleTensor t = arange({4, 8});
    for (int i = 0; i < t.size(); ++i)
      t.at(i) = 1 + k / 8.0 + t.at(i) / 64;
    return t;
  }

  std::vector<CTileTensor> tensors(int n) const
  {
    std::vector<CTileTensor> res;
    for (int k = 0; k < n; ++k)
      res.push_back(encrypted(*he, shape, valuesOf(k)));
    return res;
  }

  /// The product of tensors start .. end - 1 in the clear.
  static DoubleTensor product(int start, int end)
  {
    // Starts from the first factor, so end must exceed start: an empty range would still give
    // valuesOf(start).
    DoubleTensor res = valuesOf(start);
    for (int k = start + 1; k < end; ++k)
      for (int i = 0; i < res.size(); ++i)
        res.at(i) *= valuesOf(k).at(i);
    return res;
  }
};

} // namespace

TEST_F(FunctionEvaluatorMultiplyManyTest, BalancedProducts)
{
  // A balanced tree takes ceil(log2 n) levels from the top chain index 6.
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    const std::vector<CTileTensor> list = tensors(n);
    const CTileTensor res = FunctionEvaluator::multiplyMany(list);
    // For n = 5, log2 is about 2.32, so three levels are used and index 3 remains.
    EXPECT_EQ(res.getChainIndex(), 6 - static_cast<int>(std::ceil(std::log2(n))));
    expectNear(decrypted(res), product(0, n), 1e-9);
    for (const CTileTensor& t : list)
      EXPECT_EQ(t.getChainIndex(), 6);
  }

  const std::vector<CTileTensor> list = tensors(5);
  CTileTensor res(*he);
  // The range is half open: factors 1, 2 and 3, hence two levels, from 6 to 4.
  FunctionEvaluator::multiplyMany(res, list, 1, 4);
  EXPECT_EQ(res.getChainIndex(), 4);
  expectNear(decrypted(res), product(1, 4), 1e-9);
}

TEST_F(FunctionEvaluatorMultiplyManyTest, RefusedListsAndRanges)
{
  EXPECT_THROW(FunctionEvaluator::multiplyMany({}), std::invalid_argument);

  const std::vector<CTileTensor> list = tensors(3);
  // Known contents, so that the last check can show that the refused calls wrote nothing here.
  CTileTensor res = encrypted(*he, shape, valuesOf(7));
  struct Range
  {
    int start;
    int end;
  };
  for (const Range& r : {Range{0, 0}, Range{2, 1}, Range{-1, 2}, Range{0, 4}, Range{3, 3}})
    EXPECT_THROW(FunctionEvaluator::multiplyMany(res, list, r.start, r.end), std::invalid_argument)
        << r.start << ".." << r.end;

  // A failing product leaves the result as it was.
  std::vector<CTileTensor> mixed = tensors(2);
  // The range 0..3 fits this list, so the refusal comes from the differing second dimension, 6
  // against 8.
  mixed.push_back(encrypted(*he, shapeOf({TTDim(4, 4), TTDim(6, 4)}), arange({4, 6})));
  CerrCapture quiet;
  EXPECT_THROW(FunctionEvaluator::multiplyMany(res, mixed, 0, 3), std::invalid_argument);
  EXPECT_EQ(res.getChainIndex(), 6);
  expectNear(decrypted(res), valuesOf(7));
}
