#include "hebase/RotateDependencyMapper.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/HeUtils.h"

#include <set>
#include <stdexcept>
#include <string>

namespace vostrine {

void RotateDependencyMapper::init(int slots, const std::vector<int>& steps)
{
  if (slots < 1)
    throw std::invalid_argument("Slot count must be positive. Recieved: " +
                                std::to_string(slots));
  // Built aside and swapped in, so that a failed call keeps the old tables.
  std::vector<int32_t> newLastStep(slots, UNREACHED);
  std::vector<int32_t> newNumComposed(slots, UNREACHED);
  newLastStep[0] = 0;
  newNumComposed[0] = 0;
  // Each offset enters the queue once, so a vector with a read index serves.
  std::vector<int32_t> queue;
  queue.reserve(slots);
  queue.push_back(0);
  // Breadth first: every offset is first reached by a shortest chain; ties go
  // to the offset expanded first and, within it, to the step listed first.
  for (size_t head = 0; head < queue.size(); ++head) {
    const int32_t t = queue[head];
    const int32_t length = newNumComposed[t] + 1;
    for (int step : steps) {
      const int32_t u = reduce(int64_t(t) + step, slots);
      // Reachability is read from the lengths: a step may equal UNREACHED.
      if (newNumComposed[u] != UNREACHED)
        continue;
      newLastStep[u] = step;
      newNumComposed[u] = length;
      queue.push_back(u);
    }
  }
  this->slots = slots;
  availableSteps = steps;
  lastStep = std::move(newLastStep);
  numComposedRotations = std::move(newNumComposed);
  initialized = true;
}

bool RotateDependencyMapper::composeRotate(int rot, std::vector<int>& out) const
{
  assertInitialized();
  int32_t t = reduce(rot, slots);
  if (numComposedRotations[t] == UNREACHED)
    return false;
  // Walk back from the target towards offset 0.
  while (t != 0) {
    out.push_back(lastStep[t]);
    t = reduce(int64_t(t) - lastStep[t], slots);
  }
  return true;
}

bool RotateDependencyMapper::canComposeRotate(int rot) const
{
  std::vector<int> scratch;
  return composeRotate(rot, scratch);
}

int RotateDependencyMapper::getNumComposedRotations(int rot) const
{
  assertInitialized();
  const int32_t t = reduce(rot, slots);
  if (numComposedRotations[t] == UNREACHED)
    throw std::runtime_error(
        "Insufficient rotation keys: cannot compose a rotation of " + std::to_string(t) +
        " out of the supported rotations: " +
        PrintUtils::vectorToString(availableSteps, false, true));
  return numComposedRotations[t];
}

std::vector<int> RotateDependencyMapper::getUsedPowersOfTwoRotations(
    int slots,
    const std::vector<int>& rotations)
{
  RotateDependencyMapper rdp;
  rdp.init(slots, HeUtils::getPowerOf2Rotations(slots));
  std::set<int> used;
  for (int rot : rotations) {
    std::vector<int> usedPowers;
    always_assert(rdp.composeRotate(rot, usedPowers));
    used.insert(usedPowers.begin(), usedPowers.end());
  }
  return std::vector<int>(used.begin(), used.end());
}

void RotateDependencyMapper::assertInitialized() const
{
  if (!initialized)
    throw std::runtime_error("RotateDependencyMapper not initialized");
}

int32_t RotateDependencyMapper::reduce(int64_t value, int32_t modulus)
{
  const int64_t r = value % modulus;
  return static_cast<int32_t>(r < 0 ? r + modulus : r);
}

} // namespace vostrine
