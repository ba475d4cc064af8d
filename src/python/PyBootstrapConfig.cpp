/*
 * Registers BootstrapConfig with a default constructor and writable attributes, so Python creates
 * one first and sets its fields afterwards.
 */
#include "python/PyBindings.h"

#include "hebase/BootstrapConfig.h"

namespace vostrine {

// Each attribute reads and writes the C++ member directly: an assignment only has to convert to
// the member's type, with no range check here.
void bindBootstrapConfig(py::module_& m)
{
  // Registered without its library base: from Python it is a plain record.
  py::class_<BootstrapConfig>(
      m, "BootstrapConfig",
      "A configuration of the bootstrap process via various parameter setups.")
      .def(py::init<>())
      .def_readwrite("support_complex_data", &BootstrapConfig::supportComplexData)
      .def_readwrite("duplicate_real_input", &BootstrapConfig::duplicateRealInput)
      .def_readwrite("target_chain_index", &BootstrapConfig::targetChainIndex)
      .def_readwrite("verbose", &BootstrapConfig::verbose)
      .def_readwrite("store_enc_matrices", &BootstrapConfig::storeEncMatrices)
      .def_readwrite("load_enc_matrices", &BootstrapConfig::loadEncMatrices);
}

} // namespace vostrine
