#include "python/PyBindings.h"

namespace vostrine {

// Will register the class DataPacking.
void bindDataPacking(py::module_& /*m*/) {}

} // namespace vostrine
