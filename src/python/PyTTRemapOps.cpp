#include "python/PyBindings.h"

namespace vostrine {

// Will register the class TTRemapOps.
void bindTTRemapOps(py::module_& /*m*/) {}

} // namespace vostrine
