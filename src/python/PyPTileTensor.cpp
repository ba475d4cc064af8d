#include "python/PyBindings.h"

namespace vostrine {

// Will register the docstring and members of PTileTensor.
void bindPTileTensorMethods(py::module_& /*m*/) {}

} // namespace vostrine
