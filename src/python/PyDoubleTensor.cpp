/*
 * Exposes the dense double tensor to Python as a class built from and read back into numpy arrays.
 * Construction and to_numpy go through free conversion functions, while the in-place addition and
 * the comparison are bound straight to the tensor's own methods. Both conversions copy, so a
 * tensor and the arrays around it share no memory.
 */
#include "python/PyBindings.h"
#include "python/PyNumpyConversions.h"

#include "math/DoubleTensor.h"

#include <memory>

namespace vostrine {

// The unique_ptr holder makes the Python object the sole owner of its tensor, so C++ code cannot
// take shared ownership of it.
void bindDoubleTensor(py::module_& m)
{
  // add_scalar changes the object itself: other Python references to the same tensor see the new
  // values, while an array fetched earlier with to_numpy keeps the old ones. To see the change in
  // numpy, to_numpy has to be called again.
  py::class_<DoubleTensor, std::unique_ptr<DoubleTensor>>(m, "DoubleTensor", R"(
      A dense n-dimensional tensor of doubles.

      Values cross to and from numpy as copies; element (i0, ..., ik-1) of an
      array is element (i0, ..., ik-1) of the tensor.
      )")
      .def(py::init(&numpyToDoubleTensor), R"(
           Builds a tensor of the array's shape holding a copy of its values.

           :param arg0: The values; anything numpy can cast to float64 (a
                        number, nested lists, an array of any real dtype or
                        memory order). Complex numbers, datetimes and
                        timedeltas are refused (TypeError).
           :type arg0: numpy.ndarray[numpy.float64]
           )")
      .def("to_numpy", &doubleTensorToNumpy, R"(
           Returns the tensor's values as a new array.

           :return: A C-ordered array of the tensor's shape that owns a copy
                    of its values.
           :rtype: numpy.ndarray[numpy.float64]
           )")
      .def("add_scalar", &DoubleTensor::addScalar, py::arg("val"), R"(
           Adds a value to every element in place.

           :param val: The value to add.
           :type val: float
           )")
      .def("assert_equals", &DoubleTensor::assertEquals, py::arg("other"), py::arg("title"),
           py::arg("eps") = 1e-05, py::arg("relative") = false, R"(
           Compares this tensor with another element by element.

           :param other: The tensor to compare with.
           :type other: DoubleTensor
           :param title: A title for the report of a failed comparison.
           :type title: str
           :param eps: The tolerance; a negative value checks only the shapes
                       (default=1e-05).
           :type eps: float
           :param relative: Whether the tolerance scales with the larger
                            magnitude of the two elements (default=False).
           :type relative: bool
           :return: The mean of the squared differences.
           :rtype: float
           :raises ValueError: if the shapes differ.
           :raises RuntimeError: at the first element outside the tolerance
                                 (or a NaN difference), after printing it.
           )");
}

} // namespace vostrine
