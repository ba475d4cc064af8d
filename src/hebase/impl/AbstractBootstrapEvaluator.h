#ifndef VOSTRINE_HEBASE_IMPL_ABSTRACTBOOTSTRAPEVALUATOR_H
#define VOSTRINE_HEBASE_IMPL_ABSTRACTBOOTSTRAPEVALUATOR_H

#include "hebase/BootstrapConfig.h"
#include "hebase/DeviceType.h"

namespace vostrine {

class HeContext;
class CTile;

/// The bootstrapping of one backend. The context wraps it in a
/// BootstrapEvaluator; it refers to the context and must not outlive it.
class AbstractBootstrapEvaluator
{
public:
  AbstractBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  virtual ~AbstractBootstrapEvaluator();

  AbstractBootstrapEvaluator(const AbstractBootstrapEvaluator&) = delete;
  AbstractBootstrapEvaluator& operator=(const AbstractBootstrapEvaluator&) = delete;

  /// Refreshes c in place.
  virtual void bootstrap(CTile& c) const = 0;
  /// Bootstraps two real-valued ciphertexts together, both in place.
  virtual void bootstrapReal(CTile& a, CTile& b) const;
  virtual void bootstrapMockup(CTile& c) const;

  /// Returns the device c is on; with hybrid device utilisation a tile on the
  /// CPU is first moved to a randomly chosen GPU.
  Device moveToGpuIfHybrid(CTile& c) const;
  /// Moves c back to the previous device when its device type changed.
  void switchBackFromGpuIfHybrid(CTile& c, const Device& previous) const;

  const HeContext& getHeContext() const { return he; }
  const BootstrapConfig& getConfig() const { return config; }

protected:
  const HeContext& he;
  BootstrapConfig config;
};

} // namespace vostrine

#endif
