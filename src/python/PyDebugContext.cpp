#include "python/PyBindings.h"

#include "hebase/mockup/DebugContext.h"

#include <memory>

namespace vostrine {

namespace {

// The library holds the two contexts by reference; the deleter holds them by
// shared pointer, so they live until the debug context itself is destroyed.
std::shared_ptr<DebugContext> makeDebugContext(std::shared_ptr<HeContext> he1,
                                               std::shared_ptr<HeContext> he2,
                                               double diffThreshold)
{
  // None converts to an empty pointer; refuse it as an argument of the wrong type.
  if (he1 == nullptr || he2 == nullptr)
    throw py::type_error("DebugContext(): he1 and he2 must be HeContext objects, not None");
  return std::shared_ptr<DebugContext>(
      new DebugContext(*he1, *he2, diffThreshold, false),
      [he1, he2](DebugContext* he) { delete he; });
}

} // namespace

void bindDebugContext(py::module_& m)
{
  py::class_<DebugContext, HeContext, std::shared_ptr<DebugContext>>(m, "DebugContext")
      .def_property("diff_threshold", &DebugContext::getEps, &DebugContext::setEps)
      .def(py::init(&makeDebugContext), py::arg("he1"), py::arg("he2"),
           py::arg("diff_threshold") = 1e-5, R"(
           Builds a context that activates the two given contexts and compares
           their results. Keeps both contexts alive.

           :param he1: The first context.
           :type he1: HeContext
           :param he2: The second context.
           :type he2: HeContext
           :param diff_threshold: The largest difference allowed in a comparison.
                                  Defaults to 1e-5.
           :type diff_threshold: float
           )")
      .def("init", &DebugContext::init, py::arg("req"), R"(
           Initializes the context according to the requirement, then the two
           contexts it compares.

           :param req: The configuration requirement.
           :type req: HeConfigRequirement
           :raises RuntimeError: if the requirement cannot be fulfilled or the
                                 context is already initialized.
           )");
}

} // namespace vostrine
