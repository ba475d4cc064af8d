#include "python/PyBindings.h"

#include "math/DataPacking.h"

#include <memory>

namespace vostrine {

void bindDataPacking(py::module_& m)
{
  // Made in C++ only; Python passes on an object it received.
  py::class_<DataPacking, std::shared_ptr<DataPacking>>(
      m, "DataPacking", "The packing of each item in each batch of an encrypted data.");
}

} // namespace vostrine
