/*
 * Sorts the tiles of a full grid into groups, one per tile of a grid in which some dimensions are
 * reduced to 1. Two iterators run in step, the full one driving the reduced one through a
 * projection.
 */
#include "math/impl/TTTileGrids.h"

#include "math/ProjectingTensorIteratorTarget.h"
#include "math/TensorIterator.h"

#include <stdexcept>
#include <string>

namespace vostrine {

std::vector<std::vector<int>> groupTilesOverReducedDims(const std::vector<int>& fullExtents,
                                                        const std::vector<int>& reducedExtents)
{
  if (fullExtents.size() != reducedExtents.size())
    throw std::invalid_argument("groupTilesOverReducedDims: grids of different ranks");
  for (size_t d = 0; d < fullExtents.size(); ++d)
    if (reducedExtents[d] != 1 && reducedExtents[d] != fullExtents[d])
      throw std::invalid_argument("groupTilesOverReducedDims: dimension " + std::to_string(d) +
                                  " is neither kept nor reduced to 1");
  TensorIterator reduced(reducedExtents, true);
  std::vector<std::vector<int>> groups(reduced.size());
  ProjectingTensorIteratorTarget projection(reduced);
  TensorIterator full(fullExtents, true);
  // The link must exist before the walk, since each step reads the reduced position that the
  // projection keeps current. Extents {2, 3} reduced to {2, 1} give two groups of three tiles.
  full.setTarget(projection);
  do {
    groups[reduced.getPos()].push_back(full.getPos());
  } while (full.next());
  return groups;
}

} // namespace vostrine
