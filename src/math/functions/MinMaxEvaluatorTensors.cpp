/*
 * Finds maxima, and where they lie, along a dimension of a tile tensor or over the slots of one
 * tile. For a dimension, the maximum is first taken across tiles with a knockout tree and then
 * inside each remaining tile with tournamentMax. The second step multiplies its slot indicators
 * into the tile indicators left by the first, so their order matters. The argmax forms replace
 * their input tile: by the tournament's indicator, by repeated normalising and squaring, or by
 * comparison with a threshold found through binary search.
 */
#include "math/functions/MinMaxEvaluator.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/impl/TTTileGrids.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

namespace {

/// A fresh encryption of 1 in every slot at chainIndex.
CTile onesTile(const HeContext& he, int chainIndex)
{
  CTile tile(he);
  Encoder(he).encodeEncrypt(tile, std::vector<double>(he.slotCount(), 1.0), chainIndex);
  return tile;
}

} // namespace

// ----- Maximum over a dimension -----

void MinMaxEvaluator::maxOverDim(CTileTensor& ctt,
                                 CTileTensor& res,
                                 int dim,
                                 int gRep,
                                 int fRep,
                                 double maxAbsVal) const
{
  TimerSection section("MinMaxEvaluator::maxOverDim");
  he.validateSameContext(ctt.getHeContext());
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (dim >= shape.getNumDims())
    shape.reportError("Dimension " + std::to_string(dim) + " does not exist in this tile tensor",
                      -1);
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getNumUnusedSlots() > 0)
    shape.reportError("MinMaxEvaluator::maxOverDim() does not support computing maximum over a "
                      "dimension with unused slots",
                      dim);
  if (shape.getDim(dim).isFullyDuplicated()) {
    maxOverDuplicatedDim(ctt, res, dim);
    return;
  }
  validateArguments(gRep, fRep, maxAbsVal, "MinMaxEvaluator::maxOverDim");
  // Both steps change their arguments, so they run on a copy, and ctt and res are assigned only
  // once everything has succeeded.
  CTileTensor work(ctt);
  CTileTensor indicators(he);
  maxTilesOverDim(work, indicators, dim, gRep, fRep, maxAbsVal);
  maxInTilesOverDim(work, indicators, dim, gRep, fRep, maxAbsVal);
  indicators.internalSetPacked();
  ctt = std::move(work);
  res = std::move(indicators);
}

void MinMaxEvaluator::maxOverDuplicatedDim(CTileTensor& ctt, CTileTensor& res, int dim) const
{
  always_assert(ctt.getShape().getDim(dim).isFullyDuplicated());
  TTShape shape = ctt.getShape();
  shape.clearUnknowns();
  DoubleTensor ones;
  ones.init(shape.getOriginalSizes(false), 1.0);
  TTEncoder(he, NONE).encodeEncrypt(res, shape, ones, ctt.getChainIndex());
}

void MinMaxEvaluator::maxTilesOverDim(CTileTensor& ctt,
                                      CTileTensor& res,
                                      int dim,
                                      int gRep,
                                      int fRep,
                                      double maxAbsVal) const
{
  TimerSection section("MinMaxEvaluator::maxTilesOverDim");
  ctt.getShape().validateDimExists(dim);
  validateArguments(gRep, fRep, maxAbsVal, "MinMaxEvaluator::maxTilesOverDim");
  // Has the shape before the reduction. If dim has a single tile, the indicators go out empty and
  // maxInTilesOverDim fills them.
  CTileTensor indicators(he, ctt.getShape());
  const TTDim& reducedDim = ctt.getShape().getDim(dim);
  if (reducedDim.getExternalSize() == 1) {
    res = std::move(indicators);
    return;
  }
  const std::vector<int> fullExtents = ctt.getShape().getExternalSizes();
  TTShape reduced = ctt.getShape();
  // Shrinks dim to a single tile: 32 values in tiles of 8 go from 4 external tiles to 1.
  // reducedDim refers into ctt's shape, so it is read before that shape is replaced below.
  reduced.getDim(dim).setOriginalSize(reducedDim.getTileSize(), false);
  const std::vector<int> reducedExtents = reduced.getExternalSizes();
  const std::vector<std::vector<int>> lists =
      groupTilesOverReducedDims(fullExtents, reducedExtents);
  // The lists are disjoint: each reduced tile writes the indicators of its own.
  TileArray<CTile> maxima = buildTiles(he, reducedExtents, true, [&](CTile& tile, int p) {
    maxOnListOfTiles(tile, indicators.tiles, ctt.tiles, lists[p], gRep, fRep, maxAbsVal);
  });
  ctt.tiles.swap(maxima);
  ctt.shape = reduced;
  res = std::move(indicators);
}

void MinMaxEvaluator::maxInTilesOverDim(CTileTensor& ctt,
                                        CTileTensor& res,
                                        int dim,
                                        int gRep,
                                        int fRep,
                                        double maxAbsVal) const
{
  TimerSection section("MinMaxEvaluator::maxInTilesOverDim");
  const TTShape& shape = ctt.getShape();
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getExternalSize() >= 2)
    shape.reportError("maxInTilesOverDim: Dimension has external size larger than one. Perform "
                      "maximum over tiles first.",
                      dim);
  validateArguments(gRep, fRep, maxAbsVal, "MinMaxEvaluator::maxInTilesOverDim");
  if (res.getShape().getNumDims() != shape.getNumDims() ||
      static_cast<int>(res.tiles.size()) == 0)
    throw std::invalid_argument("MinMaxEvaluator::maxInTilesOverDim: res must hold the "
                                "indicator tiles of the tensor's shape before the reduction");
  const int tileSize = shape.getDim(dim).getTileSize();
  const int startRot = shape.getRotateOffsetOfDim(dim);
  // The rotations move along dim alone: with an offset of 4 and a tile size of 8 they are 4, 8 and
  // 16, and 32 is the exclusive end.
  const int endRot = startRot * tileSize;
  const std::vector<int> extents = shape.getExternalSizes();

  // A block of one slot has nothing to compare: its in-tile indicator is 1.
  TileArray<CTile> maxima = emptyTiles(he, extents);
  TileArray<CTile> inTile = emptyTiles(he, extents);
  if (tileSize > 1) {
    parallelFor(maxima.size(), [&](int i) {
      maxima[i] = ctt.tiles[i];
      tournamentMax(maxima[i], inTile[i], startRot, endRot, gRep, fRep, maxAbsVal);
    });
  } else {
    for (int i = 0; i < maxima.size(); ++i)
      maxima[i] = ctt.tiles[i];
  }

  // Each group lists the tiles of the unreduced grid that were merged into tile p. With tiles (1,
  // 9) and (4, 6) along dim, the maxima are (4, 9), the tile indicators (0, 1) and (1, 0), and the
  // slot indicator (0, 1); the products (0, 1) and (0, 0) mark only the 9.
  const std::vector<std::vector<int>> groups =
      groupTilesOverReducedDims(res.getShape().getExternalSizes(), extents);
  TileArray<CTile> indicators = res.tiles;
  parallelFor(static_cast<int>(groups.size()), [&](int p) {
    for (int r : groups[p]) {
      CTile& indicator = indicators[r];
      if (tileSize == 1) {
        // With one slot per tile along dim, a filled indicator is already complete; an empty one
        // means there was a single value, which wins.
        if (indicator.isEmpty())
          indicator = onesTile(he, maxima[p].getChainIndex());
      } else if (indicator.isEmpty()) {
        indicator = inTile[p];
      } else {
        indicator.multiply(inTile[p]);
      }
    }
  });

  // Must be a copy, because shape refers to ctt's own shape, which is overwritten below. Every
  // slot along dim now holds the maximum, recorded as one value duplicated tileSize times.
  TTShape reduced = shape;
  reduced.getDim(dim).setOriginalSize(1);
  reduced.getDim(dim).setNumDuplicated(tileSize);
  ctt.tiles.swap(maxima);
  ctt.shape = reduced;
  res.tiles.swap(indicators);
}

void MinMaxEvaluator::maxOnListOfTiles(CTile& res,
                                       TileArray<CTile>& indicators,
                                       const TileArray<CTile>& tiles,
                                       const std::vector<int>& list,
                                       int gRep,
                                       int fRep,
                                       double maxAbsVal) const
{
  const int m = static_cast<int>(list.size());
  if (m == 0)
    throw std::invalid_argument("MinMaxEvaluator::maxOnListOfTiles: no tiles listed");
  if (m == 1) {
    res = tiles.at(list[0]);
    // Filled in here because computeMaxIndicators writes nothing for a list of one tile.
    indicators.at(list[0]) = onesTile(he, res.getChainIndex());
    return;
  }
  const int c = static_cast<int>(MathUtils::roundUpToPowerOf2(m));
  std::vector<CTile> cur(m, CTile(he));
  std::vector<CTile> nodes(c, CTile(he));
  // With 5 tiles, c is 8: position 0 meets 4, then 0 meets 2 and 1 meets 3, then 0 meets 1. The
  // indicators need the nodes of all rounds, so they come last.
  for (int count = c; count > 1; count /= 2)
    maxTreeRound(cur, nodes, tiles, list, count, gRep, fRep, maxAbsVal);
  res = cur[0];
  computeMaxIndicators(indicators, list, nodes);
}

void MinMaxEvaluator::maxTreeRound(std::vector<CTile>& cur,
                                   std::vector<CTile>& nodes,
                                   const TileArray<CTile>& tiles,
                                   const std::vector<int>& list,
                                   int count,
                                   int gRep,
                                   int fRep,
                                   double maxAbsVal) const
{
  if (count <= 1)
    return;
  const int h = count / 2;
  for (int j = 0; j < std::max(h, 1); ++j) {
    // In the first round the positions still name the listed tiles.
    const bool first = cur[j].isEmpty();
    const CTile& x = first ? tiles.at(list[j]) : cur[j];
    if (h + j < static_cast<int>(cur.size())) {
      // When cur[j] is empty this is the first round, so cur[h + j] is empty too and both operands
      // come from the list.
      const CTile& y = first ? tiles.at(list[h + j]) : cur[h + j];
      max(cur[j], nodes[h + j], x, y, gRep, fRep, maxAbsVal, false);
    } else if (first) {
      cur[j] = x;
    }
  }
}

void MinMaxEvaluator::computeMaxIndicators(TileArray<CTile>& indicators,
                                           const std::vector<int>& list,
                                           const std::vector<CTile>& nodes) const
{
  const int m = static_cast<int>(list.size());
  const int c = static_cast<int>(MathUtils::roundUpToPowerOf2(std::max(m, 1)));
  if (m == 0 || c <= 1)
    return;
  for (int i = 0; i < m; ++i) {
    // Expected to be empty on entry: a tile already there would be multiplied into the result.
    CTile& indicator = indicators.at(list[i]);
    // For i = 3 of 5 tiles, nodes[7] is empty and skipped, then 1 - nodes[3] and, with k = 1, 1 -
    // nodes[1] are multiplied.
    int k = i;
    for (int v = c;; v /= 2) {
      const int e = v / 2;
      CTile factor(he);
      if (k < e) {
        // Won as the left operand; an empty node (no partner) contributes
        // nothing.
        factor = nodes[k + e];
      } else {
        // A right-hand operand had a partner, so this node is filled: k is i < m in the first
        // round and below c / 2 < m later.
        factor = nodes[k];
        factor.negate();
        factor.addScalar(1);
        k -= e;
      }
      if (indicator.isEmpty())
        indicator = std::move(factor);
      else if (!factor.isEmpty())
        indicator.multiply(factor);
      if (v <= 3)
        break;
    }
  }
}

// ----- Argmax over the slots of a tile -----

void MinMaxEvaluator::tournamentArgmax(CTile& src, int gRep, int fRep, double maxAbsVal) const
{
  validateArguments(gRep, fRep, maxAbsVal, "MinMaxEvaluator::tournamentArgmax");
  CTile x(src);
  // Values in [-1/2, 1/2]: every difference the tournament compares lies in
  // the sign's domain [-1, 1].
  const double scale = 1 / (2 * maxAbsVal);
  // With maxAbsVal 4, values 3 and -4 become 0.375 and -0.5, which differ by 0.875.
  if (scale != 1)
    x.multiplyScalar(scale);
  CTile ind(he);
  tournamentMax(x, ind, 1, he.slotCount(), gRep, fRep, 1.0);
  src = std::move(ind);
}

void MinMaxEvaluator::argmax(CTile& src, int bitResolution, int iterations, double maxAbsVal) const
{
  TimerSection section("MinMaxEvaluator::argmax");
  FunctionEvaluator::validateMaxAbsVal(maxAbsVal, "MinMaxEvaluator::argmax");
  FunctionEvaluator::inverseValidateResolution(bitResolution, "MinMaxEvaluator::argmax");
  if (verbosity >= VERBOSITY_REGULAR)
    std::cout << "Starting MinMaxEvaluator::argmax" << std::endl;
  src.debugPrint("src at start", verbosity, std::cout);
  const int n = he.slotCount();
  // [-maxAbsVal, maxAbsVal] into [0, 1/n].
  src.multiplyScalar(1.0 / (2.0 * n * maxAbsVal));
  src.addScalar(0.5 / n);
  CTile t(src);
  for (int i = 0; i < iterations; ++i) {
    const std::string round = std::to_string(i);
    src.debugPrint("src at start of iteration #" + round, verbosity, std::cout);
    // t becomes the sum of src in every slot, then its inverse. The sum is at most about 1: at
    // first n values of at most 1/n, later the squares of non-negative values that sum to about 1.
    t.innerSum(1, n, false);
    t.debugPrint("inv after inner sum iteration #" + round, verbosity, std::cout);
    fe.inversePositiveWithoutScaling(t, bitResolution);
    t.debugPrint("inv after inverse iteration #" + round, verbosity, std::cout);
    src.multiply(t);
    src.debugPrint("src end of iteration #" + round, verbosity, std::cout);
    if (verbosity >= VERBOSITY_LOW)
      std::cout << std::endl;
    // Squaring widens the lead: shares 0.6 and 0.4 become 0.36 and 0.16, which the next round
    // normalises to about 0.69 and 0.31. The last round also ends here, so the result need not sum
    // to 1.
    src.square();
    t = src;
  }
  src.debugPrint("result", verbosity, std::cout);
}

void MinMaxEvaluator::approxArgmax(CTile& src,
                                   int numSteps,
                                   int gRep,
                                   int fRep,
                                   double maxAbsVal) const
{
  TimerSection section("MinMaxEvaluator::approxArgmax");
  validateArguments(gRep, fRep, maxAbsVal, "MinMaxEvaluator::approxArgmax");
  const int n = he.slotCount();
  const auto show = [&](const CTile& tile, const std::string& title) {
    tile.debugPrint(title, verbosity, std::cout);
  };
  // Values in [0, 1], where the threshold moves: every difference from it
  // lies in the sign's domain [-1, 1]. The map keeps the order.
  const double scale = 1 / (2 * maxAbsVal);
  if (scale != 1)
    src.multiplyScalar(scale);
  src.addScalar(0.5);
  CTile t(he);
  Encoder(he).encodeEncrypt(t, 0.5, -1);
  CTile tmp(src);
  // Before comparison i, the maximum lies within 2^-(i+1) of the threshold. For a maximum of 0.7
  // and numSteps 2, the threshold goes 0.5, 0.75, 0.625. There is one comparison more than there
  // are moves; its sign stays in tmp for the correction after the loop.
  for (int i = 0; numSteps >= 0; ++i) {
    show(t, "threshold");
    tmp.sub(t);
    show(tmp, "tmp-threshold");
    fe.signInPlace(tmp, gRep, fRep, 1.0, false);
    show(tmp, "sign(tmp-threshold)");
    // k signs of 1 and n - k of -1 sum to 2k - n, and n offsets of 1 - 1/n add n - 1. The total is
    // -1 when no slot exceeds the threshold and positive otherwise, so it stays clear of 0.
    tmp.addScalar(1 - 1.0 / n);
    show(tmp, "tmp after offsetting range");
    // Every slot: 2k - 1, k the number of slots above the threshold.
    tmp.innerSum(1, n, false);
    show(tmp, "tmp inner sum");
    // The largest sum, 2n - 1 at k = n, becomes 1, which keeps the sign's input within [-1, 1].
    // For n = 8, sums of -1 and 1 become -1/15 and 1/15.
    tmp.multiplyScalar(1.0 / (2.0 * n - 1));
    show(tmp, "c0 * (1/(2M-1))");
    fe.signInPlace(tmp, gRep, fRep, 1.0, false);
    show(tmp, "sign(tmp * (1/(2M-1)))");
    if (i == numSteps)
      break;
    tmp.multiplyScalar(std::ldexp(1.0, -(i + 2)));
    show(tmp, "sign(tmp * (1/(2M-1))) * 0.5^{" + std::to_string(i) + "+2}");
    t.add(tmp);
    tmp = src;
    if (verbosity >= VERBOSITY_REGULAR)
      std::cout << std::endl;
  }
  // A last sign near 1 leaves the threshold alone; one near -1 lowers it by 2^-(numSteps+1), to no
  // more than the maximum. For a maximum of 0.6 and numSteps 2 it goes 0.5, 0.75, 0.625 and
  // finally 0.5.
  tmp.addScalar(-1);
  tmp.multiplyScalar(std::ldexp(1.0, -(numSteps + 2)));
  show(tmp, "(final tmp - 1) * 0.5^{" + std::to_string(numSteps) + "+2}");
  t.add(tmp);
  show(t, "threshold");
  src.sub(t);
  show(src, "src-threshold");
  // Passes true, unlike the calls above, to get results near 0 and 1 instead of -1 and 1.
  fe.signInPlace(src, gRep, fRep, 1.0, true);
  show(src, "sign(src-threshold)");
}

} // namespace vostrine
