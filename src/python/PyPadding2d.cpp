/*
 * Exposes to Python the zero padding of a two-dimensional image, with its four sides as plain
 * writable attributes.
 */
#include "python/PyBindings.h"

#include "math/Padding2d.h"

#include <memory>

namespace vostrine {

void bindPadding2d(py::module_& m)
{
  // The py::arg names label the C++ parameters by position. All four are ints, so a swapped pair
  // would still compile and silently exchange sides for callers using keywords; keep the order
  // left, right, up, down in both the constructor and set.
  py::class_<Padding2d, Printable, std::shared_ptr<Padding2d>>(m, "Padding2d", R"(
      Rows and columns of zeros around a two-dimensional image: up and down pad
      the rows, left and right the columns.
      )")
      .def(py::init<>(), "No padding on any side.")
      .def(py::init<int, int, int, int>(), py::arg("left"), py::arg("right"), py::arg("up"),
           py::arg("down"), "The padding of each side.")
      .def_readwrite("left", &Padding2d::left)
      .def_readwrite("right", &Padding2d::right)
      .def_readwrite("up", &Padding2d::up)
      .def_readwrite("down", &Padding2d::down)
      .def("all_zero", &Padding2d::allZero, "Whether all four sides are 0.")
      .def("set", &Padding2d::set, py::arg("left"), py::arg("right"), py::arg("up"),
           py::arg("down"), "Sets all four sides.")
      .def("get_max_left_right", &Padding2d::getMaxLeftRight, "The larger of left and right.")
      .def("get_max_up_down", &Padding2d::getMaxUpDown, "The larger of up and down.");
}

} // namespace vostrine
