/*
 * Gives simulated plaintexts a stored chain index and a device, and counts their operations in the
 * context. Saving and loading pass the stored index to the context's field helpers, together with
 * a callback that counts. That callback asks the virtual getChainIndex, so a derived class decides
 * the index counted at.
 */
#include "hebase/mockup/TrackingPlaintext.h"

#include "hebase/mockup/TrackingContext.h"

namespace vostrine {

TrackingPlaintext::TrackingPlaintext(const TrackingContext& he) : AbstractPlaintext(he), trackingHe(he) {}

std::streamoff TrackingPlaintext::save(std::ostream& out) const
{
  return TrackingContext::saveChainIndexField(out, chainIndex,
                                              [this](std::ostream&) { increaseOpCounter(RunStats::pSave); });
}

std::streamoff TrackingPlaintext::load(std::istream& in)
{
  return TrackingContext::loadChainIndexField(in, chainIndex,
                                              [this] { increaseOpCounter(RunStats::pLoad); });
}

void TrackingPlaintext::toDevice(DeviceType type, int id)
{
  deviceType = type;
  deviceId = id;
}

Device TrackingPlaintext::getCurrentDevice() const
{
  return {deviceType, deviceId};
}

void TrackingPlaintext::increaseOpCounter(RunStats::OperationType type) const
{
  trackingHe.increaseOpCounter(type, getChainIndex(), deviceType, 1);
}

} // namespace vostrine
