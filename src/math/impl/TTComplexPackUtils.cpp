#include "math/impl/TTComplexPackUtils.h"

#include "math/TTDim.h"

#include <stdexcept>

namespace vostrine {

void TTComplexPackUtils::validateDimValues(const TTDim& dim)
{
  if (!dim.getIsComplexPacked())
    return;
  if (dim.isInterleaved())
    throw std::invalid_argument("complex-packing currently does not support the interleaved mode");
  const int numDuplicated = dim.getNumDuplicated();
  const int originalSize = dim.getOriginalSize();
  if (numDuplicated == 1 && originalSize > 0 && originalSize % 2 != 0)
    throw std::invalid_argument("complex-packing currently supports only even number of values");
  if (numDuplicated != 1 && numDuplicated % 2 != 0)
    throw std::invalid_argument(
        "complex-packing currently supports only even number of duplicated values");
}

bool TTComplexPackUtils::isCompatible(const TTDim& a, const TTDim& b, ActionType actionType)
{
  const bool complexA = a.getIsComplexPacked();
  const bool complexB = b.getIsComplexPacked();
  if (!complexA && !complexB)
    return true;
  switch (actionType) {
  case ADDITIVE_ACTION_TYPE:
    return complexA && complexB;
  case MULTIPLICATIVE_ACTION_TYPE: {
    // A real broadcast value may multiply a complex-packed dimension.
    if (complexA == complexB)
      return false;
    const TTDim& packed = complexA ? a : b;
    const TTDim& real = complexA ? b : a;
    return packed.getNumDuplicated() < 2 && real.isFullyDuplicated();
  }
  default:
    return false;
  }
}

} // namespace vostrine
