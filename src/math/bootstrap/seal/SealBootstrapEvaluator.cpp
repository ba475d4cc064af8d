#include "math/bootstrap/seal/SealBootstrapEvaluator.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <stdexcept>

namespace vostrine {

namespace {

// q, the prime of chain index 0, to which the bootstrap reduces.
uint64_t firstPrimeOf(const HeContext& he)
{
  return he.getModulusChain()->at(0);
}

} // namespace

// The members are built first (the encoder and the context's figures are
// read before anything is checked), then the context's capability is checked,
// so that a context without CKKS bootstrapping fails whatever the
// configuration asks.
//
// Complex data always takes the dense coefficient-to-slot matrix, which
// changes the cost; the target is resolved only after that adjustment, so
// that a raised ciphertext sits exactly at the top of the chain.

SealBootstrapEvaluator::SealBootstrapEvaluator(const HeContext& he,
                                               const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config),
      utils(),
      encoder(he),
      numSlots(he.slotCount()),
      firstPrime(firstPrimeOf(he))
{
  // Only a context that announces CKKS bootstrapping can run it.
  always_assert(getHeContext().getTraits().getSupportsCKKSBootstrapping());
  if (this->config.range != DEFAULT_RANGE)
    throw std::invalid_argument("Seal supports only default BootstrapRange");
  if (this->config.supportComplexData)
    this->config.coef2slotViaFFT = false;
  if (this->config.targetChainIndex == -1)
    this->config.targetChainIndex =
      he.getTopChainIndex() - SealBootstrapUtils::getExpectedBSCost(this->config, numSlots);
}

SealBootstrapEvaluator::~SealBootstrapEvaluator() = default;

void SealBootstrapEvaluator::bootstrap(CTile&) const
{
  throw std::runtime_error("SealBootstrapEvaluator::bootstrap is not implemented yet");
}

} // namespace vostrine
