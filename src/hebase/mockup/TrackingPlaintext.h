#ifndef VOSTRINE_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H

#include "hebase/RunStats.h"
#include "hebase/impl/AbstractPlaintext.h"

#include <iostream>

namespace vostrine {

class TrackingContext;

/// Base of the plaintexts of the tracking backends: a stored chain index
/// and a device, saved as the first field of the body, and the counting of
/// operations into the context at the chain index getChainIndex() reports.
class TrackingPlaintext : public AbstractPlaintext
{
public:
  ~TrackingPlaintext() override = default;

  /// Writes the stored chain index and counts "pSave".
  std::streamoff save(std::ostream& out) const override;
  /// Reads the stored chain index and counts "pLoad"; a failed load leaves
  /// the plaintext as it was.
  std::streamoff load(std::istream& in) override;

  /// Records the device; nothing moves.
  void toDevice(DeviceType type, int id) override;
  Device getCurrentDevice() const override;

  /// One operation of the type, at getChainIndex() on this device.
  void increaseOpCounter(RunStats::OperationType type) const;

  /// The chain index as stored, whatever getChainIndex() reports.
  int getStoredChainIndex() const { return chainIndex; }
  void setStoredChainIndex(int ci) { chainIndex = ci; }

  const TrackingContext& getTrackingContext() const { return trackingHe; }

protected:
  explicit TrackingPlaintext(const TrackingContext& he);
  TrackingPlaintext(const TrackingPlaintext& src) = default;

  int chainIndex = -1;
  DeviceType deviceType = DEVICE_CPU;
  int deviceId = 0;
  const TrackingContext& trackingHe;
};

} // namespace vostrine

#endif
