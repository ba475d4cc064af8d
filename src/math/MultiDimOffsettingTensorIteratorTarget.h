#ifndef VOSTRINE_MATH_MULTIDIMOFFSETTINGTENSORITERATORTARGET_H
#define VOSTRINE_MATH_MULTIDIMOFFSETTINGTENSORITERATORTARGET_H

#include "math/WrappingTensorIteratorTarget.h"

#include <optional>
#include <vector>

namespace vostrine {

/// Adds a fixed offset to the driving index of each listed dimension before
/// passing it on. With cyclic set, every forwarded value is reduced modulo the
/// wrapped size.
class MultiDimOffsettingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  /// Each offset must lie inside its dimension of the wrapped shape; a
  /// dimension listed twice keeps its last offset.
  MultiDimOffsettingTensorIteratorTarget(TensorIterator& it,
                                         const std::vector<int>& offsettedDims,
                                         const std::vector<int>& _offsets,
                                         bool cyclic);

  /// A dimension beyond the wrapped shape throws std::out_of_range.
  void set(int dim, int value) override;

private:
  std::vector<std::optional<int>> offsets;
  bool cyclic;
};

} // namespace vostrine

#endif
