#ifndef VOSTRINE_MATH_COMPLEXTENSOR_H
#define VOSTRINE_MATH_COMPLEXTENSOR_H

#include "math/DoubleTensor.h"
#include "math/TensorImpl.h"

#include <complex>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

namespace vostrine {

/// A dense n-dimensional tensor of complex numbers, the twin of DoubleTensor.
/// Its particular job is complex packing: two real values of one dimension in
/// one complex element (createPacked, unpack).
///
/// Storage order has dimension 0 fastest; flat lists in logical order are
/// row-major. Element access by one index is by storage position.
class ComplexTensor
{
public:
  using Complex = std::complex<double>;

  /// Shape [0]: order 1, no elements.
  ComplexTensor();
  ComplexTensor(std::initializer_list<int> shape);
  explicit ComplexTensor(const std::vector<int>& shape);

  int size() const { return impl.size(); }
  int getOrder() const { return impl.getOrder(); }
  int getDimSize(int dim) const { return impl.getDimSize(dim); }
  std::vector<int> getShape() const { return impl.getShape(); }

  template <typename... Is>
  Complex& at(int i, Is... is)
  {
    return impl.at(i, is...);
  }
  template <typename... Is>
  const Complex& at(int i, Is... is) const
  {
    return impl.at(i, is...);
  }

  /// Reshapes to shape (any element count), then init(vals, storageOrder).
  void init(const std::vector<int>& shape, const std::vector<Complex>& vals, bool storageOrder);
  /// Fills every element from vals, which must hold size() values, taken in
  /// storage order or in logical order.
  void init(const std::vector<Complex>& vals, bool storageOrder);

  /// storageOrder true keeps the storage sequence, false the logical one.
  /// Only the storage-order form may change the element count; the logical
  /// form refuses a change before touching the tensor.
  void reshape(const std::vector<int>& newShape, bool allowSizeChange, bool storageOrder);
  void reshape(std::initializer_list<int> newShape, bool allowSizeChange, bool storageOrder);
  /// The reshape that keeps the logical (row-major) order.
  void reshapeLastOrder(const std::vector<int>& newShape, bool allowSizeChange);

  std::vector<Complex> getFlattened(bool storageOrder) const;

  /// Packs real along packedDim: from every block of 2*chunkSize consecutive
  /// indexes, the first chunkSize become real parts and the next chunkSize the
  /// imaginary parts. A non-positive chunkSize throws std::invalid_argument, a
  /// packedDim outside the shape std::out_of_range.
  static ComplexTensor createPacked(const DoubleTensor& real, int packedDim, int chunkSize);

  /// The inverse of createPacked, originalSize being the real size of packedDim.
  DoubleTensor unpack(int packedDim, int chunkSize, int originalSize) const;

  /// int32 order, int32 sizes, then each element as real and imaginary float64
  /// in storage order.
  std::streamoff save(std::ostream& out) const;
  /// Reads the form save writes. Sizes are checked before anything is
  /// allocated and truncated data throws; a failed load leaves this tensor as
  /// it was.
  std::streamoff load(std::istream& in);

  /// Title line (when not empty), "Tensor" and the shape, then at a non-zero
  /// verbosity the elements. The stream's format is restored.
  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

private:
  TensorImpl<Complex> impl;
};

/// debugPrint with an empty title at verbosity 1.
std::ostream& operator<<(std::ostream& out, const ComplexTensor& tensor);

} // namespace vostrine

#endif
