#include "python/PyBindings.h"

namespace vostrine {

// Will register the class CTile.
void bindCTile(py::module_& /*m*/) {}

} // namespace vostrine
