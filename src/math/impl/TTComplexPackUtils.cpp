/*
 * Converts between real tensors and complex-packed tiles, and decides when a complex-packed
 * dimension is valid or may be combined with another. On the chunked route,
 * complexPackingPreprocessing produces an ordinary shape and a complex tensor, which encodeComplex
 * can then lay out tile by tile. The adjacent route goes straight through encode and decode, which
 * walk the complex-packed shape itself, so what one writes has to be read by the other. The
 * encoders and decode handle tiles in parallel, and check tile counts and the sizes of the tensors
 * they access before the first tile starts.
 */
#include "math/impl/TTComplexPackUtils.h"

#include "hebase/Encoder.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/impl/TTTileMapping.h"
#include "math/shape/TTDim.h"
#include "math/shape/TTIterator.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/PTileTensor.h"

#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {

void TTComplexPackUtils::validateDimValues(const TTDim& dim)
{
  if (!dim.getIsComplexPacked())
    return;
  if (dim.isInterleaved())
    throw std::invalid_argument("complex-packing currently does not support the interleaved mode");
  validateEvenCounts(dim.getOriginalSize(), dim.getNumDuplicated());
}

void TTComplexPackUtils::validateEvenCounts(int originalSize, int numDuplicated)
{
  // The original size matters only without duplication: size 6 passes and size 5 throws, while
  // size 1 passes when duplicated 4 times and throws when duplicated 3 times.
  if (numDuplicated == 1)
    validateEvenOriginalSize(originalSize);
  else if (numDuplicated % 2 != 0)
    throw std::invalid_argument(
        "complex-packing currently supports only even number of duplicated values");
}

void TTComplexPackUtils::validateEvenOriginalSize(int originalSize)
{
  // Zero and negative sizes pass, so success here does not show that the size is positive.
  if (originalSize > 0 && originalSize % 2 != 0)
    throw std::invalid_argument("complex-packing currently supports only even number of values");
}

bool TTComplexPackUtils::isCompatible(const TTDim& a, const TTDim& b, ActionType actionType)
{
  return findMismatch(a, b, actionType) == TTDimMismatch::NONE;
}

TTDimMismatch
TTComplexPackUtils::findMismatch(const TTDim& a, const TTDim& b, ActionType actionType)
{
  const bool complexA = a.getIsComplexPacked();
  const bool complexB = b.getIsComplexPacked();
  // Two real dimensions give no complex mismatch whatever the action; past this point at least one
  // side is complex packed.
  if (!complexA && !complexB)
    return TTDimMismatch::NONE;
  switch (actionType) {
  case ADDITIVE_ACTION_TYPE:
    return complexA && complexB ? TTDimMismatch::NONE : TTDimMismatch::COMPLEX_ADDITION;
  case MULTIPLICATIVE_ACTION_TYPE: {
    // A real broadcast value may multiply a complex-packed dimension.
    if (complexA == complexB)
      return TTDimMismatch::COMPLEX_BOTH_MULTIPLIED;
    // Exactly one side is complex packed here, so naming the roles makes the result independent of
    // argument order.
    const TTDim& packed = complexA ? a : b;
    const TTDim& real = complexA ? b : a;
    // Duplication of the packed side is tested first, so it is the mismatch reported even when the
    // real side is also not fully duplicated.
    if (packed.getNumDuplicated() >= 2)
      return TTDimMismatch::COMPLEX_DUPLICATED_MULTIPLIED;
    return real.isFullyDuplicated() ? TTDimMismatch::NONE
                                    : TTDimMismatch::COMPLEX_TIMES_UNBROADCAST;
  }
  default:
    return TTDimMismatch::COMPLEX_OTHER_ACTION;
  }
}

namespace {

using Complex = std::complex<double>;

void checkTilesHeld(const PTileTensor& dst, int numTiles)
{
  // Spare tiles are accepted; too few are refused because the parallel loops index tiles 0 to
  // numTiles - 1.
  if (dst.getNumTilesHeld() < numTiles)
    throw std::invalid_argument("The tile tensor holds " + std::to_string(dst.getNumTilesHeld()) +
                                " tiles, the shape uses " + std::to_string(numTiles));
}

void checkSizes(const std::vector<int>& actual, const TTShape& shape, const char* what)
{
  // The whole size vectors are compared, so a tensor with the right number of elements but other
  // dimensions is refused.
  if (actual != shape.getOriginalSizes(false))
    throw std::invalid_argument(std::string(what) + " does not have the original sizes of " +
                                shape.toString());
}

} // namespace

TTShape TTComplexPackUtils::createPreprocessedShapeForComplexPacking(const TTShape& shape)
{
  TTShape result = shape;
  const int k = result.getComplexPackedDim();
  result.validateDimExists(k);
  TTDim& dim = result.getDim(k);
  // Both slot counts are read before the setters below, which overwrite the duplication, the
  // packing flag and the size in this same dimension.
  const int slots = dim.getOriginalSizeSlots();
  const int duplicatedSlots = dim.getNumDuplicatedSlots();
  dim.setNumDuplicated(duplicatedSlots);
  dim.setIsComplexPacked(false);
  dim.setOriginalSize(slots, false);
  // Callers pair the two shapes tile by tile: TTSlotStates counts tiles on the original shape but
  // walks the preprocessed one, which works only while the counts agree.
  if (result.getNumUsedTiles() != shape.getNumUsedTiles())
    throw std::runtime_error("Original shape " + shape.toString() + " and result shape " +
                             result.toString() + " has mismatching tile numbers: " +
                             std::to_string(shape.getNumUsedTiles()) + " vs " +
                             std::to_string(result.getNumUsedTiles()));
  return result;
}

int TTComplexPackUtils::getComplexPackingChunkSize(const TTShape& shape)
{
  const int k = shape.getComplexPackedDim();
  if (k < 0)
    shape.reportError("Cannot perform complex-packing preprocessing: no complex packed dimension",
                      -1);
  int chunk = shape.getDim(k).getTileSize();
  if (shape.isDiagonalized() && k == 0) {
    if (chunk > 1)
      shape.reportError("Complex packing of the first diagonalized dimension is currently only "
                        "supported for tile size=1",
                        -1);
    // With tile sizes 1 and 8 the chunk becomes 8, and the original size must then be a multiple
    // of 16: 32 passes, 24 is reported.
    chunk *= shape.getDim(1).getTileSize();
    if (shape.getDim(0).getOriginalSize() % (2 * chunk) != 0)
      shape.reportError("Complex packing of the first diagonalized dimension is currently only "
                        "supported for original size which is a multiple of twice the tile "
                        "sizes of the first two dimensions",
                        -1);
  }
  return chunk;
}

bool TTComplexPackUtils::hasUnusedImaginaryParts(const TTShape& shape)
{
  const int k = shape.getComplexPackedDim();
  if (k < 0)
    return false;
  const TTDim& dim = shape.getDim(k);
  if (dim.getNumDuplicated() > 1)
    return true;
  // With chunk 4, 12 elements leave 12 % 8 = 4, so the last chunk has real parts but no partners
  // and the answer is true; 16 elements fill every pair. A diagonalized dimension 0 that gets here
  // yields false, since the chunk computation already insists on such a multiple.
  return dim.getOriginalSize() % (2 * getComplexPackingChunkSize(shape)) != 0;
}

void TTComplexPackUtils::refuseComplexPacking(const TTShape& shape,
                                              const std::string& operation,
                                              const std::string& reason)
{
  if (shape.getNumComplexPackedDims() > 0)
    shape.reportError(operation + " does not support complex-packed tensors: " + reason, -1);
}

void TTComplexPackUtils::complexPackingPreprocessing(const TTShape& shape,
                                                     const DoubleTensor& src,
                                                     TTShape& preprocessedShape,
                                                     ComplexTensor& packed)
{
  const int chunk = getComplexPackingChunkSize(shape);
  TTShape resultShape = createPreprocessedShapeForComplexPacking(shape);
  // The results are built in locals, so an exception from the chunk check, the reshaping or the
  // packing leaves both output arguments as they were.
  ComplexTensor result = ComplexTensor::createPacked(src, shape.getComplexPackedDim(), chunk);
  preprocessedShape = resultShape;
  packed = std::move(result);
}

void TTComplexPackUtils::encodeComplex(PTileTensor& dst,
                                       const TTShape& shape,
                                       const Encoder& encoder,
                                       const ComplexTensor& src,
                                       int chainIndex,
                                       const std::shared_ptr<const TTTileMapping>& mapping,
                                       bool gatherValues)
{
  const int numTiles = shape.getNumUsedTiles();
  checkTilesHeld(dst, numTiles);
  if (gatherValues)
    checkSizes(src.getShape(), shape, "The complex tensor");
  const int numSlots = shape.getNumSlotsInTile();
  parallelFor(numTiles, [&](int t) {
    // Each task has its own value list and encodes only tile t, so tasks never write to the same
    // tile.
    std::vector<Complex> values;
    if (gatherValues) {
      if (mapping != nullptr) {
        mapping->fillTile(values, src, t);
      } else {
        // Slots the iterator reports as unused are skipped below and keep this zero.
        values.assign(numSlots, Complex(0, 0));
        TTIterator it(shape);
        it.setTile(t);
        do {
          if (it.isUsed())
            values[it.getInternalPos()] = src.at(it.getOriginalPos());
        } while (it.nextInTile());
      }
    }
    encoder.encode(dst.getTileByFlatIndexImpl(t), values, chainIndex);
  });
}

void TTComplexPackUtils::encode(PTileTensor& dst,
                                const DoubleTensor& src,
                                const Encoder& encoder,
                                int chainIndex,
                                bool gatherValues)
{
  const TTShape& shape = dst.getShape();
  const int cdim = shape.getComplexPackedDim();
  // The index is used for getDim next, so a shape without a complex-packed dimension has to stop
  // here.
  always_assert(cdim >= 0);
  const bool duplicated = shape.getDim(cdim).getNumDuplicated() >= 2;
  const int numTiles = shape.getNumUsedTiles();
  checkTilesHeld(dst, numTiles);
  // Without gatherValues src is never read, so its sizes are not checked either.
  if (gatherValues)
    checkSizes(src.getShape(), shape, "The tensor");
  const int numSlots = shape.getNumSlotsInTile();
  parallelFor(numTiles, [&](int t) {
    std::vector<Complex> values;
    if (gatherValues) {
      values.assign(numSlots, Complex(0, 0));
      TTIterator it(shape);
      it.setTile(t);
      do {
        // In a do-while loop, continue still evaluates the condition, so the iterator advances
        // past the unused slot.
        if (!it.isUsed())
          continue;
        const double real = src.at(it.getOriginalPos());
        // Unduplicated, slot 3 along the dimension takes element 6 as real and element 7 as
        // imaginary part. A duplicated dimension has no second element to fetch, so the imaginary
        // position is not requested.
        const double imag = duplicated ? real : src.at(it.getOriginalComplexPackedImaginaryPos());
        values[it.getInternalPos()] = Complex(real, imag);
      } while (it.nextInTile());
    }
    encoder.encode(dst.getTileByFlatIndexImpl(t), values, chainIndex);
  });
}

void TTComplexPackUtils::decode(DoubleTensor& dst, const PTileTensor& src, const Encoder& encoder)
{
  const TTShape& shape = src.getShape();
  const int cdim = shape.getComplexPackedDim();
  always_assert(cdim >= 0);
  const bool duplicated = shape.getDim(cdim).getNumDuplicated() >= 2;
  const int numTiles = shape.getNumUsedTiles();
  if (src.getNumTilesHeld() < numTiles)
    throw std::invalid_argument("The tile tensor holds " + std::to_string(src.getNumTilesHeld()) +
                                " tiles, the shape uses " + std::to_string(numTiles));
  checkSizes(dst.getShape(), shape, "The tensor");
  parallelFor(numTiles, [&](int t) {
    const std::vector<Complex> values = encoder.decodeComplex(src.getTileByFlatIndex(t));
    TTIterator it(shape);
    it.setTile(t);
    do {
      if (!it.isUsed())
        continue;
      // The checked access throws if the decoder returned fewer values than the shape has slots.
      const Complex& v = values.at(it.getInternalPos());
      dst.at(it.getOriginalPos()) = v.real();
      // For a duplicated dimension the imaginary part repeats the real one, as encode wrote it,
      // and is dropped.
      if (!duplicated)
        dst.at(it.getOriginalComplexPackedImaginaryPos()) = v.imag();
    } while (it.nextInTile());
  });
}

} // namespace vostrine
