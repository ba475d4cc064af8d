#include "python/PyBindings.h"

namespace vostrine {

// Will register the class HeTraits with its eighteen flag properties.
void bindHeTraits(py::module_& /*m*/) {}

} // namespace vostrine
