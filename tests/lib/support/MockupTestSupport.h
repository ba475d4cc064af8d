#ifndef VOSTRINE_TESTS_MOCKUPTESTSUPPORT_H
#define VOSTRINE_TESTS_MOCKUPTESTSUPPORT_H

// Small helpers for the tests of the tracking and mockup backends.

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"

#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace vostrine::mocktest {

struct MockupOptions
{
  int slots = 8;
  int depth = 4;
  RotationSetType rotations = DEFAULT_ROTATIONS;
  std::vector<int> customSteps{};
  /// Bootstrappable with this configuration when set.
  std::optional<BootstrapConfig> bootstrap{};
};

/// A bootstrap configuration with these two chain indexes; -1 leaves one to the context.
inline BootstrapConfig bootstrapConfigWith(int minChainIndex, int targetChainIndex)
{
  BootstrapConfig config;
  config.minChainIndexForBootstrapping = minChainIndex;
  config.targetChainIndex = targetChainIndex;
  return config;
}

inline HeConfigRequirement mockupRequirement(const MockupOptions& options = {})
{
  HeConfigRequirement req = HeConfigRequirement::insecure(options.slots, options.depth, 40, 10);
  req.publicFunctions.rotate = options.rotations;
  req.publicFunctions.rotationSteps = options.customSteps;
  if (options.bootstrap) {
    req.bootstrappable = true;
    req.bootstrapConfig = options.bootstrap;
  }
  return req;
}

/// An initialised mockup context.
inline std::shared_ptr<MockupContext> makeMockup(const MockupOptions& options = {})
{
  auto he = std::make_shared<MockupContext>();
  he->init(mockupRequirement(options));
  return he;
}

/// The lines of a statistics report after its title line.
inline std::string statsBody(const TrackingContext& he)
{
  const std::string text = he.getStatsAndClear();
  return text.substr(text.find('\n') + 1);
}

} // namespace vostrine::mocktest

#endif
