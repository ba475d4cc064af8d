#include "python/PyBindings.h"

namespace vostrine {

// Will register the list class CTileVector.
void bindCTileVector(py::module_& /*m*/) {}

} // namespace vostrine
