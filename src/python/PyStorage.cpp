#include "python/PyBindings.h"

#include "hebase/Storage.h"
#include "hebase/utils/Saveable.h"

#include <memory>

namespace vostrine {

void bindStorage(py::module_& m)
{
  // Both members take their arguments by position only.
  py::class_<Storage, std::shared_ptr<Storage>>(
      m, "Storage",
      "An abstract class that allows saving Savable objects to storage and loading them from "
      "storage.")
      .def("save", &Storage::save, R"(
           Saves a Saveable object into a buffer of the storage.

           :param sav: The object to save.
           :type sav: Saveable
           :param name: The name of the buffer in the storage.
           :type name: str
           )");
  // Will add load(context, name) once HeContext is bound.
}

} // namespace vostrine
