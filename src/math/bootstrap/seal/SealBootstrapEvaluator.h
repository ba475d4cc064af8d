#ifndef VOSTRINE_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H
#define VOSTRINE_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H

#include "hebase/Encoder.h"
#include "hebase/impl/AbstractBootstrapEvaluator.h"

#include <cstdint>
#include <memory>

namespace vostrine {

class SealBootstrapUtils;

/// The CKKS bootstrapping engine. It needs a context whose traits announce
/// CKKS bootstrapping (the SEAL CKKS context never does) and the default
/// bootstrap range; it keeps its own, adjusted copy of the configuration.
class SealBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// Resolves a target chain index of -1 to the top chain index minus the
  /// bootstrap cost.
  SealBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  ~SealBootstrapEvaluator() override;

  /// Not available yet: throws std::runtime_error.
  void bootstrap(CTile& c) const override;

  int getNumSlots() const { return numSlots; }
  uint64_t getFirstPrime() const { return firstPrime; }

private:
  std::unique_ptr<SealBootstrapUtils> utils;
  Encoder encoder;
  int numSlots;
  uint64_t firstPrime;
};

} // namespace vostrine

#endif
