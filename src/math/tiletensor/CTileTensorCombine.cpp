/*
 * Joins several packed tensors into one by rearranging copies of their tiles, with no arithmetic
 * on the encrypted values. One form lengthens an existing dimension, the other adds three leading
 * dimensions that index the inputs. Both first check that the inputs match the first tensor, then
 * derive the new shape, then map each flat index of the result to an input tensor and a tile
 * inside it.
 */
#include "math/tiletensor/CTileTensor.h"

#include "hebase/HeContext.h"
#include "math/TensorIterator.h"
#include "math/impl/TTTileGrids.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vostrine {

using std::to_string;

namespace {

const std::string EMPTY = "Empty vector is given. Can not combine.";

/// The checks every input of a combination passes against the first input.
void validateCombinable(const CTileTensor& t, const CTileTensor& first)
{
  // Comes first because the shape and chain index comparisons below are meant for tensors that
  // hold tiles. The first input passes through here too, compared with itself.
  t.validatePacked();
  first.getHeContext().validateSameContext(t.getHeContext());
  if (t.getShape().isDiagonalized())
    t.getShape().reportError("Combining is not supported for diagonalized shapes", -1);
  if (t.getShape() != first.getShape())
    throw std::invalid_argument("CTileTensors with different shapes are given. Can not combine");
  if (t.getChainIndex() != first.getChainIndex())
    throw std::invalid_argument(
        "CTileTensors with different chain indexes are given. Can not combine");
}

} // namespace

CTileTensor CTileTensor::combineAlongDim(const std::vector<CTileTensor>& tensors, int dim)
{
  if (tensors.empty())
    throw std::invalid_argument(EMPTY);
  const CTileTensor& first = tensors[0];
  for (const CTileTensor& t : tensors)
    validateCombinable(t, first);
  const TTShape& s0 = first.shape;
  s0.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {}, "combine along dim");
  s0.validateDimExists(dim);
  const TTDim& d = s0.getDim(dim);
  const int originalSize = d.getOriginalSize();
  const int externalSize = d.getExternalSize();
  // Tiles are placed side by side unchanged, so unused slots would end up in the middle of the
  // joined dimension. Size 3 in tiles of 4 would leave a gap after element 2.
  if (d.getNumUnusedSlots() > 0)
    s0.reportError("Combining along a dimension with unused slots is not supported", -1);
  // Interleaved tiles do not join this way. With size 4 and tile size 2 the tiles hold elements
  // 0,2 and 1,3; after joining two such tensors, tile 0 would have to hold 0 and 4. A single
  // element has no such order to break.
  if (originalSize != 1 && d.isInterleaved())
    s0.reportError("Combining along an interleaved dimension is only supported when the "
                   "original size is 1",
                   dim);
  // Widened before multiplying, so the product is compared with INT_MAX before it is narrowed to
  // int.
  const long long combinedSize = static_cast<long long>(originalSize) * tensors.size();
  if (combinedSize > INT_MAX)
    s0.reportError("Combining " + to_string(tensors.size()) + " tensors exceeds the largest size",
                   dim);
  TTShape newShape = s0;
  newShape.getDim(dim).setOriginalSize(static_cast<int>(combinedSize), false);
  newShape.getDim(dim).setInterleaved(false, 1);

  // Position p takes tile p' of tensor p[dim] div E, where p' is p with
  // p[dim] mod E.
  const std::vector<int> extents = newShape.getExternalSizes();
  // Sources are worked out for every position beforehand, because the tile builder receives only a
  // flat index.
  TensorIterator it(extents, true);
  std::vector<std::pair<int, int>> sources(it.size());
  do {
    std::vector<int> inds = it.getIndexes();
    // With 2 tiles per input along dim, index 5 of the result gives tensor 5 / 2 = 2 and tile
    // index 5 % 2 = 1. The other indexes carry over unchanged.
    const int tensor = inds[dim] / externalSize;
    inds[dim] %= externalSize;
    sources[it.getPos()] = {tensor, static_cast<int>(first.tiles.flatIndex(inds))};
  } while (it.next());

  CTileTensor res(*first.he);
  res.shape = newShape;
  res.tiles = buildTiles(*first.he, extents, false, [&](CTile& tile, int i) {
    tile = tensors[sources[i].first].tiles[sources[i].second];
  });
  res.isPacked = true;
  return res;
}

CTileTensor CTileTensor::combine(std::vector<std::vector<std::vector<CTileTensor>>> cts)
{
  // Each level is tested before the next is indexed, since the sizes and the reference tensor are
  // read from the first entry of each.
  if (cts.empty() || cts[0].empty() || cts[0][0].empty())
    throw std::invalid_argument(EMPTY);
  const size_t a = cts.size();
  const size_t b = cts[0].size();
  const size_t c = cts[0][0].size();
  const CTileTensor& first = cts[0][0][0];
  for (size_t i = 0; i < a; ++i) {
    if (cts[i].size() != b)
      throw std::invalid_argument("The given vector does not represent a 3D tensor: cts[" +
                                  to_string(i) + "].size() = " + to_string(cts[i].size()) +
                                  ", while cts[0].size() = " + to_string(b));
    for (size_t j = 0; j < cts[i].size(); ++j) {
      // The index arithmetic at the end assumes a full a by b by c block, so a ragged input is
      // refused before any tile is read.
      if (cts[i][j].size() != c)
        throw std::invalid_argument("The given vector does not represent a 3D tensor: cts[" +
                                    to_string(i) + "][" + to_string(j) +
                                    "].size() = " + to_string(cts[i][j].size()) +
                                    ", while cts[0][0].size() = " + to_string(c));
      for (const CTileTensor& t : cts[i][j])
        validateCombinable(t, first);
    }
  }
  // Keeps the narrowing of the product to int below in range.
  if (a * b * c > INT_MAX)
    throw std::invalid_argument("Too many tensors are given. Can not combine.");

  TTShape newShape;
  // Added before the original dimensions so that they vary fastest in the flat index, which the
  // mapping below depends on.
  for (size_t size : {a, b, c})
    newShape.addDim(TTDim(static_cast<int>(size), 1, 1, false, false, false));
  for (int i = 0; i < first.shape.getNumDims(); ++i)
    newShape.addDim(first.shape.getDim(i));

  // The three new dims lead and have tile size 1: flat index f holds tile
  // f div (a b c) of the tensor f mod (a b c), counted first index fastest.
  const int count = static_cast<int>(a * b * c);
  CTileTensor res(*first.he);
  res.shape = newShape;
  res.tiles = buildTiles(*first.he, newShape.getExternalSizes(), false, [&](CTile& tile, int f) {
    // With a = 2, b = 3, c = 2 the count is 12. Flat index 29 gives t = 5 and tile 29 / 12 = 2; t
    // splits into 5 % 2 = 1, 5 / 2 % 3 = 2 and 5 / 6 = 0, so the tile comes from cts[1][2][0].
    const int t = f % count;
    tile = cts[t % a][t / a % b][t / (a * b)].tiles[f / count];
  });
  res.isPacked = true;
  return res;
}

} // namespace vostrine
