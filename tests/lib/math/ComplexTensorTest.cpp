/*
 * Compares ComplexTensor results with values worked out by hand: element layout, reshaping,
 * packing of real tensors, the binary form and the printed form. Many tests start from one [2,3]
 * fixture, apply a single operation and read the elements back through getFlattened, whose flag
 * picks storage order (column-major) when true and logical order (row-major) when false. Packing
 * folds a real tensor along one dimension into real and imaginary parts, and unpacking must give
 * the real tensor back. Tests of refused reshapes, inits and loads also read the tensor
 * afterwards, because a failed call has to leave it unchanged.
 */
#include "hebase/utils/Assert.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <complex>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

using namespace vostrine;
using vostrine::testing::bytes;
using vostrine::testing::messageOf;
using vostrine::testing::savedBytes;

namespace {

using Complex = std::complex<double>;
using ComplexVector = std::vector<Complex>;

// The six values differ, and each imaginary part is the negated real part, so a swap of elements
// or of parts shows up in a comparison.
const ComplexVector ABCDEF = {{1, -1}, {2, -2}, {3, -3}, {4, -4}, {5, -5}, {6, -6}};

/// A [2,3] tensor whose rows are (a, b, c) and (d, e, f).
ComplexTensor twoByThree()
{
  ComplexTensor t({2, 3});
  t.init(ABCDEF, false);
  return t;
}

DoubleTensor realTensor(const std::vector<int>& shape, const std::vector<double>& logicalValues)
{
  DoubleTensor t(shape);
  t.init(logicalValues, false);
  return t;
}

// Consecutive values from start: range(90, -40) runs from -40 to 49.
std::vector<double> range(int n, double start = 1)
{
  std::vector<double> values;
  for (int i = 0; i < n; ++i)
    values.push_back(start + i);
  return values;
}

void expectAssertion(const std::function<void()>& f,
                     const std::string& function,
                     const std::string& condition)
{
  vostrine::testing::expectAssertion(f, "math/ComplexTensor.cpp", function, condition);
}

} // namespace

TEST(ComplexTensorTest, Construction)
{
  const ComplexTensor empty;
  // The default tensor has one dimension of size zero. It is not a scalar, whose shape is empty
  // and which holds one element.
  EXPECT_EQ(empty.getShape(), std::vector<int>{0});
  EXPECT_EQ(empty.getOrder(), 1);
  EXPECT_EQ(empty.size(), 0);

  const ComplexTensor scalar(std::vector<int>{});
  EXPECT_EQ(scalar.getOrder(), 0);
  EXPECT_EQ(scalar.size(), 1);
  EXPECT_EQ(scalar.at(0), Complex(0, 0));

  const ComplexTensor matrix({2, 3});
  EXPECT_EQ(matrix.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(matrix.getFlattened(true), ComplexVector(6));
}

TEST(ComplexTensorTest, LogicalAndStorageOrders)
{
  const ComplexTensor t = twoByThree();
  EXPECT_EQ(t.at(0, 1), ABCDEF[1]);
  EXPECT_EQ(t.at(1, 0), ABCDEF[3]);
  // Element (r, c) sits at storage index r + 2c, so b at (0, 1) lands at index 2 and d at (1, 0)
  // at index 1.
  const ComplexVector storage = {ABCDEF[0], ABCDEF[3], ABCDEF[1], ABCDEF[4], ABCDEF[2], ABCDEF[5]};
  EXPECT_EQ(t.getFlattened(true), storage);
  EXPECT_EQ(t.getFlattened(false), ABCDEF);

  ComplexTensor fromStorage({2, 3});
  fromStorage.init(storage, true);
  EXPECT_EQ(fromStorage.getFlattened(false), ABCDEF);

  ComplexTensor reshaped;
  reshaped.init({3, 2}, ABCDEF, false);
  EXPECT_EQ(reshaped.getShape(), (std::vector<int>{3, 2}));
  EXPECT_EQ(reshaped.at(2, 1), ABCDEF[5]);
}

TEST(ComplexTensorTest, InitOfTheWrongLengthFailsAndChangesNothing)
{
  ComplexTensor t = twoByThree();
  // Five values for six elements must be refused in both orders before anything is written.
  for (bool storageOrder : {true, false})
    expectAssertion([&] { t.init(ComplexVector(5), storageOrder); }, "init",
                    "size() == vals.size()");
  EXPECT_EQ(t.getFlattened(false), ABCDEF);
}

TEST(ComplexTensorTest, ReshapeKeepsStorageOrLogicalOrder)
{
  ComplexTensor logical = twoByThree();
  // Keeping the logical sequence gives rows (a,b), (c,d), (e,f), so the elements have to move in
  // storage, from a,d,b,e,c,f to a,c,e,b,d,f.
  logical.reshape({3, 2}, false, false);
  EXPECT_EQ(logical.getFlattened(false), ABCDEF);

  ComplexTensor storage = twoByThree();
  storage.reshape({3, 2}, false, true);
  // Rows (a,e), (d,c), (b,f): the column-major sequence a,d,b,e,c,f reinterpreted.
  EXPECT_EQ(storage.getFlattened(false),
            (ComplexVector{ABCDEF[0], ABCDEF[4], ABCDEF[3], ABCDEF[2], ABCDEF[1], ABCDEF[5]}));

  ComplexTensor viaLastOrder = twoByThree();
  // A vector has the same storage and logical order, so the storage now reads a to f although it
  // held a,d,b,e,c,f before.
  viaLastOrder.reshapeLastOrder({6}, false);
  EXPECT_EQ(viaLastOrder.getFlattened(true), ABCDEF);

  ComplexTensor grown = twoByThree();
  // The second argument allows the element count to change, here from 6 to 8. The last added
  // element must be zero.
  grown.reshape({2, 4}, true, true);
  EXPECT_EQ(grown.size(), 8);
  EXPECT_EQ(grown.at(7), Complex(0, 0));
}

TEST(ComplexTensorTest, RefusedReshapesLeaveTheTensorUnchanged)
{
  ComplexTensor t = twoByThree();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { t.reshape({4}, false, true); }),
            "Trying to reshape a tensor of shape [2,3] with 6 elements to a new shape [4] with 4 "
            "elements");
  EXPECT_THROW(t.reshape({4}, false, false), std::runtime_error);
  // A logical-order reshape cannot change the element count; it is refused up front.
  EXPECT_THROW(t.reshape({2, 4}, true, false), assert_error);
  EXPECT_THROW(t.reshapeLastOrder({5}, true), assert_error);
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(t.getFlattened(false), ABCDEF);
}

TEST(ComplexTensorTest, CreatePackedPairsChunks)
{
  // Source index i belongs to group i / (2 * chunk). The first chunk of a group fills real parts,
  // the second the imaginary parts at the same places. For size 7 and chunk 2, value 7 at index 6
  // is in group 1 at offset 2, so it becomes the imaginary part at packed index 2, beside 5.
  struct Case
  {
    std::vector<int> shape;
    int dim, chunk;
    std::vector<int> packedShape;
    ComplexVector packedLogical;
  };
  // A value whose partner lies past the end gets a zero imaginary part, as 6 does in the first
  // case.
  const Case cases[] = {
      {{7}, 0, 2, {4}, {{1, 3}, {2, 4}, {5, 7}, {6, 0}}},
      {{8}, 0, 4, {4}, {{1, 5}, {2, 6}, {3, 7}, {4, 8}}},
      {{3}, 0, 4, {3}, {{1, 0}, {2, 0}, {3, 0}}},
      {{2, 4}, 1, 1, {2, 2}, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}},
      {{4, 2}, 0, 1, {2, 2}, {{1, 3}, {2, 4}, {5, 7}, {6, 8}}},
      {{5}, 0, 1, {3}, {{1, 2}, {3, 4}, {5, 0}}},
  };
  for (const Case& c : cases) {
    int count = 1;
    for (int s : c.shape)
      count *= s;
    const DoubleTensor real = realTensor(c.shape, range(count));
    const ComplexTensor packed = ComplexTensor::createPacked(real, c.dim, c.chunk);
    EXPECT_EQ(packed.getShape(), c.packedShape);
    EXPECT_EQ(packed.getFlattened(false), c.packedLogical);
    // The original size must be passed in because the packed one is ambiguous: with chunk 1, sizes
    // 5 and 6 both pack to 3.
    const DoubleTensor unpacked = packed.unpack(c.dim, c.chunk, c.shape[c.dim]);
    EXPECT_EQ(unpacked.getShape(), c.shape);
    EXPECT_EQ(unpacked.getFlattened(false), range(count));
  }
}

TEST(ComplexTensorTest, PackingRoundTripsAlongEveryDimension)
{
  const std::vector<int> shape = {5, 3, 6};
  const DoubleTensor real = realTensor(shape, range(90, -40));
  // Against sizes 5, 3 and 6 these chunks give complete pairs (6 with 3), partial ones (5 with 2)
  // and a chunk longer than every dimension (7).
  for (int dim = 0; dim < 3; ++dim)
    for (int chunk : {1, 2, 3, 4, 7}) {
      const ComplexTensor packed = ComplexTensor::createPacked(real, dim, chunk);
      const DoubleTensor back = packed.unpack(dim, chunk, shape[dim]);
      EXPECT_EQ(back.getFlattened(true), real.getFlattened(true)) << dim << " " << chunk;
    }
}

TEST(ComplexTensorTest, ChunksLargerThanTheDimensionPairNothing)
{
  const DoubleTensor real = realTensor({3}, {1, 2, 3});
  // Twice this chunk does not fit an int, so the group arithmetic must not overflow. All three
  // values fall in the first chunk.
  const ComplexTensor packed = ComplexTensor::createPacked(real, 0, INT_MAX);
  EXPECT_EQ(packed.getFlattened(true), (ComplexVector{{1, 0}, {2, 0}, {3, 0}}));
  EXPECT_EQ(packed.unpack(0, INT_MAX, 3).getFlattened(true), (std::vector<double>{1, 2, 3}));
}

TEST(ComplexTensorTest, PackingRefusals)
{
  const DoubleTensor real = realTensor({2, 4}, range(8));
  for (int chunk : {0, -2}) {
    EXPECT_THROW(ComplexTensor::createPacked(real, 1, chunk), std::invalid_argument) << chunk;
    EXPECT_THROW(ComplexTensor({2, 2}).unpack(1, chunk, 4), std::invalid_argument) << chunk;
  }
  EXPECT_THROW(ComplexTensor::createPacked(real, 2, 1), std::out_of_range);
  EXPECT_THROW(ComplexTensor::createPacked(real, -1, 1), std::out_of_range);
  EXPECT_THROW(ComplexTensor({2, 2}).unpack(2, 1, 4), std::out_of_range);
  // A default tensor does have a dimension 0, but its size is zero, and packing along it is
  // refused too.
  EXPECT_THROW(ComplexTensor::createPacked(DoubleTensor(), 0, 1), std::out_of_range);

  // With chunk 2, packed indices 0 and 1 fill logical 0 to 3. Packed index 2 would start at
  // logical 4, outside the requested size of 4.
  ComplexTensor packed({3});
  expectAssertion([&] { packed.unpack(0, 2, 4); }, "unpack",
                  "dstLogicalInd < newShape.at(packedDim)");
}

TEST(ComplexTensorTest, SavedForm)
{
  EXPECT_EQ(savedBytes(ComplexTensor()), bytes("01 00 00 00 00 00 00 00"));

  ComplexTensor scalar(std::vector<int>{});
  scalar.at(0) = Complex(1, -2);
  EXPECT_EQ(savedBytes(scalar), bytes("00 00 00 00  00 00 00 00 00 00 f0 3f  00 00 00 00 00 00 00 c0"));

  std::ostringstream out;
  // 4 bytes for the order, 2 * 4 for the sizes and 6 * 16 for the elements make 108.
  EXPECT_EQ(twoByThree().save(out), 108);
  const std::string form = out.str();
  EXPECT_EQ(form.substr(0, 12), bytes("02 00 00 00 02 00 00 00 03 00 00 00"));
  std::istringstream in(form);
  // Starting from another order and size shows that load replaces the shape as well as the
  // elements.
  ComplexTensor loaded({4, 4, 4});
  EXPECT_EQ(loaded.load(in), 108);
  EXPECT_EQ(loaded.getShape(), (std::vector<int>{2, 3}));
  // Elements in storage order: a, d, b, e, c, f.
  EXPECT_EQ(loaded.getFlattened(true), twoByThree().getFlattened(true));
  EXPECT_EQ(loaded.getFlattened(false), ABCDEF);
}

TEST(ComplexTensorTest, HostileLoadsFailAndKeepTheTensor)
{
  const std::string good = savedBytes(twoByThree());
  struct Case
  {
    std::string data;
    std::string message; // empty: only the failure is checked
  };
  // The failures come at different stages: the order, the sizes, their product and the element
  // data. 65536 * 65536 is 2^32, which wraps to zero in 32 bits, so the product itself needs
  // checking.
  const Case cases[] = {
      {bytes("a1 86 01 00"),
       "BinIoUtils::readInt32Checked() failed: The loaded value (100001) doesn't fall in the "
       "specified valid range ([0, 100000])."},
      {bytes("ff ff ff ff"), ""},
      {good.substr(0, good.size() - 3), ""},                          // truncated element
      {good.substr(0, 8), ""},                                        // truncated shape
      {bytes("02 00 00 00 00 00 01 00 00 00 01 00"), ""},             // 65536 x 65536 elements
      {bytes("02 00 00 00 02 00 00 00 00 00 00 00"),
       "Input stream is corrupt: a tensor of shape [2,0] has a size 0 at order 2"},
      {bytes("01 00 00 00 fe ff ff ff"), ""},                         // a negative size
      {bytes("01 00 00 00 ff ff ff 7f 00 00 00 00 00 00 00 00"), ""}, // a huge, short vector
  };
  for (const Case& c : cases) {
    ComplexTensor t = twoByThree();
    std::istringstream in(c.data);
    const std::string message = messageOf<std::exception>([&] { t.load(in); });
    // For cases with an empty message this is the only check that load threw at all.
    EXPECT_NE(message, "<no exception>");
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
    EXPECT_EQ(t.getFlattened(false), ABCDEF);
  }
}

TEST(ComplexTensorTest, DebugPrint)
{
  std::ostringstream shapeOnly;
  twoByThree().debugPrint("", 0, shapeOnly);
  EXPECT_EQ(shapeOnly.str(), "Tensor[2,3]\n");

  std::ostringstream titled;
  twoByThree().debugPrint("t", 0, titled);
  EXPECT_EQ(titled.str(), "t:\nTensor[2,3]\n");

  ComplexTensor vector;
  vector.init({2}, {{1, 2}, {3.25, 4}}, true);
  std::ostringstream out;
  // Nine differs from the stream default of six, so a printer that reset the precision to the
  // default would be noticed.
  out.precision(9);
  out << vector;
  EXPECT_EQ(out.str(), "Tensor[2]\n[(1,2),(3.25,4)]\n");
  EXPECT_EQ(out.precision(), 9); // the stream's own precision comes back
}
