/*
 * Feeds a whole multi-index to a target through one virtual set call per dimension, and turns a
 * failed target check into an assertion failure.
 */
#include "math/TensorIteratorTarget.h"

#include "hebase/utils/Assert.h"

namespace vostrine {

void TensorIteratorTarget::setIndexes(const std::vector<int>& indexes)
{
  for (size_t i = 0; i < indexes.size(); ++i)
    set(static_cast<int>(i), indexes[i]);
}

void TensorIteratorTarget::assertHolds(bool ok, const char* condition, const char* function)
{
  if (!ok)
    always_assert_fail(condition, __FILE__, __LINE__, function);
}

} // namespace vostrine
