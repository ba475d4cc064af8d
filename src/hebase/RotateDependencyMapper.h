#ifndef VOSTRINE_HEBASE_ROTATEDEPENDENCYMAPPER_H
#define VOSTRINE_HEBASE_ROTATEDEPENDENCYMAPPER_H

#include <cstdint>
#include <memory>
#include <vector>

namespace vostrine {

/// For every rotation offset modulo the slot count, the shortest chain of
/// available rotation steps that adds up to it.
///
/// The chains come from one breadth-first search over the offsets, which runs
/// only as far as the offsets asked for need: init records the steps, and the
/// search tables are allocated at the first query of a non-zero offset. The
/// queries are safe from many threads at once; copies of a mapper share the
/// search.
class RotateDependencyMapper
{
public:
  RotateDependencyMapper() = default;

  /// Takes the slot count and the steps; may be called again to start over.
  /// Throws std::invalid_argument when slots < 1.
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
  /// The steps as given to init, repeats included.
  const std::vector<int>& getAvailableSteps() const { return availableSteps; }

private:
  class Search;

  int32_t slots = 0;
  std::vector<int32_t> availableSteps;
  /// The offsets that some chain reaches are the multiples of this: the
  /// greatest common divisor of the slot count and the steps.
  int32_t reachableStride = 0;
  std::shared_ptr<Search> search;
  bool initialized = false;

  void assertInitialized() const;
  /// Whether offset t (reduced) is reached by some chain.
  bool isReachable(int32_t t) const { return t % reachableStride == 0; }
  /// value modulo modulus, in 0..modulus-1; 64-bit so that offset sums
  /// cannot overflow.
  static int32_t reduce(int64_t value, int32_t modulus);
};

} // namespace vostrine

#endif
