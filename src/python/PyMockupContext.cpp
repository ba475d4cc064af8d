/*
 * Exposes MockupContext to Python in two phases: the constructor leaves the context unusable, and
 * init must then be called with a requirement.
 */
#include "python/PyBindings.h"

#include "hebase/mockup/MockupContext.h"

#include <memory>

namespace vostrine {

void bindMockupContext(py::module_& m)
{
  // pybind11 needs TrackingContext registered before this runs, or the import fails. The
  // shared_ptr holder lets C++ and Python share ownership.
  py::class_<MockupContext, TrackingContext, std::shared_ptr<MockupContext>>(m, "MockupContext")
      .def(py::init<>(), "Creates a new, uninitialized mockup context.")
      .def("init", &MockupContext::init, py::arg("req"), R"(
           Initializes the context according to the requirement.

           :param req: The configuration requirement (security level 0).
           :type req: HeConfigRequirement
           :raises RuntimeError: if the requirement cannot be fulfilled or the
                                 context is already initialized.
           )");
}

} // namespace vostrine
