#include "python/PyBindings.h"

namespace vostrine {

// Will register the class DebugContext.
void bindDebugContext(py::module_& /*m*/) {}

} // namespace vostrine
