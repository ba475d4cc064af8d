#ifndef VOSTRINE_PYTHON_PYNUMBERARRAYS_H
#define VOSTRINE_PYTHON_PYNUMBERARRAYS_H

// Reading the numbers of a numpy array (or of a built-in buffer seen as one)
// in place, in one pass, instead of element by element through Python
// objects; and the one classification of an argument that every caster of
// numbers asks, so that no two of them read the same numbers differently.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace vostrine {

namespace py = pybind11;

/// The elements of one type of a NumberView, by position. A bool is its
/// byte's truth, 0 or 1 whatever the byte holds.
template <typename E>
class StridedElements
{
public:
  using value_type = E;

  StridedElements(const char* first, py::ssize_t stride) : first(first), stride(stride) {}

  E operator[](py::ssize_t i) const
  {
    const char* element = first + i * stride;
    if constexpr (std::is_same_v<E, bool>)
      return *reinterpret_cast<const std::uint8_t*>(element) != 0;
    else
      return *reinterpret_cast<const E*>(element);
  }

private:
  const char* first;
  py::ssize_t stride;
};

/// The numbers of a numpy array (exactly numpy.ndarray, no subclass), or of a
/// memoryview, array.array or bytearray seen through numpy, in C order, read
/// where they are: native, aligned elements of bool, integers of 1 to 8
/// bytes, float32, float64, complex64 or complex128, in one dimension or
/// C-contiguous. Any other object or element type has no view.
class NumberView
{
public:
  /// The view of obj, if it has one; with oneDimension, only of a
  /// one-dimensional array.
  static std::optional<NumberView> of(py::handle obj, bool oneDimension);

  /// numpy's kind of the elements: 'b', 'i', 'u', 'f' or 'c'.
  char kind() const { return kind_; }
  py::ssize_t itemSize() const { return itemSize_; }
  py::ssize_t size() const { return size_; }
  /// Whether the elements come from a built-in buffer, whose items Python
  /// reads as int and float objects where numpy would give its own scalars.
  bool fromBuiltinBuffer() const { return builtin; }

  /// Calls visit(StridedElements<E>) with E the elements' C++ type; returns
  /// what visit returns.
  template <typename Visit>
  auto visit(Visit&& visit) const;

private:
  py::array array;
  const char* first;
  py::ssize_t stride;
  py::ssize_t size_;
  py::ssize_t itemSize_;
  char kind_;
  bool builtin;

  /// array is one-dimensional, or C-contiguous.
  NumberView(py::array array, bool fromBuiltin);

  template <typename E, typename Visit>
  auto visitAs(Visit& visit) const
  {
    return visit(StridedElements<E>(first, stride));
  }

  /// visitAs the integer type of the elements' size.
  template <typename I8, typename I16, typename I32, typename I64, typename Visit>
  auto visitInteger(Visit& visit) const
  {
    switch (itemSize_) {
    case 1:
      return visitAs<I8>(visit);
    case 2:
      return visitAs<I16>(visit);
    case 4:
      return visitAs<I32>(visit);
    default:
      return visitAs<I64>(visit);
    }
  }
};

template <typename Visit>
auto NumberView::visit(Visit&& visit) const
{
  switch (kind_) {
  case 'b':
    return visitAs<bool>(visit);
  case 'i':
    return visitInteger<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(visit);
  case 'u':
    return visitInteger<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(visit);
  case 'f':
    return itemSize_ == 4 ? visitAs<float>(visit) : visitAs<double>(visit);
  default:
    return itemSize_ == 8 ? visitAs<std::complex<float>>(visit)
                          : visitAs<std::complex<double>>(visit);
  }
}

/// An argument of a caster of numbers, classified once: whether its numbers
/// are read in place (and of which kind and size), one by one as Python
/// objects, or not at all.
class NumberInput
{
public:
  enum class Reading
  {
    InPlace,   ///< numbers(), in one pass
    ByElement, ///< the Python objects of elements(), one by one
    Refused,   ///< no numbers: text, datetimes, memory Python cannot read
  };

  /// obj as a list of numbers: a numpy array of one dimension or a built-in
  /// buffer in place where it has a NumberView, any other sequence by
  /// element. A built-in buffer whose items Python cannot read is refused,
  /// as the list of its items would be.
  static NumberInput ofList(py::handle obj);

  /// obj as numpy makes an array of it (any shape, read in C order; a
  /// subclass as its data): numbers of a numeric kind in place, objects by
  /// element, other kinds refused. A built-in buffer that numpy cannot read
  /// (memoryview formats 'n', 'N', 'P') is read as the list of its items, and
  /// an object array as the array numpy makes of the list of its elements.
  static NumberInput ofArray(py::handle obj);

  /// The array numpy makes of obj, as ofArray finds it, for a reader that
  /// casts it whole into reals by numpy's forced cast (which also parses
  /// text and converts objects); none where that cast would not keep the
  /// values (complex numbers, datetimes and timedeltas) or would not end
  /// (objects that are object arrays).
  static std::optional<py::array> forRealCast(py::handle obj);

  /// obj as a parameter of one number reads it: a numpy scalar, or a numpy
  /// array of one element (with conversions only, unless it has no
  /// dimension), as the Python bool, int, float or complex of its kind and
  /// value, and an object array as the object it holds; none for a number of
  /// no such kind (datetimes, timedeltas, text) or an array of another size.
  /// Any other object is itself.
  static std::optional<py::object> single(py::handle obj, bool convert);
  /// Whether obj is a Python int, bool, float or complex (no subclass), which
  /// single gives back as it is.
  static bool isPythonNumber(py::handle obj)
  {
    const PyTypeObject* type = Py_TYPE(obj.ptr());
    return type == &PyLong_Type || type == &PyBool_Type || type == &PyFloat_Type ||
           type == &PyComplex_Type;
  }

  Reading reading() const { return reading_; }
  /// The numbers read in place.
  const NumberView& numbers() const { return *view; }
  /// The sequence whose items are read by element.
  py::handle elements() const { return sequence; }
  /// The position of the first number read in place that is not an integer
  /// an int holds (bools are), or -1. A pass over them.
  py::ssize_t firstNotInt() const;
  /// Whether the numbers read in place are all integers that an int holds
  /// (true when there are none).
  bool integersFitInt() const { return firstNotInt() < 0; }
  /// Whether the numbers read in place are complex ones, which a form that
  /// reads only reals does not take (an empty array holds none).
  bool holdsComplexNumbers() const;

private:
  Reading reading_ = Reading::Refused;
  std::optional<NumberView> view;
  py::object sequence;

  NumberInput() = default;
  explicit NumberInput(NumberView numbers);
  explicit NumberInput(py::object items);
};

} // namespace vostrine

#endif
