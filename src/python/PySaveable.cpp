/*
 * Exposes file saving, file loading and storage attachment of Saveable objects to Python. The file
 * calls bind straight to the library, while the two attach calls pass through local wrappers that
 * check for None before handing over the shared pointer. An output storage is attached first, and
 * flush_to_storage then ends the work with it.
 */
#include "python/PyBindings.h"

#include "hebase/Storage.h"
#include "hebase/utils/Saveable.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

// None arrives as an empty pointer. A class without storage support still gets
// the library's own refusal; for the others it is refused here.
void requireStorage(const Saveable& object, const std::shared_ptr<Storage>& storage)
{
  // pybind11 turns std::invalid_argument into a Python ValueError.
  if (storage == nullptr && object.allowsStorage())
    throw std::invalid_argument("storage must be a Storage object, not None");
}

void attachInputStorage(Saveable& object, std::shared_ptr<Storage> storage)
{
  // The check has to come before the move, because a moved-from shared_ptr is empty and would look
  // like None.
  requireStorage(object, storage);
  object.attachInputStorage(std::move(storage));
}

void attachOutputStorage(Saveable& object, std::shared_ptr<Storage> storage)
{
  requireStorage(object, storage);
  object.attachOutputStorage(std::move(storage));
}

} // namespace

void bindSaveable(py::module_& m)
{
  // SaveableBasic must already be registered, since pybind11 looks up the base when it creates the
  // class. There is no constructor, so Python only meets objects of derived classes. loadFromFile
  // is overloaded, hence the overload_cast that picks the file name version.
  py::class_<Saveable, SaveableBasic, std::shared_ptr<Saveable>>(m, "Saveable")
      .def("get_class_name", &Saveable::getClassName,
           "Returns the class name of the Saveable object.")
      .def("save_to_file", &Saveable::saveToFile, py::arg("file_name"), R"(
           Saves this object to a file in binary form.

           :param file_name: The name of the file to write to.
           :type file_name: str
           :return: The number of bytes written.
           :rtype: int
           )")
      .def("load_from_file", py::overload_cast<const std::string&>(&Saveable::loadFromFile),
           py::arg("file_name"), R"(
           Loads this object from a file written by save_to_file.

           :param file_name: The name of the file to load from.
           :type file_name: str
           :return: The number of bytes read.
           :rtype: int
           )")
      .def("attach_input_storage", &attachInputStorage, py::arg("storage"), R"(
           Attaches an input storage. Immediately looks for a header inside the
           storage and verifies it.

           :param storage: The storage object.
           :type storage: Storage
           )")
      .def("attach_output_storage", &attachOutputStorage, py::arg("storage"), R"(
           Attaches an output storage. Immediately writes a header to the storage.

           :param storage: The storage object.
           :type storage: Storage
           )")
      .def("flush_to_storage", &Saveable::flushToStorage, R"(
           For an object attached to an output storage, flushes the remaining
           data into the storage. Must be called once, when the work with the
           object is finished, to complete its storing.
           )");
}

} // namespace vostrine
