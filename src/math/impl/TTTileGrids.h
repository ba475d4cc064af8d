#ifndef VOSTRINE_MATH_IMPL_TTTILEGRIDS_H
#define VOSTRINE_MATH_IMPL_TTTILEGRIDS_H

#include "hebase/CTile.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/impl/TileArray.h"

#include <vector>

namespace vostrine {

/// Groups the positions of a tile grid by where they fall in a reduced grid:
/// reducedExtents equals fullExtents except for size 1 in the reduced
/// dimensions. Entry r lists the flat indices (first dimension fastest) of
/// the full grid whose coordinates equal those of reduced position r outside
/// the reduced dimensions, in increasing order. The groups partition the
/// full grid.
std::vector<std::vector<int>> groupTilesOverReducedDims(const std::vector<int>& fullExtents,
                                                        const std::vector<int>& reducedExtents);

/// A grid of empty tiles of he with the given extents, each made afresh:
/// copying one would clone its ciphertext.
inline TileArray<CTile> emptyTiles(const HeContext& he, const std::vector<int>& extents)
{
  return TileArray<CTile>::madeBy(extents, [&] { return CTile(he); });
}

/// A new grid of empty tiles of he with the given extents, then fill(tile, i)
/// for every flat index i, in parallel when parallel holds; the first error
/// of fill is rethrown after the loop. Operations build their result this way
/// and swap it in only when it is complete.
template <typename Fill>
TileArray<CTile> buildTiles(const HeContext& he,
                            const std::vector<int>& extents,
                            bool parallel,
                            const Fill& fill)
{
  TileArray<CTile> result = emptyTiles(he, extents);
  parallelFor(result.size(), parallel, [&](int i) { fill(result[i], i); });
  return result;
}

} // namespace vostrine

#endif
