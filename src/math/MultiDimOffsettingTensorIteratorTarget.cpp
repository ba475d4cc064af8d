/*
 * Shifts index changes by a per-dimension offset before forwarding them. The constructor checks
 * the offsets against the wrapped shape and stores them by dimension, so set needs one lookup;
 * dimensions without an offset pass through unshifted.
 */
#include "math/MultiDimOffsettingTensorIteratorTarget.h"

#include "math/MathUtils.h"

namespace vostrine {

MultiDimOffsettingTensorIteratorTarget::MultiDimOffsettingTensorIteratorTarget(
    TensorIterator& it,
    const std::vector<int>& offsettedDims,
    const std::vector<int>& _offsets,
    bool cyclic)
    : WrappingTensorIteratorTarget(it), offsets(it.getNumDims()), cyclic(cyclic)
{
  const std::vector<int>& extents = it.getDims();
  VOSTRINE_TARGET_ASSERT(offsettedDims.size() == _offsets.size());
  VOSTRINE_TARGET_ASSERT(!offsettedDims.empty());
  for (size_t i = 0; i < offsettedDims.size(); ++i) {
    const int dim = offsettedDims[i];
    const int offset = _offsets[i];
    VOSTRINE_TARGET_ASSERT(dim >= 0);
    assertHolds(dim < it.getNumDims(), "dim < extents.size()", __func__);
    VOSTRINE_TARGET_ASSERT(offset >= 0);
    VOSTRINE_TARGET_ASSERT(offset < extents.at(dim));
    offsets[dim] = offset;
  }
  if (cyclic)
    assertNoEmptyDims("MultiDimOffsettingTensorIteratorTarget");
}

void MultiDimOffsettingTensorIteratorTarget::set(int dim, int value)
{
  const std::optional<int>& offset = offsets.at(dim);
  if (offset)
    value += *offset;
  // With size 5 and offset 3, value 4 becomes 7 and wraps to 2. The modulus can't be 0, as the
  // constructor refuses empty dimensions when cyclic.
  if (cyclic)
    value = MathUtils::mod(value, wrappedSize(dim));
  forward(dim, value);
}

} // namespace vostrine
