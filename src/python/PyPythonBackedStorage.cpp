/*
 * Lets Python code act as a storage engine by passing its own handler object to a C++ storage.
 * Because the class is registered under Storage, the result can be used wherever the bindings
 * accept a Storage.
 */
#include "python/PyBindings.h"

#include "python/PythonBackedStorage.h"

#include <memory>

namespace vostrine {

void bindPythonBackedStorage(py::module_& m)
{
  py::class_<PythonBackedStorage, Storage, std::shared_ptr<PythonBackedStorage>>(
      m, "PythonBackedStorage",
      "A class that lets Python code handle load and save operations, to implement a custom "
      "storage engine.")
      // The handler is positional only.
      .def(py::init([](const py::object& handler) {
             // Any Python value converts to py::object, so the parameter type says nothing about
             // the three methods the handler needs. Returning a shared_ptr matches the holder
             // declared above.
             return std::make_shared<PythonBackedStorage>(handler);
           }),
           R"(
           Constructs a storage whose buffers are kept by a Python handler object,
           which must have these three methods:

           get_buffer_for_read(name: str) -> bytes
               Called when a buffer is opened for reading; returns its whole content.
           on_buffer_write_open(name: str)
               Called when a buffer is opened for writing, before anything is written.
           on_buffer_write_close(name: str, data: bytes)
               Called when a buffer opened for writing is closed, with everything
               written to it.

           :param handler: An object of any class that implements the three methods.
           )");
}

} // namespace vostrine
