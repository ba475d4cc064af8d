/*
 * Stores complex tensors and converts between them and real tensors by complex packing, where two
 * real values share one element. createPacked and unpack walk the packed tensor with a driver
 * iterator and let a linked follower find the matching real position, both using packedSourceIndex
 * for the index arithmetic. Reshaping, flattening and element storage are delegated to the tensor
 * implementation held in impl. Loading and logical-order reshaping prepare their result aside and
 * move it in once the checks have passed.
 */
#include "math/ComplexTensor.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/WrittenBytes.h"
#include "math/TensorIterator.h"
#include "math/TensorUtils.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

namespace {

constexpr int MAX_LOADED_ORDER = 100000;
// Loaded elements are reserved in blocks at most this large, so a corrupt
// count cannot make a short stream allocate much.
constexpr int LOAD_RESERVE_LIMIT = 4096;

void assertValidChunk(int chunkSize)
{
  if (chunkSize <= 0)
    throw std::invalid_argument("Complex packing needs a positive chunk size, got " +
                                std::to_string(chunkSize));
}

/// The real index that packed index e takes its real part from.
long long packedSourceIndex(int e, int chunkSize)
{
  // With chunkSize 3, packed index 4 is offset 1 in the second chunk and maps to 1 + 1 * 6 = 7.
  // The 2LL keeps the product from overflowing an int for large chunks.
  return e % chunkSize + (e / chunkSize) * 2LL * chunkSize;
}

} // namespace

ComplexTensor::ComplexTensor() = default;

ComplexTensor::ComplexTensor(std::initializer_list<int> shape)
    : impl(std::vector<int>(shape))
{
}

ComplexTensor::ComplexTensor(const std::vector<int>& shape) : impl(shape) {}

void ComplexTensor::init(const std::vector<int>& shape,
                         const std::vector<Complex>& vals,
                         bool storageOrder)
{
  // The reshape has to come first, because the other init compares the number of values with the
  // current size.
  impl.reshape(shape, true);
  init(vals, storageOrder);
}

void ComplexTensor::init(const std::vector<Complex>& vals, bool storageOrder)
{
  if (static_cast<size_t>(size()) != vals.size())
    always_assert_fail("size() == vals.size()", __FILE__, __LINE__, __func__);
  impl.setFlattened(vals, storageOrder);
}

std::vector<ComplexTensor::Complex> ComplexTensor::getFlattened(bool storageOrder) const
{
  return impl.getFlattened(storageOrder);
}

void ComplexTensor::reshape(const std::vector<int>& newShape,
                            bool allowSizeChange,
                            bool storageOrder)
{
  if (storageOrder)
    impl.reshape(newShape, allowSizeChange);
  else
    reshapeLastOrder(newShape, allowSizeChange);
}

void ComplexTensor::reshape(std::initializer_list<int> newShape,
                            bool allowSizeChange,
                            bool storageOrder)
{
  reshape(std::vector<int>(newShape), allowSizeChange, storageOrder);
}

void ComplexTensor::reshapeLastOrder(const std::vector<int>& newShape, bool allowSizeChange)
{
  // A copy takes the new shape first, so a refused count leaves this tensor as it was.
  TensorImpl<Complex> reshaped = impl;
  // Even with allowSizeChange set, a shape with another element count is refused by the size
  // comparison that follows.
  reshaped.reshape(newShape, allowSizeChange);
  if (reshaped.size() != size())
    always_assert_fail("size() == vals.size()", __FILE__, __LINE__, "init");
  // The values are read in row-major order under the old shape and written back in that order
  // under the new one, which generally moves them in storage.
  const std::vector<Complex> flat = getFlattened(false);
  impl = std::move(reshaped);
  init(flat, false);
}

ComplexTensor ComplexTensor::createPacked(const DoubleTensor& real, int packedDim, int chunkSize)
{
  assertValidChunk(chunkSize);
  const std::vector<int> realShape = real.getShape();
  const int n = realShape.at(packedDim);
  // Doubling in long long keeps the modulus right for chunk sizes above half the int range.
  const int remainder = static_cast<int>(n % (2LL * chunkSize));
  std::vector<int> packedShape = realShape;
  // Full blocks shrink to half, while a partial block needs one element per real part. For n = 10
  // and chunkSize 3 the remainder is 4, so the size is min(4, 3) + 6 / 2 = 6.
  packedShape.at(packedDim) = std::min(remainder, chunkSize) + (n - remainder) / 2;

  ComplexTensor packed(packedShape);
  TensorIterator driver(packedShape, true);
  TensorIterator follower(realShape, true);
  driver.setTarget(follower);
  do {
    const int e = driver.getIndex(packedDim);
    // Below n whenever the real tensor has elements: the packed size is chosen so.
    const int f = static_cast<int>(packedSourceIndex(e, chunkSize));
    follower.set(packedDim, f);
    const double re = real.at(follower.getPos());
    double im = 0;
    // The last block may have no partner for a real part, and its imaginary part then stays 0.
    // With n = 10 and chunkSize 3, index 6 pairs with 9, but 7 would need 10.
    if (static_cast<long long>(f) + chunkSize < n) {
      follower.set(packedDim, f + chunkSize);
      im = real.at(follower.getPos());
    }
    packed.at(driver.getPos()) = Complex(re, im);
    // The follower returns to the driver's own coordinate before next moves them together;
    // otherwise later positions would be computed from a displaced index.
    follower.set(packedDim, e);
  } while (driver.next());
  return packed;
}

DoubleTensor ComplexTensor::unpack(int packedDim, int chunkSize, int originalSize) const
{
  assertValidChunk(chunkSize);
  std::vector<int> newShape = getShape();
  newShape.at(packedDim) = originalSize;
  DoubleTensor result(newShape);
  if (size() == 0)
    return result;

  TensorIterator driver(getShape(), true);
  TensorIterator follower(newShape, true);
  driver.setTarget(follower);
  do {
    const int e = driver.getIndex(packedDim);
    const long long dstLogicalInd = packedSourceIndex(e, chunkSize);
    // Catches an originalSize too small for the packed size: with chunkSize 3, packed index 5 maps
    // to real index 8 and needs a size of at least 9.
    always_assert(dstLogicalInd < newShape.at(packedDim));
    const Complex value = at(driver.getPos());
    follower.set(packedDim, static_cast<int>(dstLogicalInd));
    result.at(follower.getPos()) = value.real();
    // An imaginary part with no real index to go to is padding from createPacked and is dropped.
    if (dstLogicalInd + chunkSize < originalSize) {
      follower.set(packedDim, static_cast<int>(dstLogicalInd + chunkSize));
      result.at(follower.getPos()) = value.imag();
    }
    follower.set(packedDim, e);
  } while (driver.next());
  return result;
}

std::streamoff ComplexTensor::save(std::ostream& stream) const
{
  return countWrittenBytes(stream, [&](std::ostream& out) {
    // The shape goes first because load derives the number of elements to read from it.
    BinIoUtils::writeDimIntVector(out, getShape());
    const Complex* elements = impl.data();
    for (int i = 0; i < size(); ++i)
      BinIoUtils::writeComplex(out, elements[i]);
  });
}

std::streamoff ComplexTensor::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  const std::vector<int> shape = BinIoUtils::readDimIntVector(in, MAX_LOADED_ORDER);
  const int count = TensorUtils::loadedElementCount(shape);
  // The elements arrive before the storage is sized, so a truncated stream
  // fails without a large allocation and without touching this tensor.
  std::vector<Complex> elements;
  elements.reserve(std::min(count, LOAD_RESERVE_LIMIT));
  for (int i = 0; i < count; ++i)
    elements.push_back(BinIoUtils::readComplex(in));

  TensorImpl<Complex> loaded(shape);
  std::copy(elements.begin(), elements.end(), loaded.data());
  impl = std::move(loaded);
  // The return value is the number of bytes consumed, taken from stream positions, so the stream
  // must be able to report them.
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void ComplexTensor::debugPrint(const std::string& title, int verbosity, std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  out << "Tensor" << PrintUtils::vectorToString<int>(getShape()) << std::endl;
  if (verbosity == 0 || getOrder() == 0)
    return;
  // The guard must exist before the precision changes, so that the caller's stream format is
  // restored on leaving.
  const StreamFormatGuard guard(out);
  out.precision(getPrintOptions().precision);
  out << impl << std::endl;
}

std::ostream& operator<<(std::ostream& out, const ComplexTensor& tensor)
{
  tensor.debugPrint("", VERBOSITY_LOW, out);
  return out;
}

} // namespace vostrine
