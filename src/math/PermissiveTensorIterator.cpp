/*
 * Tracks which dimensions hold an out-of-range value while the base iterator stays at the last
 * accepted indexes. numInvalidDims equals the number of false entries in validDims, so set must
 * change both together.
 */
#include "math/PermissiveTensorIterator.h"

#include <stdexcept>
#include <string>

namespace vostrine {

PermissiveTensorIterator::PermissiveTensorIterator(const std::vector<int>& dims,
                                                   bool firstOrder)
    : TensorIterator(dims, firstOrder), validDims(dims.size(), true)
{
}

void PermissiveTensorIterator::set(int dim, int value)
{
  // Setting a clamped dimension to its current index is allowed.
  if (isClamped(dim) && value != getIndex(dim))
    throw std::runtime_error("Trying to change clamped dim " + std::to_string(dim));
  const bool inRange = value >= 0 && value < getDims().at(dim);
  if (inRange) {
    // Only a change of state moves the count: in a dimension of size 3, setting 3 and then 5
    // counts once, and setting 2 clears it.
    if (!validDims[dim]) {
      validDims[dim] = true;
      --numInvalidDims;
    }
    TensorIterator::set(dim, value);
  } else if (validDims[dim]) {
    // The index, position and target keep the last in-range state.
    validDims[dim] = false;
    ++numInvalidDims;
  }
}

void PermissiveTensorIterator::debugPrint(std::ostream& out) const
{
  out << "[Permissive]";
  TensorIterator::debugPrint(out);
  if (!isValid())
    out << "\tINVALID" << std::endl;
}

} // namespace vostrine
