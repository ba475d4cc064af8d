/*
 * Exercises DoubleTensor by comparing small tensors with results worked out by hand, from shape
 * and binary form through slicing, arithmetic and printing to error measures. The helpers tensor()
 * and vec() build a tensor from values in row-major order and expectTensor() reads them back in
 * that order, so storage order, where the first index runs fastest, shows up just where true is
 * passed to init or getFlattened. Many tests run failing calls on a tensor and then compare it
 * with its earlier contents, which pins down the state a failure leaves behind. The print fixture
 * resets print options shared through getPrintOptions(), and several comparison tests capture
 * std::cout, because a failed comparison reports there as well as throwing.
 */
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"
#include "math/DoubleTensor.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

using namespace vostrine;
using vostrine::testing::CoutCapture;
using vostrine::testing::messageOf;

namespace {

// NaN is unequal to itself, so EXPECT_EQ on vectors holding it fails; such results go through
// std::isnan or expectSameValues instead.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Binds the source path, so callers give just the function and the text of the condition. The
// function is the one holding the assertion, which can be an inner one: a getSlice call with depth
// 0 is expected to fail in getMultiDimSlice.
void expectAssertion(const std::function<void()>& f,
                     const std::string& function,
                     const std::string& condition)
{
  vostrine::testing::expectAssertion(f, "math/DoubleTensor.cpp", function, condition);
}

// A tensor from its values in logical (row-major) order.
DoubleTensor tensor(const std::vector<int>& shape, const std::vector<double>& logical)
{
  DoubleTensor t;
  // The false flag marks the values as row-major; init rearranges them into storage order, which
  // is column-major.
  t.init(shape, logical, false);
  return t;
}

DoubleTensor vec(const std::vector<double>& values)
{
  // The inner braces form a shape with one entry, so {1, 2, 3} becomes a tensor of shape [3], and
  // an empty list gives shape [0].
  return tensor({static_cast<int>(values.size())}, values);
}

std::vector<double> logical(const DoubleTensor& t) { return t.getFlattened(false); }

// Compares doubles exactly and treats -0.0 as equal to 0, while a NaN on either side makes the
// check fail. Both checks are EXPECT, so a wrong shape is reported together with the values.
void expectTensor(const DoubleTensor& t,
                  const std::vector<int>& shape,
                  const std::vector<double>& logicalValues)
{
  EXPECT_EQ(t.getShape(), shape);
  EXPECT_EQ(logical(t), logicalValues);
}

// The same values, NaN matching NaN.
void expectSameValues(const std::vector<double>& actual, const std::vector<double>& expected)
{
  // ASSERT leaves this helper on a size mismatch, which keeps the loop from indexing past the end
  // of expected. The calling test still goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    if (std::isnan(expected[i]))
      EXPECT_TRUE(std::isnan(actual[i])) << i;
    else
      EXPECT_EQ(actual[i], expected[i]) << i;
  }
}

// Copies the value's bytes in the host's own byte order, so expected streams assume that save
// writes that order too.
std::string int32Bytes(int32_t v)
{
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &v, 4);
  return bytes;
}

std::string doubleBytes(double v)
{
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &v, 8);
  return bytes;
}

// Besides returning the bytes, checks on each call that the count save() reports equals what
// reached the stream.
std::string saved(const DoubleTensor& t)
{
  std::ostringstream out;
  const std::streamoff written = t.save(out);
  EXPECT_EQ(written, static_cast<std::streamoff>(out.str().size()));
  return out.str();
}

} // namespace

// ---------------------------------------------------------------------------
// Construction, shape and binary form
// ---------------------------------------------------------------------------

TEST(DoubleTensorTest, DefaultIsEmptyVector)
{
  // Shape [0] has order 1 and no elements. It differs from the empty shape [], which has order 0
  // and one element, as SaveLoadRoundTrip shows.
  const DoubleTensor t;
  EXPECT_EQ(t.getShape(), std::vector<int>{0});
  EXPECT_EQ(t.order(), 1);
  EXPECT_EQ(t.getOrder(), 1);
  EXPECT_EQ(t.size(), 0);
  // The binary form is the order, then the sizes, then the elements. Here that is 1 and 0 with
  // nothing after them, 8 bytes in all.
  EXPECT_EQ(saved(t), int32Bytes(1) + int32Bytes(0));
  EXPECT_EQ(DoubleTensor({2, 3}).getShapeAsString(), "[2,3]");
}

TEST(DoubleTensorTest, LogicalAndStorageOrders)
{
  DoubleTensor t({2, 3});
  t.init({1, 2, 3, 4, 5, 6}, false);
  EXPECT_EQ(t.at(0, 1), 2);
  EXPECT_EQ(t.at(1, 0), 4);
  // For shape [2,3] element (i, j) lies at storage offset i + 2 * j: the 4 at (1, 0) is at offset
  // 1 and the 2 at (0, 1) at offset 2.
  EXPECT_EQ(t.getFlattened(true), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // Elements are saved in storage order, not logical order, so the stream is three ints and then
  // 1, 4, 2, 5, 3, 6: 12 + 48 = 60 bytes.
  std::string expected = int32Bytes(2) + int32Bytes(2) + int32Bytes(3);
  for (double v : {1, 4, 2, 5, 3, 6})
    expected += doubleBytes(v);
  EXPECT_EQ(saved(t), expected);

  // The reverse direction: values given in storage order must yield the same logical view as t.
  DoubleTensor s({2, 3});
  s.init({1, 4, 2, 5, 3, 6}, true);
  EXPECT_EQ(s.getFlattened(false), t.getFlattened(false));

  // A 3-dimensional walk: logical index (i, j, k) of shape [2, 3, 4].
  std::vector<double> values(24);
  for (int k = 0; k < 24; ++k)
    values[k] = k;
  // With values 0 to 23 an element equals its row-major position i * 12 + j * 4 + k, so (1, 2, 3)
  // is 12 + 8 + 3 = 23 and (1, 0, 2) is 12 + 2 = 14.
  const DoubleTensor cube = tensor({2, 3, 4}, values);
  EXPECT_EQ(cube.at(1, 2, 3), 23);
  EXPECT_EQ(cube.at(1, 0, 2), 14);
  EXPECT_EQ(cube.at(0, 2, 1), 9);
  EXPECT_EQ(cube.getFlattened(false), values);
}

TEST(DoubleTensorTest, InitForms)
{
  DoubleTensor t({2, 2});
  // Three values for four elements are refused before anything is stored; the zeros checked next
  // are those the shape constructor put there.
  expectAssertion([&] { t.init({1, 2, 3}, true); }, "init", "size() == vals.size()");
  EXPECT_EQ(t.getFlattened(true), std::vector<double>(4, 0));

  // This overload takes a shape and a fill value and replaces the old [2,2] shape, unlike the
  // value-list form above, which must match the current size.
  t.init({3}, 2.5);
  expectTensor(t, {3}, {2.5, 2.5, 2.5});

  DoubleTensor m({2, 3});
  // Spelling out the nested vector type selects the matrix overload; a bare brace list could match
  // other init forms.
  m.init(std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}});
  expectTensor(m, {2, 3}, {1, 2, 3, 4, 5, 6});

  DoubleTensor wrongOrder({6});
  expectAssertion([&] { wrongOrder.init(std::vector<std::vector<double>>{{1}}); }, "init",
                  "order() == 2");
  expectAssertion([&] { m.init(std::vector<std::vector<double>>{{1, 2, 3}}); }, "init",
                  "getDimSize(0) == matrix.size()");
  // Rows before the short one are already stored.
  expectAssertion([&] { m.init(std::vector<std::vector<double>>{{7, 8, 9}, {1}}); }, "init",
                  "getDimSize(1) == matrix.at(row).size()");
  // The failing init is not rolled back: row 0 holds the new 7, 8, 9 while row 1 keeps 4, 5, 6.
  // Code that catches this assertion can't rely on the old contents.
  expectTensor(m, {2, 3}, {7, 8, 9, 4, 5, 6});
}

TEST(DoubleTensorTest, InitRandomIsReproducible)
{
  DoubleTensor t({4});
  t.initRandom();
  // Exact doubles are expected, so any change to the seed, the generator or the scaling to the
  // range breaks this check.
  EXPECT_EQ(t.getFlattened(true), (std::vector<double>{-0.41496755128256635, 0.3916112773048577,
                                                         -0.3103102281003561,
                                                         -0.10199161185371108}));
  // A second tensor gets the same numbers, so a call starts its sequence afresh and does not
  // continue from the call before.
  DoubleTensor again({4});
  again.initRandom();
  EXPECT_EQ(again.getFlattened(true), t.getFlattened(true));

  DoubleTensor sparse({6});
  // The arguments are minimum, maximum and the share of zeros. The nonzero results are the first
  // three default values shifted by 0.5, for example -0.41497 + 0.5 = 0.08503, so an element set
  // to zero uses up no number of the value sequence.
  sparse.initRandom(0, 1, 0.5);
  EXPECT_EQ(sparse.getFlattened(true), (std::vector<double>{0, 0.08503244871743366, 0, 0,
                                                              0.8916112773048577,
                                                              0.18968977189964392}));
  // Rate 1 is still a valid bound and must overwrite the nonzero values left by the previous call.
  sparse.initRandom(0, 1, 1);
  EXPECT_EQ(sparse.getFlattened(true), std::vector<double>(6, 0));

  expectAssertion([&] { t.initRandom(0, 1, 1.5); }, "initRandom",
                  "sparseRate >= 0 && sparseRate <= 1");
  expectAssertion([&] { t.initRandom(2, 1, 0); }, "initRandom", "min <= max");
}

TEST(DoubleTensorTest, ReshapeKeepsLogicalOrStorageOrder)
{
  DoubleTensor t = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  // Each variant works on its own copy, as reshape changes the tensor in place.
  DoubleTensor byLogical = t;
  byLogical.reshape({3, 2}, false, false);
  expectTensor(byLogical, {3, 2}, {1, 2, 3, 4, 5, 6});
  DoubleTensor byStorage = t;
  // The last flag keeps storage order. The stored 1, 4, 2, 5, 3, 6 is cut into columns (1, 4, 2)
  // and (5, 3, 6), which read row by row give 1, 5, 4, 3, 2, 6.
  byStorage.reshape({3, 2}, false, true);
  expectTensor(byStorage, {3, 2}, {1, 5, 4, 3, 2, 6});
  DoubleTensor lastOrder = t;
  lastOrder.reshapeLastOrder({6}, false);
  expectTensor(lastOrder, {6}, {1, 2, 3, 4, 5, 6});

  // Shape [4] can't hold six elements. Here the count is refused with a runtime_error, while
  // reshapeLastOrder below runs into the assertion inside init.
  EXPECT_THROW(t.reshape({4}, false, false), std::runtime_error);
  expectTensor(t, {2, 3}, {1, 2, 3, 4, 5, 6});
  // A logical-order reshape that changes the count fails and leaves the tensor as it was.
  expectAssertion([&] { t.reshapeLastOrder({2, 2}, true); }, "init", "size() == vals.size()");
  expectTensor(t, {2, 3}, {1, 2, 3, 4, 5, 6});
}

TEST(DoubleTensorTest, ReorderDims)
{
  DoubleTensor t = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  // For a matrix the order {1, 0} is a transpose: the logical values become 1, 4, 2, 5, 3, 6.
  t.reorderDims({1, 0});
  expectTensor(t, {3, 2}, {1, 4, 2, 5, 3, 6});

  // Result (x0, x1, x2) equals old element y with y[dimOrder[i]] = x[i].
  std::vector<double> values(24);
  for (int k = 0; k < 24; ++k)
    values[k] = k;
  DoubleTensor cube = tensor({2, 3, 4}, values);
  const DoubleTensor original = cube;
  cube.reorderDims({2, 0, 1});
  // ASSERT stops the test on a wrong shape, since the loops below would then index outside the
  // tensor.
  ASSERT_EQ(cube.getShape(), (std::vector<int>{4, 2, 3}));
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 2; ++b)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(cube.at(a, b, c), original.at(b, c, a));

  DoubleTensor u = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  // The exception type depends on the mistake: an index beyond the order, or too many entries,
  // gives out_of_range; a repeated index or too few entries gives invalid_argument. The last check
  // shows that all four leave the tensor unchanged.
  EXPECT_THROW(u.reorderDims({0, 2}), std::out_of_range);
  EXPECT_THROW(u.reorderDims({0, 1, 0}), std::out_of_range);
  EXPECT_THROW(u.reorderDims({0, 0}), std::invalid_argument);
  EXPECT_THROW(u.reorderDims({0}), std::invalid_argument);
  expectTensor(u, {2, 3}, {1, 2, 3, 4, 5, 6});
}

TEST(DoubleTensorTest, AssertSameShape)
{
  const DoubleTensor a({2, 3});
  // The last argument names a dimension whose size may differ; -1 exempts none. Here 3 against 5
  // in dimension 1 is ignored.
  EXPECT_NO_THROW(a.assertSameShape(DoubleTensor({2, 5}), "", 1));
  EXPECT_NO_THROW(a.assertSameShape(DoubleTensor({2, 3}), "", -1));
  // The first row shows that ignoring dimension 1 does not excuse dimension 0, the second that a
  // nonempty title is put in front with a colon, and the third that differing orders are reported
  // instead of a size.
  const std::tuple<DoubleTensor, std::string, int, std::string> failures[] = {
      {DoubleTensor({3, 3}), "", 1,
       "Tensors shape mismatch: [2,3] vs [3,3]: Dimension 0 size mismatch"},
      {DoubleTensor({2, 4}), "add", -1,
       "add: Tensors shape mismatch: [2,3] vs [2,4]: Dimension 1 size mismatch"},
      {DoubleTensor({6}), "", -1, "Tensors shape mismatch: [2,3] vs [6]: Orders mismatch: 2 vs 1"},
  };
  // The init captures in the lambda are needed before C++20, where a lambda can't capture a
  // structured binding by name.
  for (const auto& [other, title, ignored, text] : failures)
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&, &other = other, &title = title, ignored = ignored] {
                    a.assertSameShape(other, title, ignored);
                  }),
              text);
}

TEST(DoubleTensorTest, SaveLoadRoundTrip)
{
  // An empty shape means order 0 with a single element, reached through at(0) and saved as the
  // order 0 followed by one double.
  DoubleTensor scalar(std::vector<int>{});
  scalar.at(0) = 4.5;
  EXPECT_EQ(saved(scalar), int32Bytes(0) + doubleBytes(4.5));

  // The cases cover the edges of the format: no dimensions, no elements, a dimension of size 1 in
  // the middle, and NaN and -INF, whose bits must survive the trip as such values.
  const DoubleTensor cases[] = {scalar, DoubleTensor(), vec({1, -2, 3}),
                                tensor({2, 3}, {1, 2, 3, 4, 5, 6}),
                                tensor({2, 1, 3}, {0.1, 0.2, 0.3, NaN, -INF, 6})};
  for (const DoubleTensor& original : cases) {
    std::stringstream stream(saved(original));
    // Starting from an unrelated shape with 64 elements proves that load replaces shape and
    // storage instead of filling what is there.
    DoubleTensor loaded({4, 4, 4});
    EXPECT_EQ(loaded.load(stream), static_cast<std::streamoff>(stream.str().size()));
    EXPECT_EQ(loaded.getShape(), original.getShape());
    // Uses the NaN-aware comparison, since one case holds a NaN that EXPECT_EQ on the vectors
    // would reject.
    expectSameValues(loaded.getFlattened(true), original.getFlattened(true));
  }
}

TEST(DoubleTensorTest, LoadRefusesBadInputAndKeepsTensor)
{
  // A valid 12-byte header that promises four doubles. It serves both the truncated case and the
  // good load at the end.
  const std::string twoByTwo = int32Bytes(2) + int32Bytes(2) + int32Bytes(2);
  const std::string fourDoubles =
      doubleBytes(1) + doubleBytes(2) + doubleBytes(3) + doubleBytes(4);
  struct Case
  {
    std::string bytes;
    std::string what;
    std::string corruptShape; // "Input stream is corrupt: a tensor of shape " + this, if set
  };
  // Each stream breaks one rule of the header or stops too early. A size of 0 is legal at order 1,
  // as the round trip of the empty tensor shows, but refused at higher orders. 65536 * 65536 is
  // 2^32, above INT_MAX, whereas 30000 * 30000 = 900 million passes that limit and fails because
  // the elements aren't there.
  const Case cases[] = {
      {int32Bytes(100001), "too many dimensions", ""},
      {int32Bytes(-1), "negative order", ""},
      {int32Bytes(1) + int32Bytes(-3), "negative size", "[-3] has a negative size"},
      {int32Bytes(2) + int32Bytes(2) + int32Bytes(0), "zero size at order 2",
       "[2,0] has a size 0 at order 2"},
      {int32Bytes(3) + int32Bytes(2) + int32Bytes(0) + int32Bytes(4), "zero size at order 3",
       "[2,0,4] has a size 0 at order 3"},
      {int32Bytes(2) + int32Bytes(65536) + int32Bytes(65536), "more than INT_MAX elements",
       "[65536,65536] has more than 2147483647 elements"},
      {twoByTwo + doubleBytes(1) + doubleBytes(2) + doubleBytes(3), "truncated elements", ""},
      {int32Bytes(3) + int32Bytes(2), "truncated sizes", ""},
      // Claims 900 million elements over a short stream: fails without taking the memory.
      {int32Bytes(2) + int32Bytes(30000) + int32Bytes(30000) + fourDoubles, "short huge", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tensor with known contents for each stream; the check after the load proves that
    // shape and values are replaced only once a load has succeeded.
    DoubleTensor t = vec({7, 8});
    std::istringstream in(c.bytes);
    // An empty corruptShape accepts any exception; otherwise the whole message, including the
    // shape, must match.
    if (c.corruptShape.empty())
      EXPECT_ANY_THROW(t.load(in));
    else
      EXPECT_EQ(messageOf<std::runtime_error>([&] { t.load(in); }),
                "Input stream is corrupt: a tensor of shape " + c.corruptShape);
    expectTensor(t, {2}, {7, 8});
  }
  // 100001 is one above the largest order accepted, so this pins the upper bound and the message
  // that reports the range.
  std::istringstream in(int32Bytes(100001));
  DoubleTensor t;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { t.load(in); }),
            "BinIoUtils::readInt32Checked() failed: The loaded value (100001) doesn't fall in the "
            "specified valid range ([0, 100000]).");

  std::istringstream good(twoByTwo + fourDoubles);
  // Reuses the tensor whose load has just failed, showing that it can still take a good stream.
  // The result is read in storage order, which is the order of the stream.
  t.load(good);
  EXPECT_EQ(t.getFlattened(true), (std::vector<double>{1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------
// Dimension operations and reductions
// ---------------------------------------------------------------------------

TEST(DoubleTensorTest, AddDimAndResizeDim)
{
  DoubleTensor t = vec({1, 2});
  // Inserts a dimension of size 3 at position 0. The old values land at index 0 of it and the
  // other two rows are zero.
  t.addDim(0, 3);
  expectTensor(t, {3, 2}, {1, 2, 0, 0, 0, 0});
  DoubleTensor u = vec({1, 2});
  // Position 1 equals the old order, the largest one allowed, and appends the dimension at the
  // end.
  u.addDim(1, 1);
  expectTensor(u, {2, 1}, {1, 2});

  const DoubleTensor m = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  // Growing pads with zeros at the end of each row, shrinking drops the last columns, and the
  // present size changes nothing.
  const std::tuple<int, std::vector<int>, std::vector<double>> resizes[] = {
      {4, {2, 4}, {1, 2, 3, 0, 4, 5, 6, 0}},
      {2, {2, 2}, {1, 2, 4, 5}},
      {3, {2, 3}, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& [newSize, shape, values] : resizes) {
    DoubleTensor r = m;
    r.resizeDim(1, newSize);
    expectTensor(r, shape, values);
  }
  DoubleTensor rows = m;
  rows.resizeDim(0, 3);
  expectTensor(rows, {3, 3}, {1, 2, 3, 4, 5, 6, 0, 0, 0});

  // One tensor takes all the failing calls, and the check at the end shows it unchanged. The upper
  // bounds differ: addDim accepts a position equal to the order, resizeDim does not. A negative
  // dimension or size gives invalid_argument, and a size of 0 gives length_error.
  DoubleTensor f = m;
  expectAssertion([&] { f.addDim(3, 2); }, "addDim", "order() >= dim");
  expectAssertion([&] { f.resizeDim(2, 2); }, "resizeDim", "order() > dim");
  EXPECT_THROW(f.addDim(-1, 2), std::invalid_argument);
  EXPECT_THROW(f.resizeDim(-1, 2), std::invalid_argument);
  EXPECT_THROW(f.resizeDim(1, -2), std::invalid_argument);
  EXPECT_THROW(f.resizeDim(1, 0), std::length_error);
  // A failed addDim takes back the dimension it inserted.
  EXPECT_THROW(f.addDim(1, 0), std::length_error);
  expectTensor(f, {2, 3}, {1, 2, 3, 4, 5, 6});
}

TEST(DoubleTensorTest, RemoveDim)
{
  DoubleTensor t = tensor({1, 4}, {1, 2, 3, 4});
  t.removeDim(0);
  expectTensor(t, {4}, {1, 2, 3, 4});
  DoubleTensor one = vec({9});
  // Removing the sole dimension leaves order 0 and keeps the element, so the 9 is still there at
  // index 0.
  one.removeDim(0);
  EXPECT_EQ(one.order(), 0);
  EXPECT_EQ(one.at(0), 9);

  // A dimension must have size 1 to be removed, since dropping a larger one would lose elements.
  // Unlike getSlice, removeDim does not count -1 from the end.
  const std::tuple<std::vector<int>, int, std::string> failures[] = {
      {{2, 4}, 0, "DoubleTensor::removeDim - given dim is not of size 1, this is not supported."},
      {{1, 4}, 2, "DoubleTensor::removeDim - given dim is out of range."},
      {{1, 4}, -1, "DoubleTensor::removeDim - given dim is out of range."},
  };
  for (const auto& [shape, dim, text] : failures) {
    DoubleTensor f(shape);
    EXPECT_EQ(messageOf<std::invalid_argument>([&, dim = dim] { f.removeDim(dim); }), text);
    EXPECT_EQ(f.getShape(), shape);
  }
}

TEST(DoubleTensorTest, DuplicateOverDim)
{
  DoubleTensor t = tensor({3, 2}, {1, 2, 3, 4, 5, 6});
  // Slice 0 along the dimension is copied over the others: along dimension 0 row (1, 2) fills all
  // rows, and below, along dimension 1, the first column fills each row.
  t.duplicateOverDim(0);
  expectTensor(t, {3, 2}, {1, 2, 1, 2, 1, 2});
  DoubleTensor u = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  u.duplicateOverDim(1);
  expectTensor(u, {2, 3}, {1, 1, 1, 4, 4, 4});
  expectAssertion([&] { u.duplicateOverDim(2); }, "duplicateOverDim", "order() > dim");
  // An empty tensor has no slice 0 to copy and stays as it is.
  DoubleTensor empty;
  empty.duplicateOverDim(0);
  expectTensor(empty, {0}, {});
}

TEST(DoubleTensorTest, Reductions)
{
  const DoubleTensor m = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  DoubleTensor rows = m;
  // The reduced dimension stays with size 1 instead of disappearing: [2,3] becomes [2,1] with the
  // row sums 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15.
  rows.sumOverDim(1);
  expectTensor(rows, {2, 1}, {6, 15});
  DoubleTensor cols = m;
  cols.sumOverDim(0);
  expectTensor(cols, {1, 3}, {5, 7, 9});

  // Ties go to the first position, so (3, 1, 1) gives 1. A NaN is passed over, and a row holding
  // nothing but INF has no minimum to name and gives -1.
  const std::pair<std::vector<double>, std::vector<double>> argMins[] = {
      {{3, 1, 1, 2, 5, 0}, {1, 2}},
      {{NaN, 4, 4, INF, INF, INF}, {1, -1}},
  };
  for (const auto& [values, expected] : argMins) {
    DoubleTensor t = tensor({2, 3}, values);
    t.argMinOverDim(1);
    expectTensor(t, {2, 1}, expected);
  }

  // The middle dimension of a cube, with a reducer of the caller's own.
  std::vector<double> values(24);
  for (int k = 0; k < 24; ++k)
    values[k] = k;
  DoubleTensor cube = tensor({2, 3, 4}, values);
  // The line handed to the reducer runs along the middle dimension, where neighbours are 4 apart
  // in these values. Last minus first is therefore 2 * 4 = 8 for all 2 * 4 lines.
  cube.reduceDim(1, [](const std::vector<double>& line) { return line.back() - line.front(); });
  expectTensor(cube, {2, 1, 4}, std::vector<double>(8, 8));

  DoubleTensor empty;
  // Reducing an empty dimension yields one element: 0 for the sum and, below, -1 for the position
  // of the minimum.
  empty.sumOverDim(0);
  expectTensor(empty, {1}, {0});
  DoubleTensor emptyArg;
  emptyArg.argMinOverDim(0);
  expectTensor(emptyArg, {1}, {-1});

  DoubleTensor f = m;
  // With a bad dimension and a null reducer together, the dimension is reported first; the null
  // reducer shows up once the dimension is valid.
  expectAssertion([&] { f.reduceDim(2, nullptr); }, "reduceDim", "order() > dim");
  EXPECT_THROW(f.reduceDim(1, nullptr), std::invalid_argument);
  expectTensor(f, {2, 3}, logical(m));
}

// ---------------------------------------------------------------------------
// Slicing
// ---------------------------------------------------------------------------

class DoubleTensorSliceTest : public ::testing::Test
{
protected:
  // Rows (0 1 2 3), (10 11 12 13), (20 21 22 23).
  const DoubleTensor m = tensor({3, 4}, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23});
};

TEST_F(DoubleTensorSliceTest, GetSlice)
{
  // The arguments are dimension, start and depth. Dimension -1 counts from the end, so this takes
  // columns 1 and 2.
  expectTensor(m.getSlice(-1, 1, 2), {3, 2}, {1, 2, 11, 12, 21, 22});
  // The slice keeps its order: a single row has shape [1,4], not [4]. Use changeOrder or removeDim
  // to drop a dimension of size 1.
  expectTensor(m.getSlice(0, 2, 1), {1, 4}, {20, 21, 22, 23});
  // Even a slice over the full range is a copy, so writing to it must leave m alone.
  DoubleTensor whole = m.getSlice(1, 0, 4);
  whole.at(0) = 99;
  EXPECT_EQ(m.at(0), 0);

  // Depth 0 makes start equal to end, which is caught in getMultiDimSlice, to which getSlice hands
  // its work. A range past the end (3 + 2 > 4) is caught by getSlice itself.
  expectAssertion([&] { m.getSlice(1, 1, 0); }, "getMultiDimSlice", "starts.at(i) < ends.at(i)");
  expectAssertion([&] { m.getSlice(1, 3, 2); }, "getSlice",
                  "startIndex + sliceDepth <= getDimSize(dim)");
  expectAssertion([&] { m.getSlice(2, 0, 1); }, "getSlice", "dim < order()");
  // -3 is still negative after adding the order 2, so it names no dimension.
  EXPECT_THROW(m.getSlice(-3, 0, 1), std::invalid_argument);
}

TEST_F(DoubleTensorSliceTest, GetMultiDimSlice)
{
  // Ends are exclusive: rows 1 and 2 and columns 1 and 2. The next call lists just axis 1, so all
  // rows are kept.
  expectTensor(m.getMultiDimSlice({1, 1}, {3, 3}, {0, 1}), {2, 2}, {11, 12, 21, 22});
  expectTensor(m.getMultiDimSlice({2}, {4}, {1}), {3, 2}, {2, 3, 12, 13, 22, 23});

  struct Case
  {
    std::vector<int> starts, ends, axes;
    std::string condition;
  };
  // The rows also pin the order of the checks. With start 3 and end 3 on a dimension of size 3,
  // both the start bound and start < end are violated, and the start bound is the one reported.
  const Case cases[] = {
      {{0}, {1, 2}, {0}, "starts.size() == ends.size()"},
      {{0}, {1}, {0, 1}, "starts.size() == axes.size()"},
      {{}, {}, {}, "!starts.empty()"},
      {{0, 0, 0}, {1, 1, 1}, {0, 1, 1}, "starts.size() <= order()"},
      {{0}, {1}, {-1}, "axis >= 0"},
      {{0}, {1}, {2}, "axis < order()"},
      {{-1}, {1}, {0}, "starts.at(i) >= 0"},
      {{3}, {3}, {0}, "starts.at(i) < getDimSize(axis)"},
      {{0}, {5}, {1}, "ends.at(i) <= getDimSize(axis)"},
      {{2}, {1}, {1}, "starts.at(i) < ends.at(i)"},
  };
  for (const Case& c : cases)
    expectAssertion([&] { m.getMultiDimSlice(c.starts, c.ends, c.axes); }, "getMultiDimSlice",
                    c.condition);
}

TEST_F(DoubleTensorSliceTest, GetSlicesAndJoinSlices)
{
  std::vector<double> values(20);
  for (int k = 0; k < 20; ++k)
    values[k] = k;
  const DoubleTensor t = tensor({2, 10}, values);
  // Ten columns at depth 4 give slices of 4, 4 and 2; the last one is short, not padded.
  const auto slices = t.getSlices(1, 4);
  ASSERT_EQ(slices.size(), 3u);
  expectTensor(*slices[0], {2, 4}, {0, 1, 2, 3, 10, 11, 12, 13});
  expectTensor(*slices[1], {2, 4}, {4, 5, 6, 7, 14, 15, 16, 17});
  expectTensor(*slices[2], {2, 2}, {8, 9, 18, 19});

  // The range constructor turns the slices into pointers to const tensors, the element type used
  // here for joinSlices.
  const std::vector<std::shared_ptr<const DoubleTensor>> parts(slices.begin(), slices.end());
  expectTensor(*DoubleTensor::joinSlices(parts, -1), {2, 10}, values);

  // A depth equal to or above the size yields one slice holding the whole tensor.
  for (int depth : {10, 12}) {
    const auto whole = t.getSlices(1, depth);
    ASSERT_EQ(whole.size(), 1u);
    expectTensor(*whole[0], {2, 10}, values);
  }
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { t.getSlices(1, 0); }),
            "getSlices: slice depth must be positive, got 0");
  // A dimension of size 0 has no slice: routing its first element fails cleanly.
  EXPECT_THROW(DoubleTensor().getSlices(0, 2), std::out_of_range);
}

TEST_F(DoubleTensorSliceTest, JoinSlices)
{
  const auto a = std::make_shared<const DoubleTensor>(tensor({2, 2}, {1, 2, 3, 4}));
  const auto b = std::make_shared<const DoubleTensor>(tensor({3, 2}, {5, 6, 7, 8, 9, 10}));
  const auto c = std::make_shared<const DoubleTensor>(tensor({1, 2}, {11, 12}));
  // Slices may differ in size along the joined dimension: 2 + 3 + 1 = 6 rows. They are laid down
  // in the order of the list, as the next call with c first shows.
  expectTensor(*DoubleTensor::joinSlices({a, b, c}, 0), {6, 2},
               {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  expectTensor(*DoubleTensor::joinSlices({c, a}, 0), {3, 2}, {11, 12, 1, 2, 3, 4});

  // Joining a single slice still returns a new tensor, so the caller doesn't end up sharing the
  // input.
  const auto alone = DoubleTensor::joinSlices({a}, 1);
  EXPECT_NE(alone.get(), a.get());
  expectTensor(*alone, {2, 2}, {1, 2, 3, 4});

  // Along dimension 1 the row counts must agree, and 2 against 3 is refused.
  EXPECT_THROW(DoubleTensor::joinSlices({a, b}, 1), std::invalid_argument);
  expectAssertion([] { DoubleTensor::joinSlices({}, 0); }, "joinSlices", "!slices.empty()");
  expectAssertion([&] { DoubleTensor::joinSlices({a, b}, 2); }, "joinSlices",
                  "dim < slices.at(0)->order()");
}

TEST_F(DoubleTensorSliceTest, PutSliceAndFillSlice)
{
  DoubleTensor appended = m;
  // A start of -1 appends: the slice becomes a new fifth column.
  appended.putSlice(1, -1, tensor({3, 1}, {4, 14, 24}));
  expectTensor(appended, {3, 5}, {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24});

  // A slice reaching past the end grows the tensor; earlier columns keep their values.
  DoubleTensor grown = m;
  // The slice covers columns 3 and 4, so the old column 3 is overwritten and one column is added.
  grown.putSlice(1, 3, tensor({3, 2}, {-1, -2, -3, -4, -5, -6}));
  expectTensor(grown, {3, 5}, {0, 1, 2, -1, -2, 10, 11, 12, -3, -4, 20, 21, 22, -5, -6});

  DoubleTensor inside = m;
  inside.putSlice(0, 1, tensor({1, 4}, {7, 7, 7, 7}));
  expectTensor(inside, {3, 4}, {0, 1, 2, 3, 7, 7, 7, 7, 20, 21, 22, 23});

  DoubleTensor filled = m;
  filled.fillSlice(1, 2, 0.5);
  expectTensor(filled, {3, 4}, {0, 1, 0.5, 3, 10, 11, 0.5, 13, 20, 21, 0.5, 23});

  DoubleTensor f = m;
  // The slice must match in the other dimensions; two rows don't fit a tensor of three.
  EXPECT_THROW(f.putSlice(1, 0, DoubleTensor({2, 1})), std::invalid_argument);
  // A start equal to the size, 4, would still meet this condition, but 5 would leave a gap at
  // column 4.
  expectAssertion([&] { f.putSlice(1, 5, DoubleTensor({3, 1})); }, "putSlice",
                  "startIndex <= getDimSize(dim)");
  EXPECT_THROW(f.putSlice(1, -2, DoubleTensor({3, 1})), std::invalid_argument);
  // The assertion comes from getSlice, as fillSlice uses it for its bounds check and has none of
  // its own that fires earlier.
  expectAssertion([&] { f.fillSlice(1, 4, 0); }, "getSlice",
                  "startIndex + sliceDepth <= getDimSize(dim)");
  EXPECT_EQ(f.getFlattened(true), m.getFlattened(true));
}

TEST_F(DoubleTensorSliceTest, RemoveSlice)
{
  DoubleTensor middle = m;
  // The arguments are dimension, start and depth: columns 1 and 2 go, columns 0 and 3 close up.
  middle.removeSlice(1, 1, 2);
  expectTensor(middle, {3, 2}, {0, 3, 10, 13, 20, 23});
  DoubleTensor none = m;
  // Depth 0 is allowed and changes nothing.
  none.removeSlice(0, 1, 0);
  expectTensor(none, {3, 4}, logical(m));
  DoubleTensor cube({2, 3, 4});
  // -2 is dimension 1 of three. Removing all of it gives the empty shape [0], not [2,0,4], in line
  // with load, which refuses a size of 0 above order 1.
  cube.removeSlice(-2, 0, 3);
  EXPECT_EQ(cube.getShape(), std::vector<int>{0});

  DoubleTensor f = m;
  // Here -1 as a start is an error, unlike in putSlice, where it means append. The third row fails
  // because 3 + 2 = 5 exceeds the 4 columns.
  const std::tuple<int, int, int, std::string> failures[] = {
      {2, 0, 1, "dim does not exist."},
      {-3, 0, 1, "dim does not exist."},
      {1, 3, 2, "slice out of range"},
      {1, -1, 1, "slice out of range"},
      {1, 1, -1, "slice out of range"},
  };
  for (const auto& [dim, start, depth, text] : failures)
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&, dim = dim, start = start, depth = depth] {
                    f.removeSlice(dim, start, depth);
                  }),
              text);
  expectTensor(f, {3, 4}, logical(m));
}

TEST_F(DoubleTensorSliceTest, AssertShapeEquals)
{
  // A 0 in the expected shape matches any size and is printed as "any" in the message.
  EXPECT_NO_THROW(DoubleTensor({7, 3}).assertShapeEquals({0, 3}));
  EXPECT_EQ(messageOf<std::runtime_error>([] { DoubleTensor({7, 4}).assertShapeEquals({0, 3}); }),
            "Expecting shape [any,3] but found [7,4]");
}

// ---------------------------------------------------------------------------
// Arithmetic and matrix products
// ---------------------------------------------------------------------------

TEST(DoubleTensorArithmeticTest, ElementWiseWithAnotherTensor)
{
  const DoubleTensor a = tensor({2, 2}, {1, 2, 3, 4});
  const DoubleTensor b = tensor({2, 2}, {10, 20, 30, 40});
  // Values are for x = 1, 2, 3, 4 in row-major order. multiplyScalarsDimWise(1, {1, 10}) scales
  // column 1 by 10. elementPolyEval takes the constant term first, so {1, 0, 2} is 1 + 2 * x * x
  // and x = 3 gives 19; with no coefficients the result is 0.
  const std::pair<std::function<void(DoubleTensor&)>, std::vector<double>> cases[] = {
      {[&](DoubleTensor& t) { t.elementAdd(b); }, {11, 22, 33, 44}},
      {[&](DoubleTensor& t) { t.elementSub(b); }, {-9, -18, -27, -36}},
      {[&](DoubleTensor& t) { t.elementMultiply(b); }, {10, 40, 90, 160}},
      {[](DoubleTensor& t) { t.addScalar(0.5); }, {1.5, 2.5, 3.5, 4.5}},
      {[](DoubleTensor& t) { t.subtractScalar(1); }, {0, 1, 2, 3}},
      {[](DoubleTensor& t) { t.multiplyScalar(-2); }, {-2, -4, -6, -8}},
      {[](DoubleTensor& t) { t.multiplyScalarsDimWise(1, {1, 10}); }, {1, 20, 3, 40}},
      {[](DoubleTensor& t) { t.multiplyScalarsDimWise(0, {2, 3}); }, {2, 4, 9, 12}},
      {[](DoubleTensor& t) { t.elementPolyEval({1, 0, 2}); }, {3, 9, 19, 33}},
      {[](DoubleTensor& t) { t.elementPolyEval({}); }, {0, 0, 0, 0}},
      {[](DoubleTensor& t) { t.elementInverse(); }, {1, 0.5, 1.0 / 3, 0.25}},
  };
  for (const auto& [operation, expected] : cases) {
    // The operations work in place, so each case starts from a copy of a.
    DoubleTensor t = a;
    operation(t);
    expectTensor(t, {2, 2}, expected);
  }
  DoubleTensor t = a;
  EXPECT_THROW(t.elementAdd(DoubleTensor({2, 3})), std::invalid_argument);
  // Shape [4] has the same number of elements as [2,2] but is refused: the shapes are compared,
  // not the counts.
  EXPECT_THROW(t.elementMultiply(DoubleTensor({4})), std::invalid_argument);
  expectAssertion([&] { t.multiplyScalarsDimWise(1, {1}); }, "multiplyScalarsDimWise",
                  "vals.size() == getDimSize(dim)");
  expectAssertion([&] { t.multiplyScalarsDimWise(2, {1}); }, "multiplyScalarsDimWise",
                  "order() > dim");
  expectTensor(t, {2, 2}, {1, 2, 3, 4});
}

TEST(DoubleTensorArithmeticTest, SpecialValues)
{
  DoubleTensor t = vec({NaN, 2});
  // Factor 1 must leave the NaN as it is, and factor NaN must still reach the other element, so a
  // shortcut for special factors has to be written with NaN in mind.
  t.multiplyScalar(1.0);
  EXPECT_TRUE(std::isnan(t.at(0)));
  t.multiplyScalar(NaN);
  EXPECT_TRUE(std::isnan(t.at(1)));

  // 1e-11 counts as zero although it isn't exactly 0, because dividing by it would give a huge
  // value.
  DoubleTensor inv = vec({2, 1e-11, 4});
  EXPECT_EQ(messageOf<std::runtime_error>([&] { inv.elementInverse(); }),
            "Cannot apply element-wise inverse on a tensor with zero values");
  // The failure comes midway: 2 has already become 0.5, while 1e-11 and the 4 after it are
  // untouched. A caller that catches the error holds a partly inverted tensor.
  EXPECT_EQ(logical(inv), (std::vector<double>{0.5, 1e-11, 4}));
  DoubleTensor neg = vec({2, -4});
  neg.elementInverse();
  EXPECT_EQ(logical(neg), (std::vector<double>{0.5, -0.25}));

  // -0.0 counts as zero, and NaN gives -1 because it is neither zero nor positive.
  DoubleTensor s = vec({3, -0.0, NaN, -2});
  s.sign();
  EXPECT_EQ(logical(s), (std::vector<double>{1, 0, -1, -1}));

  // The cast drops the fraction towards zero, so -2.7 becomes -2. 2147483647.5 is accepted because
  // what remains, 2147483647, still fits an int.
  DoubleTensor ints = vec({2.7, -2.7, 2147483647.5});
  ints.castToInt();
  EXPECT_EQ(logical(ints), (std::vector<double>{2, -2, 2147483647}));
  // The bad value comes second, yet the 1.5 in front of it is not cast. Unlike elementInverse,
  // castToInt changes nothing when it fails.
  for (double bad : {NaN, 3e9, -INF}) {
    DoubleTensor b = vec({1.5, bad});
    EXPECT_THROW(b.castToInt(), std::out_of_range);
    EXPECT_EQ(b.at(0), 1.5);
  }
  // An element counts as true when it differs from zero, which holds for NaN and not for -0.0.
  DoubleTensor bools = vec({0, -0.0, 0.5, NaN});
  bools.castToBool();
  EXPECT_EQ(logical(bools), (std::vector<double>{0, 0, 1, 1}));
}

TEST(DoubleTensorArithmeticTest, ScalarReductions)
{
  // On a tie argmax gives the last position, whereas argMinOverDim gives the first.
  EXPECT_EQ(vec({1, 5, 5, 2}).argmax(), 2);
  EXPECT_EQ(DoubleTensor().argmax(), -1);
  // Neither NaN nor -INF counts as a maximum, so the result is -1, as for an empty tensor. In the
  // next check -1 beats the NaN and gives index 1.
  EXPECT_EQ(vec({NaN, -INF}).argmax(), -1);
  EXPECT_EQ(vec({NaN, -1}).argmax(), 1);
  EXPECT_EQ(vec({-3, 2}).maxAbs(), 3);
  // A NaN is passed over, so the result is the 0.5 from -0.5.
  EXPECT_EQ(vec({NaN, -0.5}).maxAbs(), 0.5);
  EXPECT_EQ(DoubleTensor().maxAbs(), 0);
  DoubleTensor t = tensor({2, 2}, {1, 2, 3, 4.5});
  EXPECT_EQ(t.sumOfElements(), 10.5);
  DoubleTensor empty;
  EXPECT_EQ(empty.sumOfElements(), 0);
}

TEST(DoubleTensorArithmeticTest, AddVector)
{
  DoubleTensor t = tensor({2, 1, 3}, {1, 2, 3, 4, 5, 6});
  // The vector is a [2,1] column with one entry for each index of dimension 0, added to all
  // elements under that index: 10 to the first three and 100 to the rest.
  t.addVector(tensor({2, 1}, {10, 100}));
  expectTensor(t, {2, 1, 3}, {11, 12, 13, 104, 105, 106});
  expectAssertion([&] { t.addVector(vec({1, 2})); }, "addVector", "vector.order() == 2");
  expectAssertion([&] { t.addVector(DoubleTensor({2, 2})); }, "addVector",
                  "vector.getDimSize(1) == 1");
  expectAssertion([&] { t.addVector(DoubleTensor({3, 1})); }, "addVector",
                  "getDimSize(0) == vector.getDimSize(0)");
}

TEST(DoubleTensorArithmeticTest, LayoutChanges)
{
  DoubleTensor t = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  DoubleTensor transposed = t;
  transposed.transpose(0, 1);
  expectTensor(transposed, {3, 2}, {1, 4, 2, 5, 3, 6});
  EXPECT_THROW(transposed.transpose(0, 2), std::out_of_range);
  // transpose takes no negative dimensions, unlike getSlice, which counts them from the end.
  EXPECT_THROW(transposed.transpose(-1, 0), std::out_of_range);
  DoubleTensor line = vec({1, 2});
  expectAssertion([&] { line.transpose(0, 0); }, "transpose", "order() >= 2");

  // Along the last dimension: a cyclic shift of every row.
  DoubleTensor rows = t;
  rows.rotateAlongDim(1);
  expectTensor(rows, {2, 3}, {3, 1, 2, 6, 4, 5});
  // Along dimension 0 the visit continues through dimension 1 (storage order).
  DoubleTensor cols = t;
  // Storage 1, 4, 2, 5, 3, 6 moves on by one place to 6, 1, 4, 2, 5, 3, which read row by row is
  // 6, 4, 5 and 1, 2, 3.
  cols.rotateAlongDim(0);
  expectTensor(cols, {2, 3}, {6, 4, 5, 1, 2, 3});
  expectAssertion([&] { cols.rotateAlongDim(2); }, "rotateAlongDim", "dim < order()");

  DoubleTensor widened = t;
  // Raising the order appends dimensions of size 1; lowering it drops them from the end. Order 1
  // is then refused, because the last size is 3 and dropping it would lose elements.
  widened.changeOrder(4);
  expectTensor(widened, {2, 3, 1, 1}, logical(t));
  widened.changeOrder(2);
  expectTensor(widened, {2, 3}, logical(t));
  expectAssertion([&] { widened.changeOrder(1); }, "changeOrder", "newShape.back() == 1");
  expectAssertion([&] { widened.changeOrder(0); }, "changeOrder", "numDims > 0");
  expectTensor(widened, {2, 3}, logical(t));
}

TEST(DoubleTensorArithmeticTest, MatrixProducts)
{
  const DoubleTensor a = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  const DoubleTensor b = tensor({3, 2}, {7, 8, 9, 10, 11, 12});
  // The result starts with an unrelated shape, which the product must replace. Its first entry is
  // 1 * 7 + 2 * 9 + 3 * 11 = 58.
  DoubleTensor result({5});
  a.getMatrixMultiply(b, result);
  expectTensor(result, {2, 2}, {58, 64, 139, 154});

  DoubleTensor right = a;
  right.matrixMultiply(b);
  expectTensor(right, {2, 2}, {58, 64, 139, 154});
  DoubleTensor left = b;
  // Computes a times left and stores it in left, so the same product appears with the operands'
  // roles swapped.
  left.matrixMultiplyLeft(a);
  expectTensor(left, {2, 2}, {58, 64, 139, 154});

  // The result may be one of the operands.
  DoubleTensor square = tensor({2, 2}, {1, 2, 3, 4});
  // All three tensors are the same object. Writing results straight into it would spoil factors
  // still to be read; the first entry must be 1 * 1 + 2 * 3 = 7.
  square.getMatrixMultiply(square, square);
  expectTensor(square, {2, 2}, {7, 10, 15, 22});

  // A matrix times a batch of matrices, and a batch times a matrix.
  DoubleTensor batch({3, 4, 5});
  batch.initRandom();
  DoubleTensor product;
  a.getMatrixMultiply(batch, product);
  ASSERT_EQ(product.getShape(), (std::vector<int>{2, 4, 5}));
  DoubleTensor batchTimesMatrix;
  DoubleTensor lhs({2, 3, 5});
  lhs.initRandom(-1, 1, 0);
  lhs.getMatrixMultiply(tensor({3, 1}, {1, 2, 3}), batchTimesMatrix);
  ASSERT_EQ(batchTimesMatrix.getShape(), (std::vector<int>{2, 1, 5}));
  for (int s = 0; s < 5; ++s) {
    DoubleTensor slice = batch.getSlice(2, s, 1);
    // getSlice keeps the last dimension with size 1; dropping it gives the plain matrix that the
    // unbatched product needs as a reference.
    slice.changeOrder(2);
    DoubleTensor expected;
    a.getMatrixMultiply(slice, expected);
    for (int i = 0; i < 2; ++i) {
      // EXPECT_DOUBLE_EQ allows a few units in the last place, as the batched and the plain
      // product may add their terms in a different order.
      for (int j = 0; j < 4; ++j)
        EXPECT_DOUBLE_EQ(product.at(i, j, s), expected.at(i, j));
      // With the column (1, 2, 3) as right operand, the product is this weighted sum, written out
      // without using the matrix code.
      EXPECT_DOUBLE_EQ(batchTimesMatrix.at(i, 0, s),
                       lhs.at(i, 0, s) + 2 * lhs.at(i, 1, s) + 3 * lhs.at(i, 2, s));
    }
  }

  expectAssertion([&] { a.getMatrixMultiply(a, result); }, "getMatrixMultiply",
                  "getDimSize(1) == other.getDimSize(0)");
  expectAssertion([&] { vec({1}).getMatrixMultiply(a, result); }, "getMatrixMultiply",
                  "order() == 2");
  expectAssertion([&] { a.getMatrixMultiply(vec({1, 2, 3}), result); }, "getMatrixMultiply",
                  "other.order() == 2");
  // Two batches must have the same length; 5 against 4 is reported by getMatrixMultiplyBatch, not
  // by the method called.
  expectAssertion([&] { lhs.getMatrixMultiply(DoubleTensor({3, 2, 4}), result); },
                  "getMatrixMultiplyBatch", "getDimSize(2) == other.getDimSize(2)");
}

// ---------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------

class DoubleTensorPrintTest : public ::testing::Test
{
protected:
  // The options are shared by all printing code, so each test starts from the defaults and not
  // from what an earlier test set.
  void SetUp() override { getPrintOptions() = PrintOptions(); }

  static std::string nicePrinted(const DoubleTensor& t)
  {
    std::ostringstream out;
    t.nicePrint(out, false);
    return out.str();
  }

  // As a fixture member it is constructed before SetUp resets the options and destroyed after the
  // test body, so it spans all changes a test makes.
  vostrine::testing::PrintOptionsGuard restoresPrintOptions;
};

TEST_F(DoubleTensorPrintTest, DebugPrint)
{
  const DoubleTensor t = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  std::ostringstream quiet;
  // With 0 as the second argument the title and the shape line appear without the elements.
  t.debugPrint("x", 0, quiet);
  EXPECT_EQ(quiet.str(), "x:\nTensor[2,3]\n");

  std::ostringstream empty;
  empty << DoubleTensor();
  EXPECT_EQ(empty.str(), "Tensor[0]\n[]\n");

  std::ostringstream scalar;
  // A tensor of order 0 prints just its shape line, although it holds one element.
  scalar << DoubleTensor(std::vector<int>{});
  EXPECT_EQ(scalar.str(), "Tensor[]\n");

  // Elements at the print options' precision; the stream's own format survives.
  std::ostringstream out;
  // The stream's fixed flag is kept, so the precision 3 of the options means three decimals and
  // 1.23456 prints as 1.235. The stream's own precision 9 must be back afterwards.
  out.precision(9);
  out.setf(std::ios::fixed);
  out << vec({1.23456, 2, 3});
  EXPECT_EQ(out.str(), "Tensor[3]\n[1.235,2.000,3.000]\n");
  EXPECT_EQ(out.precision(), 9);
  EXPECT_TRUE(out.flags() & std::ios::fixed);

  // Without the fixed flag the same precision counts significant digits, hence 1.23.
  std::ostringstream general;
  general << vec({1.23456, 2, 3});
  EXPECT_EQ(general.str(), "Tensor[3]\n[1.23,2,3]\n");
  EXPECT_EQ(general.precision(), 6);
}

TEST_F(DoubleTensorPrintTest, NicePrintLayouts)
{
  std::vector<double> five = {1, 2, 3, 4, 5};
  const std::string row5 = "    1    2    3    4    5\n";
  const std::string column5 = "    1\n    2\n    3\n    4\n    5\n";
  // Dimensions of size 1 are skipped to find a flat layout: [1,5,1] prints as a column and [1,1,5]
  // as a row. [2,2,2] has none to skip, so it is printed as one matrix for each index of the last
  // dimension.
  const std::tuple<std::vector<int>, std::vector<double>, std::string> cases[] = {
      {{4}, {1, 2, 3, 4}, "    1    2    3    4\n"},
      {{1, 5, 1}, five, column5},
      {{1, 1, 5}, five, row5},
      {{5, 1}, five, column5},
      {{2, 1, 3}, {1, 2, 3, 4, 5, 6}, "    1    2    3\n    4    5    6\n"},
      {{2, 2, 2},
       {1, 2, 3, 4, 5, 6, 7, 8},
       "Tensor[2,2,2]\ncat(3,...\n[ ... \n1 3 ; \n5 7 ],...\n[ ... \n2 4 ; \n6 8 ])\n"},
  };
  for (const auto& [shape, values, text] : cases)
    EXPECT_EQ(nicePrinted(tensor(shape, values)), text) << TensorUtils::shapeToString(shape, -1);

  std::ostringstream withHeader;
  tensor({2, 2}, {1, 2, 3, 4}).nicePrint(withHeader, true);
  EXPECT_EQ(withHeader.str(), "Tensor[2,2]\n    1    2\n    3    4\n");
  // Order 0 offers no dimensions to lay out, so printing it this way throws.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { nicePrinted(DoubleTensor(std::vector<int>{})); }),
            "internal error: can't compute 2d array dims for empty shape");
  // For an empty tensor the shape line appears although the header was turned off.
  EXPECT_EQ(nicePrinted(DoubleTensor()), "Tensor[0]\n[]\n");
}

TEST_F(DoubleTensorPrintTest, TableCells)
{
  getPrintOptions().tableCellWidth = 5;
  getPrintOptions().precision = 3;
  getPrintOptions().useScientificNotation = true;
  std::ostringstream out;
  out.setf(std::ios::left, std::ios::adjustfield);
  tensor({1, 2}, {1.5, 0.000123}).printDoubleTable(out, false);
  // 1.5 is padded on the left to five characters. 0.000123 needs eight and is written in full, so
  // the two cells touch.
  EXPECT_EQ(out.str(), "  1.50.000123\n");
  // The cells were right-aligned despite the caller's left flag, and that flag must still be set
  // afterwards.
  EXPECT_TRUE(out.flags() & std::ios::left);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { std::ostringstream o; DoubleTensor({2, 2, 2}).printDoubleTable(o, false); }),
            "Expecting a 2 dimensional tensor as input");
}

TEST(DoubleTensorPrintDimsTest, DimsFor2dArrayPrint)
{
  // Dimensions larger than 1 are taken first, and one of size 1 is added when there is a single
  // large one: [1,5,1] gives {1, 2}, five rows of one column. An order of 1 gives its one
  // dimension, and three large dimensions give an empty result.
  const std::pair<std::vector<int>, std::vector<int>> cases[] = {
      {{7}, {0}},
      {{1, 1}, {0, 1}},
      {{3, 1, 4}, {0, 2}},
      {{1, 5, 1}, {1, 2}},
      {{1, 1, 5}, {1, 2}},
      {{1, 1, 1, 1}, {2, 3}},
      {{2, 2, 2}, {}},
  };
  for (const auto& [shape, dims] : cases)
    EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint(shape), dims)
        << TensorUtils::shapeToString(shape, -1);
  // The result holds dimension indices, not sizes: 1 and 3 are where the sizes 3 and 2 stand.
  EXPECT_EQ(DoubleTensor::getNonTrivialDims({1, 3, 1, 2}), (std::vector<int>{1, 3}));
  EXPECT_EQ(DoubleTensor({1, 3}).getNonTrivialDims(), std::vector<int>{1});
}

// ---------------------------------------------------------------------------
// Comparisons and error measures
// ---------------------------------------------------------------------------

TEST(DoubleTensorCompareTest, AssertEqualsPassesWithinTolerance)
{
  const DoubleTensor a = vec({1, 2, 3});
  EXPECT_EQ(a.assertEquals(a, "t", 0, false), 0);
  // The return value is the mean squared difference, here (5 - 3)^2 / 3 = 4 / 3. A negative
  // epsilon turns the check off, so the difference of 2 passes.
  EXPECT_DOUBLE_EQ(a.assertEquals(vec({1, 2, 5}), "t", -1, false), 4.0 / 3);
  // A difference equal to epsilon passes.
  EXPECT_DOUBLE_EQ(a.assertEquals(vec({1.5, 2, 3}), "t", 0.5, false), 0.25 / 3);

  struct Case
  {
    double a, b;
    bool passes;
  };
  // 100 against 102 differs by about 0.0196 of the larger value, above 0.01. Against 0 the
  // tolerance acts on the plain difference: 0.005 passes and 0.02 fails, though relative to the
  // larger value both would be 1.
  const Case relativeCases[] = {{100, 100.5, true}, {0, 0.005, true}, {0, 0.02, false},
                                {100, 102, false}};
  for (const Case& c : relativeCases) {
    // A failing comparison also prints to std::cout; the capture keeps that out of the test log.
    CoutCapture quiet;
    EXPECT_EQ(messageOf([&] { vec({c.a}).assertEquals(vec({c.b}), "r", 0.01, true); }) ==
                  "<no exception>",
              c.passes)
        << c.a << " " << c.b;
  }
}

TEST(DoubleTensorCompareTest, AssertEqualsReportsFirstFailure)
{
  CoutCapture captured;
  // A precision other than the default shows whether the report restores the stream's format.
  // std::cout is shared by the whole process, so it is set back to 6 below.
  std::cout.precision(4);
  const auto failure = [] { vec({1, 2, 5}).assertEquals(vec({1, 3, 9}), "mine", 0.5, false); };
  EXPECT_EQ(messageOf<std::runtime_error>(failure), "Assert Equals Failed");
  // Indices 1 and 2 both exceed epsilon, with differences 1 and 4; the first one is reported and
  // the later, larger one is not.
  EXPECT_EQ(captured.text(),
            "Error in checking diff:\n"
            "mine, at index 1, this value: 2, other value: 3, diff: 1, epsilon: 0.5\n");
  EXPECT_EQ(std::cout.precision(), 4);
  std::cout.precision(6);

  EXPECT_THROW(vec({1}).assertEquals(vec({1, 2}), "", 0, false), std::invalid_argument);
  // A NaN epsilon is refused up front, as comparisons with it would all be false.
  EXPECT_THROW(vec({1}).assertEquals(vec({1}), "", NaN, false), std::invalid_argument);
}

TEST(DoubleTensorCompareTest, NaNNeverPasses)
{
  // INF against INF belongs here because INF - INF is NaN. A NaN compares false with any limit, so
  // even 1e300 must not let it through.
  const std::pair<double, double> pairs[] = {{NaN, 1}, {1, NaN}, {NaN, NaN}, {INF, INF}};
  for (const auto& [x, y] : pairs) {
    for (bool relative : {false, true}) {
      for (double eps : {0.0, 1e300}) {
        CoutCapture quiet;
        EXPECT_THROW(vec({x}).assertEquals(vec({y}), "", eps, relative), std::runtime_error);
      }
    }
    // The matching second element must not hide the NaN: once it enters the sum, the mean is NaN
    // and has to fail.
    EXPECT_THROW(vec({x, 0}).testMse(vec({y, 0}), "", 1e300), std::runtime_error);
  }
}

TEST(DoubleTensorCompareTest, EmptyTensors)
{
  const DoubleTensor empty;
  // With no elements the mean is 0 / 0, hence NaN, and nothing has failed. This is the one case
  // where testMse below accepts a NaN as well.
  EXPECT_TRUE(std::isnan(empty.assertEquals(empty, "", 0, false)));
  CoutCapture captured;
  EXPECT_TRUE(std::isnan(empty.testMse(empty, "e", 0)));
  EXPECT_EQ(captured.text(), "e MSE: nan\n");

  double mse = 0, maxAbs = 0, maxRel = 0;
  // Marker values that must survive: with no elements there is no index to report, so the indices
  // aren't written, while both maxima are set to -1.
  int absIndex = 77, relIndex = 88;
  empty.calculateError(empty, mse, maxAbs, absIndex, maxRel, relIndex);
  EXPECT_TRUE(std::isnan(mse));
  EXPECT_EQ(maxAbs, -1);
  EXPECT_EQ(maxRel, -1);
  EXPECT_EQ(absIndex, 77);
  EXPECT_EQ(relIndex, 88);
}

TEST(DoubleTensorCompareTest, TestMse)
{
  const DoubleTensor a = vec({1, 2});
  const DoubleTensor b = vec({2, 4});  // mse 2.5
  // A negative limit turns the check off, and the next line shows that a mean equal to the limit
  // passes. The mean is (1 + 4) / 2 = 2.5.
  EXPECT_EQ(a.testMse(b, "", -1), 2.5);
  EXPECT_EQ(a.testMse(b, "", 2.5), 2.5);
  CoutCapture captured;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { a.testMse(b, "t", 1); }),
            "t MSE too large: 2.500000, max-allowed: 1.000000");
  // The mean is printed even when the check then throws.
  EXPECT_EQ(captured.text(), "t MSE: 2.5\n");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.testMse(vec({1}), "t", 1); }),
            "Tensors shape mismatch: [2] vs [1]: Dimension 0 size mismatch");
}

TEST(DoubleTensorCompareTest, CalculateError)
{
  // Stands for an infinite difference in the reported maxima.
  const double big = std::numeric_limits<double>::max();
  struct Case
  {
    std::vector<double> a, b;
    double mse, maxAbs;
    int absIndex;
    double maxRel;
    int relIndex;
  };
  // In the first case index 2 differs by 2, relative to the larger value 2 / 4 = 0.5. The second
  // has equal differences at 1 and 2, and the first wins. INF against 2 is reported as the largest
  // double and adds nothing to the mean. INF against INF makes the mean NaN but leaves both maxima
  // at the 0 of the first element.
  const Case cases[] = {
      {{1, 2, 4}, {1, 3, 2}, 5.0 / 3, 2, 2, 0.5, 2},
      {{1, 3, 2}, {1, 1, 4}, 8.0 / 3, 2, 1, 2.0 / 3, 1},
      {{1, INF}, {1, 2}, 0, big, 1, big, 1},
      {{1, INF}, {1, INF}, NaN, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    double mse = 0, maxAbs = 0, maxRel = 0;
    // -5 can't be a result, so an index that was not written would show up.
    int absIndex = -5, relIndex = -5;
    vec(c.a).calculateError(vec(c.b), mse, maxAbs, absIndex, maxRel, relIndex);
    expectSameValues({mse, maxAbs, maxRel}, {c.mse, c.maxAbs, c.maxRel});
    EXPECT_EQ(absIndex, c.absIndex);
    EXPECT_EQ(relIndex, c.relIndex);
  }
  // Left uninitialized on purpose of the call alone: the shapes differ, so it throws and none of
  // these is read.
  double mse, maxAbs, maxRel;
  int absIndex, relIndex;
  EXPECT_THROW(vec({1, 2}).calculateError(vec({1}), mse, maxAbs, absIndex, maxRel, relIndex),
               std::invalid_argument);
}
