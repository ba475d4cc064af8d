#include "python/PyBindings.h"

namespace vostrine {

// Will register the class MockupContext.
void bindMockupContext(py::module_& /*m*/) {}

} // namespace vostrine
