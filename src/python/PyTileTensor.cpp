#include "python/PyBindings.h"

namespace vostrine {

// Will register the enumeration LazyMode and the docstring and members of TileTensor.
void bindTileTensor(py::module_& /*m*/) {}

} // namespace vostrine
