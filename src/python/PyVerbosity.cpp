/*
 * Exposes the verbosity levels to Python as an enum and also exports its values into the module,
 * so both spellings reach them.
 */
#include "python/PyBindings.h"

#include "hebase/utils/Printable.h"

namespace vostrine {

void bindVerbosity(py::module_& m)
{
  py::enum_<Verbosity>(m, "Verbosity", "Verbosity levels.")
      .value("VERBOSITY_NONE", VERBOSITY_NONE)
      .value("VERBOSITY_LOW", VERBOSITY_LOW)
      .value("VERBOSITY_REGULAR", VERBOSITY_REGULAR)
      .value("VERBOSITY_DETAILED", VERBOSITY_DETAILED)
      .value("VERBOSITY_EXTRA_DETAILED", VERBOSITY_EXTRA_DETAILED)
      .export_values();
}

} // namespace vostrine
