#include "python/PyBindings.h"

namespace vostrine {

// Will register the class HeContext with its members.
void bindHeContext(py::module_& /*m*/) {}

} // namespace vostrine
