#include "python/PyBindings.h"

namespace vostrine {

// Will register the class NativeFunctionEvaluator.
void bindNativeFunctionEvaluator(py::module_& /*m*/) {}

} // namespace vostrine
