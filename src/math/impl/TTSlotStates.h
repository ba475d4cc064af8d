#ifndef VOSTRINE_MATH_IMPL_TTSLOTSTATES_H
#define VOSTRINE_MATH_IMPL_TTSLOTSTATES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vostrine {

class TTShape;

/// What a shape says every slot of its tile grid holds: an element (a used
/// slot), zero, or an arbitrary value (an unused slot of a dimension flagged
/// unknown). A slot is unused in each dimension whose coordinate lies
/// beyond the data; it holds zero only when none of those dimensions is
/// flagged. Complex-packed shapes are read as the encoder lays them out
/// (chunked pairing), which also tells the used slots whose imaginary part
/// is held zero.
class TTSlotStates
{
public:
  /// Whether the shape says of some unused slot that it holds zero.
  static bool claimsZeros(const TTShape& shape);

  /// The shape must be complete, with at most 64 dimensions.
  explicit TTSlotStates(const TTShape& shape);

  int getNumSlotsInTile() const { return numSlots; }

  /// The dimensions in which the slot is unused, bit i for dimension i; 0
  /// for a used slot.
  uint64_t unusedDims(int tile, int slot) const { return unused[index(tile, slot)]; }
  /// The slot is unused and the shape says it holds zero.
  bool claimsZero(int tile, int slot) const;
  /// The slot holds an element or an arbitrary value.
  bool mayHoldValue(int tile, int slot) const { return !claimsZero(tile, slot); }
  /// The slot is used and the shape holds its imaginary part zero.
  bool imaginaryClaimsZero(int tile, int slot) const
  {
    return !imaginaryUsed.empty() && unused[index(tile, slot)] == 0 &&
           !imaginaryUsed[index(tile, slot)];
  }
  /// The slot's imaginary part holds an element or an arbitrary value.
  bool imaginaryMayHoldValue(int tile, int slot) const
  {
    return mayHoldValue(tile, slot) && !imaginaryClaimsZero(tile, slot);
  }

private:
  int numSlots = 0;
  uint64_t unknownDims = 0;
  /// By tile, then slot.
  std::vector<uint64_t> unused;
  /// Empty unless some used slot has its imaginary part held zero.
  std::vector<bool> imaginaryUsed;

  std::size_t index(int tile, int slot) const
  {
    return static_cast<std::size_t>(tile) * static_cast<std::size_t>(numSlots) +
           static_cast<std::size_t>(slot);
  }
  void markImaginaryParts(const TTShape& shape);
};

} // namespace vostrine

#endif
