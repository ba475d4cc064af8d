#ifndef VOSTRINE_MATH_IMPL_TTTILEBOXES_H
#define VOSTRINE_MATH_IMPL_TTTILEBOXES_H

#include "math/impl/StridedCopy.h"

#include <cstddef>
#include <vector>

namespace vostrine {

class TTShape;

/// The elements each tile of a shape holds, where every tile holds a box of
/// the tensor (evenly spaced indices along each dimension, the same element
/// over a duplicated one): every complete shape that is neither diagonalized
/// nor complex packed. A tile's used slots are then read from or written to
/// the tensor by one strided copy, in whatever layout the tensor has, instead
/// of slot by slot. Slots and elements correspond exactly as TTIterator walks
/// them.
class TTTileBoxes
{
public:
  /// Whether the tiles of the shape are boxes.
  static bool holdBoxes(const TTShape& shape);

  /// The shape must hold boxes. tensorStrides: the distance between
  /// neighbouring elements along each dimension of the tensor of the shape's
  /// original sizes (rowMajorStrides or columnMajorStrides of them).
  TTTileBoxes(const TTShape& shape, std::vector<std::ptrdiff_t> tensorStrides);

  int getNumSlotsInTile() const { return numSlots; }

  /// Whether the tiles together hold every element of the tensor.
  bool holdEveryElement() const;

  /// slots (getNumSlotsInTile() values) become the elements tile holds, and
  /// zero where it holds none.
  void gather(const double* tensor, double* slots, int tile) const;

  /// Each element tile holds takes the value of its slot; of several slots
  /// holding one element (a duplicated dimension), the last in slot order.
  void scatter(const double* slots, double* tensor, int tile) const;

private:
  struct Dim
  {
    int logicalSize;
    int originalSize;
    int tileSize;
    int externalSize;
    bool interleaved;
    std::ptrdiff_t slotStride;
    std::ptrdiff_t tensorStride;
  };

  /// One dimension of a tile's box.
  struct BoxDim
  {
    std::ptrdiff_t used;
    std::ptrdiff_t tensorOffset;
    std::ptrdiff_t tensorStride;
  };

  /// A copy of a tile's elements: from the tensor to the slots, or back.
  struct TileCopy
  {
    std::vector<CopyDim> dims;
    std::ptrdiff_t tensorOffset = 0;
    std::ptrdiff_t slotOffset = 0;
    std::ptrdiff_t usedSlots = 1;
  };

  std::vector<Dim> dims;
  int numSlots = 1;

  std::vector<BoxDim> boxOf(int tile) const;
  TileCopy copyOf(int tile, bool toTensor) const;
};

} // namespace vostrine

#endif
