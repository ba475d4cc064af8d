#ifndef VOSTRINE_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H
#define VOSTRINE_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H

#include "hebase/BootstrapConfig.h"

namespace vostrine {

/// The ciphertext-independent part of a CKKS bootstrap: the chain-index plan
/// and the precomputed parameters of its stages.
class SealBootstrapUtils
{
public:
  /// Target chain index used when a configuration leaves it at -1.
  static const int defaultTargetChainIndex;

  /// Chain indexes one bootstrap consumes: 16, less one for each of the two
  /// FFT options that is off. The slot count does not enter the cost.
  static int getExpectedBSCost(const BootstrapConfig& config, int numSlots);
  /// The cost of the default configuration.
  static int getDefaultExpectedBSCost();
};

} // namespace vostrine

#endif
