/*
 * Packs pairs of real values into the real and imaginary parts of complex slots along one dim, and
 * takes them apart again. One pair of functions works tile by tile: sourceTiles tabulates which
 * old tile feeds each new one, buildTiles fills the new grid from those tables, and shape and
 * tiles are then replaced together. The other pair joins two tensors of equal shape into one, or
 * splits it, with whole-tensor operations. Both splitting functions rest on z + conj(z) = 2 Re(z)
 * and i * (conj(z) - z) = 2 Im(z), so their results are doubled unless halve is set.
 */
#include "math/layout/TTRemapOps.h"

#include "hebase/HeContext.h"
#include "hebase/utils/TimerSection.h"
#include "math/impl/TTTileGrids.h"
#include "math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

using std::to_string;

namespace {

/// For each position p of a grid of extents (flat order), the flat index in
/// from's grid of p with its coordinate along dim replaced by along(p[dim]).
template <typename Along>
std::vector<int> sourceTiles(const std::vector<int>& extents,
                             const TileArray<CTile>& from,
                             int dim,
                             const Along& along)
{
  std::vector<int> result;
  // The order of visiting fixes each position in the result, and callers look it up with the tile
  // index i of buildTiles, so both must walk the extents alike.
  PermutationUtils::forEachCoordinate(extents, [&](const std::vector<int>& p) {
    std::vector<int> q = p;
    q[dim] = along(p[dim]);
    result.push_back(static_cast<int>(from.flatIndex(q)));
  });
  return result;
}

} // namespace

// Works in place. With negate the odd tiles enter with a minus sign, so a new tile holds old tile
// 2k - i * old tile 2k + 1.
void TTRemapOps::compressDimensionByComplexPacking(CTileTensor& ctt, int dim, bool negate)
{
  TimerSection timer("compressDimensionByComplexPacking");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  const int packed = shape.getComplexPackedDim();
  if (packed >= 0)
    shape.reportError("compressDimensionByComplexPacking() failed: The tileTensor to be "
                      "compressed is already complex packed in dimension " +
                          to_string(packed),
                      packed);
  shape.validateDimExists(dim);
  TTShape newShape = shape;
  newShape.getDim(dim).setIsComplexPacked(true);

  // Tile k along dim holds old tile 2k + i * old tile 2k + 1 (when it exists).
  const int oldExternal = shape.getDim(dim).getExternalSize();
  const std::vector<int> extents = newShape.getExternalSizes();
  const std::vector<int> real = sourceTiles(extents, ctt.tiles, dim, [](int k) { return 2 * k; });
  // The clamp marks a missing partner: with 5 old tiles, k = 2 asks for tile 5 and gets 4, the
  // same index as its real source.
  const std::vector<int> imaginary = sourceTiles(
      extents, ctt.tiles, dim, [&](int k) { return std::min(2 * k + 1, oldExternal - 1); });
  TileArray<CTile> tiles =
      buildTiles(ctt.getHeContext(), extents, ctt.shouldParallelize(), [&](CTile& tile, int i) {
        if (imaginary[i] == real[i]) {
          tile = ctt.tiles[real[i]];
          return;
        }
        // The partner is multiplied by i before the real source is added; the other way round the
        // real source would be turned as well.
        tile = ctt.tiles[imaginary[i]];
        tile.multiplyImaginaryUnit();
        if (negate)
          tile.negate();
        tile.add(ctt.tiles[real[i]]);
      });
  // The builder reads ctt.tiles, so the old grid has to stay in place until the new one is
  // complete.
  ctt.shape = std::move(newShape);
  ctt.tiles.swap(tiles);
}

// Undoes compressDimensionByComplexPacking() called without negate; after a packing with negate
// the odd tiles come out with their sign flipped. Leaving halve unset saves one scalar
// multiplication per tile, and the caller must then account for the factor 2.
void TTRemapOps::uncompressComplexPackedDimension(CTileTensor& ctt, int dim, bool halve)
{
  TimerSection timer("uncompressComplexPackedDimension");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.validateDimExists(dim);
  if (!shape.getDim(dim).getIsComplexPacked())
    shape.reportError("uncompressComplexPackedDimension() failed: dimension " + to_string(dim) +
                          " is not complex packed",
                      dim);
  TTShape newShape = shape;
  newShape.getDim(dim).setIsComplexPacked(false);

  // Tile 2k along dim is twice the real part of old tile k, tile 2k + 1 twice
  // its imaginary part.
  const std::vector<int> extents = newShape.getExternalSizes();
  const std::vector<int> packed = sourceTiles(extents, ctt.tiles, dim, [](int k) { return k / 2; });
  // The first dim runs fastest in the flat index, so dividing by the extents before dim and taking
  // the remainder gives the coordinate along dim. With extents {3, 4} and dim 1, tile i = 7 gives
  // 7 / 3 % 4 = 2, which is even: the real part of packed tile 1.
  int stride = 1;
  for (int d = 0; d < dim; ++d)
    stride *= extents[d];
  TileArray<CTile> tiles =
      buildTiles(ctt.getHeContext(), extents, ctt.shouldParallelize(), [&](CTile& tile, int i) {
        const CTile& z = ctt.tiles[packed[i]];
        tile = z.getConjugate();
        if (i / stride % extents[dim] % 2 == 0) {
          tile.add(z);
        } else {
          // conj(z) - z equals -2i * Im(z), and the factor i turns that into the real value 2 *
          // Im(z).
          tile.sub(z);
          tile.multiplyImaginaryUnit();
        }
        if (halve)
          tile.multiplyScalar(0.5);
      });
  ctt.shape = std::move(newShape);
  ctt.tiles.swap(tiles);
}

void TTRemapOps::concatenateUsingComplexPacking(CTileTensor& ctt1, const CTileTensor& ctt2, int dim)
{
  ctt1.validatePacked();
  ctt2.validatePacked();
  ctt1.getHeContext().validateSameContext(ctt2.getHeContext());
  const TTShape& shape = ctt1.getShape();
  if (shape != ctt2.getShape())
    shape.reportError("concatenateUsingComplexPacking() failed: shape1 and shape2 are not equal",
                      ctt2.getShape());
  const int packed = shape.getComplexPackedDim();
  if (packed >= 0)
    shape.reportError("concatenateUsingComplexPacking() failed: the given tile tensors are "
                      "already complex packed in dimension " +
                          to_string(packed),
                      packed);
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getOriginalSize() != 1)
    shape.reportError("concatenateUsingComplexPacking() failed: the dimension to concatenate "
                      "along must have an original size of 1",
                      dim);
  // The decoder pairs element j with element j + tile size: only tile size 1
  // pairs the two tensors slot by slot.
  if (shape.getDim(dim).getTileSize() != 1)
    shape.reportError("concatenateUsingComplexPacking() failed: the dimension to concatenate "
                      "along must have a tile size of 1",
                      dim);
  TTShape newShape = shape;
  newShape.getDim(dim).setOriginalSize(2, false);
  newShape.getDim(dim).setIsComplexPacked(true);

  // The sum is formed while both operands still have the equal shapes checked above. It is built
  // in a copy, so ctt1 keeps its value if one of these operations throws.
  CTileTensor res(ctt1);
  res.add(ctt2.getMultiplyImaginaryUnit());
  res.shape = std::move(newShape);
  ctt1 = std::move(res);
}

void TTRemapOps::deconcatenateUsingComplexPacking(CTileTensor& ctt1,
                                                  CTileTensor& ctt2,
                                                  int dim,
                                                  bool halve)
{
  if (&ctt1 == &ctt2)
    throw std::invalid_argument(
        "deconcatenateUsingComplexPacking() failed: the two tensors must be distinct");
  ctt1.validatePacked();
  const TTShape& shape = ctt1.getShape();
  shape.validateDimExists(dim);
  if (!shape.getDim(dim).getIsComplexPacked())
    shape.reportError("deconcatenateUsingComplexPacking() failed: The given dimension is not "
                      "complex packed",
                      dim);
  if (shape.getDim(dim).getOriginalSize() != 2)
    shape.reportError("deconcatenateUsingComplexPacking() failed: The dimension to deconcatenate "
                      "must have an original size of 2",
                      dim);
  TTShape newShape = shape;
  newShape.getDim(dim).setIsComplexPacked(false);
  newShape.getDim(dim).setOriginalSize(1, false);

  const CTileTensor conjugate = ctt1.getConjugate();
  CTileTensor imaginary = conjugate.getSub(ctt1);
  imaginary.multiplyImaginaryUnit();
  CTileTensor real = ctt1.getAdd(conjugate);
  // The new shape is set after the additions and subtractions, whose operands had to agree with
  // the packed shape of ctt1.
  imaginary.shape = newShape;
  real.shape = newShape;
  if (halve) {
    imaginary.multiplyScalar(0.5);
    real.multiplyScalar(0.5);
  }
  ctt2 = std::move(imaginary);
  ctt1 = std::move(real);
}

} // namespace vostrine
