/*
 * Gives Python a bytes form of library objects: saving collects what the object writes to a
 * stream, and loading fills an existing object from a Python buffer.
 */
#include "python/PyBindings.h"

#include "hebase/utils/SaveableBasic.h"

#include <memory>

namespace vostrine {

namespace {

// The result is py::bytes because pybind11 would decode a returned std::string as UTF-8, which
// fails on binary data.
py::bytes saveToBuffer(const SaveableBasic& object)
{
  return saveToBytes([&](std::ostream& out) { object.save(out); });
}

void loadFromBuffer(SaveableBasic& object, const py::buffer& buf) { loadFromPyBuffer(object, buf); }

} // namespace

void bindSaveableBasic(py::module_& m)
{
  py::class_<SaveableBasic, Printable, std::shared_ptr<SaveableBasic>>(m, "SaveableBasic")
      .def("save_to_buffer", &saveToBuffer, R"(
           Saves this object into a buffer.

           :return: A memory buffer holding the saved object.
           :rtype: bytes
           )")
      .def("load_from_buffer", &loadFromBuffer, py::arg("buf"), R"(
           Loads this object from a buffer.

           :param buf: The memory buffer to load from.
           :type buf: bytes-like (bytes, bytearray, memoryview), read in place
           )");
}

} // namespace vostrine
