#include "python/PyBindings.h"

namespace vostrine {

// Will register the class PTile.
void bindPTile(py::module_& /*m*/) {}

} // namespace vostrine
