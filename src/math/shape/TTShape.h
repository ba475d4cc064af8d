#ifndef VOSTRINE_MATH_SHAPE_TTSHAPE_H
#define VOSTRINE_MATH_SHAPE_TTSHAPE_H

#include "hebase/utils/SaveableBasic.h"
#include "math/shape/TTDim.h"
#include "math/shape/TTPackingTypes.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vostrine {

/// The layout of a tile tensor: one TTDim per dimension of the logical tensor,
/// and whether dimensions 0 and 1 hold a diagonally packed matrix.
///
/// Inside a tile, slots are ordered row-major over the dimensions (the last
/// dimension fastest); tiles are ordered column-major over the external sizes
/// (the first dimension fastest), as is the logical tensor over its original
/// sizes.
///
/// Shape errors print a report to standard error (printError) and throw
/// std::invalid_argument (reportError). A refused edit leaves the shape as it
/// was.
class TTShape : public SaveableBasic
{
public:
  /// The most dimensions load accepts.
  static constexpr int MAX_LOADED_DIMS = 1024;

  TTShape() = default;
  /// One incomplete dimension per tile size.
  TTShape(std::initializer_list<int> tileSizes);
  explicit TTShape(const std::vector<int>& tileSizes);
  ~TTShape() override = default;

  // ---- Queries ----

  int getNumDims() const { return static_cast<int>(dims.size()); }
  /// Throws std::out_of_range for an index outside the dimensions.
  const TTDim& getDim(int i) const { return dims.at(i); }
  TTDim& getDim(int i) { return dims.at(i); }
  bool isDiagonalized() const { return diagonalized; }

  bool isIncomplete() const;
  bool areAllDimsIncomplete() const;
  int getNumIncompleteDims() const;
  int getNumComplexPackedDims() const;
  /// The first complex-packed dimension, -1 if none.
  int getComplexPackedDim() const;

  /// With includeDuplications, max(originalSize, numDuplicated) per dimension.
  std::vector<int> getOriginalSizes(bool includeDuplications = false) const;
  std::vector<int> getTileSizes() const;
  std::vector<int> getExternalSizes() const;
  /// The product of the external sizes.
  int getNumUsedTiles() const;
  /// The product of the tile sizes.
  int getNumSlotsInTile() const;
  /// The product of the original sizes; the shape must be complete.
  int getNumOriginalSlots() const;
  bool containsUnknownUnusedSlots() const;
  bool includesDuplicatedSlots() const;
  /// Dimension i has tile size above 1, every earlier one tile size 1.
  bool isFirstNonDegenerateTileDim(int i) const;
  /// Every dimension but the last has tile size 1; with numDims not negative,
  /// also the shape has that many dimensions.
  bool isBatchPacking(int numDims = -1) const;
  /// The slot distance between neighbours along dimension i: the product of
  /// the tile sizes of the later dimensions.
  int getRotateOffsetOfDim(int i) const;
  /// For example "( 2 x 4 )".
  std::string tileLayoutToString() const;

  /// Reports an error unless 0 <= i < getNumDims().
  void validateDimExists(int i) const;

  // ---- Editing ----

  /// Inserts before pos when 0 <= pos < getNumDims(); appends otherwise.
  /// Refuses diagonalized dims, and positions 0 and 1 of a diagonalized shape.
  void addDim(const TTDim& dim, int pos = -1);
  /// Inserts before pos (0 <= pos <= getNumDims()), with no further checks.
  void insertDimAt(const TTDim& dim, int pos);
  /// Refuses to take the shape below two dimensions, or to remove dimension
  /// 0 or 1 of a diagonalized shape.
  void removeDim(int i);
  /// The new dimension k is the old dimension order[k]; order must be a
  /// permutation of 0..n-1.
  void reorderDims(const std::vector<int>& order);
  /// Turning on needs two dimensions; marks dimensions 0 and 1 as the rows and
  /// columns of a diagonally packed matrix.
  void setDiagonalized(bool value);
  void setOriginalSizes(const std::vector<int>& orgSizes,
                        bool keepInterleavedExternalSizes = false);
  void setAllUnusedSlotsUnknown();
  void clearUnknowns();
  void removeDuplications();
  void setAllInterleaved();

  // ---- Derived shapes ----

  /// The dimensions [first, last).
  TTShape getSubShape(int first, int last) const;
  TTShape getWithDuplicatedDim(int i) const;
  TTShape getWithDuplicatedDims(const std::vector<int>& indices) const;
  TTShape getIncompleteTileSizesAndInterleaved() const;

  // ---- Checks ----

  /// One expected size per dimension; 0 accepts any size.
  void assertOriginalSizes(const std::vector<int>& sizes) const;
  void validate() const;

  // ---- Compatibility and packing permissions ----

  /// Same number of dimensions, neither diagonalized, and every pair of
  /// dimensions compatible.
  bool isCompatible(const TTShape& other, ActionType actionType) const;
  /// Why other does not fit this shape for the action, "" when it does: the
  /// numbers of dimensions, or the first dimension that does not fit, both
  /// its texts and the reason.
  std::string describeMismatch(const TTShape& other, ActionType actionType) const;
  /// Reports the first mismatch to standard error (with text, when not
  /// empty) and throws std::invalid_argument.
  void assertCompatible(const TTShape& other,
                        ActionType actionType,
                        const std::string& text = "") const;
  /// Applies TTDim::applyCompatibilityAdjustments dimension by dimension.
  void applyCompatibilityAdjustments(const TTShape& other, ActionType actionType);
  void allowDimPacking(int dim,
                       const std::vector<TTDimTilingMethod>& allowedTilingMethods,
                       const std::vector<TTDimFlag>& allowedFlags,
                       const std::string& operationName) const;

  // ---- Error reporting ----

  /// Writes "TT shape error:", the message, the shape and, for dimIndex not
  /// negative, that dimension to standard error.
  void printError(const std::string& message, int dimIndex = -1) const;
  /// printError, then std::invalid_argument with the message.
  [[noreturn]] void reportError(const std::string& message, int dimIndex = -1) const;
  /// As above, adding the line "Expected shape: ".
  [[noreturn]] void reportError(const std::string& message, const TTShape& expectedShape) const;
  /// As above for dimension dimIndex, adding the line "Expected dim: ".
  [[noreturn]] void
  reportError(const std::string& message, int dimIndex, const TTDim& expectedDim) const;

  // ---- Printing, persistence, comparison ----

  /// The tile tensor shape notation, e.g. "[3/2, 8/4]" or "[ (d)16/2, 4/4]",
  /// after the title and a blank when the title is not empty.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The dimension count, the diagonalized flag, then each dimension.
  std::streamoff save(std::ostream& out) const override;
  /// Reads the form save writes; a record that is truncated or describes an
  /// invalid shape throws and leaves this shape unchanged.
  std::streamoff load(std::istream& in) override;

  bool operator==(const TTShape& other) const;
  bool operator!=(const TTShape& other) const { return !(*this == other); }

private:
  bool diagonalized = false;
  std::vector<TTDim> dims;

  /// The first dimension that keeps this shape and other apart and why;
  /// -1 when they are compatible or differ in their numbers of dimensions.
  /// A diagonalized shape fits nothing, from dimension 0 on.
  std::pair<int, TTDimMismatch> findMismatch(const TTShape& other, ActionType actionType) const;

  /// Calls change on each dimension of a copy of the list, then takes it.
  template <typename Change>
  void updateDims(Change&& change);

  /// Throws when the dimensions' diagonal fields do not match the shape's flag.
  void validateLoadedDiagonalization() const;
};

} // namespace vostrine

#endif
