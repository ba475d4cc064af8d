#include "python/PyBindings.h"

#include "hebase/utils/SaveableBasic.h"

#include <memory>
#include <sstream>

namespace vostrine {

namespace {

py::bytes saveToBuffer(const SaveableBasic& object)
{
  std::ostringstream out;
  object.save(out);
  return py::bytes(std::move(out).str());
}

void loadFromBuffer(SaveableBasic& object, const py::bytes& buf) { loadFromBytes(object, buf); }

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
           :type buf: bytes
           )");
}

} // namespace vostrine
