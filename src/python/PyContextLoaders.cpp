#include "python/PyBindings.h"

namespace vostrine {

// Will register load_he_context, load_he_context_from_file, load_ctile and load_ctile_from_file.
void bindContextLoaders(py::module_& /*m*/) {}

} // namespace vostrine
