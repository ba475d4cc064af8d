/*
 * Binds the base class that gives Python objects their text form, both on request and through
 * repr.
 */
#include "python/PyBindings.h"

#include "hebase/utils/Printable.h"

#include <memory>

namespace vostrine {

void bindPrintable(py::module_& m)
{
  // The default verbosity is converted to a Python object during this call, so its enum must be
  // registered earlier.
  py::class_<Printable, std::shared_ptr<Printable>>(m, "Printable")
      .def("to_string", &Printable::toString, py::arg("verbosity") = VERBOSITY_REGULAR,
           R"(
           Convert object to string.

           :param verbosity: Verbosity level (default=VERBOSITY_REGULAR).
           :type verbosity: Verbosity
           :return: The printed form of the object.
           :rtype: str
           )")
      .def("__repr__", [](const Printable& p) { return p.toString(VERBOSITY_REGULAR); });
}

} // namespace vostrine
