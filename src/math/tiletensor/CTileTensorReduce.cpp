#include "math/tiletensor/CTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/impl/TTTileGrids.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

using std::to_string;

namespace {

/// The shape after the tiles along dim are combined into one: dim keeps the
/// slots it uses in a tile. A complex-packed dim holds two elements per slot.
TTShape shapeAfterTileReduction(const TTShape& shape, int dim)
{
  TTShape result = shape;
  TTDim& d = result.getDim(dim);
  const int slots = d.getMaxUsedSlotsInTile();
  d.setOriginalSize(d.getIsComplexPacked() ? 2 * slots : slots, false);
  return result;
}

/// Tile i is the sum of the group's tiles of src, left to right.
TileArray<CTile> sumGroups(const HeContext& he,
                           const TileArray<CTile>& src,
                           const std::vector<int>& extents,
                           const std::vector<std::vector<int>>& groups,
                           bool parallel)
{
  return buildTiles(he, extents, parallel, [&](CTile& tile, int i) {
    const std::vector<int>& group = groups[i];
    tile = src[group[0]];
    for (size_t k = 1; k < group.size(); ++k)
      tile.add(src[group[k]]);
  });
}

/// The rotations of innerSum(rot, limit): by rot, 2 rot, 4 rot... below limit.
int rotationsOfInnerSum(int rot, int limit)
{
  int rotations = 0;
  for (std::int64_t r = rot; r > 0 && r < limit; r *= 2)
    ++rotations;
  return rotations;
}

/// The rotate-and-add of every tile: innerSum(rot, limit, reverse) on copies.
TileArray<CTile> innerSummed(const HeContext& he,
                             const TileArray<CTile>& src,
                             int rot,
                             int limit,
                             bool reverse,
                             bool parallel)
{
  const int rotations = rotationsOfInnerSum(rot, limit);
  if (rotations == 0)
    return buildTiles(he, src.getExtents(), parallel, [&](CTile& tile, int i) {
      tile = src[i];
      tile.innerSum(rot, limit, reverse);
    });
  // Each rotation is a step of its own: where there is about a tile per
  // thread, a thread that runs slower than the rest takes fewer rotations
  // instead of holding up the sum at its last tile.
  TileArray<CTile> result = emptyTiles(he, src.getExtents());
  parallelForChains(static_cast<int>(result.size()), rotations, parallel, [&](int i, int step) {
    if (step == 0)
      result[i] = src[i];
    const int by = rot << step;
    result[i].innerSum(by, by + 1, reverse); // the one rotation by `by`
  });
  return result;
}

/// The in-tile sum over a dim of external size 1: the rotations to run
/// (none when rot is 0) and the shape afterwards.
struct InTileSum
{
  int rot = 0;
  int limit = 0;
  TTShape shape;
};

InTileSum planInTileSum(const TTShape& shape, int dim)
{
  InTileSum plan;
  plan.shape = shape;
  const TTDim& d = shape.getDim(dim);
  const int tileSize = d.getTileSize();
  const int originalSize = d.getOriginalSize();
  const bool first = shape.isFirstNonDegenerateTileDim(dim);
  if (tileSize == 1 || (originalSize == 1 && !first))
    return plan;
  const int n = first ? tileSize : static_cast<int>(MathUtils::roundUpToPowerOf2(originalSize));
  plan.rot = shape.getRotateOffsetOfDim(dim);
  plan.limit = plan.rot * n;
  // Along the first non-degenerate dim the rotations are cyclic: every
  // position gets the total. Elsewhere only position 0 does.
  TTDim& summed = plan.shape.getDim(dim);
  summed.setOriginalSize(1, false);
  summed.setNumDuplicated(first ? tileSize : 1);
  summed.setAreUnusedSlotsUnknown(!first);
  return plan;
}

} // namespace

// ----- Sums -----

void CTileTensor::sumOverDim(int dim)
{
  TimerSection timer("CTileTensor::sumOverDim");
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {}, "sumOverDim");
  shape.validateDimExists(dim);

  // Both stages work on new grids; the tensor takes the result at the end.
  TTShape summedShape = shape;
  TileArray<CTile> summedTiles;
  const TileArray<CTile>* current = &tiles;
  if (shape.getDim(dim).getExternalSize() > 1) {
    TimerSection stage("CTileTensor::sumTilesOverDim");
    summedShape = shapeAfterTileReduction(shape, dim);
    const std::vector<int> extents = summedShape.getExternalSizes();
    summedTiles =
        sumGroups(*he, tiles, extents, groupTilesOverReducedDims(shape.getExternalSizes(), extents),
                  shouldParallelize());
    current = &summedTiles;
  }
  InTileSum plan = planInTileSum(summedShape, dim);
  TileArray<CTile> result;
  if (plan.rot > 0) {
    TimerSection stage("CTileTensor::sumInTilesOverDim");
    result = innerSummed(*he, *current, plan.rot, plan.limit, false,
                         shouldParallelize() && current->size() >= 2);
  } else if (current == &summedTiles) {
    result = std::move(summedTiles);
  } else {
    return;
  }
  shape = std::move(plan.shape);
  tiles.swap(result);
}

void CTileTensor::sumTilesOverDim(int dim)
{
  TimerSection timer("CTileTensor::sumTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {COMPLEX_PACKED, FULLY_DUPLICATED},
                        "sumTilesOverDim");
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getExternalSize() == 1)
    return;
  TTShape newShape = shapeAfterTileReduction(shape, dim);
  const std::vector<int> extents = newShape.getExternalSizes();
  TileArray<CTile> result =
      sumGroups(*he, tiles, extents, groupTilesOverReducedDims(shape.getExternalSizes(), extents),
                shouldParallelize());
  shape = std::move(newShape);
  tiles.swap(result);
}

void CTileTensor::sumInTilesOverDim(int dim)
{
  TimerSection timer("CTileTensor::sumInTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {}, "sumInTilesOverDim");
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getExternalSize() >= 2)
    shape.reportError("Dimension has external size larger than one. Sum over tiles first.", dim);
  InTileSum plan = planInTileSum(shape, dim);
  if (plan.rot == 0)
    return;
  TileArray<CTile> result =
      innerSummed(*he, tiles, plan.rot, plan.limit, false, shouldParallelize());
  shape = std::move(plan.shape);
  tiles.swap(result);
}

void CTileTensor::sumOrDuplicateOverDim(int dim, int origSize, bool duplicate)
{
  validatePacked();
  shape.validateDimExists(dim);
  const int tileSize = shape.getDim(dim).getTileSize();
  // Beyond the tile size the rotations would reach the neighbouring elements.
  if (origSize == 0 || origSize > tileSize)
    throw std::invalid_argument("sumOrDuplicateOverDim: origSize " + to_string(origSize) +
                                " must be negative or in [1, " + to_string(tileSize) + "]");
  const int n = origSize < 0 ? tileSize : static_cast<int>(MathUtils::roundUpToPowerOf2(origSize));
  const int rot = shape.getRotateOffsetOfDim(dim);
  TileArray<CTile> result = innerSummed(*he, tiles, rot, rot * n, duplicate, shouldParallelize());
  tiles.swap(result);
}

// ----- Products -----

void CTileTensor::multiplyOverDim(int dim)
{
  TimerSection timer("CTileTensor::multiplyOverDim");
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getTileSize() != 1)
    throw std::runtime_error(
        "CTileTensor::multiplyOverDim - dim to multiply over must be of width 1");
  multiplyTilesOverDim(dim);
}

void CTileTensor::multiplyTilesOverDim(int dim)
{
  TimerSection timer("CTileTensor::multiplyTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {FULLY_DUPLICATED},
                        "multiplyTilesOverDim");
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  if (d.getExternalSize() == 1)
    return;
  // A product of complex slots is not the product of the packed real pairs.
  if (shape.getNumComplexPackedDims() > 0)
    shape.reportError("multiplyTilesOverDim does not support complex-packed tensors", -1);
  // Every used slot of the result must multiply used slots only: a zero of an
  // unused slot would enter the product.
  const int block = d.isInterleaved() ? d.getExternalSize() : d.getTileSize();
  if (d.getOriginalSize() % block != 0)
    shape.reportError("multiplyTilesOverDim: the original size " + to_string(d.getOriginalSize()) +
                          " must be a multiple of the " +
                          (d.isInterleaved() ? "external size " : "tile size ") + to_string(block),
                      dim);
  TTShape newShape = shapeAfterTileReduction(shape, dim);
  const std::vector<int> extents = newShape.getExternalSizes();
  const std::vector<std::vector<int>> groups =
      groupTilesOverReducedDims(shape.getExternalSizes(), extents);

  handleAutomaticBs();
  const bool parallel = shouldParallelize();
  // A balanced tree per group on copies: at step h, member 2hj takes the
  // product with member 2hj + h. All groups advance one step at a time.
  TileArray<CTile> work =
      buildTiles(*he, tiles.getExtents(), parallel, [&](CTile& tile, int i) { tile = tiles[i]; });
  size_t longest = 0;
  for (const std::vector<int>& group : groups)
    longest = std::max(longest, group.size());
  for (size_t h = 1; h < longest; h *= 2) {
    std::vector<std::pair<int, int>> pairs;
    for (const std::vector<int>& group : groups)
      for (size_t left = 0; left + h < group.size(); left += 2 * h)
        pairs.emplace_back(group[left], group[left + h]);
    parallelFor(static_cast<int>(pairs.size()), parallel,
                [&](int p) { work[pairs[p].first].multiply(work[pairs[p].second]); });
  }
  TileArray<CTile> result = buildTiles(
      *he, extents, false, [&](CTile& tile, int i) { tile = std::move(work[groups[i][0]]); });
  shape = std::move(newShape);
  tiles.swap(result);
}

// ----- Imaginary unit and duplication -----

void CTileTensor::multiplyImaginaryUnit()
{
  TimerSection timer("CTileTensor::multiplyImaginaryUnit");
  validatePacked();
  TileArray<CTile> result =
      buildTiles(*he, tiles.getExtents(), shouldParallelize(), [&](CTile& tile, int i) {
        tile = tiles[i];
        tile.multiplyImaginaryUnit();
      });
  tiles.swap(result);
}

void CTileTensor::duplicateOverDim(int dim)
{
  TimerSection timer("CTileTensor::duplicateOverDim");
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {FULLY_DUPLICATED},
                        "duplicateOverDim");
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  if (d.getOriginalSize() != 1)
    shape.reportError("Duplicate operator not allowed with original size larger than one", dim);
  if (d.getTileSize() == 1 || d.isFullyDuplicated())
    return;
  always_assert(!shape.getDim(dim).getIsComplexPacked());
  TTShape newShape = shape;
  newShape.getDim(dim).setAreUnusedSlotsUnknown(false);
  newShape.getDim(dim).setNumDuplicated(d.getTileSize());
  const int rot = shape.getRotateOffsetOfDim(dim);
  TileArray<CTile> result =
      innerSummed(*he, tiles, rot, rot * d.getTileSize(), true, shouldParallelize());
  shape = std::move(newShape);
  tiles.swap(result);
}

} // namespace vostrine
