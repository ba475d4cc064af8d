#include "python/PyBindings.h"

namespace vostrine {

// Will register the class objects TileTensor, CTileTensor and PTileTensor, without members.
void declareTileTensorClasses(py::module_& /*m*/) {}

} // namespace vostrine
