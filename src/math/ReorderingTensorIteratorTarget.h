#ifndef VOSTRINE_MATH_REORDERINGTENSORITERATORTARGET_H
#define VOSTRINE_MATH_REORDERINGTENSORITERATORTARGET_H

#include "math/WrappingTensorIteratorTarget.h"

#include <vector>

namespace vostrine {

/// Renumbers the dimensions: a change of driving dimension d moves wrapped
/// dimension dimMap[d].
class ReorderingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  /// The map stays empty until setDimMap or setDimOrder.
  explicit ReorderingTensorIteratorTarget(TensorIterator& it);

  void set(int dim, int value) override { forward(dimMap[dim], value); }

  void setDimMap(const std::vector<int>& dimMap);

  /// The inverse of an order: wrapped dimension i follows driving dimension
  /// dimOrder[i]. Entries outside the wrapped shape throw std::out_of_range.
  void setDimOrder(const std::vector<int>& dimOrder);

  const std::vector<int>& getDimMap() const { return dimMap; }

private:
  std::vector<int> dimMap;
};

} // namespace vostrine

#endif
