#include "python/PyBindings.h"

namespace vostrine {

// Will register the class AesKey.
void bindAesKey(py::module_& /*m*/) {}

} // namespace vostrine
