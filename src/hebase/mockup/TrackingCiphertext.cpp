/*
 * Stores a chain index and a device for a simulated ciphertext and reports its operations to the
 * context. Counts use the virtual getChainIndex, while saving and loading handle the stored field,
 * so the two may differ. Rotation sources adjust the decomposition count around ordinary rotations
 * of copies.
 */
#include "hebase/mockup/TrackingCiphertext.h"

#include "hebase/impl/AbstractRotationSource.h"
#include "hebase/mockup/TrackingContext.h"

namespace vostrine {

TrackingCiphertext::TrackingCiphertext(const TrackingContext& he) : AbstractCiphertext(he), trackingHe(he) {}

std::streamoff TrackingCiphertext::save(std::ostream& out) const
{
  return TrackingContext::saveChainIndexField(out, chainIndex,
                                              [this](std::ostream&) { increaseOpCounter(RunStats::cSave); });
}

std::streamoff TrackingCiphertext::load(std::istream& in)
{
  return TrackingContext::loadChainIndexField(in, chainIndex,
                                              [this] { increaseOpCounter(RunStats::cLoad); });
}

void TrackingCiphertext::toDevice(DeviceType type, int id)
{
  deviceType = type;
  deviceId = id;
}

Device TrackingCiphertext::getCurrentDevice() const
{
  return {deviceType, deviceId};
}

void TrackingCiphertext::increaseOpCounter(RunStats::OperationType type) const
{
  trackingHe.increaseOpCounter(type, getChainIndex(), deviceType, 1);
}

void TrackingCiphertext::increaseRotationCounter(int rotation) const
{
  trackingHe.increaseRotationCounter(rotation, getChainIndex(), deviceType);
}

namespace {

class TrackingRotationSource : public AbstractRotationSource
{
public:
  explicit TrackingRotationSource(const TrackingContext& he) : he(he)
  {
    // Stands for the one decomposition that the rotations of this source share.
    he.increaseDecompositionCounter(1);
  }

  std::shared_ptr<AbstractCiphertext> rotated(const AbstractCiphertext& source,
                                              int n) const override
  {
    std::shared_ptr<AbstractCiphertext> copy = source.doClone();
    copy->rotate(n);
    // Takes back one decomposition after the rotation of the copy. If three rotations count one
    // each, the total is 1 + 3 - 3 = 1.
    he.increaseDecompositionCounter(-1);
    return copy;
  }

private:
  const TrackingContext& he;
};

} // namespace

std::shared_ptr<const AbstractRotationSource> TrackingCiphertext::makeRotationSource() const
{
  // The source keeps only the context; the ciphertext to rotate is passed to each rotated call.
  return std::make_shared<TrackingRotationSource>(trackingHe);
}

void TrackingCiphertext::countCopy() const
{
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::cCopy);
}

} // namespace vostrine
