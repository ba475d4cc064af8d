#ifndef VOSTRINE_PYTHON_PYNUMPYCONVERSIONS_H
#define VOSTRINE_PYTHON_PYNUMPYCONVERSIONS_H

#include "math/DoubleTensor.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace vostrine {

namespace py = pybind11;

/// A float64 array parameter. In pybind11's pass without conversions only a
/// C-contiguous float64 array matches; in the pass with conversions numpy
/// casts (forced) whatever it can into a new C-ordered float64 array.
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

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

#endif
