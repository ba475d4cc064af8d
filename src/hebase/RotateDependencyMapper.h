#ifndef VOSTRINE_HEBASE_ROTATEDEPENDENCYMAPPER_H
#define VOSTRINE_HEBASE_ROTATEDEPENDENCYMAPPER_H

#include <cstdint>
#include <limits>
#include <vector>

namespace vostrine {

/// For every rotation offset modulo the slot count, the shortest chain of
/// available rotation steps that adds up to it.
class RotateDependencyMapper
{
public:
  /// Table entry of an offset that no chain reaches.
  static constexpr int32_t UNREACHED = std::numeric_limits<int32_t>::max();

  RotateDependencyMapper() = default;

  /// Builds the tables by a breadth-first search over the offsets; may be
  /// called again to rebuild. Throws std::invalid_argument when slots < 1.
  void init(int slots, const std::vector<int>& steps);

  /// Appends the chain for rot to out (the step reaching rot first) and
  /// returns whether rot can be composed; out is not cleared.
  bool composeRotate(int rot, std::vector<int>& out) const;

  bool canComposeRotate(int rot) const;

  /// Length of the chain for rot; throws when rot cannot be composed.
  int getNumComposedRotations(int rot) const;

  /// The distinct power-of-two steps, ascending, that compose all rotations.
  static std::vector<int> getUsedPowersOfTwoRotations(
      int slots,
      const std::vector<int>& rotations);

  bool isInitialized() const { return initialized; }
  int getSlots() const { return slots; }
  const std::vector<int>& getAvailableSteps() const { return availableSteps; }

private:
  int32_t slots = 0;
  std::vector<int32_t> lastStep;
  std::vector<int32_t> numComposedRotations;
  std::vector<int32_t> availableSteps;
  bool initialized = false;

  void assertInitialized() const;
  /// value modulo modulus, in 0..modulus-1; 64-bit so that offset sums
  /// cannot overflow.
  static int32_t reduce(int64_t value, int32_t modulus);
};

} // namespace vostrine

#endif
