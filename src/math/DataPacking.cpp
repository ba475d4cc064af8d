/*
 * Describes how original tensor elements fill the slots of packed tensors, for each item in each
 * batch. TensorPacking turns its flat mapping into coordinate pairs, and DataPacking holds one
 * packing per batch and item plus an element count per item. The counts start unset, so
 * setNumSlotsInOrigTensor must be called for the items before validate can pass.
 */
#include "math/DataPacking.h"

#include "hebase/utils/Assert.h"
#include "math/TensorIterator.h"

namespace vostrine {

namespace {

/// Coordinates of a flat index (first index fastest) in a shape.
std::vector<int> coordinatesOf(int flat, const std::vector<int>& shape)
{
  std::vector<int> coords(shape.size());
  for (size_t d = 0; d < shape.size(); ++d) {
    // In shape [3, 4], flat index 7 gives 7 % 3 = 1, then 7 / 3 = 2, so the coordinates are (1,
    // 2).
    coords[d] = flat % shape[d];
    flat /= shape[d];
  }
  return coords;
}

} // namespace

void TensorPacking::validate() const
{
  if (!packedToOrigTensorMapping.empty() &&
      static_cast<int>(packedToOrigTensorMapping.size()) != shape.getNumOriginalSlots())
    always_assert_fail("packedToOrigTensorMapping.size() == shape.getNumOriginalSlots()", __FILE__,
                       __LINE__, __func__);
  always_assert(!shape.containsUnknownUnusedSlots());
}

std::map<std::vector<int>, std::vector<int>>
TensorPacking::getPackedToOrigCordsMapping(int numDims) const
{
  std::vector<int> origActualShape(origShape.begin(), origShape.end());
  while (static_cast<int>(origActualShape.size()) < numDims)
    origActualShape.push_back(1);
  while (static_cast<int>(origActualShape.size()) > numDims) {
    // Only trailing dimensions of size 1 may be dropped, since removing a larger one would lose
    // part of the coordinates.
    always_assert(origActualShape.back() == 1);
    origActualShape.pop_back();
  }
  std::map<std::vector<int>, std::vector<int>> result;
  TensorIterator it(shape.getOriginalSizes(), true);
  for (int pos = 0; pos < it.size(); ++pos, it.next()) {
    // The iterator advances in step with pos, so pos is the flat position, first index fastest, of
    // the coordinates used as the key.
    const int orig = packedToOrigTensorMapping.empty() ? pos : packedToOrigTensorMapping.at(pos);
    result[it.getIndexes()] = coordinatesOf(orig, origActualShape);
  }
  return result;
}

DataPacking::DataPacking(size_t numItems, size_t numBatches)
    : packings(numBatches, std::vector<TensorPacking>(numItems)),
      numSlotsInOrigTensors(numItems, -1)
{
}

size_t DataPacking::getNumItems() const
{
  // The count is read from the first batch, so an object built with zero batches throws
  // std::out_of_range here.
  return packings.at(0).size();
}

TensorPacking& DataPacking::at(size_t item, size_t batch)
{
  // Storage is by batch first and item second, the reverse of the parameter order.
  return packings.at(batch).at(item);
}

const TensorPacking& DataPacking::at(size_t item, size_t batch) const
{
  return packings.at(batch).at(item);
}

int32_t DataPacking::getNumSlotsInOrigTensor(size_t item) const
{
  return numSlotsInOrigTensors.at(item);
}

void DataPacking::setNumSlotsInOrigTensor(int numSlots, size_t item)
{
  numSlotsInOrigTensors.at(item) = numSlots;
}

void DataPacking::validate() const
{
  const size_t numItems = getNumItems();
  always_assert(numSlotsInOrigTensors.size() == numItems);
  for (size_t batch = 0; batch < packings.size(); ++batch) {
    always_assert(packings.at(batch).size() == numItems);
    for (size_t item = 0; item < numItems; ++item) {
      always_assert(numSlotsInOrigTensors.at(item) > 0);
      const TensorPacking& packing = packings[batch][item];
      packing.validate();
      int numSlotsInOrigTensor = 1;
      for (int size : packing.origShape)
        numSlotsInOrigTensor *= size;
      // The original shape may differ between batches of one item, but its element count must not.
      // An empty origShape counts as one element.
      always_assert(numSlotsInOrigTensor == numSlotsInOrigTensors.at(item));
    }
  }
}

} // namespace vostrine
