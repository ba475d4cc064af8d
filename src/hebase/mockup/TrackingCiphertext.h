#ifndef VOSTRINE_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H

#include "hebase/RunStats.h"
#include "hebase/impl/AbstractCiphertext.h"

#include <iostream>

namespace vostrine {

class TrackingContext;

/// Base of the ciphertexts of the tracking backends: a stored chain index
/// and a device, saved as the first field of the body, and the counting of
/// operations into the context at the chain index getChainIndex() reports.
class TrackingCiphertext : public AbstractCiphertext
{
public:
  ~TrackingCiphertext() override = default;

  /// Writes the stored chain index and counts "cSave".
  std::streamoff save(std::ostream& out) const override;
  /// Reads the stored chain index and counts "cLoad"; a failed load leaves
  /// the ciphertext as it was.
  std::streamoff load(std::istream& in) override;

  /// Records the device; nothing moves.
  void toDevice(DeviceType type, int id) override;
  Device getCurrentDevice() const override;

  /// One operation of the type, at getChainIndex() on this device.
  void increaseOpCounter(RunStats::OperationType type) const;
  /// One rotation by the offset, at getChainIndex() on this device.
  void increaseRotationCounter(int rotation) const;

  /// One "cCopy", unless the chain index reads -1: a ciphertext without one
  /// has nothing to count at.
  void countCopy() const override;

  /// Rotations counted as a real backend's hoisted ones: the operations of a
  /// copy rotated each time, but one key-switching decomposition for the
  /// source and none for each rotation's first key rotation.
  std::shared_ptr<const AbstractRotationSource> makeRotationSource() const override;

  /// The chain index as stored, whatever getChainIndex() reports. The
  /// simulated bootstrap sets it directly, without range tests.
  int getStoredChainIndex() const { return chainIndex; }
  void setStoredChainIndex(int ci) { chainIndex = ci; }

  const TrackingContext& getTrackingContext() const { return trackingHe; }

protected:
  explicit TrackingCiphertext(const TrackingContext& he);
  TrackingCiphertext(const TrackingCiphertext& src) = default;

  int chainIndex = -1;
  DeviceType deviceType = DEVICE_CPU;
  int deviceId = 0;
  const TrackingContext& trackingHe;
};

} // namespace vostrine

#endif
