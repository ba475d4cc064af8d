#include "python/PyBindings.h"

namespace vostrine {

// Will register the class EncryptedData.
void bindEncryptedData(py::module_& /*m*/) {}

} // namespace vostrine
