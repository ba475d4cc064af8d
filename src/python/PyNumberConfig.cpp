#include "python/PyBindings.h"

namespace vostrine {

// Will register the enumerations NumberSize and NumberSigned and the class NumberConfig.
void bindNumberConfig(py::module_& /*m*/) {}

} // namespace vostrine
