#include "python/PyNumpyConversions.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {

namespace {

// Tensor dimensions are ints; narrowing a larger numpy size would silently
// give a different shape.
std::vector<int> tensorShapeOf(const DoubleArray& array)
{
  constexpr py::ssize_t maxDimSize = std::numeric_limits<int>::max();
  std::vector<int> shape;
  shape.reserve(static_cast<size_t>(array.ndim()));
  for (py::ssize_t d = 0; d < array.ndim(); ++d) {
    const py::ssize_t size = array.shape(d);
    if (size > maxDimSize)
      throw std::invalid_argument("numpy array dimension " + std::to_string(d) + " has size " +
                                  std::to_string(size) + ", above the largest tensor dimension " +
                                  std::to_string(maxDimSize));
    shape.push_back(static_cast<int>(size));
  }
  return shape;
}

} // namespace

DoubleTensor numpyToDoubleTensor(const DoubleArray& array)
{
  // C order is the tensor's logical order; a refused shape fails before the copy.
  return DoubleTensor(tensorShapeOf(array), array.data(), false);
}

py::array_t<double> doubleTensorToNumpy(const DoubleTensor& tensor)
{
  return newArrayFilledBy([&](const auto& newArray) {
    tensor.copyFlattened(newArray(tensor.getShape()), false);
  });
}

} // namespace vostrine
