#include "python/PyBindings.h"

#include "hebase/DeviceType.h"

namespace vostrine {

void bindDeviceType(py::module_& m)
{
  py::enum_<DeviceType>(m, "DeviceType", "Device types for CTile/PTile compute.")
      .value("DEVICE_CPU", DEVICE_CPU)
      .value("DEVICE_GPU", DEVICE_GPU)
      .export_values();
}

} // namespace vostrine
