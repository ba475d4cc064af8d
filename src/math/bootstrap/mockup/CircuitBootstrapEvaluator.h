#ifndef VOSTRINE_MATH_BOOTSTRAP_MOCKUP_CIRCUITBOOTSTRAPEVALUATOR_H
#define VOSTRINE_MATH_BOOTSTRAP_MOCKUP_CIRCUITBOOTSTRAPEVALUATOR_H

#include "hebase/impl/AbstractBootstrapEvaluator.h"

namespace vostrine {

class CircuitContext;

/// Records bootstraps on a circuit-recording context: one BOOTSTRAP node, or
/// one BOOTSTRAPREAL node with two selectors for a pair of real ciphertexts;
/// the ciphertexts move to the target chain index.
class CircuitBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// A config target of -1 takes the context's; another value must equal it.
  CircuitBootstrapEvaluator(const CircuitContext& ctx, const BootstrapConfig& config);

  void bootstrap(CTile& c) const override;
  void bootstrapReal(CTile& c1, CTile& c2) const override;
};

} // namespace vostrine

#endif
