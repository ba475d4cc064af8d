/*
 * Turns a tile shape into a table from slots to tensor elements and uses it to lay tensors out in
 * tiles. The constructor walks the shape once, tile by tile, and writes one row per used tile.
 * Both fillTile overloads then pass their arguments through checkedRow and copy one element per
 * mapped slot. Once built, the table is only read here, so tiles can be filled without touching
 * shared state.
 */
#include "math/impl/TTTileMapping.h"

#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTIterator.h"

#include <stdexcept>
#include <string>

namespace vostrine {

TTTileMapping::TTTileMapping(const TTShape& shape) : shape(shape)
{
  // The iterator checks completeness before anything else is asked of the shape.
  TTIterator it(this->shape);
  numOriginalElements = this->shape.getNumOriginalSlots();
  const int numSlots = this->shape.getNumSlotsInTile();
  slotToTensorIndex.resize(this->shape.getNumUsedTiles());
  slotToTensorIndex.shrink_to_fit();
  do {
    std::vector<int>& row = slotToTensorIndex.at(it.getExternalPos());
    // Slots the walk reports as unused keep -1, which fillTile turns into zero.
    row.assign(numSlots, -1);
    row.shrink_to_fit();
    do {
      if (it.isUsed())
        row[it.getInternalPos()] = it.getOriginalPos();
    } while (it.nextInTile());
  } while (it.nextTile());
}

const std::vector<int>& TTTileMapping::getSlotToTensorIndex(int tileIndex) const
{
  return slotToTensorIndex.at(tileIndex);
}

const std::vector<int>& TTTileMapping::checkedRow(int tileIndex, int tensorSize) const
{
  // The tile index is tested first, so a bad index throws std::out_of_range even when the tensor
  // size is wrong too. Both tests run before fillTile touches out.
  const std::vector<int>& row = slotToTensorIndex.at(tileIndex);
  // Every entry is below numOriginalElements, so this bounds every read.
  if (tensorSize != numOriginalElements)
    throw std::invalid_argument("TTTileMapping::fillTile: tensor of " +
                                std::to_string(tensorSize) + " elements, the shape " +
                                shape.toString() + " has " +
                                std::to_string(numOriginalElements));
  return row;
}

void TTTileMapping::fillTile(std::vector<double>& out,
                             const DoubleTensor& vals,
                             int tileIndex) const
{
  const std::vector<int>& row = checkedRow(tileIndex, vals.size());
  const double* src = vals.data();
  const size_t n = row.size();
  out.assign(n, 0.0);
  for (size_t i = 0; i < n; ++i)
    if (row[i] >= 0)
      out[i] = src[row[i]];
}

void TTTileMapping::fillTile(std::vector<std::complex<double>>& out,
                             const ComplexTensor& vals,
                             int tileIndex) const
{
  const std::vector<int>& row = checkedRow(tileIndex, vals.size());
  // The storage sequence is contiguous from element 0 (at least one element).
  const std::complex<double>* src = &vals.at(0);
  const size_t n = row.size();
  out.assign(n, std::complex<double>(0.0, 0.0));
  for (size_t i = 0; i < n; ++i)
    if (row[i] >= 0)
      out[i] = src[row[i]];
}

std::int64_t TTTileMapping::getMemoryUsage() const
{
  // The cast makes the whole product 64-bit. For example, 3 tiles of 16384 slots give 196608
  // bytes.
  return static_cast<std::int64_t>(slotToTensorIndex.size()) * shape.getNumSlotsInTile() * 4;
}

} // namespace vostrine
