/*
 * Supplies what a bootstrapping backend inherits: two optional operations that throw unless
 * overridden, and a pair of helpers that bracket work on a tile. moveToGpuIfHybrid returns the
 * device held before any move, and the caller must keep that value and pass it to
 * switchBackFromGpuIfHybrid to undo the move.
 */
#include "hebase/impl/AbstractBootstrapEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"

#include <stdexcept>

namespace vostrine {

AbstractBootstrapEvaluator::AbstractBootstrapEvaluator(const HeContext& he,
                                                       const BootstrapConfig& config)
    : he(he), config(config)
{}

AbstractBootstrapEvaluator::~AbstractBootstrapEvaluator() = default;

void AbstractBootstrapEvaluator::bootstrapReal(CTile&, CTile&) const
{
  throw std::runtime_error("bootstrapReal not implemented");
}

void AbstractBootstrapEvaluator::bootstrapMockup(CTile&) const
{
  throw std::runtime_error("bootstrapMockup not implemented");
}

Device AbstractBootstrapEvaluator::moveToGpuIfHybrid(CTile& c) const
{
  const Device current = c.getCurrentDevice();
  if (he.getHybridDeviceUtilization() && current.first == DEVICE_CPU) {
    const int numGpus = he.getNumDevicesOfType(DEVICE_GPU);
    // Drawing from an empty range would be undefined; say so instead.
    if (numGpus < 1)
      throw std::runtime_error("Hybrid device utilization requires at least one GPU device");
    c.toDevice(DEVICE_GPU, MathUtils::randInt(0, numGpus - 1));
  }
  return current;
}

void AbstractBootstrapEvaluator::switchBackFromGpuIfHybrid(CTile& c, const Device& previous) const
{
  // Only the device type is compared, so a tile that went from one GPU to another stays where it
  // is.
  if (c.getCurrentDevice().first == previous.first)
    return;
  always_assert(he.getHybridDeviceUtilization());
  c.toDevice(previous.first, previous.second);
}

} // namespace vostrine
