#ifndef VOSTRINE_MATH_SHAPE_TTITERATOR_H
#define VOSTRINE_MATH_SHAPE_TTITERATOR_H

#include "math/TensorIterator.h"
#include "math/TensorIteratorTarget.h"

#include <memory>
#include <ostream>
#include <vector>

namespace vostrine {

class TTShape;
class TTDiagUtils;

/// Walks the slots of the tiles of a complete TTShape and tells, for the
/// current slot, which element of the logical tensor it holds.
///
/// Three TensorIterators drive it: the internal one over the tile sizes (last
/// dimension fastest; its position is the slot index), the external one over
/// the external sizes (first dimension fastest; its position is the flat tile
/// index) and the original one over the original sizes (first dimension
/// fastest; its position is the element's flat index in the logical tensor).
/// This object is the target of the internal iterator, so every in-tile index
/// change updates the element coordinate of that dimension alone.
///
/// The shape is referenced, not copied: it must outlive the iterator and not
/// change during a walk. One thread at a time; copies share only the
/// read-only diagonal layout.
class TTIterator : public TensorIteratorTarget
{
public:
  /// Starts at tile 0, slot 0. The shape must be complete.
  explicit TTIterator(const TTShape& shape);
  /// The shape is referenced: a temporary would dangle.
  explicit TTIterator(TTShape&&) = delete;
  /// Copies the whole state; the copy's internal iterator reports to the copy.
  TTIterator(const TTIterator& other);
  TTIterator& operator=(const TTIterator&) = delete;
  ~TTIterator() override;

  /// Target notification of the internal iterator: the in-tile index of dim
  /// is now value.
  void set(int dim, int value) override;

  /// The next slot of the tile in row-major order; false after the last slot
  /// (the position is then back at slot 0).
  bool nextInTile();
  /// The next used slot of the tile; false when there is none (the position
  /// is then back at slot 0). Outside diagonalized shapes the walk must start
  /// on a used slot.
  bool nextUsedInTile();
  /// The next tile in column-major order, at slot 0; false after the last
  /// tile (the position is then tile 0).
  bool nextTile();
  /// Jumps to the flat tile index, at slot 0; std::out_of_range outside the
  /// tile grid.
  void setTile(int tile);
  /// Moves one external index, at slot 0; std::out_of_range outside the grid.
  void setExternalIndex(int dim, int value);
  /// Returns to slot 0 and recomputes every coordinate from the current tile.
  void resetDataForNewTile();

  /// The slot index inside the tile.
  int getInternalPos() const { return internalIterator.getPos(); }
  /// The flat tile index.
  int getExternalPos() const { return externalIterator.getPos(); }
  /// The flat (column-major) index of the element; meaningful when used.
  int getOriginalPos() const { return originalIterator.getPos(); }
  /// The flat index of the imaginary-part element of a complex-packed slot.
  int getOriginalComplexPackedImaginaryPos() const
  {
    return originalIterator.getPos() + complexStride;
  }
  /// The slot holds an element.
  bool isUsed() const { return numInvalidDims == 0; }
  /// The (unused) slot holds arbitrary values rather than zero.
  bool isUnknown() const { return numUnknownDims > 0; }
  /// The slot's coordinate along dim lies within the data.
  bool isUsedInDim(int dim) const { return dims.at(dim).valid; }

  const TTShape& getShape() const { return shape; }
  const TensorIterator& getInternalIterator() const { return internalIterator; }
  const TensorIterator& getExternalIterator() const { return externalIterator; }

  void debugPrint(std::ostream& out) const;

  /// Self-test: compares the state with the expected values; on a mismatch
  /// prints the state to standard output and throws std::runtime_error.
  void assertEquals(int internalPos,
                    int externalPos,
                    int originalPos,
                    bool used,
                    bool unknown) const;

private:
  /// Per-dimension constants and state.
  struct Dim
  {
    /// Coordinates at or above it are unused slots.
    int logicalSize;
    int tileSize;
    /// Coordinate distance of one in-tile step (2 when complex packed, the
    /// external size when interleaved).
    int inTileStep;
    /// 2 when complex packed, else 1.
    int factor;
    bool interleaved;
    bool unknown;
    /// Original size above 1: the coordinate moves the original iterator.
    bool tracksOriginal;
    int start;
    int current;
    bool valid;
  };

  const TTShape& shape;
  TensorIterator internalIterator;
  TensorIterator externalIterator;
  TensorIterator originalIterator;
  std::vector<Dim> dims;
  int numInvalidDims = 0;
  int numUnknownDims = 0;
  int complexStride = 0;
  bool diagonalized = false;
  /// Silences notifications while a tile is entered.
  bool enteringTile = false;
  std::shared_ptr<const TTDiagUtils> diagUtils;

  /// Moves dimension i to coordinate c, keeping validity and counters.
  void updateDim(int i, int c);
  /// Stores coordinate c of dimension i and recomputes its state from scratch.
  void resetDim(int i, int c);
  void updateDiagonalDims();
};

std::ostream& operator<<(std::ostream& out, const TTIterator& it);

} // namespace vostrine

#endif
