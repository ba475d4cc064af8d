/*
 * Wraps the tracking bootstrap with a check for empty input before it and a report of the
 * ciphertexts to the MockupContext after it. The context passed to the constructor is kept by the
 * base class and cast back when needed.
 */
#include "hebase/mockup/MockupBootstrapEvaluator.h"
#include "hebase/utils/TimerSection.h"

#include "hebase/CTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/VostrineTimer.h"

#include <stdexcept>
#include <string>

namespace vostrine {

MockupBootstrapEvaluator::MockupBootstrapEvaluator(const MockupContext& he,
                                                   const BootstrapConfig& config)
    : TrackingBootstrapEvaluator(he, config)
{}

MockupBootstrapEvaluator::~MockupBootstrapEvaluator() = default;

void MockupBootstrapEvaluator::bootstrap(CTile& c) const
{
  TimerSection section("MockupBootstrapEvaluator::bootstrap");
  if (c.isEmpty())
    throw std::runtime_error("MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
  const auto& mockup = dynamic_cast<const MockupContext&>(he);
  // The qualified name selects the base version; a plain call would recurse into this override.
  TrackingBootstrapEvaluator::bootstrap(c);
  mockup.updateBsSeenValues(c.getAbstractCiphertext());
}

void MockupBootstrapEvaluator::bootstrapReal(CTile& a, CTile& b) const
{
  TimerSection section("MockupBootstrapEvaluator::bootstrapReal");
  // Both are tested before either is bootstrapped, so an empty b leaves a unchanged.
  if (a.isEmpty() || b.isEmpty())
    throw std::runtime_error("MockupBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  const auto& mockup = dynamic_cast<const MockupContext&>(he);
  TrackingBootstrapEvaluator::bootstrapReal(a, b);
  // Reached only if the bootstrap did not throw, so a failed one adds nothing to the seen values.
  mockup.updateBsSeenValues(a.getAbstractCiphertext());
  mockup.updateBsSeenValues(b.getAbstractCiphertext());
}

} // namespace vostrine
