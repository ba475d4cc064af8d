#ifndef VOSTRINE_HEBASE_MOCKUP_TRACKINGBOOTSTRAPEVALUATOR_H
#define VOSTRINE_HEBASE_MOCKUP_TRACKINGBOOTSTRAPEVALUATOR_H

#include "hebase/RunStats.h"
#include "hebase/impl/AbstractBootstrapEvaluator.h"

#include <initializer_list>

namespace vostrine {

class TrackingContext;
class TrackingCiphertext;

/// Simulated bootstrapping for the tracking backends: a bootstrap only sets
/// the ciphertext's chain index to the target chain index and counts the
/// operation; values and scale stay as they are.
class TrackingBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// The context must announce the bootstrapping utilities. A target chain
  /// index of -1 in config becomes the context's chain index after
  /// bootstrapping; another value that differs from it is refused.
  TrackingBootstrapEvaluator(const TrackingContext& he, const BootstrapConfig& config);
  ~TrackingBootstrapEvaluator() override;

  void bootstrap(CTile& c) const override;
  /// Needs a context that bootstraps two real ciphertexts at once.
  void bootstrapReal(CTile& a, CTile& b) const override;

private:
  /// Sets the stored chain index of every ciphertext to the target, records
  /// the target in the statistics once and counts one operation of type on
  /// the first ciphertext.
  void moveToTarget(std::initializer_list<TrackingCiphertext*> ciphers,
                    RunStats::OperationType type) const;
};

} // namespace vostrine

#endif
