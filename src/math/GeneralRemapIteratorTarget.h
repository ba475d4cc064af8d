#ifndef VOSTRINE_MATH_GENERALREMAPITERATORTARGET_H
#define VOSTRINE_MATH_GENERALREMAPITERATORTARGET_H

#include "math/WrappingTensorIteratorTarget.h"

#include <vector>

namespace vostrine {

/// Spreads each driving dimension over a group of wrapped dimensions, the
/// value decomposed in mixed radix (the group's last dimension fastest).
class GeneralRemapIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  /// dimMap[d] is the group of wrapped dimensions of driving dimension d, most
  /// significant first. A dimension listed twice, or outside the wrapped
  /// shape, throws std::invalid_argument.
  GeneralRemapIteratorTarget(TensorIterator& it, const std::vector<std::vector<int>>& dimMap);

  /// A dimension beyond the groups throws std::out_of_range.
  void set(int dim, int value) override;

  /// Throws std::runtime_error unless srcShape has one size per group, the
  /// wrapped shape's element count, and each size equal to its group's size.
  void validate(const std::vector<int>& srcShape) const;

private:
  std::vector<std::vector<int>> dimMap;

  void checkGroups() const;
  long long groupSize(const std::vector<int>& group) const;
};

} // namespace vostrine

#endif
