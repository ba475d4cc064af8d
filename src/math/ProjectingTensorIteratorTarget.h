#ifndef VOSTRINE_MATH_PROJECTINGTENSORITERATORTARGET_H
#define VOSTRINE_MATH_PROJECTINGTENSORITERATORTARGET_H

#include "math/WrappingTensorIteratorTarget.h"

namespace vostrine {

/// Follows the driving iterator in every dimension where the wrapped shape has
/// more than one element; the wrapped index of a size-1 dimension stays 0
/// (a broadcast operand, or the result of a reduction over that dimension).
class ProjectingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  explicit ProjectingTensorIteratorTarget(TensorIterator& it);

  void set(int dim, int value) override;
};

} // namespace vostrine

#endif
