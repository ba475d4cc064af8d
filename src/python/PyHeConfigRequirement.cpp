#include "python/PyBindings.h"

namespace vostrine {

// Will register the class HeConfigRequirement.
void bindHeConfigRequirement(py::module_& /*m*/) {}

} // namespace vostrine
