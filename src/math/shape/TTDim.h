#ifndef VOSTRINE_MATH_SHAPE_TTDIM_H
#define VOSTRINE_MATH_SHAPE_TTDIM_H

#include "hebase/utils/SaveableBasic.h"
#include "math/shape/TTPackingTypes.h"

#include <string>
#include <vector>

namespace vostrine {

class TTShape;

/// One dimension of a tile tensor: originalSize elements cut into chunks of
/// tileSize slots, one chunk per tile, over externalSize tiles. A dimension may
/// be incomplete (originalSize -1), duplicated (one element repeated over
/// numDuplicated slots), interleaved, complex packed (two real elements per
/// slot) or diagonalized, and may mark its unused slots as unknown instead of
/// zero.
///
/// Every mutator validates the new state before storing it: a dimension always
/// satisfies validateValues(), and a refused change leaves it as it was.
class TTDim : public SaveableBasic
{
public:
  TTDim(int originalSize,
        int tileSize,
        int numDuplicated = 1,
        bool areUnusedSlotsUnknown = false,
        bool isInterleaved = false,
        bool isComplexPacked = false);
  ~TTDim() override = default;

  // ---- Queries ----

  int getOriginalSize() const { return originalSize; }
  int getTileSize() const { return tileSize; }
  int getNumDuplicated() const { return numDuplicated; }
  bool getAreUnusedSlotsUnknown() const { return areUnusedSlotsUnknown; }
  bool getIsComplexPacked() const { return complexPacked; }
  bool isInterleaved() const { return interleaved; }
  bool isDiagonalized() const { return diagonalized; }
  /// -1 unless diagonalized.
  int getDiagonalizedBlockSize() const { return diagonalizedBlockSize; }
  /// -1 unless diagonalized; else 0 (matrix rows) or 1 (matrix columns).
  int getDiagonalizedDimIndex() const { return diagonalizedDimIndex; }

  bool isIncomplete() const { return originalSize == -1; }
  bool isDegenerateTile() const { return tileSize == 1; }

  /// Slots the elements need: originalSize, or about half of it when
  /// complex packed.
  int getOriginalSizeSlots() const;
  /// Slots holding the duplicated element.
  int getNumDuplicatedSlots() const;
  /// -1 when incomplete, else ceil(getOriginalSizeSlots() / tileSize).
  int getMinimalExternalSize() const;
  /// The number of tiles along this dimension (-1 when incomplete).
  int getExternalSize() const;
  int getNumUsedSlots() const;
  int getNumUnusedSlots() const;
  /// A bound on the used slots of this dimension in one tile.
  int getMaxUsedSlotsInTile() const;

  bool isFullyDuplicated() const;
  /// Fully duplicated within one tile: broadcasts against any size.
  bool isBroadcast() const;
  bool canBecomeFullyDuplicated(bool allowUnknown) const;
  /// Both complete and laid out alike on their original elements.
  bool isEqualOnOriginalSlots(const TTDim& other, bool enforceInterleavedExternalSize) const;

  /// A new incomplete dimension keeping the tile size, the interleaved flag
  /// and an explicit interleaved external size.
  TTDim getAsIncompleteTileSizeAndInterleaved() const;

  /// Throws std::invalid_argument (or assert_error for broken complex-packing
  /// preconditions) when the dimension breaks an invariant.
  void validateValues() const;

  // ---- Mutators (each returns this dimension) ----

  TTDim& setOriginalSize(int size, bool keepInterleavedExternalSize = false);
  TTDim& reduceOriginalSize(int newOriginalSize, int newInterleavedExternalSize = -1);
  /// Reads the same tiles as a dimension of another size; drops duplication
  /// and complex packing.
  TTDim& reinterpretOriginalSize(int newSize);
  TTDim& setTileSize(int size);
  TTDim& setNumDuplicated(int num);
  TTDim& setIsComplexPacked(bool value);
  TTDim& setAreUnusedSlotsUnknown(bool value);
  TTDim& setFullyDuplicated();
  /// Marks the unused slots unknown when there are any; else does nothing.
  TTDim& setUnusedSlotsUnknown();
  /// The external size becomes the minimal one, rounded up to a multiple of
  /// externalSizeDivisor when interleaved.
  TTDim& setInterleaved(bool isInterleaved, int externalSizeDivisor = 1);
  TTDim& setInterleavedExternalSize(int size);
  TTDim& setIncomplete();
  /// Turns a dimension of size 1 (or incomplete) into one duplicated over dup
  /// slots; -1 means the whole tile.
  TTDim& duplicate(int dup = -1);
  TTDim& setDiagonalized(bool value, int blockSize, int dimIndex);

  // ---- Compatibility and packing permissions ----

  /// Whether this dimension and other may be combined slot by slot.
  bool isCompatible(const TTDim& other, ActionType actionType) const;
  /// The first rule that keeps this dimension and other apart, NONE when they
  /// are compatible.
  TTDimMismatch findMismatch(const TTDim& other, ActionType actionType) const;
  /// Why this dimension and other do not fit, for a mismatch findMismatch
  /// found between them: the values that differ and, when a side of size 1
  /// does not broadcast, what it would take.
  std::string explainMismatch(TTDimMismatch mismatch, const TTDim& other) const;
  /// Turns this dimension into the dimension of the result of the operation
  /// with other. Callers check compatibility first.
  TTDim& applyCompatibilityAdjustments(const TTDim& other, ActionType actionType);

  /// Throws std::invalid_argument "Operation <name> is not applicable to ..."
  /// on the first feature of this dimension that is not allowed.
  void allowPacking(const std::vector<TTDimTilingMethod>& allowedTilingMethods,
                    const std::vector<TTDimFlag>& allowedFlags,
                    const std::string& operationName) const;
  /// As allowPacking; with a shape, the failure is reported through it.
  void allowPackingImpl(const std::vector<TTDimTilingMethod>& allowedTilingMethods,
                        const std::vector<TTDimFlag>& allowedFlags,
                        const std::string& operationName,
                        const TTShape* shape,
                        int dimIndex) const;
  [[noreturn]] static void reportPackingError(const std::string& featureWords,
                                              const std::string& operationName,
                                              const TTShape* shape,
                                              int dimIndex);

  // ---- Printing, persistence, comparison ----

  /// The tile tensor shape notation, e.g. "4/8", "*/16", "10~4/4", "10(c)/4".
  /// Title and verbosity are ignored.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// 16 bytes, plus 4 when interleaved and 8 when diagonalized.
  std::streamoff save(std::ostream& out) const override;
  /// Reads the form save writes; a record that is truncated or describes an
  /// invalid dimension throws and leaves this dimension unchanged.
  std::streamoff load(std::istream& in) override;

  /// Compares every field except the diagonalized block size, and the
  /// external sizes as getExternalSize() gives them.
  bool operator==(const TTDim& other) const;
  bool operator!=(const TTDim& other) const { return !(*this == other); }

private:
  int originalSize;
  /// Authoritative only when interleaved; otherwise derived.
  int externalSize = -1;
  int tileSize;
  int numDuplicated;
  bool areUnusedSlotsUnknown;
  bool interleaved;
  bool complexPacked;
  bool diagonalized = false;
  int diagonalizedBlockSize = -1;
  int diagonalizedDimIndex = -1;

  /// Applies change to a copy, validates the copy, then takes it.
  template <typename Change>
  TTDim& update(Change&& change);

  /// Whether the stored interleaved external size is the default one. Never
  /// throws: the text form appears inside error messages.
  bool hasDefaultInterleavedExternalSize() const;
};

} // namespace vostrine

#endif
