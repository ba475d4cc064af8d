#ifndef VOSTRINE_HEBASE_MOCKUP_DEBUGHALVES_H
#define VOSTRINE_HEBASE_MOCKUP_DEBUGHALVES_H

// What DebugCiphertext and DebugPlaintext do alike to their two halves, one
// of each of the DebugContext's two contexts.

#include "hebase/utils/WrittenBytes.h"

#include <iostream>
#include <memory>

namespace vostrine::debughalves {

/// fresh, a new half, moved to the device of like.
template <typename Half>
std::shared_ptr<Half> onDeviceOf(std::shared_ptr<Half> fresh, const Half& like)
{
  const auto device = like.getCurrentDevice();
  fresh->toDevice(device.first, device.second);
  return fresh;
}

/// Saves first, then second; returns the bytes written.
template <typename Half>
std::streamoff saveBoth(std::ostream& out, const Half& first, const Half& second)
{
  return countWrittenBytes(out, [&](std::ostream& counted) {
    first.save(counted);
    second.save(counted);
  });
}

} // namespace vostrine::debughalves

#endif
