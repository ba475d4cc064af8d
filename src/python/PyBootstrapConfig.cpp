#include "python/PyBindings.h"

namespace vostrine {

// Will register the class BootstrapConfig with its six fields.
void bindBootstrapConfig(py::module_& /*m*/) {}

} // namespace vostrine
