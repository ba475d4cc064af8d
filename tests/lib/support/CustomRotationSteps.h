#ifndef VOSTRINE_TESTS_CUSTOMROTATIONSTEPS_H
#define VOSTRINE_TESTS_CUSTOMROTATIONSTEPS_H

// Requirements with custom rotation steps, shared by the tests and the
// benchmarks of rotation maps.

#include "hebase/HeConfigRequirement.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace vostrine::rotationsteps {

/// Insecure, depth 2, with exactly these rotation steps and no conjugation.
inline HeConfigRequirement customRotations(int slots, std::vector<int> steps)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 2, 30, 10);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.conjugate = FALSE;
  req.publicFunctions.rotationSteps = std::move(steps);
  return req;
}

/// Distinct steps of both signs spread over the whole range a slot count allows.
inline std::vector<int> spreadSteps(int count, int slots)
{
  std::vector<int> steps;
  uint64_t state = 12345;
  for (int i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const int step = 1 + static_cast<int>((state >> 33) % static_cast<uint64_t>(slots - 1));
    steps.push_back(i % 2 ? -step : step);
  }
  return steps;
}

} // namespace vostrine::rotationsteps

#endif
