#include "python/PyNumpyConversions.h"
#include "python/PyNumberArrays.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vostrine {

namespace {

constexpr double belowInt = std::numeric_limits<int>::min() - 1.0;
constexpr double aboveInt = std::numeric_limits<int>::max() + 1.0;

/// Whether an int holds value truncated toward zero; NaN does not fit.
/// Doubles are exact at int's bounds, so this is exact.
bool truncatesIntoInt(double value) { return value > belowInt && value < aboveInt; }

/// firstOutsideInt of an object array: Python ints at their values, other
/// objects through float(), as numpy's cast reads them.
std::optional<py::ssize_t> firstObjectOutsideInt(const py::array& objects)
{
  // A tuple: float() may run Python code, which cannot change a tuple.
  const auto elements =
      py::reinterpret_steal<py::object>(PySequence_Tuple(objects.attr("ravel")().ptr()));
  if (!elements) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::ssize_t i = 0;
  for (py::handle element : py::reinterpret_borrow<py::tuple>(elements)) {
    if (PyLong_Check(element.ptr())) {
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(element.ptr(), &overflow);
      if (overflow != 0 || !std::in_range<int>(value))
        return i;
    } else {
      const auto real = py::reinterpret_steal<py::object>(PyNumber_Float(element.ptr()));
      if (!real) {
        PyErr_Clear();
        return std::nullopt;
      }
      if (!truncatesIntoInt(PyFloat_AS_DOUBLE(real.ptr())))
        return i;
    }
    ++i;
  }
  return -1;
}

/// The position in C order of the first value of numbers that an int does
/// not hold once truncated toward zero, or -1; none where numpy does not
/// read them as reals. Integers are compared at their values; text as numpy
/// parses it.
std::optional<py::ssize_t> firstOutsideInt(const py::array& numbers)
{
  switch (numbers.dtype().kind()) {
  case 'b':
  case 'i':
  case 'u': {
    const NumberInput integers = NumberInput::ofArray(numbers);
    if (integers.reading() != NumberInput::Reading::InPlace)
      return std::nullopt;
    return integers.firstNotInt();
  }
  case 'O':
    return firstObjectOutsideInt(numbers);
  default: {
    const auto reals = DoubleArray::Array::ensure(numbers);
    if (!reals)
      return std::nullopt;
    const double* values = reals.data();
    for (py::ssize_t i = 0; i < reals.size(); ++i)
      if (!truncatesIntoInt(values[i]))
        return i;
    return -1;
  }
  }
}

/// The element at a position in C order, as numpy or Python writes it.
std::string elementText(const py::array& numbers, py::ssize_t position)
{
  return py::str(numbers.attr("flat")[py::int_(position)]);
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
    const std::optional<py::ssize_t> outside = firstOutsideInt(*numbers);
    if (!outside)
      return none();
    if (*outside >= 0)
      throw std::overflow_error(elementText(*numbers, *outside) + " does not fit in an int");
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
