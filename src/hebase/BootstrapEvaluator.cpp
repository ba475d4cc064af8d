/*
 * Checks once, on construction, that the context and the settings allow bootstrapping, then
 * forwards each call to the backend evaluator.
 */
#include "hebase/BootstrapEvaluator.h"

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractBootstrapEvaluator.h"
#include "hebase/utils/Assert.h"

#include <stdexcept>

namespace vostrine {

// The backend evaluator is created before the delegated constructor makes its checks, so an
// exception from its creation comes first.
BootstrapEvaluator::BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config)
    : BootstrapEvaluator(he, config, he.createAbstractBootstrapEvaluator(config))
{}

BootstrapEvaluator::BootstrapEvaluator(const HeContext& he,
                                       const BootstrapConfig& config,
                                       std::shared_ptr<AbstractBootstrapEvaluator> impl)
    : impl(std::move(impl))
{
  if (!he.getTraits().getSupportsCKKSBootstrapping())
    throw std::runtime_error("Expecting HeContext that supports CKKS Bootstrapping, and given " +
                             he.getLibraryName() + "-" + he.getSchemeName());
  if (config.slot2coefViaFFT && !config.coef2slotViaFFT)
    throw std::runtime_error("!coef2slotViaFFT & slot2coefViaFFT not supported together");
  // The parameter of the same name was moved from in the initializer list; this-> reaches the
  // member that now holds the pointer.
  always_assert(this->impl != nullptr);
}

void BootstrapEvaluator::bootstrap(CTile& c) const
{
  impl->bootstrap(c);
}

void BootstrapEvaluator::bootstrapReal(CTile& a, CTile& b) const
{
  impl->bootstrapReal(a, b);
}

void BootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  impl->bootstrapMockup(c);
}

} // namespace vostrine
