#ifndef VOSTRINE_MATH_IMPL_TTTILEMAPPING_H
#define VOSTRINE_MATH_IMPL_TTTILEMAPPING_H

#include "math/shape/TTShape.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace vostrine {

class DoubleTensor;
class ComplexTensor;

/// The slots of every tile of a shape mapped to the tensor elements they hold:
/// for each used tile (by flat tile index) and each slot, the flat
/// (column-major) index of the element, or -1. Built once by a TTIterator walk;
/// filling a tile is then one lookup per slot. Read-only after construction
/// except for the counter of tensors served, which TTTileMappingRepository
/// changes under its mutex.
class TTTileMapping
{
public:
  /// The shape must be complete.
  explicit TTTileMapping(const TTShape& shape);

  /// out becomes the slots of tile tileIndex: the mapped elements of vals,
  /// zero elsewhere. vals must hold the element count of the shape's original
  /// sizes (std::invalid_argument otherwise); a tile index outside the table
  /// throws std::out_of_range. On a refusal out is unchanged.
  void fillTile(std::vector<double>& out, const DoubleTensor& vals, int tileIndex) const;
  void fillTile(std::vector<std::complex<double>>& out,
                const ComplexTensor& vals,
                int tileIndex) const;

  /// Bytes of the table entries: tiles x slots per tile x 4.
  std::int64_t getMemoryUsage() const;

  /// The tensors this mapping serves (unsynchronised read).
  int getNumTileTensors() const { return numTileTensors; }
  const TTShape& getShape() const { return shape; }
  /// The row of one tile; std::out_of_range outside the table.
  const std::vector<int>& getSlotToTensorIndex(int tileIndex) const;

private:
  friend class TTTileMappingRepository;

  int numTileTensors = 1;
  TTShape shape;
  std::vector<std::vector<int>> slotToTensorIndex;
  /// The element count fillTile requires of a tensor.
  int numOriginalElements;

  const std::vector<int>& checkedRow(int tileIndex, int tensorSize) const;
};

} // namespace vostrine

#endif
