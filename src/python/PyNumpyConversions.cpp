#include "python/PyNumpyConversions.h"
#include "python/PyNumberArrays.h"

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace vostrine {

namespace {

/// Throws std::overflow_error unless every value, truncated toward zero,
/// lies in int's range; NaN does not. Doubles are exact at int's bounds, so
/// an integer read as a double is judged exactly.
void requireIntRange(const DoubleArray::Array& reals)
{
  constexpr double below = std::numeric_limits<int>::min() - 1.0;
  constexpr double above = std::numeric_limits<int>::max() + 1.0;
  const double* values = reals.data();
  for (py::ssize_t i = 0; i < reals.size(); ++i) {
    if (!(values[i] > below && values[i] < above)) {
      std::ostringstream message;
      message.precision(17);
      message << values[i] << " does not fit in an int";
      throw std::overflow_error(message.str());
    }
  }
}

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

template <typename T>
CastArray<T> CastArray<T>::ensure(py::handle obj)
{
  const std::optional<py::array> numbers = NumberInput::forRealCast(obj);
  if (!numbers)
    return none();
  if constexpr (std::is_same_v<T, int>) {
    const auto reals = DoubleArray::Array::ensure(*numbers);
    if (!reals)
      return none();
    requireIntRange(reals);
  }
  return CastArray(Array::ensure(*numbers));
}

template class CastArray<double>;
template class CastArray<int>;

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
