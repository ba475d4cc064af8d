#include "python/PyBindings.h"

namespace vostrine {

// Will register the enumerations EvalType and SigmoidType and the class FunctionEvaluator.
void bindFunctionEvaluator(py::module_& /*m*/) {}

} // namespace vostrine
