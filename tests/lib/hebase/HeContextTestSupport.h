/*
 * Stands in for a real encryption backend so that tests can drive the base context's init, save,
 * load and registration. Options given at construction fix the names and two traits, while public
 * fields let a test move the feasible range or force a load to fail. Init and load both run the
 * base class step first and only then set up bootstrapping. Including the header also registers
 * two instances through an inline variable, which is initialized once per program.
 */
#ifndef VOSTRINE_TESTS_HECONTEXTTESTSUPPORT_H
#define VOSTRINE_TESTS_HECONTEXTTESTSUPPORT_H

// A minimal context for the tests of the context itself: it makes no
// ciphertexts, its feasibility and figures come from its requirement, and its
// saved record appends one marker to the common body.

#include "hebase/BootstrapEvaluator.h"
#include "hebase/HeContext.h"
#include "hebase/impl/AbstractBootstrapEvaluator.h"
#include "hebase/utils/BinIoUtils.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vostrine::ctxtest {

// Written after the common body and compared on load, so a body reader that stops at the wrong
// offset shows up as a mismatch.
constexpr int32_t BODY_MARKER = 0x51a7e;

/// Remembers the configuration it was created with; bootstraps nothing.
class RecordingBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  using AbstractBootstrapEvaluator::AbstractBootstrapEvaluator;
  void bootstrap(CTile&) const override {}
};

struct ProbeOptions
{
  std::string library = "CtxProbe";
  std::string scheme = "Plain";
  bool bootstrapUtils = false;
  bool secretKeySeed = false;
};

class ProbeContext : public HeContext
{
public:
  using Options = ProbeOptions;

  ProbeContext() : ProbeContext(Options{}) {}

  explicit ProbeContext(Options options) : options(std::move(options))
  {
    // The parameter hides the member of the same name and has been moved from, so this-> is what
    // reaches the stored options.
    traits.setSupportsCKKSBootstrapping(this->options.bootstrapUtils);
    traits.setSupportsSecKeySeed(this->options.secretKeySeed);
  }

  // Figures the tests adjust.
  int minFeasibleSlots = 32;
  int maxFeasibleSlots = 1024;
  std::vector<double> maxAllowedValues;
  // Mutable, like the configuration below, because the factory that updates them is const.
  mutable int evaluatorsCreated = 0;
  mutable BootstrapConfig lastEvaluatorConfig;
  bool failBodyLoad = false;

  // Both ends are inclusive: by default 32 and 1024 slots pass, while 31 and 1025 are refused.
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override
  {
    return req.numSlots >= minFeasibleSlots && req.numSlots <= maxFeasibleSlots;
  }
  int getMaxSupportedNumSlots() const override { return maxFeasibleSlots; }
  int getBestFeasibleMulDepth(const HeConfigRequirement&) const override { return 7; }

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override { return nullptr; }
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override { return nullptr; }
  std::shared_ptr<AbstractEncoder> getEncoder() const override { return nullptr; }

  bool hasSecretKey() const override { return initialized; }
  int slotCount() const override { return requirement.numSlots; }
  int getTopChainIndex() const override { return requirement.multiplicationDepth; }
  int getSecurityLevel() const override { return requirement.securityLevel; }
  std::string getLibraryName() const override { return options.library; }
  std::string getSchemeName() const override { return options.scheme; }

  // Conjugation keys are what this backend cannot make.
  bool publicFunctionsSupported(const PublicFunctions& pf) const override
  {
    // Only an explicit TRUE is refused; any other setting of conjugate passes.
    return pf.conjugate != TRUE;
  }

  std::shared_ptr<HeContext> clone() const override
  {
    // Built from the options alone, so a clone starts with the default figures, a zero counter and
    // no initialization.
    return std::make_shared<ProbeContext>(options);
  }

  std::vector<double> getMaxAllowedValues() const override { return maxAllowedValues; }

  int getMinChainIndexForBootstrapping() const override { return 1; }
  // One below the top: a multiplication depth of 5 gives 4.
  int getChainIndexAfterBootstrapping() const override { return getTopChainIndex() - 1; }
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement&) const override
  {
    // These values differ from the plain getter above (minimum 2 against 1), so a test can tell
    // where a configuration came from.
    BootstrapConfig config;
    config.minChainIndexForBootstrapping = 2;
    config.targetChainIndex = 3;
    return config;
  }

  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override
  {
    ++evaluatorsCreated;
    lastEvaluatorConfig = config;
    return std::make_shared<RecordingBootstrapEvaluator>(*this, config);
  }

  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override
  {
    HeContext::saveImpl(out, pf);
    BinIoUtils::writeInt32(out, BODY_MARKER);
  }

  void loadImpl(std::istream& in) override
  {
    HeContext::loadImpl(in);
    const int32_t marker = BinIoUtils::readInt32(in);
    // The stream is tested first because a value from a failed read means nothing. A forced
    // failure strikes here too, after the common body was read and before the evaluator is set up.
    if (!in || marker != BODY_MARKER || failBodyLoad)
      throw std::runtime_error("bad probe body");
    initBootstrapEvaluator();
  }

  void init(const HeConfigRequirement& req) override
  {
    HeContext::init(req);
    initBootstrap();
  }

  // Lets tests install traits as a backend constructor would.
  HeTraits& mutableTraits() { return traits; }

private:
  Options options;
};

inline ProbeOptions probeOptions(std::string library, std::string scheme)
{
  ProbeOptions options;
  options.library = std::move(library);
  options.scheme = std::move(scheme);
  return options;
}

// Two backends in the registry: "CtxProbe_Plain" and "CtxProbeB_Other".
inline const bool probeRegistered =
  HeContext::internalRegisterContext(new ProbeContext()) &&
  HeContext::internalRegisterContext(new ProbeContext(probeOptions("CtxProbeB", "Other")));

// Library and scheme joined by an underscore; these strings must change together with the option
// values above.
inline const std::string PROBE_CODE = "CtxProbe_Plain";
inline const std::string PROBE_B_CODE = "CtxProbeB_Other";

// The default of 64 slots lies inside the probe's default range of 32 to 1024.
inline HeConfigRequirement probeRequirement(int numSlots = 64, int depth = 5)
{
  return HeConfigRequirement::insecure(numSlots, depth, 30, 10);
}

} // namespace vostrine::ctxtest

#endif
