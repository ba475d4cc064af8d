/*
 * Applies scalar and per-tile arithmetic to a ciphertext tile tensor. In-place methods work out a
 * complete result before replacing any tile, and their const counterparts pass the same result to
 * withTiles instead. Most operations run independently on each tile through tileByTileResult.
 * Multiplying by a double instead encodes the scalar as a plaintext mask of the tensor's shape,
 * and adding a scalar does so when asked to or when the packing requires it.
 */
#include "math/tiletensor/CTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "math/impl/TTComplexPackUtils.h"
#include "math/impl/TTTileGrids.h"
#include "math/impl/TTTileOps.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <cmath>
#include <complex>
#include <functional>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {

namespace {

void validateFinite(double value, const std::string& operation)
{
  // False for NaN and for both infinities, so each of these reaches the exception.
  if (std::isfinite(value))
    return;
  std::ostringstream text;
  text << "CTileTensor::" << operation << ": the scalar must be a finite number, not " << value;
  throw std::invalid_argument(text.str());
}

/// The square of a complex slot mixes the two real elements packed in it.
void refuseComplexPacking(const TTShape& shape, const std::string& operation)
{
  // With elements a and b stored as a + bi, the square is (a*a - b*b) + 2abi. For 3 and 2 that
  // gives 5 and 12 instead of 9 and 4.
  TTComplexPackUtils::refuseComplexPacking(shape, operation,
                                           "squaring a slot mixes the two elements packed in it");
}

} // namespace

// ----- Tile by tile -----

CTileTensor::Result CTileTensor::tileByTileResult(
    const TTShape& resultShape,
    const std::function<CTile(const CTile&)>& result) const
{
  validatePacked();
  // The function reads this tensor's tile i and writes a new tile, so this tensor stays intact
  // until the caller takes the result. Tiles may be built in parallel, so the function must not
  // change shared state.
  return {resultShape, buildTiles(*he, shape.getExternalSizes(), shouldParallelize(),
                                  [&](CTile& tile, int i) { tile = result(getTileByFlatIndex(i)); })};
}

void CTileTensor::conjugate()
{
  TimerSection timer("CTileTensor::conjugate");
  takeResult(tileByTileResult(shape, [](const CTile& tile) { return tile.getConjugate(); }));
}

CTileTensor CTileTensor::getConjugate() const
{
  TimerSection timer("CTileTensor::conjugate");
  countCopyOfTiles();
  return withTiles(
      tileByTileResult(shape, [](const CTile& tile) { return tile.getConjugate(); }));
}

// Hands the scalar straight to each tile: no mask is encoded and no chain index is checked here,
// unlike in multiplyScalar(double).
void CTileTensor::multiplyScalarRaw(double value)
{
  TimerSection timer("CTileTensor::multiplyScalarRaw");
  validateFinite(value, "multiplyScalarRaw");
  takeResult(
      tileByTileResult(shape, [&](const CTile& tile) { return tile.getMultiplyScalarRaw(value); }));
}

// The argument type picks the path: multiplyScalar(2) comes here and works tile by tile, while
// multiplyScalar(2.0) goes through an encoded mask and needs a chain index of at least 1.
void CTileTensor::multiplyScalar(int value)
{
  TimerSection timer("CTileTensor::multiplyScalar(int)");
  takeResult(
      tileByTileResult(shape, [&](const CTile& tile) { return tile.getMultiplyScalar(value); }));
}

CTileTensor::Result CTileTensor::squareResult(bool raw) const
{
  validatePacked();
  refuseComplexPacking(shape, raw ? "squareRaw" : "square");
  // The check, the shape and the tiles below all come from the receiver passed in, not from this
  // tensor, so code added to the function must use the receiver too.
  return resultWithAutomaticBs(*this, [&](const CTileTensor& receiver) {
    // Checked once before any tile is squared. The raw form skips this check.
    if (!raw)
      receiver.validateChainIndexAtLeast(1, "CTileTensor::square");
    return receiver.tileByTileResult(receiver.shape, [&](const CTile& tile) {
      return raw ? tile.getSquareRaw() : tile.getSquare();
    });
  });
}

void CTileTensor::square()
{
  TimerSection timer("CTileTensor::square");
  takeResult(squareResult(false));
}

void CTileTensor::squareRaw()
{
  TimerSection timer("CTileTensor::squareRaw");
  takeResult(squareResult(true));
}

CTileTensor CTileTensor::getSquare() const
{
  TimerSection timer("CTileTensor::square");
  countCopyOfTiles();
  return withTiles(squareResult(false));
}

CTileTensor CTileTensor::getSquareRaw() const
{
  TimerSection timer("CTileTensor::squareRaw");
  countCopyOfTiles();
  return withTiles(squareResult(true));
}

void CTileTensor::negate()
{
  TimerSection timer("CTileTensor::negate");
  takeResult(tileByTileResult(shape, [](const CTile& tile) { return tile.getNegate(); }));
}

// The engine relinearises in place only, so each tile is copied and then
// relinearised.
void CTileTensor::relinearize()
{
  TimerSection timer("CTileTensor::relinearize");
  validatePacked();
  // If a tile fails, the swap is not reached and the old tiles remain. The shape is not touched.
  TileArray<CTile> result = changedTiles(*this, [](CTile& tile) { tile.relinearize(); });
  tiles.swap(result);
}

void CTileTensor::rescale()
{
  TimerSection timer("CTileTensor::rescale");
  takeResult(tileByTileResult(shape, [](const CTile& tile) { return tile.getRescale(); }));
}

CTileTensor CTileTensor::getRescale() const
{
  TimerSection timer("CTileTensor::rescale");
  countCopyOfTiles();
  return withTiles(tileByTileResult(shape, [](const CTile& tile) { return tile.getRescale(); }));
}

void CTileTensor::relinearizeAndRescale()
{
  TimerSection timer("CTileTensor::relinearizeAndRescale");
  validatePacked();
  // Both steps run on the same copy of a tile, so the tensor changes once. Calling relinearize()
  // and then rescale() would build two tile arrays, and a failure in the second would leave the
  // tensor relinearised but not rescaled.
  TileArray<CTile> result = changedTiles(*this, [](CTile& tile) {
    tile.relinearize();
    tile.rescale();
  });
  tiles.swap(result);
}

// ----- Through the scalar mask -----

PTileTensor CTileTensor::scalarMask(double value, TTEncoder::EqualTiles equalTiles) const
{
  TimerSection timer("CTileTensor::getPlainScalarMask");
  validateFinite(value, "getPlainScalarMask");
  validatePacked();
  // The mask is encoded from scratch, so its unused slots are known even where this tensor's are
  // not. The flags are cleared on a copy to leave this tensor's shape alone.
  TTShape maskShape = shape;
  maskShape.clearUnknowns();
  PTileTensor mask(*he);
  TTEncoder(*he, NONE).encodeFilled(mask, maskShape, value, getChainIndex(), equalTiles);
  return mask;
}

PTileTensor CTileTensor::getPlainScalarMask(double value) const
{
  // This mask goes to a caller who may change it. The masks requested as SHARED in the other
  // methods are const locals that are only read.
  return scalarMask(value, TTEncoder::EqualTiles::COPIES);
}

CTileTensor::Result CTileTensor::scalarProductResult(double value) const
{
  // scalarMask checks the value again, but under its own operation name; checking here makes the
  // error name multiplyScalar.
  validateFinite(value, "multiplyScalar");
  validatePacked();
  return resultWithAutomaticBs(*this, [&](const CTileTensor& receiver) {
    receiver.validateChainIndexAtLeast(1, "CTileTensor::multiplyScalar");
    // Built from the receiver so that the mask has the receiver's shape and chain index.
    const PTileTensor mask = receiver.scalarMask(value, TTEncoder::EqualTiles::SHARED);
    TimerSection timer("CTileTensor::multiplyPlain");
    return receiver.plainProductResult(mask, &CTile::getMultiplyTile);
  });
}

void CTileTensor::multiplyScalar(double value)
{
  TimerSection timer("CTileTensor::multiplyScalar(double)");
  takeResult(scalarProductResult(value));
}

CTileTensor CTileTensor::getMultiplyScalar(double value) const
{
  TimerSection timer("CTileTensor::multiplyScalar(double)");
  countCopyOfTiles();
  return withTiles(scalarProductResult(value));
}

CTileTensor::Result CTileTensor::scalarSumResult(double value, bool mask) const
{
  validateFinite(value, "addScalar");
  validatePacked();
  // Added to every slot, the scalar would reach imaginary parts that the
  // shape holds zero and no unknown flag can mark: the mask keeps them zero.
  if (mask || TTComplexPackUtils::hasUnusedImaginaryParts(shape)) {
    const PTileTensor plainMask = scalarMask(value, TTEncoder::EqualTiles::SHARED);
    TimerSection timer("CTileTensor::addPlain");
    return elementwiseResult(plainMask, ADDITIVE_ACTION_TYPE, &CTile::getAddTile);
  }
  // The scalar lands in unused slots as well. Adding 3 to 5 elements in a tile of 8 slots also
  // adds 3 to the other 3 slots, so they can no longer be taken as zero.
  TTShape resultShape = shape;
  resultShape.setAllUnusedSlotsUnknown();
  // A complex-packed slot holds one element in each part.
  const bool complexPacked = shape.getNumComplexPackedDims() > 0;
  return tileByTileResult(resultShape, [&](const CTile& tile) {
    // Adding 2 to 5 + 7i must give 7 + 9i, hence the scalar in both parts; a real scalar would
    // change only the first element.
    return complexPacked ? tile.getAddScalar(std::complex<double>(value, value))
                         : tile.getAddScalar(value);
  });
}

void CTileTensor::addScalar(double value, bool mask)
{
  TimerSection timer("CTileTensor::addScalar");
  takeResult(scalarSumResult(value, mask));
}

CTileTensor CTileTensor::getAddScalar(double value) const
{
  TimerSection timer("CTileTensor::addScalar");
  countCopyOfTiles();
  return withTiles(scalarSumResult(value, false));
}

CTileTensor CTileTensor::duplicateAndMaskTile(const CTile& tile) const
{
  TimerSection timer("CTileTensor::duplicateAndMaskTile");
  validatePacked();
  he->validateSameContext(tile.getHeContext());
  const PTileTensor mask = scalarMask(1, TTEncoder::EqualTiles::SHARED);
  std::vector<int> allDims(shape.getNumDims());
  std::iota(allDims.begin(), allDims.end(), 0);
  // Treating each dimension as duplicated while keeping the tile layout gives a shape that one
  // tile fills, which the assertion confirms.
  const TTShape dupShape =
      shape.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(allDims);
  always_assert(dupShape.getNumUsedTiles() == 1);
  CTileTensor single(*he, dupShape);
  // The tile is put in by hand, so the packed flag must be set by hand too before the tensor is
  // used as an operand.
  single.tiles.at(0) = tile;
  single.isPacked = true;
  // The mask of ones has this tensor's full shape, so the product spreads the single tile over it.
  return mask.getMultiply(single);
}

} // namespace vostrine
