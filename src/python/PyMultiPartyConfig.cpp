#include "python/PyBindings.h"

namespace vostrine {

// Will register the enumeration MultiPartyRole (exported) and the class MultiPartyConfig.
void bindMultiPartyConfig(py::module_& /*m*/) {}

} // namespace vostrine
