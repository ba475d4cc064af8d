#ifndef VOSTRINE_HEBASE_MOCKUP_DEBUGHALVES_H
#define VOSTRINE_HEBASE_MOCKUP_DEBUGHALVES_H

// What DebugCiphertext and DebugPlaintext do alike to their two halves, one
// of each of the DebugContext's two contexts.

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

/// Saves first, then second: the bytes written, or -1 once out has failed.
template <typename Half>
std::streamoff saveBoth(std::ostream& out, const Half& first, const Half& second)
{
  const std::streampos start = out.tellp();
  first.save(out);
  second.save(out);
  return out ? std::streamoff(out.tellp() - start) : std::streamoff(-1);
}

} // namespace vostrine::debughalves

#endif
