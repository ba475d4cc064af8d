#ifndef VOSTRINE_MATH_WRAPPINGTENSORITERATORTARGET_H
#define VOSTRINE_MATH_WRAPPINGTENSORITERATORTARGET_H

#include "math/TensorIterator.h"

#include <string>

namespace vostrine {

/// Base of the targets that pass index changes on to one wrapped iterator,
/// which the caller keeps alive while the target is in use.
class WrappingTensorIteratorTarget : public TensorIteratorTarget
{
public:
  explicit WrappingTensorIteratorTarget(TensorIterator& it) : it(it) {}
  ~WrappingTensorIteratorTarget() override = default;

protected:
  TensorIterator& it;

  /// Moves the wrapped iterator, which tells its own target in turn.
  void forward(int dim, int value) { it.set(dim, value); }

  int wrappedSize(int dim) const { return it.getDims()[dim]; }

  /// Cyclic targets divide by the wrapped sizes: refuses a size of 0 with
  /// std::invalid_argument.
  void assertNoEmptyDims(const std::string& targetName) const;
};

} // namespace vostrine

#endif
