#include "python/PyBindings.h"

namespace vostrine {

// Will register the class DoubleTensor with its numpy conversions.
void bindDoubleTensor(py::module_& /*m*/) {}

} // namespace vostrine
