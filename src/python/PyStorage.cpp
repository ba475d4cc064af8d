#include "python/PyBindings.h"

#include "hebase/HeContext.h"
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
           )")
      // The loaded object refers to the context, which therefore lives as long.
      .def("load", &Storage::load, py::keep_alive<0, 2>(), R"(
           Loads a Saveable object from a buffer of the storage.

           :param context: The context object.
           :type context: HeContext
           :param name: The name of the buffer in the storage.
           :type name: str
           :return: The loaded object, of its own class.
           )");
}

} // namespace vostrine
