#include "python/PyBindings.h"

#include "hebase/DeviceType.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace vostrine {

void bindDeviceType(py::module_& m)
{
  py::enum_<DeviceType> cls(m, "DeviceType", "Device types for CTile/PTile compute.");
  cls.value("DEVICE_CPU", DEVICE_CPU).value("DEVICE_GPU", DEVICE_GPU).export_values();
  // Device types are unsigned 32-bit values: replace the constructor taken from
  // the library's signed storage so that negative values are refused. Values the
  // signed storage cannot hold would come back as other numbers; refuse them too.
  py::delattr(cls, "__init__");
  cls.def(py::init([](uint32_t value) {
            if (value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
              throw std::invalid_argument("DeviceType value out of range: " +
                                          std::to_string(value));
            return static_cast<DeviceType>(value);
          }),
          py::arg("value"));
}

} // namespace vostrine
