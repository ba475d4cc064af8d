/*
 * Exposes a vector of CTile to Python as a list-like class, with keepContextsAlive as its hook for
 * context lifetimes.
 */
#include "python/PyBindings.h"
#include "python/PyTileSupport.h"
#include "python/PyVectorClass.h"

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"

namespace vostrine {

void bindCTileVector(py::module_& m)
{
  VectorClass<CTile, &keepContextsAlive>::bind(m, "CTileVector",
                                               "A vector (list) of CTile objects.");
}

} // namespace vostrine
