#include "python/PyBindings.h"

namespace vostrine {

// Will register the class Encoder.
void bindEncoder(py::module_& /*m*/) {}

} // namespace vostrine
