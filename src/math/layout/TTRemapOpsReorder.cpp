/*
 * Changes the order of a tensor's dims and, if asked, the tile layout, scaling by a factor on the
 * way. getReorderDims derives a layout that keeps the tile sizes in place and passes it to the
 * general function. That one checks the request and chooses between two routes: getMoveDim when
 * tile sizes stay and at most one dim trades places with a dim of size 1, otherwise a coordinate
 * map for permute. getMoveDim multiplies by a diagonal mask and sums over the old dim; its helpers
 * keep the tile grid in step with the shape while the shape is edited.
 */
#include "math/layout/TTRemapOps.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/impl/TTTileGrids.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <set>
#include <stdexcept>

namespace vostrine {

CTileTensor TTRemapOps::getReorderDims(const CTileTensor& ctt,
                                       const std::vector<int>& dimOrder,
                                       double factor)
{
  TimerSection timer("TTRemapOps::getReorderDims");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  const int n = shape.getNumDims();
  // With n entries that name each of 0 to n - 1, the order has neither repeats nor values out of
  // range.
  const std::set<int> named(dimOrder.begin(), dimOrder.end());
  bool complete = static_cast<int>(dimOrder.size()) == n;
  for (int i = 0; i < n && complete; ++i)
    complete = named.contains(i);
  if (!complete)
    throw std::invalid_argument(
        "New order of dimensions must include all the dimensions of the tile tensor");

  // Tile sizes belong to positions and do not travel with the dims: reordering by {1, 0} under
  // tile sizes {4, 8} still gives {4, 8}.
  TTShape layout(shape.getTileSizes());
  for (int j = 0; j < n; ++j) {
    const TTDim& from = shape.getDim(dimOrder[j]);
    layout.getDim(j).setInterleaved(from.isInterleaved(), 1);
    // An external size is carried over just for a dim that stays in place; a moved dim meets
    // another tile size and may need another number of tiles.
    if (from.isInterleaved() && dimOrder[j] == j)
      layout.getDim(j).setInterleavedExternalSize(from.getExternalSize());
  }
  return getReorderDimsAndModifyTileLayout(ctt, dimOrder, layout, factor, false);
}

// dimOrder[j] names the source dim of result dim j, and -1 inserts a new dim of size 1.
CTileTensor TTRemapOps::getReorderDimsAndModifyTileLayout(const CTileTensor& ctt,
                                                          const std::vector<int>& dimOrder,
                                                          const TTShape& newTileLayout,
                                                          double factor,
                                                          bool alwaysUsePermutator)
{
  TimerSection timer("TTRemapOps::getReorderDimsAndModifyTileLayout");
  ctt.validatePacked();
  if (ctt.getShape().isDiagonalized())
    ctt.getShape().reportError("Currently reorder dims is not supported for diagonalized shapes",
                               -1);
  if (ctt.getShape().getNumComplexPackedDims() > 0)
    ctt.getShape().reportError(
        "Currently reorder dims is not supported for shapes with complex-packed dimensions", -1);
  always_assert(newTileLayout.getNumSlotsInTile() == ctt.getShape().getNumSlotsInTile());
  always_assert(newTileLayout.areAllDimsIncomplete());
  always_assert(!newTileLayout.isDiagonalized());
  always_assert(newTileLayout.getNumComplexPackedDims() == 0);
  if (static_cast<int>(dimOrder.size()) != newTileLayout.getNumDims())
    always_assert_fail("dimOrder.size() == newTileLayout.getNumDims()", __FILE__, __LINE__,
                       __func__);

  std::set<int> mappedDims;
  for (int dim : dimOrder) {
    if (dim == -1)
      continue;
    always_assert(mappedDims.count(dim) == 0);
    always_assert(dim >= 0);
    always_assert(dim < ctt.getShape().getNumDims());
    mappedDims.insert(dim);
  }
  // A source dim left out of the order is dropped, which loses no elements only if its size is 1.
  for (int i = 0; i < ctt.getShape().getNumDims(); ++i)
    if (!mappedDims.contains(i))
      always_assert(ctt.getShape().getDim(i).getOriginalSize() == 1);

  std::vector<int> newSizes;
  for (int dim : dimOrder)
    newSizes.push_back(dim == -1 ? 1 : ctt.getShape().getDim(dim).getOriginalSize());
  for (int i = 0; i < newTileLayout.getNumDims(); ++i) {
    const TTDim& layoutDim = newTileLayout.getDim(i);
    if (!layoutDim.isInterleaved() || layoutDim.getExternalSize() == -1)
      continue;
    const int newOrigSize = newSizes[i];
    // A layout that fixes the external size may not ask for more tiles than the dim has elements;
    // -1 means it is not fixed.
    always_assert(newTileLayout.getDim(i).getExternalSize() <= newOrigSize);
  }

  int src = -1;
  int dst = -1;
  // src and dst serve just as output arguments here, since getMoveDim works them out again.
  if (!alwaysUsePermutator && reorderFitsMoveDim(ctt.getShape(), dimOrder, newTileLayout, src, dst))
    return getMoveDim(ctt, dimOrder, newTileLayout, factor);

  TTShape dest = newTileLayout.getIncompleteTileSizesAndInterleaved();
  dest.setOriginalSizes(newSizes, true);
  CoordinatePermutation map;
  PermutationUtils::forEachCoordinate(ctt.getShape().getOriginalSizes(),
                                      [&](const std::vector<int>& c) {
                                        // Inserted dims keep coordinate 0. With dimOrder {2, -1,
                                        // 0}, source coordinate (5, 0, 7) goes to (7, 0, 5).
                                        std::vector<int> key(dimOrder.size(), 0);
                                        for (size_t j = 0; j < dimOrder.size(); ++j)
                                          if (dimOrder[j] != -1)
                                            key[j] = c[dimOrder[j]];
                                        map.emplace(std::move(key), c);
                                      });
  return permute(ctt, map, dest, factor);
}

// Returns true with src and dst at -1 when no dim moves, and with both set when the content of src
// is to go to dst. False sends the caller to the general permutation.
bool TTRemapOps::reorderFitsMoveDim(const TTShape& shape,
                                    const std::vector<int>& dimOrder,
                                    const TTShape& newTileLayout,
                                    int& src,
                                    int& dst)
{
  src = -1;
  dst = -1;
  if (shape.getTileSizes() != newTileLayout.getTileSizes())
    return false;
  std::vector<int> perm = dimOrder;
  MathUtils::fillPerm(perm);
  std::vector<int> moved;
  for (int dim = 0; dim < shape.getNumDims(); ++dim) {
    always_assert(perm.at(dim) != -1);
    if (perm.at(dim) != dim) {
      moved.push_back(dim);
      continue;
    }
    const TTDim& shapeDim = shape.getDim(dim);
    // One element has the same place in either kind of layout, so the interleaving of such a dim
    // may change; longer dims must match it.
    if (shapeDim.getOriginalSize() == 1)
      continue;
    const TTDim& layoutDim = newTileLayout.getDim(dim);
    if (shapeDim.isInterleaved() != layoutDim.isInterleaved())
      return false;
    if (layoutDim.isInterleaved() && layoutDim.getExternalSize() != -1 &&
        layoutDim.getExternalSize() != shapeDim.getExternalSize())
      return false;
  }
  if (moved.empty())
    return true;
  // In a permutation, exactly two displaced dims are swapped with each other; longer cycles are
  // left to permute.
  if (moved.size() != 2)
    return false;
  // Either of the two may be the empty one, so both directions are tried. Sizes {5, 1} with order
  // {1, 0} give src = 0 and dst = 1.
  if (isShapeValidForMoveDim(shape, moved[0], moved[1])) {
    src = moved[0];
    dst = moved[1];
    return true;
  }
  if (isShapeValidForMoveDim(shape, moved[1], moved[0])) {
    src = moved[1];
    dst = moved[0];
    return true;
  }
  return false;
}

// dst must hold a single element that can be spread over its whole tile, so its unused slots must
// be known. src may not be duplicated, because summing over it would count the copies.
bool TTRemapOps::isShapeValidForMoveDim(const TTShape& shape, int src, int dst)
{
  const TTDim& srcDim = shape.getDim(src);
  const TTDim& dstDim = shape.getDim(dst);
  return srcDim.getNumDuplicated() == 1 && dstDim.getOriginalSize() == 1 &&
         (dstDim.getNumDuplicated() == 1 || dstDim.isFullyDuplicated()) &&
         !dstDim.getAreUnusedSlotsUnknown();
}

// Starts with v[k] along src, repeated along dst. Multiplying by a mask that holds factor where
// the two coordinates agree and 0 elsewhere, then summing over src, leaves factor * v[j] at
// position j of dst. For n = 3, position 1 receives 0 * v[0] + factor * v[1] + 0 * v[2].
CTileTensor TTRemapOps::getMoveDim(const CTileTensor& ctt,
                                   const std::vector<int>& dimOrder,
                                   const TTShape& newTileLayout,
                                   double factor)
{
  TimerSection timer("TTRemapOps::getMoveDim");
  ctt.validatePacked();
  const TTShape shape = ctt.getShape();
  int src = -1;
  int dst = -1;
  // The check also fills src and dst, so the call itself is needed.
  always_assert(reorderFitsMoveDim(shape, dimOrder, newTileLayout, src, dst));

  // Every shape edit is made before the first tile operation.
  TTShape resShape = shape;
  for (int i = 0; i < resShape.getNumDims(); ++i) {
    if (i == src || i == dst)
      continue;
    TTDim& resDim = resShape.getDim(i);
    const bool interleaved = newTileLayout.getDim(i).isInterleaved();
    if (resDim.isInterleaved() == interleaved)
      continue;
    // Holds because reorderFitsMoveDim refuses an unmoved dim of larger size whose interleaving
    // differs.
    always_assert(resDim.getOriginalSize() == 1);
    resDim.setInterleaved(interleaved, 1);
  }
  // A factor within 1e-10 of 1 saves the multiplication when nothing moves; the mask route
  // multiplies in either case.
  const bool multiplies = !MathUtils::isEqual(factor, 1, 1e-10);
  if (src == -1 || dst == -1) {
    always_assert(src == -1 && dst == -1);
    CTileTensor res(ctt);
    res.shape = resShape;
    keepTilesOfShape(res);
    if (multiplies)
      res.multiplyScalar(factor);
    return res;
  }
  always_assert(src != dst);

  const int n = shape.getDim(src).getOriginalSize();
  TTShape maskShape;
  for (int i = 0; i < resShape.getNumDims(); ++i) {
    const TTDim& layoutDim = newTileLayout.getDim(i);
    if (i == src) {
      // The mask follows the tensor's present layout along src but the requested new layout along
      // dst, where the result will live.
      maskShape.addDim(resShape.getDim(src));
    } else if (i == dst) {
      TTDim maskDim = layoutDim;
      maskDim.setOriginalSize(n, true);
      maskShape.addDim(maskDim);
    } else {
      const int t = layoutDim.getTileSize();
      // Size 1 duplicated over the whole tile lets one mask value apply to each slot along the
      // dims that take no part.
      maskShape.addDim(TTDim(1, t, t, false, layoutDim.isInterleaved(), false));
    }
  }
  maskShape.clearUnknowns();
  DoubleTensor mask({n, n});
  for (int k = 0; k < n; ++k)
    mask.at(k, k) = factor;
  std::vector<int> maskSizes(resShape.getNumDims(), 1);
  maskSizes[src] = n;
  maskSizes[dst] = n;
  // Spreads the n by n matrix over the tensor's rank with size 1 elsewhere. The matrix is
  // symmetric, so it does not matter whether src or dst comes first.
  mask.reshape(maskSizes, false, true);

  CTileTensor res(ctt);
  res.shape = resShape;
  // The steps below read tiles by the flat indexes of the shape's grid and
  // build their result grid from it: tiles beyond it drop out by themselves
  // where both grids index alike, and are dropped where they do not.
  const auto alignTiles = [&] {
    if (!tilesIndexedAsShape(res))
      keepTilesOfShape(res);
  };
  alignTiles();
  // An interleaved dst over several tiles holds its element in the first
  // one alone: reduced to it, dst broadcasts against the mask.
  if (res.shape.getDim(dst).getExternalSize() > 1) {
    res.shape.getDim(dst).setInterleaved(true, 1);
    keepTilesOfShape(res);
  }
  // Each slot along dst needs its own copy of the src elements, or the mask would select from
  // empty slots.
  if (!res.shape.getDim(dst).isFullyDuplicated())
    res.duplicateOverDim(dst);
  const bool dstInterleaved = newTileLayout.getDim(dst).isInterleaved();
  // Done after the duplication, so that dst agrees with the mask dim, which was built from the new
  // layout.
  if (res.shape.getDim(dst).isInterleaved() != dstInterleaved) {
    res.shape.getDim(dst).setInterleaved(dstInterleaved, 1);
    alignTiles();
  }
  PTileTensor plain(ctt.getHeContext());
  // Mostly tiles of zeros and tiles of one diagonal: each encoded once.
  TTEncoder(ctt.getHeContext(), NONE)
      .encode(plain, maskShape, mask, res.getChainIndex(), TTEncoder::EqualTiles::SHARED);
  res.multiplyPlainAndSum(plain, src);
  const bool srcInterleaved = newTileLayout.getDim(src).isInterleaved();
  // src has been summed down to one element, so switching its interleaving moves no data.
  if (res.shape.getDim(src).isInterleaved() != srcInterleaved)
    res.shape.getDim(src).setInterleaved(srcInterleaved, 1);
  return res;
}

// Tells whether a flat index computed from the shape finds the same tile in the grid held. Extents
// {3, 1} against a held {3, 2} pass, as the surplus comes last; {1, 3} against {2, 3} fail,
// because index 1 means (0, 1) in one and (1, 0) in the other.
bool TTRemapOps::tilesIndexedAsShape(const CTileTensor& res)
{
  // Column-major: a dim's stride is the product of the extents before it.
  const std::vector<int> extents = res.shape.getExternalSizes();
  const std::vector<int>& held = res.tiles.getExtents();
  bool sameBefore = true;
  for (size_t d = 0; d < extents.size(); ++d) {
    if (extents[d] > 1 && !sameBefore)
      return false;
    sameBefore = sameBefore && extents[d] == held.at(d);
  }
  return true;
}

// Cuts the grid down to the extents of the shape, keeping the tiles at the same coordinates; the
// shape must be set beforehand and may not exceed the grid held.
void TTRemapOps::keepTilesOfShape(CTileTensor& res)
{
  const std::vector<int> extents = res.shape.getExternalSizes();
  const std::vector<size_t>& strides = res.tiles.getStrides();
  const std::vector<int>& held = res.tiles.getExtents();
  if (extents == held)
    return;
  always_assert(extents.size() == held.size());
  for (size_t d = 0; d < extents.size(); ++d)
    always_assert(extents[d] <= held[d]);
  TileArray<CTile> kept = buildTiles(res.getHeContext(), extents, false, [&](CTile& tile, int i) {
    // The same coordinates in the grid held (first dim fastest in both).
    size_t from = 0;
    // Peels the coordinates off i, first dim first, and weighs them with the held strides. For
    // extents {1, 3} in a held {2, 3}, i = 2 is (0, 2), which is held tile 4.
    for (size_t d = 0, rest = static_cast<size_t>(i); d < extents.size(); ++d) {
      from += rest % static_cast<size_t>(extents[d]) * strides[d];
      rest /= static_cast<size_t>(extents[d]);
    }
    // Each source tile is used once, so it can be moved; res.tiles is not usable again until the
    // swap below.
    tile = std::move(res.tiles[from]);
  });
  res.tiles.swap(kept);
}

} // namespace vostrine
