#include "python/PyBindings.h"

namespace vostrine {

// Will register the list class ProtocolMessageVector and the class ProtocolMessage.
void bindProtocolMessage(py::module_& /*m*/) {}

} // namespace vostrine
