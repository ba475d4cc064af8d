#include "python/PyBindings.h"

namespace vostrine {

// Will register the class Padding2d.
void bindPadding2d(py::module_& /*m*/) {}

} // namespace vostrine
