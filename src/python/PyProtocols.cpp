#include "python/PyBindings.h"

namespace vostrine {

// Will register the enumeration ProtocolType (exported) and the classes Protocol, InitProtocol and DecryptProtocol.
void bindProtocols(py::module_& /*m*/) {}

} // namespace vostrine
