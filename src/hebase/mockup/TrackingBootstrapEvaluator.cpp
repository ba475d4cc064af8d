/*
 * Simulates bootstrapping by rewriting chain indexes and counting the operation. The constructor
 * settles one target chain index, which moveToTarget later gives to the ciphertexts. Both
 * bootstrap methods cast their tiles first, move them to the GPU in hybrid mode, update them, and
 * then switch them back.
 */
#include "hebase/mockup/TrackingBootstrapEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/mockup/TrackingCiphertext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/Assert.h"

#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

TrackingCiphertext& trackingCipherOf(CTile& c)
{
  // A reference cast throws std::bad_cast for a ciphertext of another backend, so callers need no
  // null test.
  return dynamic_cast<TrackingCiphertext&>(c.getAbstractCiphertext());
}

} // namespace

TrackingBootstrapEvaluator::TrackingBootstrapEvaluator(const TrackingContext& he,
                                                       const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config)
{
  always_assert(getHeContext().getTraits().getSupportsCKKSBootstrapping());
  const int target = he.getChainIndexAfterBootstrapping();
  // The parameter hides the member of the same name, hence this->. With a context target of 9, a
  // configured -1 becomes 9, 9 is accepted and 8 throws.
  if (this->config.targetChainIndex == -1)
    this->config.targetChainIndex = target;
  else if (this->config.targetChainIndex != target)
    throw std::invalid_argument(
        "The given BootstrapConfig specifies a target chain index of " +
        std::to_string(this->config.targetChainIndex) +
        ", while the target chain index of the given HE context is " + std::to_string(target));
}

TrackingBootstrapEvaluator::~TrackingBootstrapEvaluator() = default;

void TrackingBootstrapEvaluator::moveToTarget(std::initializer_list<TrackingCiphertext*> ciphers,
                                              RunStats::OperationType type) const
{
  const auto& tracking = dynamic_cast<const TrackingContext&>(he);
  const int target = config.targetChainIndex;
  tracking.addChainIndex(target);
  for (TrackingCiphertext* cipher : ciphers)
    cipher->setStoredChainIndex(target);
  // Counted at the target index, not the one the ciphertext came from. The first element is
  // dereferenced, so the list must not be empty.
  tracking.increaseOpCounter(type, target, (*ciphers.begin())->getCurrentDevice().first);
}

void TrackingBootstrapEvaluator::bootstrap(CTile& c) const
{
  // Cast before anything changes.
  TrackingCiphertext& cipher = trackingCipherOf(c);
  const Device previous = moveToGpuIfHybrid(c);
  moveToTarget({&cipher}, RunStats::bootstrap);
  switchBackFromGpuIfHybrid(c, previous);
}

void TrackingBootstrapEvaluator::bootstrapReal(CTile& a, CTile& b) const
{
  if (!he.getTraits().getSupportsBootstrapReal())
    throw std::runtime_error(
        "HE scheme does not support bootstrap optimization for two ciphertexts at once");
  // Both casts come before either move, so a wrong second operand leaves the first one on its
  // device.
  TrackingCiphertext& cipherA = trackingCipherOf(a);
  TrackingCiphertext& cipherB = trackingCipherOf(b);
  const Device previousA = moveToGpuIfHybrid(a);
  const Device previousB = moveToGpuIfHybrid(b);
  moveToTarget({&cipherA, &cipherB}, RunStats::bootstrapReal);
  switchBackFromGpuIfHybrid(a, previousA);
  switchBackFromGpuIfHybrid(b, previousB);
}

} // namespace vostrine
