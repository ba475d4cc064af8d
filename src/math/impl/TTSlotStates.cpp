/*
 * Builds a table, by tile and slot, of the dimensions in which each slot is unused, and answers
 * from it whether a slot is claimed to be zero. The constructor walks every used tile once and
 * marks imaginary parts last, because that step sizes its table from the finished one.
 */
#include "math/impl/TTSlotStates.h"

#include "hebase/utils/Assert.h"
#include "math/impl/TTComplexPackUtils.h"
#include "math/shape/TTDim.h"
#include "math/shape/TTIterator.h"
#include "math/shape/TTShape.h"

namespace vostrine {

bool TTSlotStates::claimsZeros(const TTShape& shape)
{
  for (int i = 0; i < shape.getNumDims(); ++i) {
    const TTDim& dim = shape.getDim(i);
    // One such dimension is enough: a slot unused in it alone has no flagged dimension that would
    // make its value arbitrary.
    if (dim.getNumUnusedSlots() > 0 && !dim.getAreUnusedSlotsUnknown())
      return true;
  }
  return false;
}

TTSlotStates::TTSlotStates(const TTShape& shape)
{
  const int numDims = shape.getNumDims();
  // Dimension sets are bit masks in a uint64_t, and shifting by 64 or more would be undefined.
  always_assert(numDims <= 64);
  for (int i = 0; i < numDims; ++i)
    if (shape.getDim(i).getAreUnusedSlotsUnknown())
      unknownDims |= uint64_t{1} << i;
  numSlots = shape.getNumSlotsInTile();
  const int numTiles = shape.getNumUsedTiles();
  const size_t size = static_cast<size_t>(numTiles) * static_cast<size_t>(numSlots);
  unused.assign(size, 0);
  elements.assign(size, -1);
  // The iterator reads a complex-packed dimension as pairs of neighbours;
  // the encoder's layout is that of the preprocessed shape.
  const TTShape walked = shape.getNumComplexPackedDims() > 0
                             ? TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape)
                             : shape;
  for (int i = 0; i < numDims; ++i) {
    if (walked.getDim(i).getNumDuplicated() > 1)
      duplicatedDims.push_back(i);
    slotStrides.push_back(walked.getRotateOffsetOfDim(i));
    tileSizes.push_back(walked.getDim(i).getTileSize());
  }
  TTIterator it(walked);
  for (int tile = 0; tile < numTiles; ++tile) {
    it.setTile(tile);
    do {
      if (it.isUsed()) {
        elements[index(tile, it.getInternalPos())] = it.getOriginalPos();
        continue;
      }
      // A slot beyond the data in dimensions 0 and 2 gets mask 5.
      uint64_t dims = 0;
      for (int i = 0; i < numDims; ++i)
        if (!it.isUsedInDim(i))
          dims |= uint64_t{1} << i;
      unused[index(tile, it.getInternalPos())] = dims;
    } while (it.nextInTile());
  }
  if (TTComplexPackUtils::hasUnusedImaginaryParts(shape))
    markImaginaryParts(shape);
}

int TTSlotStates::firstCopyAlong(int dim, int slot) const
{
  const int stride = slotStrides[dim];
  // Subtracting the slot's coordinate along dim moves it to coordinate 0: with stride 4 and tile
  // size 3, slot 10 has coordinate 2 and maps to 10 - 8 = 2.
  return slot - slot / stride % tileSizes[dim] * stride;
}

bool TTSlotStates::claimsZero(int tile, int slot) const
{
  const uint64_t dims = unused[index(tile, slot)];
  // A single flagged dimension defeats the claim: mask 5 with only dimension 2 flagged is
  // arbitrary, while mask 1 is zero.
  return dims != 0 && (dims & unknownDims) == 0;
}

void TTSlotStates::markImaginaryParts(const TTShape& shape)
{
  const int k = shape.getComplexPackedDim();
  const TTDim& dim = shape.getDim(k);
  imaginaryUsed.assign(unused.size(), false);
  // A duplicated dimension holds its value in the real parts alone.
  if (dim.getNumDuplicated() > 1)
    return;
  // Chunked pairing: slot coordinate c holds elements c' and c' + chunk,
  // c' = (c mod chunk) + (c div chunk) 2 chunk.
  const int chunk = TTComplexPackUtils::getComplexPackingChunkSize(shape);
  const int n = dim.getOriginalSize();
  const int tileSize = dim.getTileSize();
  const int externalSize = dim.getExternalSize();
  const int slotStep = shape.getRotateOffsetOfDim(k);
  // Tile numbers run fastest along dimension 0, so the external sizes before k give the distance
  // between neighbouring tiles along k.
  int tileStep = 1;
  for (int i = 0; i < k; ++i)
    tileStep *= shape.getDim(i).getExternalSize();
  const int numTiles = shape.getNumUsedTiles();
  for (int tile = 0; tile < numTiles; ++tile) {
    for (int slot = 0; slot < numSlots; ++slot) {
      const long long c = static_cast<long long>(tile / tileStep % externalSize) * tileSize +
                          slot / slotStep % tileSize;
      // With chunk 4 and n = 12, c = 2 has its imaginary element at 6, which exists; c = 5 would
      // need element 1 + 8 + 4 = 13, so its imaginary part is zero. Unused slots get a flag too,
      // but imaginaryClaimsZero tests for them separately.
      const long long imaginary = c % chunk + c / chunk * 2 * chunk + chunk;
      imaginaryUsed[index(tile, slot)] = imaginary < n;
    }
  }
}

} // namespace vostrine
