/*
 * Turns an index change in one driving dimension into changes in a group of wrapped dimensions,
 * forwarding one digit to each. The constructor checks the groups against the wrapped shape, which
 * is what lets set divide by their sizes without a test of its own. Comparing with a source shape
 * is a separate step: neither the constructor nor set calls validate.
 */
#include "math/GeneralRemapIteratorTarget.h"

#include "hebase/utils/PrintUtils.h"

#include <set>
#include <stdexcept>
#include <string>

namespace vostrine {

GeneralRemapIteratorTarget::GeneralRemapIteratorTarget(
    TensorIterator& it,
    const std::vector<std::vector<int>>& dimMap)
    : WrappingTensorIteratorTarget(it), dimMap(dimMap)
{
  checkGroups();
}

void GeneralRemapIteratorTarget::checkGroups() const
{
  const int n = it.getNumDims();
  std::set<int> seen;
  for (const std::vector<int>& group : dimMap) {
    for (int dim : group) {
      if (!seen.insert(dim).second)
        throw std::invalid_argument("Map  contains a duplicate target dimension " +
                                    std::to_string(dim));
      if (dim < 0 || dim >= n)
        throw std::invalid_argument("dimMap contains invalid dim " + std::to_string(dim) +
                                    " for target size " + std::to_string(n));
      // set divides by the sizes of a group of several dimensions.
      if (group.size() > 1 && wrappedSize(dim) <= 0)
        throw std::invalid_argument("dimMap groups the empty dim " + std::to_string(dim) +
                                    " with other dims");
    }
  }
}

void GeneralRemapIteratorTarget::set(int dim, int value)
{
  const std::vector<int>& group = dimMap.at(dim);
  // A lone dimension receives the value unreduced. Nothing is divided here, which is why
  // checkGroups lets such a dimension be empty.
  if (group.size() == 1) {
    forward(group[0], value);
    return;
  }
  // For group sizes 2, 3, 4 the value 17 yields 1, then 1, then 1, since 12 + 4 + 1 = 17. An empty
  // group forwards nothing.
  for (auto e = group.rbegin(); e != group.rend(); ++e) {
    const int size = wrappedSize(*e);
    forward(*e, value % size);
    value /= size;
  }
}

// An empty group has size 1, so validate accepts it for a source dimension of size 1.
long long GeneralRemapIteratorTarget::groupSize(const std::vector<int>& group) const
{
  long long size = 1;
  for (int dim : group)
    size *= wrappedSize(dim);
  return size;
}

void GeneralRemapIteratorTarget::validate(const std::vector<int>& srcShape) const
{
  if (dimMap.size() != srcShape.size())
    throw std::runtime_error("Mapping dim has " + std::to_string(dimMap.size()) +
                             " dimensions, source shape has " +
                             std::to_string(srcShape.size()) + " dimensions");
  long long srcCount = 1;
  for (int size : srcShape)
    srcCount *= size;
  // The per-group test below can't notice a wrapped dimension left out of the groups. Source {6}
  // on wrapped {6, 2} with group {0} matches per group but fails here, 6 against 12.
  if (srcCount != it.size())
    throw std::runtime_error("Trying to map a tensor with " + std::to_string(srcCount) +
                             " elements to a tensor with " + std::to_string(it.size()) +
                             " elements");
  for (size_t i = 0; i < srcShape.size(); ++i) {
    const long long mappedSize = groupSize(dimMap[i]);
    if (mappedSize != srcShape[i])
      throw std::runtime_error("Input dim " + std::to_string(i) + " has size " +
                               std::to_string(srcShape[i]) + ", and is mapped to dimensions " +
                               PrintUtils::vectorToString<int>(dimMap[i]) +
                               " having a total size of " + std::to_string(mappedSize));
  }
}

} // namespace vostrine
