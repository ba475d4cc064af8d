#include "python/PyBindings.h"

namespace vostrine {

// Will register the class TTShape.
void bindTTShape(py::module_& /*m*/) {}

} // namespace vostrine
