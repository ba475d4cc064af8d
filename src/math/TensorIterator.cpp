/*
 * Steps a multi-index through a shape and keeps its flat position current by adding and
 * subtracting precomputed steps. The constructor derives the step and rewind of each dimension,
 * then the list of dimensions a scan may move; clamp and reset rebuild that list. next,
 * nextFromDim and nextDim share advance, which grows or wraps one index, while set goes through
 * moveIndex. Both paths end in tellTarget, so an attached target follows the changes.
 */
#include "math/TensorIterator.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace vostrine {

TensorIterator::TensorIterator(const std::vector<int>& dims, bool firstOrder)
    : dims(dims), firstOrder(firstOrder), indexes(dims.size(), 0)
{
  for (int size : dims)
    if (size < 0)
      throw std::invalid_argument("TensorIterator: negative dimension size " +
                                  std::to_string(size));
  calcDimSteps();
  calcScanDims();
}

// For sizes {2,3} in first order the steps are {1,2}, the rewinds {1,4} and the count 6; in last
// order the steps are {3,1} and the rewinds {3,2}. A size 0 makes the count 0, and max keeps its
// rewind from going negative.
void TensorIterator::calcDimSteps()
{
  const int n = getNumDims();
  // Wider arithmetic, so that a shape too large for int positions is refused
  // instead of overflowing.
  std::vector<long long> steps(n);
  long long count = 1;
  for (int dim : dimsFastestFirst()) {
    steps[dim] = count;
    count *= dims[dim];
    if (count > INT_MAX)
      throw std::overflow_error("TensorIterator: shape too large for int positions");
  }
  dimSteps.assign(n, 0);
  dimRewinds.assign(n, 0);
  for (int dim = 0; dim < n; ++dim) {
    dimSteps[dim] = static_cast<int>(steps[dim]);
    dimRewinds[dim] = static_cast<int>(std::max(dims[dim] - 1, 0) * steps[dim]);
  }
  numElements = static_cast<int>(count);
}

std::vector<int> TensorIterator::dimsFastestFirst() const
{
  const int n = getNumDims();
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i)
    order[i] = firstOrder ? i : n - 1 - i;
  return order;
}

void TensorIterator::calcScanDims()
{
  scanDims.clear();
  for (int dim : dimsFastestFirst())
    if (isScannable(dim))
      scanDims.push_back(dim);
}

bool TensorIterator::isScannable(int dim) const
{
  return dims[dim] >= 2 && !isClamped(dim);
}

bool TensorIterator::isClamped(int dim) const
{
  return !clampedDims.empty() && clampedDims.at(dim);
}

void TensorIterator::set(int dim, int value)
{
  // Returning before the clamp test lets a clamped dimension accept the value it already holds.
  if (value == indexes[dim])
    return;
  if (isClamped(dim))
    throw std::runtime_error("Cannot set value to clamped dim " + std::to_string(dim));
  moveIndex(dim, value);
}

void TensorIterator::moveIndex(int dim, int value)
{
  pos += (value - indexes[dim]) * dimSteps[dim];
  indexes[dim] = value;
  tellTarget(dim);
}

void TensorIterator::tellTarget(int dim)
{
  if (target != nullptr)
    target->set(dim, indexes[dim]);
}

bool TensorIterator::advance(int dim)
{
  if (indexes[dim] + 1 < dims[dim]) {
    ++indexes[dim];
    pos += dimSteps[dim];
    tellTarget(dim);
    return true;
  }
  // The index stands at its last value here, so taking off size - 1 steps brings the position back
  // to index 0.
  indexes[dim] = 0;
  pos -= dimRewinds[dim];
  tellTarget(dim);
  return false;
}

bool TensorIterator::next()
{
  always_assert(isValid());
  // Works like the carry of a counter: for {2,3} in first order, (1,0) at position 1 wraps
  // dimension 0 to position 0, then grows dimension 1 to position 2. If all scanned dimensions
  // wrap, the scan is back at its start.
  for (int dim : scanDims)
    if (advance(dim))
      return true;
  return false;
}

bool TensorIterator::nextFromDim(int dim)
{
  always_assert(isValid());
  // The carry runs toward the slower dimensions: upward in first order, downward in last order.
  const int step = firstOrder ? 1 : -1;
  for (int d = dim; d >= 0 && d < getNumDims(); d += step) {
    if (dims[d] <= 1 || isClamped(d))
      continue;
    if (advance(d))
      return true;
  }
  return false;
}

bool TensorIterator::nextDim(int dim)
{
  if (isClamped(dim) || dims[dim] <= 1)
    return false;
  return advance(dim);
}

bool TensorIterator::nextDimImpl(int dim) { return advance(dim); }

void TensorIterator::clamp(int dim, int value)
{
  if (clampedDims.empty())
    clampedDims.assign(dims.size(), false);
  if (clampedDims.at(dim)) {
    if (value == indexes[dim])
      return;
    throw std::invalid_argument("Can't clamp dim " + std::to_string(dim) + " to " +
                                std::to_string(value) +
                                ", it is already clamped to a different value " +
                                std::to_string(indexes[dim]));
  }
  set(dim, value);
  // Marked only after the move, because set refuses to change a clamped dimension.
  clampedDims[dim] = true;
  calcScanDims();
}

void TensorIterator::reset()
{
  const bool hadClamps = !clampedDims.empty();
  // Cleared first, since set would throw on a clamped dimension that is not at 0.
  clampedDims.clear();
  for (int dim = 0; dim < getNumDims(); ++dim)
    set(dim, 0);
  if (hadClamps)
    calcScanDims();
}

void TensorIterator::setPos(int newPos)
{
  if (!clampedDims.empty())
    throw std::runtime_error("Setting flat index to a clamped iterator not supported");
  // Checked: the decomposition below divides by every size.
  if (newPos < 0 || newPos >= numElements)
    throw std::out_of_range("TensorIterator::setPos: position " + std::to_string(newPos) +
                            " outside [0, " + std::to_string(numElements) + ")");
  pos = newPos;
  const std::vector<int> order = dimsFastestFirst();
  // Each remainder is an index and the quotient goes on to the next dimension: position 5 in
  // {2,3}, first order, gives 5 % 2 = 1, then 2 % 3 = 2.
  for (int dim : order) {
    indexes[dim] = newPos % dims[dim];
    newPos /= dims[dim];
  }
  // Told in a second loop, so that a target reading the iterator finds all its indexes final.
  for (int dim : order)
    tellTarget(dim);
}

void TensorIterator::setTarget(TensorIteratorTarget& newTarget)
{
  target = &newTarget;
  newTarget.setIndexes(indexes);
}

void TensorIterator::updateTarget(int dim) { tellTarget(dim); }

void TensorIterator::debugPrint(std::ostream& out) const
{
  out << "TensorIterator for " << dims << std::endl;
  out << "\tCurrent indices: " << indexes << std::endl;
  out << "\tPos: " << pos;
  if (!clampedDims.empty()) {
    out << std::endl << "\tClamped:";
    for (bool clamped : clampedDims)
      out << " " << PrintUtils::boolToString(clamped);
  }
}

std::ostream& operator<<(std::ostream& out, const TensorIterator& it)
{
  it.debugPrint(out);
  return out;
}

} // namespace vostrine
