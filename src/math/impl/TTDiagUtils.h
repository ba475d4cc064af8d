#ifndef VOSTRINE_MATH_IMPL_TTDIAGUTILS_H
#define VOSTRINE_MATH_IMPL_TTDIAGUTILS_H

#include "hebase/utils/Printable.h"
#include "math/shape/TTShape.h"

#include <utility>

namespace vostrine {

/// The diagonal layout of a diagonalized shape, whose dimensions 0 and 1 hold
/// a matrix packed by diagonals. The rows come in blocks of t0 x t1; the
/// tiles of a block along dimension 0 hold its t1 diagonals, tile r the r-th,
/// shifted by r mod numBabySteps slots so that the baby-step rotations of a
/// vector line up.
class TTDiagUtils : public Printable
{
public:
  /// Validates the shape and derives the block geometry from its tile sizes.
  explicit TTDiagUtils(const TTShape& shape);
  ~TTDiagUtils() override = default;

  /// Reports (through the shape) a shape that is not diagonalized, or whose
  /// first two dimensions are missing, interleaved or duplicated.
  static void validateShape(const TTShape& shape);

  /// The (row, column) of the matrix element in the slot at the given in-tile
  /// indices of the tile at the given external indices.
  std::pair<int, int> computeLogicalInTile(int externalIndex0,
                                           int externalIndex1,
                                           int inTileIndex0,
                                           int inTileIndex1) const;

  const TTShape& getShape() const { return shape; }
  int getTileSize0() const { return tileSize0; }
  int getTileSize1() const { return tileSize1; }
  int getBlockSize0() const { return blockSize0; }
  int getBlockSize1() const { return blockSize1; }
  int getNumTilesInBlock() const { return numTilesInBlock; }
  int getNumBabySteps() const { return numBabySteps; }

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  TTShape shape;
  int tileSize0;
  int tileSize1;
  int blockSize0;
  int blockSize1;
  int numTilesInBlock;
  int numBabySteps;
};

} // namespace vostrine

#endif
