/*
 * Makes the plaintext tile class available to Python: construction on a context, copying, moving
 * between devices and a test for zeros. A tile depends on its context, so each way of making one
 * here also ties the context's lifetime to the new Python object. Tile has to be registered before
 * this runs, since it is named as the base class.
 */
#include "python/PyBindings.h"
#include "python/PyTileSupport.h"

#include "hebase/PTile.h"

#include <memory>

namespace vostrine {

void bindPTile(py::module_& m)
{
  // In the lifetime policies index 1 is the object under construction, 2 its first argument and 0
  // a returned value. The context constructor can name the context directly as argument 2. The
  // copies receive only another tile, so they use keep_context_alive on the new object instead;
  // dropping it could leave a copy whose context Python has already freed.
  py::class_<PTile, Tile, std::shared_ptr<PTile>>(m, "PTile", R"(
      A class representing an encoded (unencrypted) plaintext.
      It's called a PTile because from a high-level point of view
      we'll usually use several of these combined for holding a more complicated
      object such as a matrix.
      )")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
           A constructor from HeContext, constructs an empty object.

           :param he: The heContext.
           :type he: HeContext
           )")
      .def(py::init([](const PTile& src) { return std::make_shared<PTile>(src); }),
           py::arg("src"), keep_context_alive<1>(), R"(
           Copy constructor.

           :param src: Object to copy.
           :type src: PTile
           )")
      .def("to_device", &PTile::toDevice, py::arg("type"), py::arg("device_id") = 0, R"(
           Move this PTile to another device.

           :param type: The device type to move to.
           :type type: DeviceType
           :param device_id: The id of the device, from 0 to n-1 where n is the
                             number of devices of that type (default=0).
           :type device_id: int
           )")
      .def("get_current_device", &PTile::getCurrentDevice, R"(
           Returns the current device of this PTile.

           :rtype: DeviceType, int
           )")
      .def("is_all_zeroes", &PTile::isAllZeroes, R"(
           Returns true if this PTile encodes all zeroes plaintext,
           and false otherwise.

           :rtype: bool
           )")
      .def("__copy__", [](const PTile& self) { return PTile(self); }, keep_context_alive<0>())
      .def(
          "__deepcopy__", [](const PTile& self, const py::dict&) { return PTile(self); },
          keep_context_alive<0>());
}

} // namespace vostrine
