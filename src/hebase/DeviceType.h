#ifndef VOSTRINE_HEBASE_DEVICETYPE_H
#define VOSTRINE_HEBASE_DEVICETYPE_H

#include <cstdint>
#include <utility>

namespace vostrine {

/// Kind of device that holds a ciphertext or plaintext.
enum DeviceType : int32_t
{
  DEVICE_CPU = 0,
  DEVICE_GPU = 1
};

/// A device: its type and its id among the devices of that type.
using Device = std::pair<DeviceType, int>;

} // namespace vostrine

#endif
