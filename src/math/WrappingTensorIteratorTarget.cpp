/*
 * Guards the cyclic targets' divisions by refusing a wrapped shape with a size of zero or below,
 * naming the target in the error.
 */
#include "math/WrappingTensorIteratorTarget.h"

#include <stdexcept>

namespace vostrine {

void WrappingTensorIteratorTarget::assertNoEmptyDims(const std::string& targetName) const
{
  for (int size : it.getDims())
    if (size <= 0)
      throw std::invalid_argument(targetName +
                                  ": a cyclic target needs a wrapped shape without empty "
                                  "dimensions");
}

} // namespace vostrine
