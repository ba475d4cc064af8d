/*
 * Maps slots of a matrix packed by diagonals back to matrix rows and columns. The constructor
 * validates the shape, then derives the block geometry once from the first two tile sizes, and
 * computeLogicalInTile relies on that geometry for its index arithmetic.
 */
#include "math/impl/TTDiagUtils.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

#include <climits>
#include <stdexcept>

namespace vostrine {

namespace {

// The smallest k with k * k >= n.
int ceilSqrt(int n)
{
  int k = 0;
  // The square is taken in 64 bits because for n near INT_MAX the loop reaches 46341, whose square
  // does not fit an int. For example, n = 8 gives 3.
  while (static_cast<long long>(k) * k < n)
    ++k;
  return k;
}

} // namespace

TTDiagUtils::TTDiagUtils(const TTShape& shape) : shape(shape)
{
  validateShape(shape);
  if (shape.getNumDims() < 2)
    throw std::out_of_range("vector");
  tileSize0 = shape.getDim(0).getTileSize();
  tileSize1 = shape.getDim(1).getTileSize();
  // The product is widened first so that the assertion sees its true value before it is narrowed
  // to int.
  const long long block = static_cast<long long>(tileSize0) * tileSize1;
  always_assert(block <= INT_MAX);
  blockSize0 = static_cast<int>(block);
  blockSize1 = tileSize1;
  numTilesInBlock = tileSize1;
  numBabySteps = ceilSqrt(tileSize1);
  // computeLogicalInTile takes a remainder by this number, so it must not be zero.
  always_assert(numBabySteps >= 1);
}

void TTDiagUtils::validateShape(const TTShape& shape)
{
  if (!shape.isDiagonalized())
    shape.reportError("Internal error: TTDiagUtils::validate called on shape without diag", -1);
  const char* interleavedMessage =
      "Diagonal shapes must not have interleaved flags in their first two dimensions";
  shape.validateDimExists(0);
  if (shape.getDim(0).isInterleaved())
    shape.reportError(interleavedMessage, -1);
  shape.validateDimExists(1);
  if (shape.getDim(1).isInterleaved())
    shape.reportError(interleavedMessage, -1);
  if (shape.getDim(0).getNumDuplicated() > 1 || shape.getDim(1).getNumDuplicated() > 1)
    shape.reportError("Diagonal shaped must not have duplications in the first two dimensions", -1);
}

std::pair<int, int> TTDiagUtils::computeLogicalInTile(int externalIndex0,
                                                      int externalIndex1,
                                                      int inTileIndex0,
                                                      int inTileIndex1) const
{
  const int r = externalIndex0 % numTilesInBlock;
  const int q = externalIndex0 / numTilesInBlock;
  const int g = r % numBabySteps;
  // Adding blockSize0 keeps x from going negative, since r is below tileSize1. With tile sizes 2
  // and 4 and 2 baby steps, external indices (3, 0) and in-tile indices (1, 2) give r = 3, g = 1
  // and x = 2 + 8 - 3 + 4 + 1 = 12, hence row 15 % 8 = 7 and column 12 % 4 = 0.
  const int x = inTileIndex1 + blockSize0 - r + inTileIndex0 * tileSize1 + g;
  const int row = q * blockSize0 + (r + x) % blockSize0;
  const int column = externalIndex1 * tileSize1 + x % tileSize1;
  return {row, column};
}

void TTDiagUtils::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "TTDiagUtils", title);
  out << std::endl;
  out << "Diagonalized matrix shape: " << shape << std::endl;
  out << "On dims 0,1:"
      << " tile sizes [" << tileSize0 << "," << tileSize1 << "], "
      << " block size [" << blockSize0 << "," << blockSize1 << "], "
      << " tiles in block: " << numTilesInBlock << std::endl;
}

} // namespace vostrine
