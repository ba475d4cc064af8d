/*
 * Shifts the index of one dimension by a constant, optionally wrapping around, and forwards the
 * others unshifted.
 */
#include "math/OffsettingTensorIteratorTarget.h"

#include "math/MathUtils.h"

namespace vostrine {

OffsettingTensorIteratorTarget::OffsettingTensorIteratorTarget(TensorIterator& it,
                                                               int offsetDim,
                                                               int offset,
                                                               bool cyclic)
    : WrappingTensorIteratorTarget(it), offsetDim(offsetDim), offset(offset), cyclic(cyclic)
{
  if (cyclic)
    assertNoEmptyDims("OffsettingTensorIteratorTarget");
}

void OffsettingTensorIteratorTarget::set(int dim, int value)
{
  if (dim == offsetDim)
    value += offset;
  // A negative offset wraps too: with size 5 and offset -2, value 1 becomes -1, then 4.
  if (cyclic)
    value = MathUtils::mod(value, wrappedSize(dim));
  forward(dim, value);
}

} // namespace vostrine
