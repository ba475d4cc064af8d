#ifndef VOSTRINE_PYTHON_PYNUMPYCONVERSIONS_H
#define VOSTRINE_PYTHON_PYNUMPYCONVERSIONS_H

#include "python/PyNumberCasters.h"

#include "math/DoubleTensor.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace vostrine {

namespace py = pybind11;

/// Aligned too: numpy calls a C-ordered array contiguous at any address, and
/// the library reads the elements as T (one at an odd address is a copy).
constexpr int castArrayFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

/// An array parameter of T (double or int). In pybind11's pass without
/// conversions only a C-contiguous array of T matches; in the pass with
/// conversions numpy casts (forced) whatever it can into a new C-ordered
/// array of T, where that keeps the values: complex numbers, datetimes and
/// timedeltas match no parameter, and an int parameter refuses values whose
/// integer part an int does not hold (floats are truncated).
template <typename T>
class CastArray : public py::array_t<T, castArrayFlags>
{
public:
  using Array = py::array_t<T, castArrayFlags>;

  CastArray() = default;

  /// obj as the parameter reads it with conversions; null where it matches
  /// none. Hides Array::ensure, which would cast any value.
  /// \throws std::overflow_error for an int beyond int's range, naming the
  /// value as given.
  static CastArray ensure(py::handle obj);

private:
  explicit CastArray(Array array) : Array(std::move(array)) {}
  /// The null array, of an argument that matches no parameter.
  static CastArray none() { return CastArray(py::reinterpret_steal<Array>(py::handle())); }
};

using DoubleArray = CastArray<double>;

/// A new tensor of the array's shape holding a copy of its values: element
/// (i0, ..., ik-1) of the array is element (i0, ..., ik-1) of the tensor, and
/// a 0-d array gives an order-0 tensor. A dimension above the largest int, or
/// a shape the tensor refuses, throws std::invalid_argument or
/// std::length_error before anything is copied.
DoubleTensor numpyToDoubleTensor(const DoubleArray& array);

/// A new C-ordered float64 array of the tensor's shape that owns a copy of
/// its values; an order-0 tensor gives a 0-d array.
py::array_t<double> doubleTensorToNumpy(const DoubleTensor& tensor);

/// A new C-ordered float64 array that fill writes: fill is given a function
/// that, given the array's shape, makes the array and returns its memory
/// (uninitialised), which fill then writes whole in C order.
template <typename Fill>
py::array_t<double> newArrayFilledBy(const Fill& fill)
{
  std::optional<py::array_t<double>> array;
  fill([&](const std::vector<int>& shape) {
    array.emplace(std::vector<py::ssize_t>(shape.begin(), shape.end()));
    return array->mutable_data();
  });
  return std::move(*array);
}

/// A new one-dimensional array owning a copy of values.
template <typename T>
py::array_t<T> toNumpy(const std::vector<T>& values)
{
  py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

} // namespace vostrine

namespace pybind11::detail {

template <typename T>
struct pyobject_caster<vostrine::CastArray<T>>
{
  using Array = typename vostrine::CastArray<T>::Array;
  PYBIND11_TYPE_CASTER(vostrine::CastArray<T>, handle_type_name<Array>::name);

  bool load(handle src, bool convert)
  {
    if (!convert && !Array::check_(src))
      return false;
    value = vostrine::CastArray<T>::ensure(src);
    return static_cast<bool>(value);
  }

  static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
};

} // namespace pybind11::detail

#endif
