#ifndef VOSTRINE_HEBASE_BOOTSTRAPEVALUATOR_H
#define VOSTRINE_HEBASE_BOOTSTRAPEVALUATOR_H

#include <memory>

namespace vostrine {

class HeContext;
class BootstrapConfig;
class AbstractBootstrapEvaluator;
class CTile;

/// The bootstrapping front end a context owns and hands to tiles. It keeps no
/// state of its own beyond the backend evaluator, so tiles may be bootstrapped
/// from several threads at once.
class BootstrapEvaluator
{
public:
  /// Takes the backend evaluator from the context's
  /// createAbstractBootstrapEvaluator.
  BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  /// Uses the given backend evaluator. Refuses a context without CKKS
  /// bootstrapping utilities and an FFT slot-to-coefficient transform without
  /// the FFT coefficient-to-slot transform.
  BootstrapEvaluator(const HeContext& he,
                     const BootstrapConfig& config,
                     std::shared_ptr<AbstractBootstrapEvaluator> impl);

  void bootstrap(CTile& c) const;
  void bootstrapReal(CTile& a, CTile& b) const;
  void bootstrapMockup(CTile& c) const;

  const AbstractBootstrapEvaluator& getAbstractBootstrapEvaluator() const
  {
    return *impl;
  }

private:
  std::shared_ptr<AbstractBootstrapEvaluator> impl;
};

} // namespace vostrine

#endif
