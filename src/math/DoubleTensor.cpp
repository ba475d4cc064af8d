/*
 * Implements a dense tensor of doubles with slicing, reductions, arithmetic, matrix products,
 * binary storage, printing and comparison. Elements lie in one block with dimension 0 fastest, and
 * many methods walk it by storage position while a TensorIterator tracks the coordinates.
 * Operations that change the layout link a destination iterator to a source iterator, fill a new
 * block and then replace impl. Other methods build on these: fillSlice on getSlice and putSlice,
 * transpose on reorderDims, and the mixed-order matrix products on addDim and duplicateOverDim.
 */
#include "math/DoubleTensor.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/WrittenBytes.h"
#include "math/MathUtils.h"
#include "math/MultiDimOffsettingTensorIteratorTarget.h"
#include "math/PermissiveTensorIterator.h"
#include "math/ReorderingTensorIteratorTarget.h"
#include "math/TensorIterator.h"
#include "math/TensorUtils.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <numeric>
#include <span>
#include <stdexcept>

// An always-on assertion that reports the given condition text; used where the
// checked expression is written with casts that the reported text leaves out.
#define DT_ASSERT_AS(condition, text)                                             \
  ((condition) ? static_cast<void>(0)                                             \
               : ::vostrine::always_assert_fail(text, __FILE__, __LINE__, __func__))

namespace vostrine {

namespace {

// Refuses a dimension that is still negative after counting from the end.
void checkNonNegativeDim(int dim, const char* function)
{
  // Callers that accept negative dimensions run computeDim first, so a value still negative here
  // lies before the first dimension.
  if (dim < 0)
    throw std::invalid_argument(std::string("DoubleTensor::") + function + ": dimension " +
                                std::to_string(dim) + " out of range");
}

// A number as text, with NaN always written "nan" (glibc would write "-nan"
// for a negative NaN such as 0.0 / 0.0).
void writeNumber(std::ostream& out, double x)
{
  if (std::isnan(x))
    out << "nan";
  else
    out << x;
}

std::string fixedText(double x) { return std::isnan(x) ? "nan" : std::to_string(x); }

// The strict comparison makes the first of equal minima win and skips NaN. The result stays -1
// when no value lies below infinity, as for an empty list.
double indexOfMinimum(const std::vector<double>& values)
{
  double minimum = std::numeric_limits<double>::infinity();
  double index = -1;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] < minimum) {
      minimum = values[i];
      index = static_cast<double>(i);
    }
  }
  return index;
}

double sumOfValues(const std::vector<double>& values)
{
  double sum = 0.0;
  for (double v : values)
    sum += v;
  return sum;
}

// The distance in storage between consecutive indices of a dimension.
int storageStep(const std::vector<int>& shape, int dim)
{
  // For shape [2, 3, 4] the step of dimension 2 is 2 * 3 = 6, and the step of dimension 0 is 1.
  int step = 1;
  for (int d = 0; d < dim; ++d)
    step *= shape[d];
  return step;
}

// r = a * b for column-major matrices a (rows x inner) and b (inner x cols).
void multiplyColumnMajor(const double* a,
                         const double* b,
                         double* r,
                         int rows,
                         int inner,
                         int cols)
{
  // The result must not overlap a or b, because elements written early would be read again for
  // later sums. With inner = 0 the sums are empty and r is filled with zeros.
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      double sum = 0;
      for (int k = 0; k < inner; ++k)
        sum = a[i + k * rows] * b[k + j * inner] + sum;
      r[i + j * rows] = sum;
    }
  }
}

constexpr int MAX_LOADED_ORDER = 100000;
// Elements are read in chunks, so a corrupt size on a short stream fails
// before much memory is taken.
constexpr size_t LOAD_CHUNK_ELEMENTS = size_t{1} << 17;
// The byte count is passed as an int, so a large tensor cannot be written in one call; a chunk is
// 2^17 * 8 = 2^20 bytes.
constexpr size_t SAVE_CHUNK_ELEMENTS = size_t{1} << 17;

} // namespace

// ---------------------------------------------------------------------------
// Construction, shape and binary form
// ---------------------------------------------------------------------------

DoubleTensor::DoubleTensor() : impl(std::vector<int>{0}) {}

DoubleTensor::DoubleTensor(std::initializer_list<int> shape) : impl(std::vector<int>(shape)) {}

DoubleTensor::DoubleTensor(const std::vector<int>& shape) : impl(shape) {}

DoubleTensor::DoubleTensor(const std::vector<int>& shape, const double* vals, bool storageOrder)
    : impl(shape, vals, storageOrder)
{}

std::string DoubleTensor::getShapeAsString() const
{
  return TensorUtils::shapeToString(getShape(), -1);
}

void DoubleTensor::init(const std::vector<int>& shape,
                        const std::vector<double>& vals,
                        bool storageOrder)
{
  // The new shape is set before the count check, which compares the values with the current size.
  impl.reshape(shape, true);
  init(vals, storageOrder);
}

void DoubleTensor::init(const std::vector<double>& vals, bool storageOrder)
{
  DT_ASSERT_AS(static_cast<size_t>(size()) == vals.size(), "size() == vals.size()");
  impl.setFlattened(vals, storageOrder);
}

void DoubleTensor::init(const std::vector<int>& shape, double value)
{
  impl.reshape(shape, true);
  impl.setVal(value);
}

// Requires a two-dimensional tensor already sized to the matrix; this overload does not reshape.
// Row lengths are checked one by one as the rows are copied.
void DoubleTensor::init(const std::vector<std::vector<double>>& matrix)
{
  always_assert(order() == 2);
  DT_ASSERT_AS(static_cast<size_t>(getDimSize(0)) == matrix.size(),
               "getDimSize(0) == matrix.size()");
  for (size_t row = 0; row < matrix.size(); ++row) {
    DT_ASSERT_AS(static_cast<size_t>(getDimSize(1)) == matrix.at(row).size(),
                 "getDimSize(1) == matrix.at(row).size()");
    for (size_t col = 0; col < matrix[row].size(); ++col)
      at(static_cast<int>(row), static_cast<int>(col)) = matrix[row][col];
  }
}

void DoubleTensor::initRandom() { initRandom(-0.5, 0.5, 0); }

void DoubleTensor::initRandom(double min, double max, double sparseRate)
{
  always_assert(sparseRate >= 0 && sparseRate <= 1);
  always_assert(min <= max);
  // Fixed generators with their default seed, so every call gives the same values.
  std::minstd_rand zeroTest;
  std::minstd_rand values;
  // Canonical 53-bit draw from two outputs of a generator of range 2^31 - 2.
  const auto uniform = [](std::minstd_rand& g) {
    constexpr double range = 2147483646.0;
    // The generator's outputs start at 1, so subtracting 1 gives a digit from 0 to range - 1. The
    // two digits form a number in base range, which the division scales to the unit interval.
    const double low = static_cast<double>(g() - 1);
    const double high = static_cast<double>(g() - 1);
    return (low + high * range) / (range * range);
  };
  double* elements = data();
  for (int k = 0; k < size(); ++k) {
    // The zero test has its own generator, drawn once per element, so the positions of the zeros
    // do not depend on min or max. A sparseRate of 0 zeroes nothing here, since a draw is not
    // negative.
    if (sparseRate > uniform(zeroTest))
      elements[k] = 0;
    else
      elements[k] = uniform(values) * (max - min) + min;
  }
}

void DoubleTensor::reshape(const std::vector<int>& newShape,
                           bool allowSizeChange,
                           bool storageOrder)
{
  if (storageOrder)
    impl.reshape(newShape, allowSizeChange);
  else
    reshapeLastOrder(newShape, allowSizeChange);
}

void DoubleTensor::reshape(std::initializer_list<int> newShape,
                           bool allowSizeChange,
                           bool storageOrder)
{
  reshape(std::vector<int>(newShape), allowSizeChange, storageOrder);
}

void DoubleTensor::reshapeLastOrder(const std::vector<int>& newShape, bool allowSizeChange)
{
  // A copy takes the new shape first, so a refused count leaves this tensor as it was.
  TensorImpl<double> reshaped = impl;
  reshaped.reshape(newShape, allowSizeChange);
  // A different element count is refused here even when allowSizeChange let the reshape of the
  // copy through.
  if (reshaped.size() != size())
    always_assert_fail("size() == vals.size()", __FILE__, __LINE__, "init");
  const std::vector<double> flat = getFlattened(false);
  impl = std::move(reshaped);
  init(flat, false);
}

std::vector<double> DoubleTensor::getFlattened(bool storageOrder) const
{
  return impl.getFlattened(storageOrder);
}

void DoubleTensor::copyFlattened(double* out, bool storageOrder) const
{
  impl.copyFlattened(out, storageOrder);
}

// Expects dst to have src as its target, directly or through an adaptor, so that advancing dst
// moves src as well. Where src is outside its own shape the result gets 0, which is how resizeDim
// fills new space.
void DoubleTensor::reshapeByIterators(TensorIterator& dst, TensorIterator& src)
{
  TensorImpl<double> result(dst.getDims());
  do {
    result.at(dst.getPos()) = src.isValid() ? impl.at(src.getPos()) : 0.0;
  } while (dst.next());
  impl = std::move(result);
}

// Entry i of dimOrder names the old dimension that becomes dimension i: shape [2, 3, 4] with order
// {2, 0, 1} becomes [4, 2, 3].
void DoubleTensor::reorderDims(const std::vector<int>& dimOrder)
{
  const std::vector<int> oldShape = getShape();
  std::vector<int> newShape(oldShape.size(), -1);
  for (size_t i = 0; i < dimOrder.size(); ++i)
    newShape.at(i) = oldShape.at(dimOrder.at(i));
  std::vector<int> sorted = dimOrder;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> identity(oldShape.size());
  std::iota(identity.begin(), identity.end(), 0);
  // Comparing the sorted order with 0, 1, 2 and so on refuses both repeated and left-out
  // dimensions, for example {0, 0, 1} for three dimensions.
  if (sorted != identity)
    throw std::invalid_argument("DoubleTensor::reorderDims: the dimension order " +
                                PrintUtils::vectorToString(dimOrder) +
                                " is not a permutation of the dimensions of shape " +
                                getShapeAsString());

  TensorIterator src(oldShape, true);
  TensorIterator dst(newShape, true);
  ReorderingTensorIteratorTarget reordering(src);
  // The same map that built newShape tells the adaptor which source dimension each destination
  // dimension drives, so the two must stay consistent.
  reordering.setDimMap(dimOrder);
  dst.setTarget(reordering);
  reshapeByIterators(dst, src);
}

void DoubleTensor::assertSameShape(const DoubleTensor& other,
                                   const std::string& title,
                                   int ignoredDim) const
{
  std::string reason;
  // Orders are compared first, so the loop below can ask both tensors for the same dimensions. An
  // ignoredDim of -1 matches no dimension and compares them all.
  if (order() != other.order()) {
    reason = "Orders mismatch: " + std::to_string(order()) + " vs " +
             std::to_string(other.order());
  } else {
    for (int d = 0; d < order(); ++d) {
      if (d != ignoredDim && getDimSize(d) != other.getDimSize(d)) {
        reason = "Dimension " + std::to_string(d) + " size mismatch";
        break;
      }
    }
  }
  if (reason.empty())
    return;
  throw std::invalid_argument((title.empty() ? "" : title + ": ") + "Tensors shape mismatch: " +
                              getShapeAsString() + " vs " + other.getShapeAsString() + ": " +
                              reason);
}

std::streamoff DoubleTensor::save(std::ostream& stream) const
{
  return countWrittenBytes(stream, [&](std::ostream& out) {
    BinIoUtils::writeDimIntVector(out, getShape());
    const char* bytes = reinterpret_cast<const char*>(data());
    size_t remaining = static_cast<size_t>(size());
    while (remaining > 0) {
      const size_t chunk = std::min(remaining, SAVE_CHUNK_ELEMENTS);
      writeEndiannessSafe(out, bytes, static_cast<int>(chunk * sizeof(double)));
      bytes += chunk * sizeof(double);
      remaining -= chunk;
    }
  });
}

std::streamoff DoubleTensor::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  const std::vector<int> shape = BinIoUtils::readDimIntVector(in, MAX_LOADED_ORDER);
  // The sizes are checked before any allocation.
  const int count = TensorUtils::loadedElementCount(shape);

  std::vector<double> elements;
  while (elements.size() < static_cast<size_t>(count)) {
    const size_t chunk = std::min(static_cast<size_t>(count) - elements.size(), LOAD_CHUNK_ELEMENTS);
    const size_t before = elements.size();
    elements.resize(before + chunk);
    // Reading fills just the newly added part of the vector. This tensor is replaced only after
    // the last chunk has arrived, so a read that throws leaves it unchanged.
    readEndiannessSafe(in, reinterpret_cast<char*>(elements.data() + before),
                       static_cast<int>(chunk * sizeof(double)));
  }
  TensorImpl<double> loaded(shape);
  std::copy(elements.begin(), elements.end(), loaded.data());
  impl = std::move(loaded);
  const std::streamoff end = in.tellg();
  return end - start;
}

// ---------------------------------------------------------------------------
// Dimension operations and reductions
// ---------------------------------------------------------------------------

void DoubleTensor::addDim(int dim, int size)
{
  always_assert(order() >= dim);
  checkNonNegativeDim(dim, "addDim");
  std::vector<int> shape = getShape();
  const std::vector<int> oldShape = shape;
  // Inserting a dimension of size 1 keeps the element count and the storage sequence; resizeDim
  // then does the real growth. Shape [2, 3] with dim 1 and size 4 goes through [2, 1, 3] to [2, 4,
  // 3], with the old data at index 0 and zeros elsewhere.
  shape.insert(shape.begin() + dim, 1);
  impl.reshape(shape, false);
  try {
    resizeDim(dim, size);
  } catch (...) {
    // The size 1 dimension is still in place if the resize throws, so it is taken out again before
    // the exception goes on.
    impl.reshape(oldShape, false);
    throw;
  }
}

void DoubleTensor::resizeDim(int dim, int newSize)
{
  always_assert(order() > dim);
  checkNonNegativeDim(dim, "resizeDim");
  const std::vector<int> oldShape = getShape();
  if (oldShape[dim] == newSize)
    return;
  std::vector<int> newShape = oldShape;
  newShape[dim] = newSize;
  TensorIterator dst(newShape, true);
  // The source iterator has to tolerate coordinates beyond the old size, because the destination
  // visits them when the dimension grows. When it shrinks, the cut elements are simply not
  // visited.
  PermissiveTensorIterator src(oldShape, true);
  dst.setTarget(src);
  reshapeByIterators(dst, src);
}

void DoubleTensor::removeDim(int dim)
{
  if (dim < 0 || dim >= order())
    throw std::invalid_argument("DoubleTensor::removeDim - given dim is out of range.");
  if (getDimSize(dim) != 1)
    throw std::invalid_argument(
        "DoubleTensor::removeDim - given dim is not of size 1, this is not supported.");
  std::vector<int> shape = getShape();
  shape.erase(shape.begin() + dim);
  // A dimension of size 1 contributes no extra elements, so dropping it changes the shape alone
  // and the storage stays as it is.
  impl.reshape(shape, false);
}

void DoubleTensor::duplicateOverDim(int dim)
{
  always_assert(order() > dim);
  checkNonNegativeDim(dim, "duplicateOverDim");
  // Nothing to copy from an empty tensor (and no slice 0 to read).
  if (getDimSize(dim) == 1 || size() == 0)
    return;
  TensorIterator it(getShape(), true);
  const int step = it.getDimSteps()[dim];
  double* elements = data();
  do {
    const int pos = it.getPos();
    // Subtracting index times step leads to the element with index 0 along dim. Elements of that
    // slice copy onto themselves, so the source values survive the whole walk.
    elements[pos] = elements[pos - it.getIndex(dim) * step];
  } while (it.next());
}

// Collapses dim to size 1 by passing the values along it, in index order, to f. For shape [2, 3]
// and dim 1, f is called twice with three values each.
void DoubleTensor::reduceDim(int dim, ReduceFunction f)
{
  always_assert(order() > dim);
  checkNonNegativeDim(dim, "reduceDim");
  if (f == nullptr)
    throw std::invalid_argument("DoubleTensor::reduceDim: no reducing function");
  const std::vector<int> shape = getShape();
  const int n = shape[dim];
  std::vector<int> newShape = shape;
  newShape[dim] = 1;
  TensorImpl<double> result(newShape);
  TensorIterator dst(newShape, true);
  TensorIterator src(shape, true);
  dst.setTarget(src);
  do {
    // A copy walks along dim, so that src itself stays on the coordinate the destination iterator
    // set for it.
    TensorIterator line = src;
    std::vector<double> values;
    values.reserve(n);
    for (int c = 0; c < n; ++c) {
      line.set(dim, c);
      values.push_back(impl.at(line.getPos()));
    }
    result.at(dst.getPos()) = f(values);
  } while (dst.next());
  impl = std::move(result);
}

void DoubleTensor::argMinOverDim(int dim) { reduceDim(dim, indexOfMinimum); }

void DoubleTensor::sumOverDim(int dim) { reduceDim(dim, sumOfValues); }

// ---------------------------------------------------------------------------
// Slicing
// ---------------------------------------------------------------------------

int DoubleTensor::computeDim(int dim, int order)
{
  always_assert(order >= 0);
  // For order 3, -1 becomes 2. A value such as -4 becomes -1 and is left for the caller's own
  // range check.
  return dim < 0 ? dim + order : dim;
}

// The ends are exclusive and axes not listed are taken whole. Shape [5, 4] with axis 0, start 1
// and end 3 gives shape [2, 4], whose row 0 comes from row 1.
DoubleTensor DoubleTensor::getMultiDimSlice(const std::vector<int>& starts,
                                            const std::vector<int>& ends,
                                            const std::vector<int>& axes) const
{
  always_assert(starts.size() == ends.size());
  always_assert(starts.size() == axes.size());
  always_assert(!starts.empty());
  DT_ASSERT_AS(starts.size() <= static_cast<size_t>(order()), "starts.size() <= order()");
  std::vector<int> newShape = getShape();
  for (size_t i = 0; i < starts.size(); ++i) {
    const int axis = axes[i];
    always_assert(axis >= 0);
    always_assert(axis < order());
    always_assert(starts.at(i) >= 0);
    always_assert(starts.at(i) < getDimSize(axis));
    always_assert(ends.at(i) <= getDimSize(axis));
    always_assert(starts.at(i) < ends.at(i));
    newShape[axis] = ends[i] - starts[i];
  }

  DoubleTensor result(newShape);
  TensorIterator resultIt(newShape, true);
  TensorIterator sourceIt(getShape(), true);
  // The adaptor shifts the result's coordinates by the starts before setting them in sourceIt, so
  // one loop over the result visits exactly the wanted source elements.
  MultiDimOffsettingTensorIteratorTarget offsetting(sourceIt, axes, starts, false);
  resultIt.setTarget(offsetting);
  double* resultElements = result.data();
  const double* elements = data();
  do {
    resultElements[resultIt.getPos()] = elements[sourceIt.getPos()];
  } while (resultIt.next());
  return result;
}

DoubleTensor DoubleTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  dim = computeDim(dim, order());
  checkNonNegativeDim(dim, "getSlice");
  always_assert(dim < order());
  always_assert(startIndex + sliceDepth <= getDimSize(dim));
  // A slice that spans the whole dimension is an ordinary copy and needs no iterators.
  if (startIndex == 0 && sliceDepth == getDimSize(dim))
    return *this;
  return getMultiDimSlice({startIndex}, {startIndex + sliceDepth}, {dim});
}

// Splits dim into pieces of sliceDepth, with a shorter last piece when it does not divide evenly.
// A size of 7 with depth 3 gives ceil(7 / 3) = 3 slices of sizes 3, 3 and 1.
std::vector<std::shared_ptr<DoubleTensor>> DoubleTensor::getSlices(int dim, int sliceDepth) const
{
  dim = computeDim(dim, order());
  checkNonNegativeDim(dim, "getSlices");
  always_assert(dim < order());
  if (sliceDepth <= 0)
    throw std::invalid_argument("getSlices: slice depth must be positive, got " +
                                std::to_string(sliceDepth));
  const int n = getDimSize(dim);
  const int numSlices = static_cast<int>(std::ceil(static_cast<double>(n) / sliceDepth));
  if (numSlices == 1)
    return {std::make_shared<DoubleTensor>(*this)};

  std::vector<std::shared_ptr<DoubleTensor>> slices;
  std::vector<TensorIterator> sliceIts;
  for (int j = 0; j < numSlices; ++j) {
    std::vector<int> shape = getShape();
    shape[dim] = j + 1 < numSlices ? sliceDepth : n - (numSlices - 1) * sliceDepth;
    slices.push_back(std::make_shared<DoubleTensor>(shape));
    sliceIts.emplace_back(shape, true);
  }
  TensorIterator it(getShape(), true);
  const double* elements = data();
  do {
    // The slice is found (checked) before any element is read: a dimension of
    // size 0 has no slice and fails here.
    const size_t j = static_cast<size_t>(it.getIndex(dim) / sliceDepth);
    DoubleTensor& slice = *slices.at(j);
    slice.data()[sliceIts.at(j).getPos()] = elements[it.getPos()];
    // Within one slice, elements are met in that slice's own storage order, so its iterator has to
    // advance only when it receives an element.
    sliceIts[j].next();
  } while (it.next());
  return slices;
}

// Overwrites part of dim with the slice, growing the tensor when the slice reaches past the end. A
// start of -1 appends. With size 4, start 3 and a slice of 2, end is 5 and the dimension is
// resized to 5 first.
void DoubleTensor::putSlice(int dim, int startIndex, const DoubleTensor& slice)
{
  dim = computeDim(dim, order());
  checkNonNegativeDim(dim, "putSlice");
  always_assert(dim < order());
  assertSameShape(slice, "", dim);
  if (startIndex == -1)
    startIndex = getDimSize(dim);
  // A start beyond the current size is refused, so growing never leaves an unfilled gap before the
  // slice.
  always_assert(startIndex <= getDimSize(dim));
  if (startIndex < 0)
    throw std::invalid_argument("DoubleTensor::putSlice: start index " +
                                std::to_string(startIndex) + " out of range");
  const int end = startIndex + slice.getDimSize(dim);
  if (getDimSize(dim) < end)
    resizeDim(dim, end);

  TensorIterator it(getShape(), true);
  TensorIterator sliceIt(slice.getShape(), true);
  double* elements = data();
  const double* sliceElements = slice.data();
  do {
    const int index = it.getIndex(dim);
    if (index >= startIndex && index < end) {
      elements[it.getPos()] = sliceElements[sliceIt.getPos()];
      sliceIt.next();
    }
  } while (it.next());
}

void DoubleTensor::fillSlice(int dim, int index, double value)
{
  DoubleTensor slice = getSlice(dim, index, 1);
  // The slice serves as a tensor of the right shape; its old values are replaced before it is put
  // back.
  slice.impl.setVal(value);
  putSlice(dim, index, slice);
}

std::shared_ptr<DoubleTensor> DoubleTensor::joinSlices(
    const std::vector<std::shared_ptr<const DoubleTensor>>& slices,
    int dim)
{
  always_assert(!slices.empty());
  for (const auto& slice : slices)
    if (!slice)
      throw std::invalid_argument("DoubleTensor::joinSlices: null slice");
  const DoubleTensor& first = *slices.at(0);
  dim = computeDim(dim, first.order());
  checkNonNegativeDim(dim, "joinSlices");
  always_assert(dim < slices.at(0)->order());
  if (slices.size() == 1)
    return std::make_shared<DoubleTensor>(first);

  std::vector<TensorIterator> sliceIts;
  std::vector<int> ends;
  for (const auto& slice : slices) {
    slice->assertSameShape(first, "", dim);
    sliceIts.emplace_back(slice->getShape(), true);
    ends.push_back((ends.empty() ? 0 : ends.back()) + slice->getDimSize(dim));
  }
  std::vector<int> shape = first.getShape();
  shape[dim] = ends.back();
  auto result = std::make_shared<DoubleTensor>(shape);
  if (result->size() == 0)
    return result;
  TensorIterator it(shape, true);
  double* elements = result->data();
  do {
    const int index = it.getIndex(dim);
    // The ends are running totals, so the first end greater than index names the slice. Sizes 2, 3
    // and 1 give ends 2, 5 and 6, and index 4 belongs to slice 1. A slice of size 0 repeats the
    // previous end and is passed over.
    const size_t i = std::upper_bound(ends.begin(), ends.end(), index) - ends.begin();
    elements[it.getPos()] = slices[i]->data()[sliceIts[i].getPos()];
    sliceIts[i].next();
  } while (it.next());
  return result;
}

void DoubleTensor::removeSlice(int dim, int startIndex, int sliceDepth)
{
  dim = computeDim(dim, order());
  if (dim < 0 || dim >= order())
    throw std::invalid_argument("dim does not exist.");
  if (startIndex < 0 || sliceDepth < 0 || startIndex + sliceDepth > getDimSize(dim))
    throw std::invalid_argument("slice out of range");
  // Removing the whole dimension resets the tensor to the default shape [0]; the sizes of the
  // other dimensions are not kept.
  if (startIndex == 0 && sliceDepth == getDimSize(dim)) {
    *this = DoubleTensor();
    return;
  }
  std::vector<int> newShape = getShape();
  newShape[dim] -= sliceDepth;
  TensorImpl<double> result(newShape);
  TensorIterator it(getShape(), true);
  TensorIterator resultIt(newShape, true);
  const double* elements = data();
  do {
    const int index = it.getIndex(dim);
    // The kept elements come up in the same relative order as in the smaller tensor, so resultIt
    // advances once per kept element.
    if (index < startIndex || index >= startIndex + sliceDepth) {
      result.data()[resultIt.getPos()] = elements[it.getPos()];
      resultIt.next();
    }
  } while (it.next());
  impl = std::move(result);
}

void DoubleTensor::assertShapeEquals(const std::vector<int>& expectedShape) const
{
  TensorUtils::assertShapeEquals(expectedShape, getShape(), 0);
}

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

void DoubleTensor::elementAdd(const DoubleTensor& other)
{
  // Elements are paired by storage position, which matches coordinates only because the shapes are
  // equal.
  assertSameShape(other, "", -1);
  std::transform(data(), data() + size(), other.data(), data(),
                 [](double a, double b) { return b + a; });
}

void DoubleTensor::elementSub(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  std::transform(data(), data() + size(), other.data(), data(),
                 [](double a, double b) { return a - b; });
}

void DoubleTensor::elementMultiply(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  std::transform(data(), data() + size(), other.data(), data(),
                 [](double a, double b) { return b * a; });
}

void DoubleTensor::elementInverse()
{
  double* elements = data();
  for (int i = 0; i < size(); ++i) {
    // Values that isEqual takes for zero at tolerance 1e-10 are refused too, not just an exact 0.
    if (MathUtils::isEqual(elements[i], 0, 1e-10))
      throw std::runtime_error("Cannot apply element-wise inverse on a tensor with zero values");
    elements[i] = 1 / elements[i];
  }
}

void DoubleTensor::addScalar(double x)
{
  std::for_each(data(), data() + size(), [x](double& v) { v += x; });
}

void DoubleTensor::subtractScalar(double x)
{
  std::for_each(data(), data() + size(), [x](double& v) { v -= x; });
}

void DoubleTensor::multiplyScalar(double x)
{
  if (x == 1.0)
    return;
  std::for_each(data(), data() + size(), [x](double& v) { v *= x; });
}

// Scales each slice along dim by its own factor: vals[i] multiplies the elements whose index along
// dim is i, so one value per index is required.
void DoubleTensor::multiplyScalarsDimWise(int dim, const std::vector<double>& vals)
{
  always_assert(order() > dim);
  checkNonNegativeDim(dim, "multiplyScalarsDimWise");
  DT_ASSERT_AS(vals.size() == static_cast<size_t>(getDimSize(dim)),
               "vals.size() == getDimSize(dim)");
  if (size() == 0)
    return;
  TensorIterator it(getShape(), true);
  double* elements = data();
  do {
    elements[it.getPos()] = vals[it.getIndex(dim)] * elements[it.getPos()];
  } while (it.next());
}

// Adds an [n, 1] column to an [n, 1, m] tensor, repeating the same column for each index of the
// last dimension.
void DoubleTensor::addVector(const DoubleTensor& vector)
{
  always_assert(vector.order() == 2);
  always_assert(vector.getDimSize(1) == 1);
  always_assert(order() == 3);
  always_assert(getDimSize(0) == vector.getDimSize(0));
  always_assert(getDimSize(1) == 1);
  for (int i = 0; i < getDimSize(0); ++i)
    for (int j = 0; j < getDimSize(2); ++j)
      at(i, 0, j) = vector.at(i, 0) + at(i, 0, j);
}

// Coefficients run from the constant term upwards, with power holding the current power of x. For
// {1, 2, 3} at x = 2 the sum is 1 + 4 + 12 = 17. An empty list turns the elements into 0.
void DoubleTensor::elementPolyEval(const std::vector<double>& coefficients)
{
  for (double& x : std::span(data(), size())) {
    double result = 0;
    double power = 1;
    for (double c : coefficients) {
      result = power * c + result;
      power = x * power;
    }
    x = result;
  }
}

void DoubleTensor::sign()
{
  std::for_each(data(), data() + size(), [](double& v) {
    // Assigning 0 also turns a negative zero into a positive one. A NaN fails both comparisons and
    // becomes -1.
    if (v == 0)
      v = 0;
    else
      v = v > 0 ? 1 : -1;
  });
}

// Truncates towards zero, which is why the accepted range extends almost one beyond the int
// limits: 2147483647.9 becomes 2147483647. The range test is written negated so that a NaN, for
// which both comparisons are false, is refused as well.
void DoubleTensor::castToInt()
{
  // Checked first, so a value that no int holds leaves the tensor unchanged.
  for (double v : std::span(data(), size()))
    if (!(v > -2147483649.0 && v < 2147483648.0))
      throw std::out_of_range("DoubleTensor::castToInt: the value " + fixedText(v) +
                              " does not fit a 32-bit integer");
  std::for_each(data(), data() + size(),
                [](double& v) { v = static_cast<double>(static_cast<int32_t>(v)); });
}

void DoubleTensor::castToBool()
{
  // A NaN does not equal 0, so it becomes 1.
  std::for_each(data(), data() + size(), [](double& v) { v = v == 0 ? 0 : 1; });
}

double DoubleTensor::sumOfElements()
{
  double sum = 0;
  for (double v : std::span(data(), size()))
    sum += v;
  return sum;
}

// Returns a storage position, not coordinates. With >= the last of equal maxima wins, whereas
// indexOfMinimum keeps the first. An empty tensor, or one holding nothing but NaN or negative
// infinity, gives -1.
int DoubleTensor::argmax() const
{
  const double* elements = data();
  double maximum = std::numeric_limits<double>::lowest();
  int index = -1;
  for (int i = 0; i < size(); ++i) {
    if (elements[i] >= maximum) {
      maximum = elements[i];
      index = i;
    }
  }
  return index;
}

// A NaN fails the comparison and is passed over, so the result does not reveal its presence. An
// empty tensor gives 0.
double DoubleTensor::maxAbs() const
{
  double maximum = 0;
  for (double v : std::span(data(), size()))
    if (std::abs(v) >= maximum)
      maximum = std::abs(v);
  return maximum;
}

void DoubleTensor::transpose(int dim1, int dim2)
{
  always_assert(order() >= 2);
  std::vector<int> dimOrder(order());
  std::iota(dimOrder.begin(), dimOrder.end(), 0);
  // Starting from the identity, two entries are exchanged: dimensions 0 and 2 of three give {2, 1,
  // 0}. Equal arguments leave the identity.
  dimOrder.at(dim1) = dim2;
  dimOrder.at(dim2) = dim1;
  reorderDims(dimOrder);
}

// The sequence runs on through the higher dimensions instead of wrapping within dim. For shape [2,
// 3], dim 0 has step 1 and length 6, so the whole storage shifts by one; dim 1 has step 2 and
// length 3, so two separate sequences rotate.
void DoubleTensor::rotateAlongDim(int dim)
{
  always_assert(dim < order());
  checkNonNegativeDim(dim, "rotateAlongDim");
  if (size() == 0)
    return;
  // For each combination of the lower dimensions, the elements that share it
  // lie step apart in storage; they rotate forward by one as one sequence.
  const int step = storageStep(getShape(), dim);
  const int length = size() / step;
  double* elements = data();
  for (int base = 0; base < step; ++base) {
    double carried = elements[base + (length - 1) * step];
    // The carried value goes into place and the displaced one is carried on. Starting with the
    // last element brings it round to the front without a second buffer.
    for (int m = 0; m < length; ++m)
      std::swap(carried, elements[base + m * step]);
  }
}

// Adds or removes trailing dimensions of size 1, which leaves the storage sequence untouched.
// Reducing the order fails at a larger trailing dimension.
void DoubleTensor::changeOrder(int numDims)
{
  always_assert(numDims > 0);
  if (numDims == order())
    return;
  std::vector<int> newShape = getShape();
  while (static_cast<int>(newShape.size()) < numDims)
    newShape.push_back(1);
  while (static_cast<int>(newShape.size()) > numDims) {
    always_assert(newShape.back() == 1);
    newShape.pop_back();
  }
  impl.reshape(newShape, false);
}

// ---------------------------------------------------------------------------
// Matrix products
// ---------------------------------------------------------------------------

void DoubleTensor::matrixMultiply(const DoubleTensor& other)
{
  // The product goes to a temporary because its shape may differ from this tensor's and the
  // operand is still being read.
  DoubleTensor result;
  getMatrixMultiply(other, result);
  *this = std::move(result);
}

void DoubleTensor::matrixMultiplyLeft(const DoubleTensor& other)
{
  DoubleTensor result;
  other.getMatrixMultiply(*this, result);
  *this = std::move(result);
}

// Selects the product by order: two matrices give a plain product, and a third dimension on either
// side makes it a product per batch. A [2, 3] matrix times a [3, 4, 5] tensor gives [2, 4, 5].
void DoubleTensor::getMatrixMultiply(const DoubleTensor& other, DoubleTensor& result) const
{
  if (order() == 3) {
    getMatrixMultiplyBatch(other, result);
    return;
  }
  always_assert(order() == 2);
  if (other.order() == 3) {
    DoubleTensor batched = *this;
    batched.addDim(2, other.getDimSize(2));
    // addDim fills just batch 0 with the matrix, so it must be copied to the other batches before
    // the batch product reads them.
    batched.duplicateOverDim(2);
    batched.getMatrixMultiplyBatch(other, result);
    return;
  }
  always_assert(other.order() == 2);
  always_assert(getDimSize(1) == other.getDimSize(0));
  const int rows = getDimSize(0);
  const int inner = getDimSize(1);
  const int cols = other.getDimSize(1);
  // Built aside, so that result may be this tensor or other.
  TensorImpl<double> product(std::vector<int>{rows, cols});
  multiplyColumnMajor(data(), other.data(), product.data(), rows, inner, cols);
  result.impl = std::move(product);
}

void DoubleTensor::getMatrixMultiplyBatch(const DoubleTensor& other, DoubleTensor& result) const
{
  // A two-dimensional right operand is repeated for each batch and the method calls itself once
  // more, now with order 3.
  if (other.order() == 2) {
    DoubleTensor batched = other;
    batched.addDim(2, getDimSize(2));
    batched.duplicateOverDim(2);
    getMatrixMultiplyBatch(batched, result);
    return;
  }
  always_assert(other.order() <= 3);
  always_assert(order() == 3);
  always_assert(getDimSize(1) == other.getDimSize(0));
  always_assert(getDimSize(2) == other.getDimSize(2));
  const int rows = getDimSize(0);
  const int inner = getDimSize(1);
  const int cols = other.getDimSize(1);
  const int batches = getDimSize(2);
  TensorImpl<double> product(std::vector<int>{rows, cols, batches});
  // Each batch index holds one column-major matrix of every operand.
  for (int b = 0; b < batches; ++b)
    multiplyColumnMajor(data() + b * rows * inner, other.data() + b * inner * cols,
                        product.data() + b * rows * cols, rows, inner, cols);
  result.impl = std::move(product);
}

// ---------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------

namespace {

void writeShapeLine(std::ostream& out, const std::vector<int>& shape)
{
  out << "Tensor" << PrintUtils::vectorToString(shape) << std::endl;
}

} // namespace

void DoubleTensor::debugPrint(const std::string& title, int verbosity, std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  writeShapeLine(out, getShape());
  // A tensor of order 0, like verbosity 0, prints its shape line without elements.
  if (verbosity == 0 || order() == 0)
    return;
  const StreamFormatGuard guard(out);
  out.precision(getPrintOptions().precision);
  out << impl << std::endl;
}

void DoubleTensor::printDoubleTable(std::ostream& out, bool withHeader) const
{
  if (order() != 2)
    throw std::invalid_argument("Expecting a 2 dimensional tensor as input");
  if (withHeader)
    writeShapeLine(out, getShape());
  const StreamFormatGuard guard(out);
  for (int i = 0; i < getDimSize(0); ++i) {
    for (int j = 0; j < getDimSize(1); ++j) {
      out << std::right << std::setw(getPrintOptions().tableCellWidth);
      PrintUtils::printDouble(out, at(i, j));
    }
    out << std::endl;
  }
}

// Prints a tensor as a table when it has at most two dimensions that matter, and falls back to
// debugPrint otherwise.
void DoubleTensor::nicePrint(std::ostream& out, bool withHeader) const
{
  if (order() == 2) {
    printDoubleTable(out, withHeader);
    return;
  }
  const std::vector<int> shape = getShape();
  const std::vector<int> dims = getDimsFor2dArrayPrint(shape);
  // A table needs at least one row and column; an empty tensor prints its summary.
  if (dims.empty() || size() == 0) {
    debugPrint("", VERBOSITY_REGULAR, out);
    return;
  }
  // The dimensions left out have size 1, so the copy can be reshaped without moving elements. A
  // one-dimensional tensor becomes a single row.
  DoubleTensor table = *this;
  if (dims.size() == 1)
    table.impl.reshape({1, shape[dims[0]]}, false);
  else
    table.impl.reshape({shape[dims[0]], shape[dims[1]]}, false);
  table.printDoubleTable(out, withHeader);
}

std::vector<int> DoubleTensor::getNonTrivialDims(const std::vector<int>& shape)
{
  std::vector<int> dims;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] > 1)
      dims.push_back(static_cast<int>(i));
  return dims;
}

std::vector<int> DoubleTensor::getNonTrivialDims() const { return getNonTrivialDims(getShape()); }

// Chooses the two dimensions to show as rows and columns. [1, 5, 1] gives {1, 2}, a 5 by 1 table,
// and [1, 1, 5] gives {1, 2}, a 1 by 5 table. With three or more sizes above 1 the list is empty,
// which tells nicePrint that no table fits.
std::vector<int> DoubleTensor::getDimsFor2dArrayPrint(const std::vector<int>& shape)
{
  const int n = static_cast<int>(shape.size());
  if (n == 0)
    throw std::invalid_argument("internal error: can't compute 2d array dims for empty shape");
  if (n == 1)
    return {0};
  if (n == 2)
    return {0, 1};
  const std::vector<int> nonTrivial = getNonTrivialDims(shape);
  if (nonTrivial.size() == 2)
    return nonTrivial;
  if (nonTrivial.size() == 1) {
    const int p = nonTrivial[0];
    // A lone larger dimension in last place would pair with itself in the general case below, so
    // the one before it supplies the single row.
    if (p == n - 1)
      return {n - 2, n - 1};
    return {p, n - 1};
  }
  if (nonTrivial.empty())
    return {n - 2, n - 1};
  return {};
}

std::ostream& operator<<(std::ostream& out, const DoubleTensor& tensor)
{
  tensor.debugPrint("", VERBOSITY_LOW, out);
  return out;
}

// ---------------------------------------------------------------------------
// Comparisons and error measures
// ---------------------------------------------------------------------------

namespace {

// Mean of the squared differences in storage order; NaN for no elements.
double meanSquaredError(const double* a, const double* b, int n)
{
  if (n == 0)
    return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  for (int i = 0; i < n; ++i)
    sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum / n;
}

void reportFirstDifference(const std::string& title, int index, double a, double b, double eps)
{
  // Standard output is shared with the rest of the program, so its format is restored once the
  // report is written.
  const StreamFormatGuard guard(std::cout);
  std::cout.precision(8);
  std::cout << "Error in checking diff:" << std::endl;
  std::cout << title << ", at index " << index << ", this value: ";
  writeNumber(std::cout, a);
  std::cout << ", other value: ";
  writeNumber(std::cout, b);
  std::cout << ", diff: ";
  writeNumber(std::cout, std::abs(a - b));
  std::cout << ", epsilon: " << eps << std::endl;
}

} // namespace

// Returns the mean squared error when the tensors match and throws at the first element that does
// not. A negative eps turns the element checks off and just measures.
double DoubleTensor::assertEquals(const DoubleTensor& other,
                                  const std::string& title,
                                  double eps,
                                  bool relative) const
{
  assertSameShape(other, title, -1);
  if (std::isnan(eps))
    throw std::invalid_argument("DoubleTensor::assertEquals: epsilon is NaN");
  const double* a = data();
  const double* b = other.data();
  if (eps < 0)
    return meanSquaredError(a, b, size());
  double sum = 0;
  for (int i = 0; i < size(); ++i) {
    const double d = a[i] - b[i];
    const bool fails =
        std::isnan(d) || (relative ? !MathUtils::isEqual(a[i], b[i], eps) : eps < std::abs(d));
    if (fails) {
      reportFirstDifference(title, i, a[i], b[i], eps);
      throw std::runtime_error("Assert Equals Failed");
    }
    sum += d * d;
  }
  if (size() == 0)
    return std::numeric_limits<double>::quiet_NaN();
  return sum / size();
}

// Prints the error when a title is given. A negative maxAllowed disables the limit, so the call
// just returns the measured error.
double DoubleTensor::testMse(const DoubleTensor& other,
                             const std::string& title,
                             double maxAllowed) const
{
  assertSameShape(other, "", -1);
  if (std::isnan(maxAllowed))
    throw std::invalid_argument("DoubleTensor::testMse: the maximum allowed error is NaN");
  const double mse = meanSquaredError(data(), other.data(), size());
  if (!title.empty()) {
    std::cout << title << " MSE: ";
    writeNumber(std::cout, mse);
    std::cout << std::endl;
  }
  // A NaN error (from NaN elements) never passes; no elements means nothing to fail.
  const bool tooLarge = maxAllowed < mse || (std::isnan(mse) && size() > 0);
  if (maxAllowed >= 0 && tooLarge)
    throw std::runtime_error(title + " MSE too large: " + fixedText(mse) +
                             ", max-allowed: " + fixedText(maxAllowed));
  return mse;
}

void DoubleTensor::calculateError(const DoubleTensor& other,
                                  double& mse,
                                  double& maxAbsError,
                                  int& maxAbsErrorIndex,
                                  double& maxRelError,
                                  int& maxRelErrorIndex) const
{
  // Elements are compared by storage position and the shapes themselves are not checked; extra
  // elements of the other tensor are ignored.
  if (other.size() < size())
    throw std::invalid_argument("DoubleTensor::calculateError: the other tensor has " +
                                std::to_string(other.size()) + " elements, fewer than " +
                                std::to_string(size()));
  mse = 0;
  // Starting below zero lets a difference of 0 count as a maximum, so identical tensors still
  // report an index.
  maxAbsError = -1;
  maxRelError = -1;
  const double* a = data();
  const double* b = other.data();
  for (int i = 0; i < size(); ++i) {
    // A NaN or infinity here against a finite value in the other tensor ends the comparison at
    // once, with both maxima set to the largest double.
    if (!std::isfinite(a[i]) && std::isfinite(b[i])) {
      maxAbsError = std::numeric_limits<double>::max();
      maxRelError = std::numeric_limits<double>::max();
      maxAbsErrorIndex = i;
      maxRelErrorIndex = i;
      return;
    }
    const double d = a[i] - b[i];
    mse += d * d;
    // The strict comparison keeps the first index among equal maxima. The absolute and relative
    // maxima are tracked separately because they may fall on different elements.
    if (std::abs(d) > maxAbsError) {
      maxAbsError = std::abs(d);
      maxAbsErrorIndex = i;
    }
    const double r = MathUtils::getRelativeError(a[i], b[i]);
    if (r > maxRelError) {
      maxRelError = r;
      maxRelErrorIndex = i;
    }
  }
  mse /= size();
}

} // namespace vostrine
