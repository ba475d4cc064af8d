/*
 * Applies scalar and per-tile arithmetic to an encrypted tile tensor. The simple operations run
 * one function over the tiles and swap the resulting array in. Multiplication by a double, and
 * addition with a mask, instead encode the scalar as a plaintext tensor of the same shape through
 * getPlainScalarMask and combine the two. duplicateAndMaskTile uses that mask as well, to spread
 * one tile over the whole grid. The tensor must already be packed for these methods.
 */
#include "math/CTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/impl/TTTileOps.h"

#include <cmath>
#include <complex>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {

namespace {

void validateFinite(double value, const std::string& operation)
{
  if (std::isfinite(value))
    return;
  std::ostringstream text;
  text << "CTileTensor::" << operation << ": the scalar must be a finite number, not " << value;
  throw std::invalid_argument(text.str());
}

/// The square of a complex slot mixes the two real elements packed in it.
void refuseComplexPacking(const TTShape& shape, const std::string& operation)
{
  // With a and b packed as a + bi, squaring gives (a*a - b*b) + 2abi, from which neither a*a nor
  // b*b can be read.
  if (shape.getNumComplexPackedDims() > 0)
    shape.reportError(operation + " does not support complex-packed tensors: squaring a slot "
                                  "mixes the two elements packed in it",
                      -1);
}

} // namespace

// ----- Tile by tile -----

void CTileTensor::conjugate()
{
  TimerSection timer("CTileTensor::conjugate");
  validatePacked();
  // The results arrive in a separate array, which is swapped in only after changedTiles has
  // returned without throwing.
  TileArray<CTile> result = changedTiles(*this, [](CTile& tile) { tile.conjugate(); });
  tiles.swap(result);
}

void CTileTensor::multiplyScalarRaw(double value)
{
  TimerSection timer("CTileTensor::multiplyScalarRaw");
  validateFinite(value, "multiplyScalarRaw");
  validatePacked();
  TileArray<CTile> result =
      changedTiles(*this, [&](CTile& tile) { tile.multiplyScalarRaw(value); });
  tiles.swap(result);
}

// An integer is multiplied straight into the tiles, with no encoded mask and no finiteness check,
// unlike the double overload.
void CTileTensor::multiplyScalar(int value)
{
  TimerSection timer("CTileTensor::multiplyScalar(int)");
  validatePacked();
  TileArray<CTile> result = changedTiles(*this, [&](CTile& tile) { tile.multiplyScalar(value); });
  tiles.swap(result);
}

void CTileTensor::square()
{
  TimerSection timer("CTileTensor::square");
  validatePacked();
  refuseComplexPacking(shape, "square");
  // The lambda must work on the receiver it is handed, not on this, because withAutomaticBs
  // supplies the tensor to operate on.
  withAutomaticBs(*this, [](CTileTensor& receiver) {
    TileArray<CTile> result = changedTiles(receiver, [](CTile& tile) { tile.square(); });
    receiver.tiles.swap(result);
  });
}

void CTileTensor::squareRaw()
{
  TimerSection timer("CTileTensor::squareRaw");
  validatePacked();
  refuseComplexPacking(shape, "squareRaw");
  withAutomaticBs(*this, [](CTileTensor& receiver) {
    TileArray<CTile> result = changedTiles(receiver, [](CTile& tile) { tile.squareRaw(); });
    receiver.tiles.swap(result);
  });
}

void CTileTensor::negate()
{
  TimerSection timer("CTileTensor::negate");
  validatePacked();
  TileArray<CTile> result = changedTiles(*this, [](CTile& tile) { tile.negate(); });
  tiles.swap(result);
}

void CTileTensor::relinearize()
{
  TimerSection timer("CTileTensor::relinearize");
  validatePacked();
  TileArray<CTile> result = changedTiles(*this, [](CTile& tile) { tile.relinearize(); });
  tiles.swap(result);
}

void CTileTensor::rescale()
{
  TimerSection timer("CTileTensor::rescale");
  validatePacked();
  TileArray<CTile> result = changedTiles(*this, [](CTile& tile) { tile.rescale(); });
  tiles.swap(result);
}

void CTileTensor::relinearizeAndRescale()
{
  TimerSection timer("CTileTensor::relinearizeAndRescale");
  validatePacked();
  TileArray<CTile> result = changedTiles(*this, [](CTile& tile) {
    // Both steps run on a tile in one pass, so the tile array is built once instead of twice.
    tile.relinearize();
    tile.rescale();
  });
  tiles.swap(result);
}

// ----- Through the scalar mask -----

PTileTensor CTileTensor::getPlainScalarMask(double value) const
{
  TimerSection timer("CTileTensor::getPlainScalarMask");
  validateFinite(value, "getPlainScalarMask");
  validatePacked();
  // Unknown marks are cleared on a copy, so the mask gets definite unused slots while this
  // tensor's own shape keeps its marks.
  TTShape maskShape = shape;
  maskShape.clearUnknowns();
  DoubleTensor values;
  values.init(maskShape.getOriginalSizes(false), value);
  PTileTensor mask(*he);
  // The mask is encoded at this tensor's chain index so that the two can be combined without first
  // bringing them to a common level.
  TTEncoder(*he, NONE).encode(mask, maskShape, values, getChainIndex());
  return mask;
}

void CTileTensor::multiplyScalar(double value)
{
  TimerSection timer("CTileTensor::multiplyScalar(double)");
  validateFinite(value, "multiplyScalar");
  validatePacked();
  withAutomaticBs(*this, [&](CTileTensor& receiver) {
    receiver.multiplyPlain(receiver.getPlainScalarMask(value));
  });
}

void CTileTensor::addScalar(double value, bool mask)
{
  TimerSection timer("CTileTensor::addScalar");
  validateFinite(value, "addScalar");
  validatePacked();
  if (mask) {
    addPlain(getPlainScalarMask(value));
    return;
  }
  // Without a mask the constant reaches the unused slots too, so they can no longer be taken as
  // zero and the result's shape must say so.
  TTShape resultShape = shape;
  resultShape.setAllUnusedSlotsUnknown();
  // A complex-packed slot holds one element in each part.
  const bool complexPacked = shape.getNumComplexPackedDims() > 0;
  TileArray<CTile> result = changedTiles(*this, [&](CTile& tile) {
    // For a value of 3 a complex-packed slot gets 3 + 3i; adding the real 3 alone would leave the
    // element in the imaginary part unchanged.
    if (complexPacked)
      tile.addScalar(std::complex<double>(value, value));
    else
      tile.addScalar(value);
  });
  // The shape changes only after the new tiles exist, so a failure while building them leaves
  // shape and tiles in agreement.
  shape = resultShape;
  tiles.swap(result);
}

CTileTensor CTileTensor::duplicateAndMaskTile(const CTile& tile) const
{
  TimerSection timer("CTileTensor::duplicateAndMaskTile");
  validatePacked();
  he->validateSameContext(tile.getHeContext());
  const PTileTensor mask = getPlainScalarMask(1);
  std::vector<int> allDims(shape.getNumDims());
  std::iota(allDims.begin(), allDims.end(), 0);
  const TTShape dupShape =
      shape.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(allDims);
  // With every dimension duplicated, a single tile represents the whole grid, which is what lets
  // the given tile be stored at position 0.
  always_assert(dupShape.getNumUsedTiles() == 1);
  CTileTensor single(*he, dupShape);
  single.tiles.at(0) = tile;
  // The tile was stored directly and not through an encoder, so the packed flag has to be set by
  // hand before the multiplication.
  single.isPacked = true;
  return mask.getMultiply(single);
}

} // namespace vostrine
