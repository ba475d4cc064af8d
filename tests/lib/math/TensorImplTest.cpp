/*
 * Checks the in-memory tensor TensorImpl and the shape helpers of TensorUtils. The typed suite
 * runs each storage test for double and for complex elements, filling tensors with 1, 2, 3 and so
 * on, so that any element out of place is visible. It covers construction, indexing, reshaping and
 * copying, including what remains after a refused call. The print tests change process-wide print
 * options and rely on a guard in their fixture, and the last tests need no tensor at all.
 */
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"
#include "math/TensorImpl.h"
#include "math/TensorUtils.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <sstream>
#include <vector>

using namespace vostrine;
using vostrine::testing::messageOf;

namespace {

void expectAssertion(const std::function<void()>& f,
                     const std::string& function,
                     const std::string& condition)
{
  vostrine::testing::expectAssertion(f, "math/TensorImpl.h", function, condition);
}

template <typename T>
std::vector<T> storage(const TensorImpl<T>& t)
{
  return std::vector<T>(t.data(), t.data() + t.size());
}

// Fills the storage sequence with 1, 2, 3, ...
template <typename T>
TensorImpl<T> counting(const std::vector<int>& shape)
{
  // A flat index works for every order, including a scalar, whose one element is at(0). For shape
  // {0} the loop does not run.
  TensorImpl<T> t(shape);
  for (int k = 0; k < t.size(); ++k)
    t.at(k) = T(k + 1);
  return t;
}

// The list is of doubles so that one literal serves both element types; a complex element gets an
// imaginary part of 0.
template <typename T>
std::vector<T> values(std::initializer_list<double> list)
{
  std::vector<T> result;
  for (double v : list)
    result.push_back(T(v));
  return result;
}

} // namespace

// Both element types share every storage rule.
template <typename T>
class TensorImplTypedTest : public ::testing::Test
{};

using ElementTypes = ::testing::Types<double, std::complex<double>>;
TYPED_TEST_SUITE(TensorImplTypedTest, ElementTypes);

TYPED_TEST(TensorImplTypedTest, ConstructionByOrder)
{
  struct Case
  {
    std::vector<int> shape;
    int order;
    int size;
  };
  // An empty shape is a scalar with one element, while {0} is an order-one tensor with none.
  const Case cases[] = {{{}, 0, 1}, {{0}, 1, 0}, {{3}, 1, 3}, {{2, 3}, 2, 6}, {{2, 1, 4}, 3, 8}};
  for (const Case& c : cases) {
    const TensorImpl<TypeParam> t(c.shape);
    EXPECT_EQ(t.getOrder(), c.order);
    EXPECT_EQ(t.size(), c.size);
    EXPECT_EQ(t.getShape(), c.shape);
    EXPECT_EQ(storage(t), std::vector<TypeParam>(c.size, TypeParam(0)));
  }
  EXPECT_EQ(TensorImpl<TypeParam>().getShape(), std::vector<int>{0});
}

// Storage of 64 KiB and more comes back from the pool holding what its last
// tensor left there: tensors made by shape, and elements a reshape adds,
// are still zeros.
TYPED_TEST(TensorImplTypedTest, NewElementsAreZerosInRecycledStorage)
{
  using T = TypeParam;
  // Each shape has 16384 elements, which is 128 KiB of doubles and 256 KiB of complex values, well
  // above the 64 KiB from which storage is recycled. The three shapes cover orders one, two and
  // three.
  const std::vector<int> shapes[] = {{16384}, {128, 128}, {16, 32, 32}};
  for (const std::vector<int>& shape : shapes) {
    SCOPED_TRACE(TensorUtils::shapeToString(shape, -1));
    for (int round = 0; round < 2; ++round) {
      // Filled with 7 and destroyed at the end of each round, so its storage can go back to the
      // pool with nonzero contents before made asks for the same size.
      TensorImpl<T> dropped(shape);
      std::fill_n(dropped.data(), dropped.size(), T(7));
    }
    const TensorImpl<T> made(shape);
    EXPECT_EQ(storage(made), std::vector<T>(made.size(), T(0)));
  }
  for (const bool startAtOrderOne : {false, true}) {
    {
      // The inner block ends this tensor's life before the reshape below needs storage of the same
      // size.
      TensorImpl<T> dropped({128, 128});
      std::fill_n(dropped.data(), dropped.size(), T(7));
    }
    // Both starts hold 3 elements, once as a vector and once as a matrix, so growth is tried from
    // either order. After the reshape, 16381 elements are new and must be zero.
    TensorImpl<T> grown(startAtOrderOne ? std::vector<int>{3} : std::vector<int>{1, 3});
    grown.reshape({128, 128}, true);
    EXPECT_EQ(storage(grown), std::vector<T>(grown.size(), T(0)));
  }
}

TYPED_TEST(TensorImplTypedTest, RefusesZeroSizesAboveOrderOneAndNegativeSizes)
{
  EXPECT_THROW(TensorImpl<TypeParam>({2, 0}), std::length_error);
  EXPECT_THROW(TensorImpl<TypeParam>({-1}), std::invalid_argument);
  EXPECT_THROW(TensorImpl<TypeParam>({2, -3}), std::invalid_argument);
  // 65536 * 65536 is 2^32, which does not fit a 32-bit int; a wrapped product would be 0 and pass
  // for an empty tensor.
  EXPECT_THROW(TensorImpl<TypeParam>({65536, 65536}), std::invalid_argument);
}

TYPED_TEST(TensorImplTypedTest, MultiIndexIsColumnMajor)
{
  // The flat position is i + 2 * (j + 3 * k), and the value is one more. For (1, 2, 1) that is 1 +
  // 2 * 5 = 11, hence 12.
  TensorImpl<TypeParam> t = counting<TypeParam>({2, 3, 2});
  EXPECT_EQ(t.at(1, 0, 0), TypeParam(2));
  EXPECT_EQ(t.at(0, 1, 0), TypeParam(3));
  EXPECT_EQ(t.at(1, 2, 1), TypeParam(12));
  t.at(1, 1, 0) = TypeParam(40);
  EXPECT_EQ(t.at(3), TypeParam(40));
}

TYPED_TEST(TensorImplTypedTest, AccessChecks)
{
  TensorImpl<TypeParam> scalar(std::vector<int>{});
  expectAssertion([&] { scalar.at(1); }, "at", "i == 0");
  expectAssertion([&] { scalar.at(0, 0); }, "at", "sizeof...(is) == 0");
  TensorImpl<TypeParam> vec({3});
  expectAssertion([&] { vec.at(0, 0); }, "at", "sizeof...(is) == 0");
  EXPECT_THROW(vec.at(3), std::out_of_range);
  EXPECT_THROW(vec.at(-1), std::out_of_range);

  // Out-of-range indices never reach memory outside the tensor.
  TensorImpl<TypeParam> matrix({2, 3});
  EXPECT_THROW(matrix.at(6), std::out_of_range);
  // Row 2 would land on flat position 2, which exists, so checking the flat position alone would
  // not catch it. Each index has to be checked against its own dimension.
  EXPECT_THROW(matrix.at(2, 0), std::out_of_range);
  EXPECT_THROW(matrix.at(0, 3), std::out_of_range);
  EXPECT_THROW(matrix.at(-1, 0), std::out_of_range);
  EXPECT_THROW(matrix.at(0, 0, 0), std::out_of_range);

  // Scalars and vectors refuse a bad dimension with an assertion, but a matrix throws
  // out_of_range.
  expectAssertion([&] { scalar.getDimSize(0); }, "getDimSize", "order > 0");
  expectAssertion([&] { vec.getDimSize(1); }, "getDimSize", "dim == 0");
  EXPECT_EQ(matrix.getDimSize(1), 3);
  EXPECT_THROW(matrix.getDimSize(2), std::out_of_range);
}

TYPED_TEST(TensorImplTypedTest, ReshapeKeepsStorageSequence)
{
  using T = TypeParam;
  struct Case
  {
    std::vector<int> from;
    std::vector<int> to;
    std::vector<T> expected;
  };
  // With true as second argument the element count may change: shrinking keeps the front of the
  // sequence and growing appends zeros. Going from {0} to a scalar creates one element, which is
  // 0. The pairs cross between orders zero, one and higher in both directions.
  const Case cases[] = {
      {{2, 3}, {6}, values<T>({1, 2, 3, 4, 5, 6})},
      {{2, 3}, {3, 2}, values<T>({1, 2, 3, 4, 5, 6})},
      {{2, 3}, {4}, values<T>({1, 2, 3, 4})},
      {{2, 3}, {2, 2, 2}, values<T>({1, 2, 3, 4, 5, 6, 0, 0})},
      {{2, 3}, {}, values<T>({1})},
      {{0}, {}, values<T>({0})},
      {{3}, {}, values<T>({1})},
      {{3}, {2, 3}, values<T>({1, 2, 3, 0, 0, 0})},
      {{3}, {5}, values<T>({1, 2, 3, 0, 0})},
      {{3}, {2}, values<T>({1, 2})},
      {{}, {2, 2}, values<T>({1, 0, 0, 0})},
      {{}, {2}, values<T>({1, 0})},
      {{2, 2}, {0}, values<T>({})},
  };
  for (const Case& c : cases) {
    TensorImpl<T> t = counting<T>(c.from);
    t.reshape(c.to, true);
    EXPECT_EQ(t.getShape(), c.to);
    EXPECT_EQ(storage(t), c.expected) << TensorUtils::shapeToString(c.to, -1);
  }
}

TYPED_TEST(TensorImplTypedTest, FailedReshapeLeavesTensorUnchanged)
{
  TensorImpl<TypeParam> t = counting<TypeParam>({2, 3});
  const std::vector<TypeParam> before = storage(t);
  // Passing false demands an equal element count, and 4 differs from 6.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { t.reshape({4}, false); }),
            "Trying to reshape a tensor of shape [2,3] with 6 elements to a new shape [4] with 4 "
            "elements");
  EXPECT_THROW(t.reshape({3, 0}, true), std::length_error);
  // The product of -2 and -3 is 6, equal to the current count, so the signs must be checked
  // separately from the count.
  EXPECT_THROW(t.reshape({-2, -3}, false), std::invalid_argument);
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(storage(t), before);
}

TYPED_TEST(TensorImplTypedTest, SetValAndCopiesAreDeep)
{
  TensorImpl<TypeParam> t({2, 2});
  t.setVal(TypeParam(7));
  TensorImpl<TypeParam> copy = t;
  // Writing to the copy must not show in t, which is compared after this.
  copy.at(0) = TypeParam(1);
  EXPECT_EQ(storage(t), std::vector<TypeParam>(4, TypeParam(7)));
  TensorImpl<TypeParam> vec({3});
  vec.setVal(TypeParam(2));
  EXPECT_EQ(storage(vec), std::vector<TypeParam>(3, TypeParam(2)));
}

class TensorImplPrintTest : public ::testing::Test
{
protected:
  template <typename T>
  static std::string print(const TensorImpl<T>& t)
  {
    std::ostringstream out;
    out << t;
    return out.str();
  }
  // Undoes the option changes when each test ends; without it the shortened output would leak into
  // later tests.
  vostrine::testing::PrintOptionsGuard restoresPrintOptions;
};

TEST_F(TensorImplPrintTest, ShortenedVectors)
{
  getPrintOptions().numPrintedElements = 4;
  getPrintOptions().numPrintedLastElements = 1;
  // At most 4 leading elements and 1 last element are printed. Five elements fit exactly, so no
  // dots appear but a space replaces the comma before the last; with 8 the dots stand for 5, 6 and
  // 7.
  const std::pair<int, std::string> cases[] = {
      {0, "[]"}, {3, "[1,2,3]"}, {5, "[1,2,3,4 5]"}, {8, "[1,2,3,4 ...  8]"}};
  for (const auto& [n, text] : cases)
    EXPECT_EQ(print(counting<double>({n})), text);
  TensorImpl<std::complex<double>> complexVec({2});
  complexVec.at(0) = {1, 2};
  complexVec.at(1) = {3, -4};
  EXPECT_EQ(print(complexVec), "[(1,2),(3,-4)]");
  std::ostringstream items;
  // The final true asks for each element with its index and without the surrounding brackets.
  printVector(items, {{1, 2}, {3, -4}}, true);
  EXPECT_EQ(items.str(), " [0]=(1,2)  [1]=(3,-4)");
}

TEST_F(TensorImplPrintTest, ScalarAndMatrix)
{
  TensorImpl<double> scalar(std::vector<int>{});
  scalar.at(0) = 2.5;
  EXPECT_EQ(print(scalar), "2.5");
  EXPECT_EQ(print(TensorImpl<std::complex<double>>(std::vector<int>{})), "(0,0)");
  // uBLAS's own layout: rows of the column-major matrix.
  EXPECT_EQ(print(counting<double>({2, 2})), "[ ... \n1 3 ; \n2 4 ]");
}

TEST(TensorUtilsTest, ShapeToString)
{
  // The wildcard is an argument, not a fixed value: -1 prints as "any" in the second case, and 0
  // does in the last.
  const std::tuple<std::vector<int>, int, std::string> cases[] = {
      {{}, -1, "[]"},
      {{2, -1, 3}, -1, "[2,any,3]"},
      {{7}, -1, "[7]"},
      {{0, 3}, 0, "[any,3]"},
  };
  for (const auto& [shape, wildcard, text] : cases)
    EXPECT_EQ(TensorUtils::shapeToString(shape, wildcard), text);
}

TEST(TensorUtilsTest, AssertShapeEquals)
{
  // The wildcard in the expected shape matches any size in that place, but the number of
  // dimensions still has to agree, as the first failure below shows.
  EXPECT_NO_THROW(TensorUtils::assertShapeEquals({2, -1}, {2, 7}, -1));
  EXPECT_NO_THROW(TensorUtils::assertShapeEquals({}, {}, -1));
  const std::tuple<std::vector<int>, std::vector<int>, std::string> failures[] = {
      {{2, 3}, {2, 3, 1}, "Expecting shape [2,3] but found [2,3,1]"},
      {{2, -1}, {3, 4}, "Expecting shape [2,any] but found [3,4]"},
      {{2}, {}, "Expecting shape [2] but found []"},
  };
  // A C++17 lambda cannot capture structured bindings directly, so expected and actual are
  // captured through new references.
  for (const auto& [expected, actual, text] : failures)
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&, &expected = expected, &actual = actual] {
                    TensorUtils::assertShapeEquals(expected, actual, -1);
                  }),
              text);
}

TEST(TensorUtilsTest, Extents)
{
  const auto extents = TensorUtils::getExtents({2, 3, 4});
  EXPECT_EQ(extents.size(), 3u);
  EXPECT_EQ(extents.product(), 24u);
  EXPECT_EQ(TensorUtils::toExtents({2, 3}), TensorUtils::getExtents({2, 3}));
  // These extents need at least two dimensions, so a lone 5 is refused although its size is valid.
  // Code that handles vectors has to treat them separately.
  EXPECT_EQ(messageOf<std::length_error>([] { TensorUtils::getExtents({5}); }),
            "Error in basic_extents::basic_extents() : shape tuple is not a valid permutation: has "
            "zero elements.");
  EXPECT_THROW(TensorUtils::getExtents({2, 0}), std::length_error);
  EXPECT_THROW(TensorUtils::getExtents({2, -1}), std::invalid_argument);
}
