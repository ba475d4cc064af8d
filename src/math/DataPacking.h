#ifndef VOSTRINE_MATH_DATAPACKING_H
#define VOSTRINE_MATH_DATAPACKING_H

#include "math/shape/TTShape.h"

#include <cstdint>
#include <map>
#include <vector>

namespace vostrine {

/// The wanted packing of one item: its tile-tensor shape and, for each packed
/// slot, the flat index of the original element that fills it.
struct TensorPacking
{
  TTShape shape;
  std::vector<int32_t> origShape;
  /// Empty means the identity.
  std::vector<int32_t> packedToOrigTensorMapping;

  void validate() const;
  std::map<std::vector<int>, std::vector<int>> getPackedToOrigCordsMapping(int numDims) const;
};

/// The packing of each item in each batch of an encrypted-data record.
class DataPacking
{
public:
  DataPacking(size_t numItems, size_t numBatches);

  size_t getNumItems() const;
  size_t getNumBatches() const { return packings.size(); }
  TensorPacking& at(size_t item, size_t batch);
  const TensorPacking& at(size_t item, size_t batch) const;
  int32_t getNumSlotsInOrigTensor(size_t item) const;
  const std::vector<int32_t>& getNumSlotsInOrigTensors() const { return numSlotsInOrigTensors; }
  void setNumSlotsInOrigTensor(int numSlots, size_t item);
  void validate() const;

private:
  std::vector<std::vector<TensorPacking>> packings;
  std::vector<int32_t> numSlotsInOrigTensors;
};

} // namespace vostrine

#endif
