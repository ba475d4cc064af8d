#include "python/PyBindings.h"

namespace vostrine {

// Will register the enumeration ActionType (exported) and the class TTDim.
void bindTTDim(py::module_& /*m*/) {}

} // namespace vostrine
