/*
 * Holds the map from driving to wrapped dimensions, given directly or derived by inverting an
 * order.
 */
#include "math/ReorderingTensorIteratorTarget.h"

#include <utility>

namespace vostrine {

ReorderingTensorIteratorTarget::ReorderingTensorIteratorTarget(TensorIterator& it)
    : WrappingTensorIteratorTarget(it)
{
}

void ReorderingTensorIteratorTarget::setDimMap(const std::vector<int>& newDimMap)
{
  dimMap = newDimMap;
}

void ReorderingTensorIteratorTarget::setDimOrder(const std::vector<int>& dimOrder)
{
  // The order {2, 0, 1} yields the map {1, 2, 0}.
  std::vector<int> inverse(it.getNumDims(), -1);
  for (size_t i = 0; i < dimOrder.size(); ++i)
    inverse.at(dimOrder[i]) = static_cast<int>(i);
  // A repeated entry leaves a -1 behind; checking before the assignment keeps the old map on
  // failure.
  for (size_t i = 0; i < dimOrder.size(); ++i)
    assertHolds(inverse.at(i) >= 0, "dimMap[i] >= 0", __func__);
  dimMap = std::move(inverse);
}

} // namespace vostrine
