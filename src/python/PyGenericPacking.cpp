#include "python/PyBindings.h"

namespace vostrine {

// Will register the enumeration GenericPackingOption and the class GenericPackingConfig.
void bindGenericPacking(py::module_& /*m*/) {}

} // namespace vostrine
