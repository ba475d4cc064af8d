#include "python/PyBindings.h"

#include "hebase/FileStorage.h"

#include <memory>

namespace vostrine {

void bindFileStorage(py::module_& m)
{
  py::class_<FileStorage, Storage, std::shared_ptr<FileStorage>>(
      m, "FileStorage", "A file system implementation of Storage.")
      // The flag is taken as an integer (so a bool, never a float); non-zero means true.
      // long, not long long: the module's casters of numbers cover long.
      .def(py::init([](const std::string& rootPath, long create) {
             return std::make_shared<FileStorage>(rootPath, create != 0);
           }),
           py::arg("root_path"), py::arg("create") = false, R"(
           Constructs a new FileStorage.

           :param root_path: The folder where the data is stored.
           :type root_path: str
           :param create: If true, the folder is created if it does not exist, or
                          cleaned if it does. If false, ValueError (invalid_argument)
                          is raised if it does not exist.
           :type create: bool
           )");
}

} // namespace vostrine
