/*
 * Joins two tensors along one dim. Without interleaving, the second input is shifted so that it
 * continues the partly used last tile of the first, and buildConcatenateResult then lays the two
 * tile grids end to end, adding the tiles where they meet. That addition works only if each input
 * holds zeros where the other has elements, which is why unknown slots are cleared first. With
 * interleaving, both inputs are permuted into the result's layout and summed. The shape checks are
 * shared by both routes and run before any tile is touched.
 */
#include "math/layout/TTRemapOps.h"

#include "hebase/HeContext.h"
#include "hebase/utils/TimerSection.h"
#include "math/impl/TTTileGrids.h"
#include "math/tiletensor/CTileTensor.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

using std::to_string;

namespace {

void validateInputs(const CTileTensor& a, const CTileTensor& b)
{
  a.validatePacked();
  b.validatePacked();
  a.getHeContext().validateSameContext(b.getHeContext());
}

} // namespace

void TTRemapOps::validateConcatenateShapes(const TTShape& shape1, const TTShape& shape2, int dim)
{
  // Comes first, as the checks below index both shapes with the same dims.
  if (shape1.getNumDims() != shape2.getNumDims())
    shape1.reportError("Cannot concatenate, shapes have different number of dimensions", shape2);
  if (dim >= shape1.getNumDims())
    shape1.reportError("Cannot concatenate, dimension " + to_string(dim) +
                           " does not exist in shape",
                       -1);
  for (const TTShape* shape : {&shape1, &shape2})
    if (shape->isDiagonalized())
      shape->reportError("Currently concat is not supported for diagonalized shapes", -1);
  for (const TTShape* shape : {&shape1, &shape2}) {
    shape->validateDimExists(dim);
    if (shape->getDim(dim).getNumDuplicated() > 1)
      shape->reportError("Cannot concatenate, concatenation dimension cannot be duplicated", dim);
  }
  // The tile walks step through the tiles of the dim one by one.
  for (const TTShape* shape : {&shape1, &shape2})
    if (shape->getDim(dim).getIsComplexPacked())
      shape->reportError("Cannot concatenate, concatenation dimension cannot be complex packed",
                         dim);
  // The shift and the tile counts are computed with one tile size for both inputs.
  if (shape1.getDim(dim).getTileSize() != shape2.getDim(dim).getTileSize())
    shape1.reportError("Cannot concatenate, shapes do not have the same tile size", dim,
                       shape2.getDim(dim));
  // Away from dim the inputs are combined by tile additions, so their layouts must be compatible
  // for adding.
  for (int i = 0; i < shape1.getNumDims(); ++i) {
    if (i == dim)
      continue;
    const TTDim& d1 = shape1.getDim(i);
    const TTDim& d2 = shape2.getDim(i);
    if (!d1.isCompatible(d2, ADDITIVE_ACTION_TYPE))
      shape1.reportError("Cannot concatenate, shapes are not compatible", i, d2);
    // The walks and maps take both inputs to have the same elements there.
    if (d1.isFullyDuplicated() != d2.isFullyDuplicated() &&
        std::max(d1.getOriginalSize(), d2.getOriginalSize()) > 1)
      shape1.reportError("Cannot concatenate, a fully duplicated dimension cannot be broadcast "
                         "against a larger one",
                         i, d2);
  }
}

TTShape TTRemapOps::getConcatenateResultShape(const TTShape& shape1,
                                              const TTShape& shape2,
                                              int dim,
                                              int newOriginalSize)
{
  validateConcatenateShapes(shape1, shape2, dim);
  TTShape result = shape1;
  for (int i = 0; i < result.getNumDims(); ++i)
    if (i != dim)
      result.getDim(i).applyCompatibilityAdjustments(shape2.getDim(i), ADDITIVE_ACTION_TYPE);
  const TTDim& d1 = shape1.getDim(dim);
  const TTDim& d2 = shape2.getDim(dim);
  // The unknown flag is taken from shape2 alone because the unused slots at the end of the result
  // lie in the last tile of the second input.
  result.getDim(dim) = TTDim(newOriginalSize, d1.getTileSize(), 1, d2.getAreUnusedSlotsUnknown(),
                             d1.isInterleaved() || d2.isInterleaved(), false);
  return result;
}

CTileTensor TTRemapOps::getConcatenate(const CTileTensor& a, const CTileTensor& b, int dim)
{
  TimerSection timer("TTRemapOps::getConcatenate");
  validateInputs(a, b);
  validateConcatenateShapes(a.getShape(), b.getShape(), dim);
  const TTDim& dimA = a.getShape().getDim(dim);
  const TTDim& dimB = b.getShape().getDim(dim);
  if (dimA.isInterleaved() || dimB.isInterleaved())
    return getConcatenateInterleaved(a, b, dim);

  const int m = dimA.getOriginalSize();
  const int k = dimB.getOriginalSize();
  // The number of slots used in a's last tile; 0 means that tile is full and b's tiles can be
  // appended unchanged.
  const int r = m % dimA.getTileSize();

  // Shifted by r along dim, b continues the last, partly used tile of a.
  CTileTensor shifted(b.getHeContext());
  // Example with tile size 4, m = 5 and k = 6: r = 1, so b's element 0 moves to coordinate 1 and
  // the shifted tensor has size 7, in 2 tiles.
  if (r != 0) {
    CoordinatePermutation map;
    PermutationUtils::forEachCoordinate(b.getShape().getOriginalSizes(true),
                                        [&](const std::vector<int>& c) {
                                          std::vector<int> key = c;
                                          // The key is the destination coordinate and the value
                                          // the source, the order in which permute is given its
                                          // map.
                                          key[dim] += r;
                                          map.emplace(std::move(key), c);
                                        });
    TTShape dest = b.getShape();
    dest.clearUnknowns();
    // Coordinates 0 to r - 1 belong to a and have no entry in the map; they have to be zero, as
    // this tile is added to a's last one.
    dest.getDim(dim).setOriginalSize(r + k, false);
    shifted = permute(b, map, dest, 1.0);
  }
  // Unknown values behind a's last element would otherwise be added to the first elements of b.
  CTileTensor cleared(a.getHeContext());
  if (dimA.getAreUnusedSlotsUnknown())
    cleared = a.getClearUnknowns();
  // Both conditionals choose between existing objects and bind by reference, so no tensor is
  // copied here.
  return buildConcatenateResult(dimA.getAreUnusedSlotsUnknown() ? cleared : a,
                                r != 0 ? shifted : b, dim, r == 0, m + k);
}

CTileTensor TTRemapOps::buildConcatenateResult(const CTileTensor& a,
                                               const CTileTensor& b,
                                               int dim,
                                               bool tileAligned,
                                               int newOriginalSize)
{
  validateInputs(a, b);
  const TTShape shape = getConcatenateResultShape(a.getShape(), b.getShape(), dim, newOriginalSize);
  const int e = a.getShape().getDim(dim).getExternalSize();
  // The result tile that receives b's first tile: one past a's last when aligned, otherwise a's
  // last itself.
  const int offset = tileAligned ? e : e - 1;
  const std::vector<int> extents = shape.getExternalSizes();
  // Guarantees that subtracting offset below yields a valid tile of b. With m = 5, k = 6 and tile
  // size 4, the result has 3 tiles, e = 2 and offset = 1, which leaves 2 tiles, as many as the
  // shifted b has.
  if (b.getShape().getDim(dim).getExternalSize() != extents[dim] - offset)
    throw std::invalid_argument("buildConcatenateResult: the tiles of the inputs along dim " +
                                to_string(dim) + " do not fill the result");

  // Per result tile, the tile of a and the tile of b it takes (-1: none).
  std::vector<std::pair<int, int>> sources;
  sources.reserve(shape.getNumUsedTiles());
  PermutationUtils::forEachCoordinate(extents, [&](const std::vector<int>& p) {
    std::vector<int> q = p;
    int fromA = -1;
    int fromB = -1;
    // In that example, result tile 0 is a's tile 0, tile 1 is a's tile 1 plus b's tile 0, and tile
    // 2 is b's tile 1.
    if (p[dim] < e - 1 || (p[dim] == e - 1 && tileAligned)) {
      fromA = static_cast<int>(a.tiles.flatIndex(q));
    } else {
      if (p[dim] == e - 1)
        fromA = static_cast<int>(a.tiles.flatIndex(q));
      // Shifted after fromA was looked up, since a's tiles keep their coordinate in the result.
      q[dim] -= offset;
      fromB = static_cast<int>(b.tiles.flatIndex(q));
    }
    sources.emplace_back(fromA, fromB);
  });

  CTileTensor res(a.getHeContext());
  res.shape = shape;
  res.tiles = buildTiles(a.getHeContext(), extents, true, [&](CTile& tile, int i) {
    const auto [fromA, fromB] = sources[i];
    if (fromA < 0) {
      tile = b.tiles[fromB];
      return;
    }
    tile = a.tiles[fromA];
    if (fromB >= 0)
      tile.add(b.tiles[fromB]);
  });
  res.isPacked = true;
  // Copied tiles and sums may stand at different chain indexes, while the result is handled as one
  // tensor.
  res.alignChainIndexes();
  return res;
}

// Growing an interleaved dim can change the place of elements already there, so a is remapped as
// well as b.
CTileTensor TTRemapOps::getConcatenateInterleaved(const CTileTensor& a,
                                                  const CTileTensor& b,
                                                  int dim)
{
  TimerSection timer("TTRemapOps::getConcatenateInterleaved");
  validateInputs(a, b);
  validateConcatenateShapes(a.getShape(), b.getShape(), dim);
  const int m = a.getShape().getDim(dim).getOriginalSize();
  const int k = b.getShape().getDim(dim).getOriginalSize();
  TTShape shape = getConcatenateResultShape(a.getShape(), b.getShape(), dim, m + k);
  // The two permuted parts are summed slot by slot, so neither may bring unknown values.
  shape.clearUnknowns();

  CoordinatePermutation second;
  PermutationUtils::forEachCoordinate(b.getShape().getOriginalSizes(),
                                      [&](const std::vector<int>& c) {
                                        std::vector<int> key = c;
                                        // With m = 3 and k = 2, a keeps coordinates 0 to 2 and b
                                        // takes 3 and 4, so the sum never puts two elements in one
                                        // place.
                                        key[dim] += m;
                                        second.emplace(std::move(key), c);
                                      });
  CTileTensor res = permute(
      a, PermutationUtils::getIdentityPermutation(a.getShape().getOriginalSizes()), shape, 1.0);
  res.add(permute(b, second, shape, 1.0));
  return res;
}

} // namespace vostrine
