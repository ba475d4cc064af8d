/*
 * Fans one index change out to the registered targets in turn.
 */
#include "math/MultipleTensorIteratorTarget.h"

namespace vostrine {

void MultipleTensorIteratorTarget::set(int dim, int value)
{
  for (TensorIteratorTarget* target : targets)
    target->set(dim, value);
}

} // namespace vostrine
