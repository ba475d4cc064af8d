#include "python/PyBindings.h"

namespace vostrine {

// Will register the class SealCkksContext.
void bindSealCkksContext(py::module_& /*m*/) {}

} // namespace vostrine
