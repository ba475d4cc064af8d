#include "python/PyBindings.h"

namespace vostrine {

// Will register the docstring and members of CTileTensor.
void bindCTileTensorMethods(py::module_& /*m*/) {}

} // namespace vostrine
