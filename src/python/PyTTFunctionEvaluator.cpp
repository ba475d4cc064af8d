#include "python/PyBindings.h"

namespace vostrine {

// Will register the class TTFunctionEvaluator.
void bindTTFunctionEvaluator(py::module_& /*m*/) {}

} // namespace vostrine
