#ifndef VOSTRINE_HEBASE_MOCKUP_MOCKUPBOOTSTRAPEVALUATOR_H
#define VOSTRINE_HEBASE_MOCKUP_MOCKUPBOOTSTRAPEVALUATOR_H

#include "hebase/mockup/TrackingBootstrapEvaluator.h"

namespace vostrine {

class MockupContext;

/// Simulated bootstrapping of the mockup backend: the tracking bootstrap,
/// refusing empty ciphertexts, timed, and recording the largest magnitude
/// that enters a bootstrap.
class MockupBootstrapEvaluator : public TrackingBootstrapEvaluator
{
public:
  MockupBootstrapEvaluator(const MockupContext& he, const BootstrapConfig& config);
  ~MockupBootstrapEvaluator() override;

  void bootstrap(CTile& c) const override;
  void bootstrapReal(CTile& a, CTile& b) const override;
};

} // namespace vostrine

#endif
