/*
 * Moves data between the dimensions of a packed tile tensor, splits a dimension in two or more,
 * and cuts slices. The merge and the excess split change the tensor in place: they list which old
 * tiles, with which rotations, make up each new tile, build a separate tile array from that list,
 * and then install shape and tiles together. The tile split changes metadata alone, because the
 * slots already lie as the new shape needs. Slicing returns a new tensor through permute, driven
 * by a map from result coordinates to input coordinates.
 */
#include "math/layout/TTRemapOps.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TimerSection.h"
#include "math/impl/TTTileGrids.h"
#include "math/tiletensor/CTileTensor.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

using std::to_string;

namespace {

/// The product of v, or -1 when an entry is below 1 or the product passes
/// INT_MAX (neither can equal a dim's size; no overflow on the way).
long long productOf(const std::vector<int>& v)
{
  long long product = 1;
  for (int x : v) {
    if (x < 1)
      return -1;
    product *= x;
    if (product > std::numeric_limits<int>::max())
      return -1;
  }
  return product;
}

} // namespace

// Folds the source dimension into the destination one, so that source index s and destination
// index d become destination index s * nd + d, and the source dimension is left with size 1. It
// uses rotations and copies only, with no masking.
void TTRemapOps::specialMergeDimensions(CTileTensor& ctt, int srcDimInd, int dstDimInd)
{
  if (dstDimInd >= srcDimInd)
    throw std::runtime_error("Currently only dstDimInd<srcDimInd allowed");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(srcDimInd, {BASIC_TILING}, {}, "specialMergeDimensions");
  shape.allowDimPacking(dstDimInd, {BASIC_TILING}, {}, "specialMergeDimensions");
  const TTDim& srcDim = shape.getDim(srcDimInd);
  const TTDim& dstDim = shape.getDim(dstDimInd);
  // Destination index s * nd + d falls in tile s * ed + d / td, for tile size td, only if nd fills
  // its tiles exactly; unused slots would leave gaps inside the merged dimension.
  always_assert_msg(dstDim.getOriginalSize() % dstDim.getTileSize() == 0,
                    "dst dim must not have unused slots");
  always_assert_msg(srcDim.getExternalSize() == 1, "Source dim must have external size 1");
  const int ns = srcDim.getOriginalSize();
  if (ns == 1)
    return;
  const int nd = dstDim.getOriginalSize();
  const int ed = dstDim.getExternalSize();
  TTShape newShape = shape;
  newShape.getDim(dstDimInd).setOriginalSize(ns * nd, false);
  // The rotated tiles still hold the other source indices in the slots beyond index 0, so these
  // slots must be marked as unknown.
  newShape.getDim(srcDimInd).setOriginalSize(1, false).setAreUnusedSlotsUnknown(true);

  // Tile C along dst is old tile C mod ed, rotated so that source index
  // C div ed comes to source index 0.
  const std::vector<int> extents = newShape.getExternalSizes();
  // Rotating by this offset shifts a tile by one index along the source dimension.
  const int offset = shape.getRotateOffsetOfDim(srcDimInd);
  std::vector<std::pair<int, int>> sources;
  PermutationUtils::forEachCoordinate(extents, [&](const std::vector<int>& p) {
    std::vector<int> q = p;
    // With nd = 8, tile size 4 and ns = 3, ed is 2 and the merged size 24 takes 6 tiles. Tile 5
    // then reads old tile 5 % 2 = 1, rotated by 5 / 2 = 2 offsets.
    q[dstDimInd] = p[dstDimInd] % ed;
    q[srcDimInd] = 0;
    sources.emplace_back(static_cast<int>(ctt.tiles.flatIndex(q)), p[dstDimInd] / ed * offset);
  });
  // Several new tiles read the same old tile, so the result needs its own array. The tensor's
  // shape and tiles are replaced only after all new tiles are built.
  TileArray<CTile> tiles =
      buildTiles(ctt.getHeContext(), extents, ctt.shouldParallelize(), [&](CTile& tile, int i) {
        tile = ctt.tiles[sources[i].first];
        tile.rotate(sources[i].second);
      });
  ctt.shape = std::move(newShape);
  ctt.tiles.swap(tiles);
}

// Keeps at most one tile's worth of the source dimension and moves the rest into the destination
// dimension: source index s becomes source index s % ts and destination index s / ts. A source
// dimension that already fits in one tile is left alone.
void TTRemapOps::splitDimensionExcessLogical(CTileTensor& ctt, int srcDim, int dstDim)
{
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(srcDim, {BASIC_TILING}, {}, "splitDimensionExcessLogical");
  shape.allowDimPacking(dstDim, {BASIC_TILING}, {}, "splitDimensionExcessLogical");
  const int ns = shape.getDim(srcDim).getOriginalSize();
  const int ts = shape.getDim(srcDim).getTileSize();
  if (ns <= ts)
    return;
  // The block below reuses the parameter names for the dimensions themselves, so the indices need
  // names of their own there.
  const int srcIndex = srcDim;
  const int dstIndex = dstDim;
  {
    const TTDim& srcDim = shape.getDim(srcIndex);
    const TTDim& dstDim = shape.getDim(dstIndex);
    always_assert_msg(srcDim.getOriginalSize() % srcDim.getTileSize() == 0,
                      "src dim must not have unused slots");
    always_assert_msg(dstDim.getOriginalSize() == 1, "Dst dim must have original size 1");
    // Old tiles are added on top of each other after rotation, so the slots beyond destination
    // index 0 must hold known contents, or they would spoil the sums.
    always_assert_msg(!dstDim.getAreUnusedSlotsUnknown(), "Dst dim must not have unknown slots");
  }
  const int es = ns / ts;
  const int td = shape.getDim(dstDim).getTileSize();
  TTShape newShape = shape;
  newShape.getDim(srcDim).setOriginalSize(ts, false);
  newShape.getDim(dstDim).setOriginalSize(es, false);

  // New tile j along dst sums old tiles i = j td .. j td + td - 1 along src,
  // tile i rotated to dst index i mod td.
  const std::vector<int> extents = newShape.getExternalSizes();
  const int offset = shape.getRotateOffsetOfDim(dstDim);
  std::vector<std::vector<std::pair<int, int>>> sources;
  PermutationUtils::forEachCoordinate(extents, [&](const std::vector<int>& p) {
    std::vector<std::pair<int, int>> group;
    std::vector<int> q = p;
    q[dstDim] = 0;
    // The last group may be short: with es = 6 and td = 4, tile 0 sums old tiles 0 to 3 and tile 1
    // sums 4 and 5. Old tile 5 gets rotation -(5 % 4) * offset, that is, one offset away from
    // index 0.
    for (int i = p[dstDim] * td; i < std::min(es, (p[dstDim] + 1) * td); ++i) {
      q[srcDim] = i;
      group.emplace_back(static_cast<int>(ctt.tiles.flatIndex(q)), -(i % td) * offset);
    }
    sources.push_back(std::move(group));
  });
  TileArray<CTile> tiles =
      buildTiles(ctt.getHeContext(), extents, ctt.shouldParallelize(), [&](CTile& tile, int i) {
        // The first tile of a group has i % td equal to 0 and is already in place, so it is copied
        // without a rotation. A group has at least one entry, since the tile count along dst is es
        // / td rounded up.
        tile = ctt.tiles[sources[i].front().first];
        for (size_t k = 1; k < sources[i].size(); ++k) {
          CTile moved = ctt.tiles[sources[i][k].first];
          moved.rotate(sources[i][k].second);
          tile.add(moved);
        }
      });
  ctt.shape = std::move(newShape);
  ctt.tiles.swap(tiles);
}

// Reinterprets one dimension as several without touching a ciphertext. For example, original size
// 32 with tile size 16 can become sizes {8, 4} with tile sizes {4, 4}.
void TTRemapOps::splitDimensionTile(CTileTensor& ctt,
                                    int dim,
                                    const std::vector<int>& newLogicalShape,
                                    const std::vector<int>& newTileShape)
{
  always_assert(newTileShape.size() == newLogicalShape.size());
  always_assert(newTileShape.size() > 1);
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(dim, {BASIC_TILING}, {}, "splitDimensionTile");
  const TTDim& old = shape.getDim(dim);
  if (productOf(newLogicalShape) != old.getOriginalSize())
    shape.reportError("Cannot split this dimension to logical sizes " +
                          PrintUtils::vectorToString(newLogicalShape),
                      dim);
  if (productOf(newTileShape) != old.getTileSize())
    shape.reportError("Cannot split this dimension to tile sizes " +
                          PrintUtils::vectorToString(newTileShape),
                      dim);
  // Later dimensions that exactly fill their tile have external size 1, so the first one carries
  // the whole old tile count: 8 / 4 = 2 tiles, just as 32 / 16 = 2.
  for (size_t i = 1; i < newTileShape.size(); ++i)
    if (newTileShape[i] != newLogicalShape[i])
      throw std::invalid_argument(
          "New tile shape must equal new logical shape for all but first dimension");

  TTShape newShape;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    if (i != dim) {
      // Appending at the end shifts the dimensions after the split one: splitting dimension 1 in
      // two turns old dimension 2 into 3.
      newShape.insertDimAt(shape.getDim(i), newShape.getNumDims());
      continue;
    }
    for (size_t k = 0; k < newTileShape.size(); ++k)
      newShape.insertDimAt(TTDim(newLogicalShape[k], newTileShape[k]), newShape.getNumDims());
  }
  // The new shape is assembled dimension by dimension, so this shape-wide flag has to be carried
  // over separately.
  if (shape.isDiagonalized())
    newShape.setDiagonalized(true);
  ctt.internalChangeMetadata(newShape);
}

// Keeps indices starts[i] up to but not including ends[i] of dimension dims[i], and the full range
// of dimensions not listed. A starts or ends list shorter than dims throws through at().
CTileTensor TTRemapOps::getSlice(const CTileTensor& ctt,
                                 const std::vector<int>& starts,
                                 const std::vector<int>& ends,
                                 const std::vector<int>& dims)
{
  TimerSection timer("TTRemapOps::getSlice");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  TTShape newShape = shape;
  for (size_t i = 0; i < dims.size(); ++i) {
    const int d = dims[i];
    shape.allowDimPacking(d, {BASIC_TILING, INTERLEAVED_TILING},
                          {UNKNOWN_UNUSED_SLOTS, FULLY_DUPLICATED, CUSTOM_DUPLICATED}, "getSlice");
    const int start = starts.at(i);
    if (start < 0)
      shape.reportError("getSlice: the start " + to_string(start) + " of the slice of dimension " +
                            to_string(d) + " is negative",
                        d);
    const TTDim& old = shape.getDim(d);
    // Start 2 and end 5 give size 3. The fresh dimension keeps the tile size, and the interleaving
    // is put back explicitly below.
    TTDim sliced(ends.at(i) - start, old.getTileSize());
    if (old.isInterleaved()) {
      sliced.setInterleaved(true, 1);
      sliced.setInterleavedExternalSize(old.getExternalSize());
    }
    newShape.getDim(d) = sliced;
  }
  newShape.clearUnknowns();

  CoordinatePermutation map;
  // One entry per element of the slice: with start 2, result index 0 reads input index 2, while
  // unlisted dimensions keep their index.
  PermutationUtils::forEachCoordinate(newShape.getOriginalSizes(), [&](const std::vector<int>& c) {
    std::vector<int> source = c;
    for (size_t i = 0; i < dims.size(); ++i)
      source[dims[i]] += starts[i];
    map.emplace(c, std::move(source));
  });
  return permute(ctt, map, newShape, 1.0);
}

} // namespace vostrine
