#include "python/PyBindings.h"

namespace vostrine {

// Will register the class Tile.
void bindTile(py::module_& /*m*/) {}

} // namespace vostrine
