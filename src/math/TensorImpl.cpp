/*
 * Copies elements between storage order and logical order, and prints tensors. The vector
 * overloads delegate to the pointer ones, which use a plain copy where the two orders agree and a
 * strided copy otherwise.
 */
#include "math/TensorImpl.h"

#include "hebase/utils/PrintUtils.h"
#include "math/impl/StridedCopy.h"

namespace vostrine {

// Both orders agree below order 2.

template <typename T>
std::vector<T> TensorImpl<T>::getFlattened(bool storageOrder) const
{
  std::vector<T> flat(size());
  copyFlattened(flat.data(), storageOrder);
  return flat;
}

// For shape [2, 3], stored elements 1 4 2 5 3 6 come out in logical order as 1 2 3 4 5 6.
template <typename T>
void TensorImpl<T>::copyFlattened(T* out, bool storageOrder) const
{
  if (storageOrder || order <= 1)
    std::copy_n(data(), size(), out);
  else
    copyStrided(data(), out, columnMajorToRowMajor(getShape()));
}

template <typename T>
void TensorImpl<T>::setFlattened(const std::vector<T>& vals, bool storageOrder)
{
  // The pointer overload cannot check the length, so it is checked here.
  always_assert(vals.size() == static_cast<size_t>(size()));
  setFlattened(vals.data(), storageOrder);
}

template <typename T>
void TensorImpl<T>::setFlattened(const T* vals, bool storageOrder)
{
  if (storageOrder || order <= 1)
    std::copy_n(vals, size(), data());
  else
    copyStrided(vals, data(), rowMajorToColumnMajor(getShape()));
}

// These match the extern declarations in the header; the members defined above are available for
// these two element types only.
template class TensorImpl<double>;
template class TensorImpl<std::complex<double>>;

void printVector(std::ostream& out, const std::vector<std::complex<double>>& v, bool withIndices)
{
  PrintUtils::printVectorShortened(out, v, withIndices);
}

namespace {

// The caller passes the list printer, so both element types share the choice by order.
template <typename T, typename PrintVector>
std::ostream& printTensorImpl(std::ostream& out, const TensorImpl<T>& t, PrintVector printVec)
{
  if (t.getOrder() == 0)
    return out << t.at(0);
  if (t.getOrder() == 1) {
    // Copied because the storage has its own allocator, while the printers take a plain
    // std::vector.
    printVec(out, std::vector<T>(t.data(), t.data() + t.size()));
    return out;
  }
  // uBLAS's own layout; its printer lives in the global namespace.
  return ::operator<<(out, t.getUblasTensor());
}

} // namespace

std::ostream& operator<<(std::ostream& out, const TensorImpl<double>& t)
{
  return printTensorImpl(out, t, [](std::ostream& o, const std::vector<double>& v) {
    PrintUtils::printDoubleArray(o, v, false);
  });
}

std::ostream& operator<<(std::ostream& out, const TensorImpl<std::complex<double>>& t)
{
  return printTensorImpl(out, t, [](std::ostream& o, const std::vector<std::complex<double>>& v) {
    printVector(o, v, false);
  });
}

} // namespace vostrine
