#include "python/PyBindings.h"

namespace vostrine {

// Will register the class TTEncoder.
void bindTTEncoder(py::module_& /*m*/) {}

} // namespace vostrine
