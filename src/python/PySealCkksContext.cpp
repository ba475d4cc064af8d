/*
 * Lets Python create and set up a CKKS context in two steps. The scaling mode has to be settled
 * between construction and init, and the accurate scale can be asked for only after init with that
 * mode on.
 */
#include "python/PyBindings.h"

#include "hebase/seal/SealCkksContext.h"

#include <memory>

namespace vostrine {

void bindSealCkksContext(py::module_& m)
{
  // HeContext must be registered before this runs, or pybind11 rejects the unknown base class. The
  // shared_ptr holder lets C++ code share ownership of a context that Python created.
  py::class_<SealCkksContext, HeContext, std::shared_ptr<SealCkksContext>>(
      m, "SealCkksContext", "An implementation of HeContext using the SEAL CKKS backend.")
      .def(py::init<>(),
           "Creates a new, uninitialized SEAL CKKS context, with accurate scaling on.")
      .def("init", &SealCkksContext::init, py::arg("req"), R"(
           Initializes the context according to the requirement (e.g. its
           security_level and num_slots).

           :param req: The configuration requirement.
           :type req: HeConfigRequirement
           :raises RuntimeError: if the requirement cannot be fulfilled.
           )")
      .def("set_use_accurate_scaling", &SealCkksContext::setUseAccurateScaling,
           py::arg("use_accurate_scaling"), R"(
           Enables or disables the accurate scaling mode (enabled by default).
           Cannot be called after initialization.
           )")
      .def("get_use_accurate_scaling", &SealCkksContext::getUseAccurateScaling,
           "Whether accurate scaling mode is on.")
      .def("get_accurate_scale", &SealCkksContext::getAccurateScale, py::arg("chain_index"), R"(
           The accurate scale to use at the chain index. Only with accurate
           scaling on, and not before initialization.
           )");
}

} // namespace vostrine
