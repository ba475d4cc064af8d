/*
 * Acts as factory and rule keeper for the data-less backend. The objects it creates hold a
 * reference to it, so it must outlive them, and they consult its traits and top chain index
 * whenever they change. Accepted chain indexes come back through reachChainIndex, which feeds both
 * the abort rule and the statistics. The top chain index comes from the requirement, so init has
 * to precede work that depends on it.
 */
#include "hebase/mockup/EmptyContext.h"

#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyEncoder.h"
#include "hebase/mockup/EmptyPlaintext.h"
#include "hebase/mockup/TrackingBootstrapEvaluator.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/Constants.h"

#include <stdexcept>

namespace vostrine {

namespace {

// Being noreturn, it lets functions with a return type, such as getSignature, consist of this call
// alone.
[[noreturn]] void notImplemented() { throw std::runtime_error("Not implemented"); }

} // namespace

EmptyContext::EmptyContext()
{
  traits.setSupportsCKKSBootstrapping(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  // Together with the explicit chain indexes above, this makes ciphertexts compare the chain
  // indexes of their operands.
  traits.setAutomaticallyManagesChainIndices(false);
  traits.setArithmeticRequiresEqualChainIndices(true);
  traits.setIsDebugEmpty(true);
}

EmptyContext::~EmptyContext() = default;

void EmptyContext::saveImpl(std::ostream&, const PublicFunctions&) const { notImplemented(); }

void EmptyContext::loadImpl(std::istream&) { notImplemented(); }

void EmptyContext::init(const HeConfigRequirement& req)
{
  // Taken before HeContext::init, because the state to return to is the one from before any of the
  // requirement was applied.
  BaseState before = captureBaseState();
  HeContext::init(req);
  // Run for every requirement: without bootstrapping it only refuses automatic
  // bootstrapping, which would otherwise fail at the first multiplication.
  try {
    initBootstrap();
  } catch (...) {
    // A refused bootstrap set-up leaves the context uninitialised, so that
    // init may be tried again.
    restoreBaseState(std::move(before));
    throw;
  }
}

bool EmptyContext::isConfigRequirementFeasible(const HeConfigRequirement&) const
{
  notImplemented();
}

std::shared_ptr<AbstractCiphertext> EmptyContext::createAbstractCipher() const
{
  return std::make_shared<EmptyCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> EmptyContext::createAbstractPlain() const
{
  return std::make_shared<EmptyPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> EmptyContext::getEncoder() const
{
  return std::make_shared<EmptyEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator> EmptyContext::createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const
{
  return std::make_shared<TrackingBootstrapEvaluator>(*this, config);
}

void EmptyContext::saveSecretKey(std::ostream&, bool) { notImplemented(); }

void EmptyContext::loadSecretKey(std::istream&, bool) { notImplemented(); }

std::string EmptyContext::getLibraryName() const { return EMPTY_LIBRARY_NAME; }

std::string EmptyContext::getSchemeName() const { return EMPTY_SCHEME_NAME; }

std::string EmptyContext::getSignature() const { notImplemented(); }

int EmptyContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  // -1 stands for unset and becomes 0, so bootstrapping is then allowed from any chain index; a
  // configured 3 is returned as 3.
  const int configured = getBootstrapConfig().minChainIndexForBootstrapping;
  return configured == -1 ? 0 : configured;
}

int EmptyContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  const int configured = getBootstrapConfig().targetChainIndex;
  return configured == -1 ? 4 : configured;
}

void EmptyContext::imitateTraits(const HeTraits& other)
{
  TrackingContext::imitateTraits(other);
  // Must follow the copy, which could clear the mark. followAbortBehaviour relies on the mark to
  // recognise a context it can cast to EmptyContext.
  traits.setIsDebugEmpty(true);
}

// The three traits move together: if chain indexes were hidden but not managed, or managed but
// required to be equal, the objects would act on contradictory rules.
void EmptyContext::setSupportsChainIndices(bool supports)
{
  traits.setSupportsExplicitChainIndices(supports);
  traits.setAutomaticallyManagesChainIndices(!supports);
  traits.setArithmeticRequiresEqualChainIndices(supports);
}

void EmptyContext::setChainIndexToAbort(int chainIndex)
{
  // The bound is strict because a threshold equal to the top would raise the flag for an object
  // that has not yet used up any level.
  always_assert(chainIndex < getTopChainIndex());
  chainIndexToAbort = chainIndex;
}

void EmptyContext::enableAbort()
{
  if (getAutomaticBootstrapping())
    return;
  // A top of 60 gives the threshold 10. A top of 50 gives 0, 49 gives -1, which is the off value,
  // and smaller tops give negative thresholds that no chain index from 0 upwards reaches.
  setChainIndexToAbort(getTopChainIndex() - 50);
}

void EmptyContext::followAbortBehaviour(const HeContext& other)
{
  if (!other.getTraits().getIsDebugEmpty())
    return;
  // The reference cast would throw std::bad_cast for another type, hence the trait test first. The
  // copied threshold must still lie below this context's own top.
  setChainIndexToAbort(dynamic_cast<const EmptyContext&>(other).getChainIndexToAbort());
}

void EmptyContext::reachChainIndex(int chainIndex) const
{
  // With a threshold of 10, chain index 11 passes and 10 raises the flag.
  if (chainIndexToAbort != -1 && chainIndex <= chainIndexToAbort)
    raiseAbortFlag();
  addChainIndex(chainIndex);
}

} // namespace vostrine
