#include "python/PyBindings.h"

namespace vostrine {

// Will register the enumerations RotationSetType and ConjugationSupport and the class PublicFunctions.
void bindPublicFunctions(py::module_& /*m*/) {}

} // namespace vostrine
