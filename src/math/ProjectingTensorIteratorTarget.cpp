/*
 * Passes an index change to the wrapped iterator only where its dimension has more than one
 * element.
 */
#include "math/ProjectingTensorIteratorTarget.h"

namespace vostrine {

ProjectingTensorIteratorTarget::ProjectingTensorIteratorTarget(TensorIterator& it)
    : WrappingTensorIteratorTarget(it)
{
}

void ProjectingTensorIteratorTarget::set(int dim, int value)
{
  if (wrappedSize(dim) > 1)
    forward(dim, value);
}

} // namespace vostrine
