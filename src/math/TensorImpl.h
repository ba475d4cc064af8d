#ifndef VOSTRINE_MATH_TENSORIMPL_H
#define VOSTRINE_MATH_TENSORIMPL_H

#include "hebase/utils/Assert.h"
#include "math/TensorUtils.h"
#include "seal/util/bufferpool.h"

// Boost 1.74's tensor headers write "inline template<...>", which GCC 12
// refuses; an empty BOOST_UBLAS_INLINE (its own documented switch) avoids it.
// Member functions defined in class stay inline regardless.
#ifndef BOOST_UBLAS_INLINE
#define BOOST_UBLAS_INLINE
#endif
#include <boost/numeric/ublas/tensor.hpp>

#include <algorithm>
#include <complex>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vostrine {

/// The pool's allocator, except that an element made without a value is left
/// uninitialised: storage about to be overwritten whole is not zero-filled
/// first. Storage that must hold zeros is given them explicitly.
template <typename T>
class StorageAllocator : public seal::util::PoolAllocator<T>
{
public:
  template <typename U>
  struct rebind
  {
    using other = StorageAllocator<U>;
  };

  StorageAllocator() noexcept = default;

  template <typename U>
  StorageAllocator(const StorageAllocator<U>&) noexcept
  {}

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
  {
    ::new (static_cast<void*>(p)) U;
  }

  template <typename U, typename... Args>
  void construct(U* p, Args&&... args)
  {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// Element store of the dense tensors. Order 0 keeps a single scalar, order 1
/// a std::vector, order 2 and more a uBLAS tensor in first-order (column-major)
/// layout. Exactly the storage selected by the order holds the elements.
///
/// The storage sequence (the order of the elements in memory) is what every
/// reshape preserves; for order >= 2 dimension 0 varies fastest.
template <typename T>
class TensorImpl
{
public:
  /// Pooled: tensors of a few tiles' values are made and dropped on every call.
  using Storage = std::vector<T, StorageAllocator<T>>;
  using UblasTensor = boost::numeric::ublas::tensor<T, boost::numeric::ublas::first_order, Storage>;

  /// Shape [0]: order 1 with no elements.
  TensorImpl() : TensorImpl(std::vector<int>{0}) {}

  /// Zero-filled tensor of the shape. Negative sizes throw
  /// std::invalid_argument; a zero size at order >= 2 throws std::length_error.
  explicit TensorImpl(const std::vector<int>& shape);

  /// A tensor of the shape holding vals: size() values in storage order or
  /// in logical order, copied once into storage that is not zero-filled
  /// first. The shape is checked as above before anything is copied.
  TensorImpl(const std::vector<int>& shape, const T* vals, bool storageOrder);

  /// Changes the shape keeping the storage sequence: element k stays element k
  /// for every k below both counts, new elements are zero. Unless
  /// allowSizeChange, the element count must stay the same. On failure the
  /// tensor is unchanged.
  void reshape(const std::vector<int>& newShape, bool allowSizeChange);

  int size() const;
  int getOrder() const { return order; }
  /// Empty for order 0.
  std::vector<int> getShape() const;
  int getDimSize(int dim) const;

  /// Every element becomes val; the shape is kept.
  void setVal(const T& val);

  /// The elements in storage order, or in logical (row-major, last dimension
  /// fastest) order.
  std::vector<T> getFlattened(bool storageOrder) const;
  /// Writes the size() elements to out, in storage order or in logical order.
  void copyFlattened(T* out, bool storageOrder) const;
  /// Sets every element from vals, which holds size() values in storage order
  /// or in logical order.
  void setFlattened(const std::vector<T>& vals, bool storageOrder);
  void setFlattened(const T* vals, bool storageOrder);

  /// The storage sequence as contiguous memory of size() elements.
  T* data();
  const T* data() const;

  /// The uBLAS storage; it holds the elements only at order >= 2.
  const UblasTensor& getUblasTensor() const { return tensor; }

  /// One index: the element at that storage position. Several indices: the
  /// element at that multi-index. Out-of-range indices throw std::out_of_range.
  template <typename... Is>
  const T& at(int i, Is... is) const;

  template <typename... Is>
  T& at(int i, Is... is)
  {
    return const_cast<T&>(std::as_const(*this).at(i, is...));
  }

  /// The element count of a shape. Negative sizes, or more than INT_MAX
  /// elements, throw std::invalid_argument.
  static int checkedElementCount(const std::vector<int>& shape);

private:
  UblasTensor tensor;
  Storage vec;
  T scalar{};
  int order = 1;

  void reshapeToScalar();
  void reshapeToVector(int length);
  void reshapeToTensor(const std::vector<int>& newShape);

  size_t flatPosition(int i) const;
  template <typename... Is>
  size_t multiIndexPosition(int i, Is... is) const;
};

template <typename T>
template <typename... Is>
const T& TensorImpl<T>::at(int i, Is... is) const
{
  static_assert((std::is_integral_v<Is> && ...), "indices must be integers");
  if (order == 0) {
    always_assert(i == 0);
    always_assert(sizeof...(is) == 0);
    return scalar;
  }
  if (order == 1) {
    always_assert(sizeof...(is) == 0);
    return vec.at(i);
  }
  if constexpr (sizeof...(is) == 0)
    return tensor[flatPosition(i)];
  else
    return tensor[multiIndexPosition(i, is...)];
}

template <typename T>
size_t TensorImpl<T>::flatPosition(int i) const
{
  if (i < 0 || i >= size())
    throw std::out_of_range("TensorImpl::at: storage position " + std::to_string(i) +
                            " outside a tensor of " + std::to_string(size()) + " elements");
  return static_cast<size_t>(i);
}

template <typename T>
template <typename... Is>
size_t TensorImpl<T>::multiIndexPosition(int i, Is... is) const
{
  const int indexes[] = {i, static_cast<int>(is)...};
  constexpr int count = 1 + static_cast<int>(sizeof...(is));
  if (count > order)
    throw std::out_of_range("TensorImpl::at: " + std::to_string(count) +
                            " indices for a tensor of order " + std::to_string(order));
  size_t pos = 0;
  for (int d = 0; d < count; ++d) {
    if (indexes[d] < 0 || static_cast<size_t>(indexes[d]) >= tensor.extents()[d])
      throw std::out_of_range("TensorImpl::at: index " + std::to_string(indexes[d]) +
                              " outside dimension " + std::to_string(d) + " of shape " +
                              TensorUtils::shapeToString(getShape(), -1));
    pos += static_cast<size_t>(indexes[d]) * tensor.strides()[d];
  }
  return pos;
}

template <typename T>
TensorImpl<T>::TensorImpl(const std::vector<int>& shape)
{
  checkedElementCount(shape);
  order = static_cast<int>(shape.size());
  if (order == 1)
    vec.assign(shape[0], T{});
  else if (order >= 2)
    tensor = UblasTensor(TensorUtils::toExtents(shape), T{});
}

template <typename T>
TensorImpl<T>::TensorImpl(const std::vector<int>& shape, const T* vals, bool storageOrder)
{
  checkedElementCount(shape);
  order = static_cast<int>(shape.size());
  // Elements made without a value stay uninitialised until vals fill them.
  if (order == 1)
    vec.resize(shape[0]);
  else if (order >= 2)
    tensor = UblasTensor(TensorUtils::toExtents(shape));
  setFlattened(vals, storageOrder);
}

template <typename T>
int TensorImpl<T>::checkedElementCount(const std::vector<int>& shape)
{
  long long count = 1;
  for (int s : shape) {
    if (s < 0)
      throw std::invalid_argument("Negative dimension size in shape " +
                                  TensorUtils::shapeToString(shape, -1));
    count *= s;
    if (count > std::numeric_limits<int>::max())
      throw std::invalid_argument("Tensor shape " + TensorUtils::shapeToString(shape, -1) +
                                  " has too many elements");
  }
  return static_cast<int>(count);
}

template <typename T>
void TensorImpl<T>::reshape(const std::vector<int>& newShape, bool allowSizeChange)
{
  const int newCount = checkedElementCount(newShape);
  if (!allowSizeChange && newCount != size())
    throw std::runtime_error("Trying to reshape a tensor of shape " +
                             TensorUtils::shapeToString(getShape(), -1) + " with " +
                             std::to_string(size()) + " elements to a new shape " +
                             TensorUtils::shapeToString(newShape, -1) + " with " +
                             std::to_string(newCount) + " elements");
  if (newShape.empty())
    reshapeToScalar();
  else if (newShape.size() == 1)
    reshapeToVector(newShape[0]);
  else
    reshapeToTensor(newShape);
}

template <typename T>
void TensorImpl<T>::reshapeToScalar()
{
  if (order == 0)
    return;
  scalar = size() > 0 ? data()[0] : T{};
  vec = Storage();
  tensor = UblasTensor();
  order = 0;
}

template <typename T>
void TensorImpl<T>::reshapeToVector(int length)
{
  if (order == 1) {
    vec.resize(length, T{});
    return;
  }
  Storage newVec(length, T{});
  std::copy_n(data(), std::min(size(), length), newVec.begin());
  vec = std::move(newVec);
  tensor = UblasTensor();
  order = 1;
}

template <typename T>
void TensorImpl<T>::reshapeToTensor(const std::vector<int>& newShape)
{
  // Built first: a zero size throws here, leaving the tensor unchanged.
  const auto extents = TensorUtils::toExtents(newShape);
  if (order >= 2) {
    tensor.reshape(extents);
  } else {
    UblasTensor newTensor(extents, T{});
    std::copy_n(data(), std::min(size(), static_cast<int>(newTensor.size())), newTensor.data());
    tensor = std::move(newTensor);
    vec = Storage();
  }
  order = static_cast<int>(newShape.size());
}

template <typename T>
int TensorImpl<T>::size() const
{
  if (order == 0)
    return 1;
  if (order == 1)
    return static_cast<int>(vec.size());
  return static_cast<int>(tensor.size());
}

template <typename T>
std::vector<int> TensorImpl<T>::getShape() const
{
  std::vector<int> shape;
  for (int d = 0; d < order; ++d)
    shape.push_back(getDimSize(d));
  return shape;
}

template <typename T>
int TensorImpl<T>::getDimSize(int dim) const
{
  always_assert(order > 0);
  if (order == 1) {
    always_assert(dim == 0);
    return static_cast<int>(vec.size());
  }
  if (dim < 0 || dim >= order)
    throw std::out_of_range("TensorImpl::getDimSize: dimension " + std::to_string(dim) +
                            " outside a tensor of order " + std::to_string(order));
  return static_cast<int>(tensor.extents()[dim]);
}

template <typename T>
void TensorImpl<T>::setVal(const T& val)
{
  std::fill_n(data(), size(), val);
}

template <typename T>
T* TensorImpl<T>::data()
{
  return const_cast<T*>(std::as_const(*this).data());
}

template <typename T>
const T* TensorImpl<T>::data() const
{
  if (order == 0)
    return &scalar;
  if (order == 1)
    return vec.data();
  return tensor.data();
}

/// The shortened bracketed list (or, withIndices, the " [k]=" item form) of
/// complex values, by the rule of PrintUtils::printDoubleArray.
void printVector(std::ostream& out, const std::vector<std::complex<double>>& v, bool withIndices);

/// Order 0: the scalar; order 1: the shortened list; order >= 2: uBLAS's own form.
std::ostream& operator<<(std::ostream& out, const TensorImpl<double>& t);
std::ostream& operator<<(std::ostream& out, const TensorImpl<std::complex<double>>& t);

extern template class TensorImpl<double>;
extern template class TensorImpl<std::complex<double>>;

} // namespace vostrine

#endif
