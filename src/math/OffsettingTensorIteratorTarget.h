#ifndef VOSTRINE_MATH_OFFSETTINGTENSORITERATORTARGET_H
#define VOSTRINE_MATH_OFFSETTINGTENSORITERATORTARGET_H

#include "math/WrappingTensorIteratorTarget.h"

namespace vostrine {

/// The wrapped index of offsetDim is the driving index plus offset. With
/// cyclic set, every forwarded value is reduced modulo the wrapped size.
class OffsettingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  OffsettingTensorIteratorTarget(TensorIterator& it, int offsetDim, int offset, bool cyclic);

  void set(int dim, int value) override;

private:
  int offsetDim;
  int offset;
  bool cyclic;
};

} // namespace vostrine

#endif
