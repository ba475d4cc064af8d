#include "python/PyBindings.h"

namespace vostrine {

// Will register the class TrackingContext.
void bindTrackingContext(py::module_& /*m*/) {}

} // namespace vostrine
