#include "python/PyBindings.h"

namespace vostrine {

// Will register the class EncryptedBatch.
void bindEncryptedBatch(py::module_& /*m*/) {}

} // namespace vostrine
