#include "math/TensorImpl.h"

#include "hebase/utils/PrintUtils.h"
#include "math/TensorIterator.h"

namespace vostrine {

namespace {

// Calls visit(storagePos, logicalPos) for every element of a non-empty shape,
// walking the logical (row-major) order when storageOrderDrives is false, else
// the storage order.
template <typename Visit>
void forEachPositionPair(const std::vector<int>& shape, bool storageOrderDrives, Visit visit)
{
  TensorIterator driver(shape, storageOrderDrives);
  TensorIterator follower(shape, !storageOrderDrives);
  driver.setTarget(follower);
  const TensorIterator& storage = storageOrderDrives ? driver : follower;
  const TensorIterator& logical = storageOrderDrives ? follower : driver;
  do {
    visit(storage.getPos(), logical.getPos());
  } while (driver.next());
}

} // namespace

// Both orders agree below order 2. Each walk reads its source sequentially.

template <typename T>
std::vector<T> TensorImpl<T>::getFlattened(bool storageOrder) const
{
  const T* elements = data();
  if (storageOrder || order <= 1 || size() == 0)
    return std::vector<T>(elements, elements + size());
  std::vector<T> flat(size());
  forEachPositionPair(getShape(), true, [&](int storagePos, int logicalPos) {
    flat[logicalPos] = elements[storagePos];
  });
  return flat;
}

template <typename T>
void TensorImpl<T>::setFlattened(const std::vector<T>& vals, bool storageOrder)
{
  always_assert(vals.size() == static_cast<size_t>(size()));
  T* elements = data();
  if (storageOrder || order <= 1 || vals.empty()) {
    std::copy(vals.begin(), vals.end(), elements);
    return;
  }
  forEachPositionPair(getShape(), false, [&](int storagePos, int logicalPos) {
    elements[storagePos] = vals[logicalPos];
  });
}

template class TensorImpl<double>;
template class TensorImpl<std::complex<double>>;

void printVector(std::ostream& out, const std::vector<std::complex<double>>& v, bool withIndices)
{
  PrintUtils::printVectorShortened(out, v, withIndices);
}

namespace {

template <typename T, typename PrintVector>
std::ostream& printTensorImpl(std::ostream& out, const TensorImpl<T>& t, PrintVector printVec)
{
  if (t.getOrder() == 0)
    return out << t.at(0);
  if (t.getOrder() == 1) {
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
