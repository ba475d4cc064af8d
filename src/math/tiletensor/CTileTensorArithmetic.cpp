/*
 * Adds, subtracts and multiplies tile tensors cell by cell, with broadcasting, and sums products
 * over a dimension. An operation checks its operands, derives the result shape, projects each
 * result position onto one tile of either operand and builds the result tiles aside. In-place
 * forms then swap these in, while copying forms wrap them in a new tensor, so both run the same
 * code. Ciphertext additions and subtractions first try to write into the receiver's own tiles and
 * fall back to that path. Products pass through automatic bootstrapping before their chain indexes
 * are checked, and product sums are rescaled once, after the tiles have been added up.
 */
#include "math/tiletensor/CTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/VostrineTimer.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/TensorProjector.h"
#include "math/impl/TTTileOps.h"
#include "math/tiletensor/PTileTensor.h"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vostrine {

// ----- Forms of the element-wise operations on copies and on the argument -----
// A get... form builds its result straight from this tensor; it counts the
// copy of it that the in-place form used to change, so that the statistics
// stay as they were.

CTileTensor CTileTensor::getMultiply(const CTileTensor& other) const
{
  // The label is the same as in multiply, so the time of both forms is booked under one name.
  TimerSection timer("CTileTensor::multiply");
  // Runs before the operands are checked, so the copy is counted even when the product is then
  // refused.
  countCopyOfTiles();
  return withTiles(productResult(other, &CTile::getMultiplyTile));
}

CTileTensor CTileTensor::getMultiplyRaw(const CTileTensor& other) const
{
  TimerSection timer("CTileTensor::multiplyRaw");
  countCopyOfTiles();
  return withTiles(productResult(other, &CTile::getMultiplyTileRaw));
}

CTileTensor CTileTensor::getAdd(const CTileTensor& other) const
{
  TimerSection timer("CTileTensor::add");
  countCopyOfTiles();
  return withTiles(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getAddTile));
}

CTileTensor CTileTensor::getAddRaw(const CTileTensor& other) const
{
  TimerSection timer("CTileTensor::addRaw");
  countCopyOfTiles();
  return withTiles(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getAddTileRaw));
}

void CTileTensor::addTo(CTileTensor& other) const { other.add(*this); }

void CTileTensor::addToRaw(CTileTensor& other) const { other.addRaw(*this); }

// Leaves other minus this tensor in other: the argument is the receiver, and the operand order is
// the reverse of sub called on this tensor.
void CTileTensor::subFrom(CTileTensor& other) const { other.sub(*this); }

void CTileTensor::subFromRaw(CTileTensor& other) const { other.subRaw(*this); }

void CTileTensor::multiplyTo(CTileTensor& other) const { other.multiply(*this); }

void CTileTensor::multiplyToRaw(CTileTensor& other) const { other.multiplyRaw(*this); }

CTileTensor CTileTensor::getSub(const CTileTensor& other) const
{
  TimerSection timer("CTileTensor::sub");
  countCopyOfTiles();
  return withTiles(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getSubTile));
}

CTileTensor CTileTensor::getSubTileTensor(const TileTensor& other) const
{
  TimerSection timer("CTileTensor::sub");
  countCopyOfTiles();
  // The operand may be encrypted or plaintext: the tile operation takes a Tile, so the same member
  // pointer serves both.
  return withTiles(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getSubTile));
}

CTileTensor CTileTensor::getSubRaw(const CTileTensor& other) const
{
  TimerSection timer("CTileTensor::subRaw");
  countCopyOfTiles();
  return withTiles(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getSubTileRaw));
}

CTileTensor CTileTensor::getAddPlain(const PTileTensor& other) const
{
  TimerSection timer("CTileTensor::addPlain");
  countCopyOfTiles();
  return withTiles(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getAddTile));
}

CTileTensor CTileTensor::getAddPlainRaw(const PTileTensor& other) const
{
  TimerSection timer("CTileTensor::addPlainRaw");
  countCopyOfTiles();
  return withTiles(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getAddTileRaw));
}

CTileTensor CTileTensor::getSubPlain(const PTileTensor& other) const
{
  TimerSection timer("CTileTensor::subPlain");
  countCopyOfTiles();
  return withTiles(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getSubTile));
}

CTileTensor CTileTensor::getSubPlainRaw(const PTileTensor& other) const
{
  TimerSection timer("CTileTensor::subPlainRaw");
  countCopyOfTiles();
  return withTiles(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getSubTileRaw));
}

CTileTensor CTileTensor::getMultiplyPlain(const PTileTensor& other) const
{
  TimerSection timer("CTileTensor::multiplyPlain");
  countCopyOfTiles();
  return withTiles(plainProductResult(other, &CTile::getMultiplyTile));
}

CTileTensor CTileTensor::getMultiplyPlainRaw(const PTileTensor& other) const
{
  TimerSection timer("CTileTensor::multiplyPlainRaw");
  countCopyOfTiles();
  return withTiles(plainProductResult(other, &CTile::getMultiplyTileRaw));
}

// ----- Forms of multiply-and-sum -----

CTileTensor CTileTensor::getMultiplyAndSum(const CTileTensor& other, int dim) const
{
  TimerSection timer("CTileTensor::multiplyAndSum");
  countCopyOfTiles();
  return withTiles(productSumResult(other, dim));
}

void CTileTensor::multiplyAndSumTo(CTileTensor& other, int dim) const
{
  other.multiplyAndSum(*this, dim);
}

CTileTensor CTileTensor::getMultiplyPlainAndSum(const PTileTensor& other, int dim) const
{
  TimerSection timer("CTileTensor::multiplyPlainAndSum");
  countCopyOfTiles();
  return withTiles(plainProductSumResult(other, dim));
}

// ----- The element-wise engine -----

namespace {

using TileMethod = CTileTensor::TileMethod;
using TileFunction = CTileTensor::TileFunction;

// Exactly one operator must be given. changedCopy looks at method first, so with both set func
// would be ignored without notice; with neither, calling the empty function would throw
// std::bad_function_call from inside the tile loop.
void validateOperator(TileMethod method, const TileFunction& func)
{
  if (method != nullptr && func)
    throw std::invalid_argument(
        "Internal error: Both method pointer and function pointer were supplied.");
  if (method == nullptr && !func)
    throw std::invalid_argument("Internal error: No operator supplied. Either the method pointer "
                                "or function pointer must be supplied.");
}

/// Whether the operand's tiles are made on demand instead of read.
bool usesMadeTiles(const TileTensor& other)
{
  // True for an unpacked operand with a lazy mode, and for any operand while lazyGpu is set, even
  // a packed one, whose tiles are then fetched through getTileByFlatIndexLazy instead of being
  // read in place.
  return (!other.getIsPacked() && other.getLazyMode() != NONE) || vostrineInternalFlags().lazyGpu;
}

/// make(tile b of other), with the tile made on demand where other makes
/// its tiles.
template <typename Make>
CTile withOperandTile(const TileTensor& other, int b, bool madeTiles, const Make& make)
{
  // Owns the made tile for the length of this call only. What make returns must therefore not
  // refer to its operand.
  std::unique_ptr<Tile> made;
  if (madeTiles)
    made = other.getTileByFlatIndexLazy(b, {});
  return make(madeTiles ? *made : other.getTileByFlatIndex(b));
}

/// A copy of tile changed by an operation given in place, with operand.
CTile changedCopy(const CTile& tile,
                  const Tile& operand,
                  TileMethod method,
                  const TileFunction& func)
{
  // The source tile belongs to the receiver and may be read again for other result cells when its
  // dimension is broadcast, so the change goes into a copy.
  CTile res(tile);
  if (method != nullptr)
    (res.*method)(operand);
  else
    func(res, operand);
  return res;
}

/// Result tile i is make(this tensor's tile, the operand's tile) (a
/// function or an out-of-place CTile member) of the tiles that position i of
/// the result grid projects onto (size-1 dimensions broadcast).
template <typename Make>
TileArray<CTile> combinedTiles(const CTileTensor& self,
                               const TileTensor& other,
                               const TTShape& resultShape,
                               const Make& make)
{
  const std::vector<int> extents = resultShape.getExternalSizes();
  // Maps a result position to one tile of each operand. With own extents [2,3] and operand extents
  // [1,3] the result is [2,3], and its cell (1,2) reads own tile (1,2) and operand tile (0,2).
  const TensorProjector projector(extents, self.getShape().getExternalSizes(),
                                  other.getShape().getExternalSizes());
  const bool madeTiles = usesMadeTiles(other);
  // Each call writes the one result tile it is handed and only reads the operands, so the calls
  // may run in any order. Parallelism is asked for by the number of own tiles, not of result
  // tiles: one own tile broadcast over eight operand tiles asks for none.
  return buildTiles(self.getHeContext(), extents, self.shouldParallelize(),
                    [&](CTile& tile, int i) {
                      int a = 0;
                      int b = 0;
                      projector.project(i, a, b);
                      const CTile& own = self.getTileByFlatIndex(a);
                      tile = withOperandTile(other, b, madeTiles, [&](const Tile& operand) {
                        // std::invoke accepts both kinds of make: a member pointer is called on
                        // the own tile with the operand as argument, a lambda gets both as
                        // arguments.
                        return std::invoke(make, own, operand);
                      });
                    });
}

/// The shapes of an element-wise operation summed over dim: the broadcast
/// shape, and the result with dim reduced to the slots it uses in one tile.
struct SumPlan
{
  TTShape broadcast;
  TTShape summed;
};

/// With inTileSum, also refuses what the in-tile sum over dim that follows
/// would refuse, so that it is known before any tile is computed.
SumPlan planSum(const TTShape& shape,
                const TTShape& otherShape,
                ActionType action,
                int dim,
                bool inTileSum)
{
  SumPlan plan{shape, TTShape()};
  plan.broadcast.applyCompatibilityAdjustments(otherShape, action);
  // Checked against the broadcast shape, since that is the shape whose dimension gets summed.
  plan.broadcast.validateDimExists(dim);
  // True for the product sums, which end in sumInTilesOverDim; binaryOperationAndSum adds up whole
  // tiles only and passes false.
  if (inTileSum)
    plan.broadcast.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {},
                                   "sumInTilesOverDim");
  plan.summed = plan.broadcast;
  TTDim& summedDim = plan.summed.getDim(dim);
  // A plainly tiled dim of size 20 in tiles of 8 spans 3 tiles and uses at most 8 slots in one, so
  // it becomes size 8 in a single tile. Each of those slots then holds a partial sum over the 3
  // tiles. The other dims keep their broadcast sizes.
  summedDim.setOriginalSize(summedDim.getMaxUsedSlotsInTile(), false);
  return plan;
}

/// sum := the sum, left to right, of the combined tiles at the positions of
/// group in the broadcast grid (positions that differ only along the summed
/// dim). One product is alive at a time.
template <typename Make>
void sumOfGroup(CTile& sum,
                const CTileTensor& self,
                const TileTensor& other,
                const TensorProjector& projector,
                const std::vector<int>& group,
                const Make& make)
{
  const bool madeTiles = usesMadeTiles(other);
  for (int s : group) {
    int a = 0;
    int b = 0;
    projector.project(s, a, b);
    const CTile& own = self.getTileByFlatIndex(a);
    CTile term = withOperandTile(other, b, madeTiles, [&](const Tile& operand) {
      return std::invoke(make, own, operand);
    });
    // sum must arrive empty: the first term is moved in, while anything already there would be
    // counted as one more term.
    if (sum.isEmpty())
      sum = std::move(term);
    else
      sum.add(term);
  }
}

/// Result tile g is sumOfGroup of group g of the broadcast grid.
template <typename Make>
TileArray<CTile> summedTiles(const CTileTensor& self,
                             const TileTensor& other,
                             const SumPlan& plan,
                             const Make& make)
{
  const std::vector<int> full = plan.broadcast.getExternalSizes();
  const std::vector<int> reduced = plan.summed.getExternalSizes();
  // With full extents [2,3] and reduced extents [2,1] there are two groups of three positions:
  // cells (0,0), (0,1), (0,2) feed the first result tile, and the cells of row 1 feed the second.
  const std::vector<std::vector<int>> groups = groupTilesOverReducedDims(full, reduced);
  const TensorProjector projector(full, self.getShape().getExternalSizes(),
                                  other.getShape().getExternalSizes());
  // Work is split between groups, not within one, so a sum is built by a single thread and needs
  // no locking.
  return buildTiles(self.getHeContext(), reduced, self.shouldParallelize(),
                    [&](CTile& sum, int g) { sumOfGroup(sum, self, other, projector, groups[g], make); });
}

/// summedTiles of raw products, from sums the backend computes at once where
/// it can (sumsAtOnce: CTile::getPlainProductSumsRaw or
/// CTile::getProductSumsRaw): their sums are exact modular sums, so no order
/// of the terms shows. Groups whose terms read the same tiles of self in the
/// same order share one call. Where the backend declines a call, its groups
/// take summedTiles' loop; operands that make their tiles take it throughout.
template <typename Tensor, typename SumsAtOnce>
TileArray<CTile> productSumsAtOnce(const CTileTensor& self,
                                   const Tensor& other,
                                   const SumPlan& plan,
                                   const SumsAtOnce& sumsAtOnce)
{
  using WeightTile = std::remove_cv_t<std::remove_reference_t<decltype(other.getTileByFlatIndex(0))>>;
  const auto loop = [&] { return summedTiles(self, other, plan, &CTile::getMultiplyTileRaw); };
  // The call for many sums takes pointers to all its tiles together, while a made tile lives only
  // as long as one product in withOperandTile.
  if (usesMadeTiles(other))
    return loop();
  const std::vector<int> full = plan.broadcast.getExternalSizes();
  const std::vector<int> reduced = plan.summed.getExternalSizes();
  const std::vector<std::vector<int>> groups = groupTilesOverReducedDims(full, reduced);
  const TensorProjector projector(full, self.getShape().getExternalSizes(),
                                  other.getShape().getExternalSizes());
  // Keyed by the own tiles of a group in term order, with the groups that share them as value. Own
  // extents [1,3] times operand extents [4,3], summed over the second dim, give four groups that
  // read the same three own tiles: one batch with 3 inputs and 12 weights. Swap the extents and
  // the four groups read different own tiles, which makes four batches of one group each.
  std::map<std::vector<int>, std::vector<int>> batches;
  std::vector<std::vector<int>> weightTiles(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    std::vector<int> own;
    for (int s : groups[g]) {
      int a = 0;
      int b = 0;
      projector.project(s, a, b);
      // The own and the operand index are appended together, so term j of a group is the product
      // of own[j] and weightTiles[g][j].
      own.push_back(a);
      weightTiles[g].push_back(b);
    }
    batches[own].push_back(static_cast<int>(g));
  }
  // The tiles start empty, which sumOfGroup relies on for the groups that are declined.
  TileArray<CTile> result = emptyTiles(self.getHeContext(), reduced);
  std::vector<int> declined;
  for (const auto& [own, members] : batches) {
    std::vector<const CTile*> inputs;
    for (int a : own)
      inputs.push_back(&self.getTileByFlatIndex(a));
    // Laid out group after group, terms in input order: term j of the k-th member sits at k *
    // inputs.size() + j. With 3 inputs, the second term of the third group is at 2 * 3 + 1 = 7.
    // The function called must read them in this order.
    std::vector<const WeightTile*> weights;
    for (int g : members) {
      for (int b : weightTiles[g])
        weights.push_back(&other.getTileByFlatIndex(b));
    }
    // Batches run one after another; the parallel flag is handed down, so any threads work inside
    // the call.
    std::vector<CTile> sums = sumsAtOnce(inputs, weights, self.shouldParallelize());
    // A batch has at least one group, so an empty answer can only mean that the call was declined.
    // Any other answer must hold one sum per member, in the order of members.
    if (sums.empty()) {
      declined.insert(declined.end(), members.begin(), members.end());
      continue;
    }
    for (size_t k = 0; k < members.size(); ++k)
      result[members[k]] = std::move(sums[k]);
  }
  // The groups of batches the backend declined: the loop's sums.
  parallelFor(static_cast<int>(declined.size()), self.shouldParallelize(), [&](int i) {
    // A group belongs to one batch only, so no index occurs twice in declined and no two threads
    // write the same result tile.
    const int g = declined[i];
    sumOfGroup(result[g], self, other, projector, groups[g], &CTile::getMultiplyTileRaw);
  });
  return result;
}

/// The plain product (not the raw one) rescales its result one chain index
/// below its operands'.
bool rescales(CTileTensor::TileResult result) { return result == &CTile::getMultiplyTile; }

} // namespace

void CTileTensor::validateActionValidity(const TileTensor& other, ActionType action) const
{
  // The receiver's packing and the shared context are settled first, so that shapes are compared
  // only between tensors that can be combined at all.
  validatePacked();
  he->validateSameContext(other.getHeContext());
  if (!other.getIsPacked()) {
    // With lazy mode NONE there is no source to make or reload tiles from; the other modes get the
    // more precise refusal below.
    if (other.getLazyMode() == NONE)
      throw std::invalid_argument("Other has not been encoded yet");
    // Only a lazily encoded plaintext makes its tiles on demand.
    if (other.getLazyMode() != LAZY_ENCODING || other.isEncrypted())
      throw std::invalid_argument("Other is asleep: wake it up first");
  }
  const std::string mismatch = shape.describeMismatch(other.getShape(), action);
  if (mismatch.empty())
    return;
  const std::string message = "Attempting action with an incompatible shape: " +
                              other.getShape().toString(VERBOSITY_REGULAR);
  shape.printError(message, -1);
  // Standard error may be out of sight (a notebook): the exception says why too.
  throw std::invalid_argument(message + ", this shape " + shape.toString() + ": " + mismatch);
}

void CTileTensor::binaryOperation(const TileTensor& other,
                                  ActionType action,
                                  TileMethod method,
                                  const TileFunction& func)
{
  TimerSection timer("CTileTensor::binaryOperation");
  validateOperator(method, func);
  validateActionValidity(other, action);
  TTShape resultShape = shape;
  resultShape.applyCompatibilityAdjustments(other.getShape(), action);
  TileArray<CTile> result =
      combinedTiles(*this, other, resultShape, [&](const CTile& tile, const Tile& operand) {
        return changedCopy(tile, operand, method, func);
      });
  // Reached only after the last tile is done. Until here the old shape and tiles are read and not
  // written, so an exception leaves the tensor as it was, and other may be this very tensor.
  shape = resultShape;
  tiles.swap(result);
}

void CTileTensor::binaryOperationAndSum(const TileTensor& other,
                                        ActionType action,
                                        TileMethod method,
                                        const TileFunction& func,
                                        int dim)
{
  TimerSection timer("CTileTensor::binaryOperationAndSum");
  validateOperator(method, func);
  validateActionValidity(other, action);
  // No in-tile sum follows here, so the result may still hold several partial sums in the slots of
  // dim.
  const SumPlan plan = planSum(shape, other.getShape(), action, dim, false);
  TileArray<CTile> result =
      summedTiles(*this, other, plan, [&](const CTile& tile, const Tile& operand) {
        return changedCopy(tile, operand, method, func);
      });
  shape = plan.summed;
  tiles.swap(result);
}

// ----- Results built aside -----

CTileTensor CTileTensor::withTiles(Result&& result) const
{
  CTileTensor res(*he);
  // Assigning through the base class takes over the descriptive fields without copying the
  // ciphertext tiles, which would be thrown away at once.
  res.TileTensor::operator=(*this);
  res.takeResult(std::move(result));
  return res;
}

void CTileTensor::takeResult(Result&& result)
{
  // Shape and tiles must change together, since flat tile indexes have a meaning only under the
  // shape they were built for. The old tiles leave in result and are released with it.
  shape = std::move(result.shape);
  tiles.swap(result.tiles);
}

void CTileTensor::countCopyOfTiles() const
{
  for (int i = 0; i < tiles.size(); ++i)
    tiles[i].getAbstractCiphertext().countCopy();
}

void CTileTensor::addInPlace(const CTileTensor& other,
                             CipherOp op,
                             CipherOp inverse,
                             TileResult result)
{
  TimerSection timer("CTileTensor::binaryOperation");
  // Checks the operands and works on a copy of the shape, so nothing has changed yet if it throws.
  TTShape resultShape = elementwiseShape(other, ADDITIVE_ACTION_TYPE);
  if (addedIntoOwnTiles(other, resultShape.getExternalSizes(), op, inverse)) {
    // The tiles already hold the result, but equal extents do not make equal shapes: whatever the
    // adjustments changed in the dims must still be taken over.
    shape = std::move(resultShape);
    return;
  }
  TileArray<CTile> resultTiles = combinedTiles(*this, other, resultShape, result);
  takeResult({std::move(resultShape), std::move(resultTiles)});
}

// Goes through three passes: check every pair, apply op to all tiles, look for transparent
// results. Own extents must equal the result's, because [1,3] plus [4,3] gives 12 result tiles and
// only 3 own ones to write into. Each return of false comes either before the first change or
// after inverse has undone op on every tile, so the caller can start again from the old values.
bool CTileTensor::addedIntoOwnTiles(const CTileTensor& other,
                                    const std::vector<int>& extents,
                                    CipherOp op,
                                    CipherOp inverse)
{
  // An operand that is this tensor changes with it, so a change could not be
  // taken back.
  if (&other == this || usesMadeTiles(other))
    return false;
  // Tile 0 pairs with tile 0: a backend that never adds in place says so there.
  if (!tiles[0].getAbstractCiphertext().addsInPlaceSafely(
          other.getTileByFlatIndex(0).getAbstractCiphertext()) ||
      extents != shape.getExternalSizes())
    return false;
  // Every pair is checked before the first tile changes.
  const TensorProjector projector(extents, extents, other.getShape().getExternalSizes());
  // Kept from the checking pass so that op and inverse use exactly the operand tile that was
  // checked. Under broadcasting several entries may point to the same tile, which is only read.
  std::vector<const AbstractCiphertext*> operands(tiles.size());
  for (int i = 0; i < tiles.size(); ++i) {
    int own = 0;
    int b = 0;
    // own comes out equal to i, because the own extents are the result extents; only b is needed.
    projector.project(i, own, b);
    operands[i] = &other.getTileByFlatIndex(b).getAbstractCiphertext();
    if (!tiles[i].getAbstractCiphertext().addsInPlaceSafely(*operands[i]))
      return false;
  }
  const auto apply = [&](CipherOp change) {
    // Each call changes its own tile i alone, so the loop can run in parallel.
    parallelFor(tiles.size(), shouldParallelize(),
                [&](int i) { (tiles[i].getAbstractCiphertext().*change)(*operands[i]); });
  };
  apply(op);
  // A transparent result is encrypted afresh, which can fail: the tiles are
  // taken back, and the tiles built aside do it.
  for (int i = 0; i < tiles.size(); ++i) {
    // Subtracting a copy of the same ciphertext cancels all its polynomials and gives such a
    // result. A single one is enough to take everything back, and inverse must then run over all
    // tiles since op has changed all of them.
    if (tiles[i].getAbstractCiphertext().isTransparent()) {
      apply(inverse);
      return false;
    }
  }
  return true;
}

TTShape CTileTensor::elementwiseShape(const TileTensor& other, ActionType action) const
{
  // Must come before the adjustments, which are meant for shapes already known to fit.
  validateActionValidity(other, action);
  TTShape resultShape = shape;
  resultShape.applyCompatibilityAdjustments(other.getShape(), action);
  return resultShape;
}

CTileTensor::Result CTileTensor::elementwiseResult(const TileTensor& other,
                                                   ActionType action,
                                                   TileResult result) const
{
  TimerSection timer("CTileTensor::binaryOperation");
  TTShape resultShape = elementwiseShape(other, action);
  TileArray<CTile> resultTiles = combinedTiles(*this, other, resultShape, result);
  return {std::move(resultShape), std::move(resultTiles)};
}

CTileTensor::Result CTileTensor::productResult(const CTileTensor& other, TileResult result) const
{
  // Checked here although elementwiseResult checks again: a shape that does not fit is refused
  // before any costly bootstrapping starts.
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  return resultWithAutomaticBs(
      *this, other, [&](const CTileTensor& receiver, const CTileTensor& operand) {
        // Checked on the tensors handed to this function, after automatic bootstrapping had its
        // chance to raise them. Rescaling takes one chain index, so 1 becomes 0 and a tensor at 0
        // has none left to give. The raw product does not rescale and skips the check.
        if (rescales(result)) {
          receiver.validateChainIndexAtLeast(1, "CTileTensor::multiply");
          operand.validateChainIndexAtLeast(1, "CTileTensor::multiply");
        }
        return receiver.elementwiseResult(operand, MULTIPLICATIVE_ACTION_TYPE, result);
      });
}

CTileTensor::Result CTileTensor::plainProductResult(const PTileTensor& other,
                                                    TileResult result) const
{
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // Only the receiver goes through bootstrapping, as a plaintext operand has no encryption to
  // refresh; likewise only its chain index is checked.
  return resultWithAutomaticBs(*this, [&](const CTileTensor& receiver) {
    if (rescales(result))
      receiver.validateChainIndexAtLeast(1, "CTileTensor::multiplyPlain");
    return receiver.elementwiseResult(other, MULTIPLICATIVE_ACTION_TYPE, result);
  });
}

// ----- Automatic bootstrapping -----

bool CTileTensor::shouldBootstrap() const
{
  if (!he->getAutomaticBootstrapping())
    return false;
  if (getChainIndex() > he->getMinChainIndexForBootstrapping())
    return false;
  // Bootstrapping is expected exactly at the minimum. With a minimum of 2, a tensor at 5 returns
  // false above, one at 2 returns true, and one at 1 fails this assertion because it has gone past
  // the point where it had to be refreshed.
  always_assert(getChainIndex() == he->getMinChainIndexForBootstrapping());
  return true;
}

void CTileTensor::handleAutomaticBs()
{
  if (shouldBootstrap())
    bootstrap();
}

std::shared_ptr<CTileTensor> CTileTensor::handleAutomaticBs(const CTileTensor& other)
{
  // Both are checked before either changes.
  const bool bootstrapOther = other.shouldBootstrap();
  // If other is this tensor, this call changes it too, which is why its need was recorded
  // beforehand: asked afterwards, shouldBootstrap would look at the new chain index.
  handleAutomaticBs();
  if (!bootstrapOther)
    return nullptr;
  // other is const, so a copy is bootstrapped in its place. When other is this tensor, the copy is
  // taken after the bootstrap above and is already fresh.
  auto copy = std::make_shared<CTileTensor>(other);
  // The same tensor has just been bootstrapped.
  if (&other != this)
    copy->bootstrap();
  return copy;
}

// ----- Element-wise operations -----

void CTileTensor::add(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::add");
  // The second operation must undo the first exactly, since addedIntoOwnTiles uses it to restore
  // the tiles; the raw forms are therefore paired with raw ones.
  addInPlace(other, &AbstractCiphertext::add, &AbstractCiphertext::sub, &CTile::getAddTile);
}

void CTileTensor::addRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::addRaw");
  addInPlace(other, &AbstractCiphertext::addRaw, &AbstractCiphertext::subRaw, &CTile::getAddTileRaw);
}

void CTileTensor::sub(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::sub");
  addInPlace(other, &AbstractCiphertext::sub, &AbstractCiphertext::add, &CTile::getSubTile);
}

void CTileTensor::subTileTensor(const TileTensor& other)
{
  TimerSection timer("CTileTensor::sub");
  // Always built aside: the in-place path works on pairs of ciphertexts, and this operand may be a
  // plaintext. addPlain and subPlain go the same way.
  takeResult(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getSubTile));
}

void CTileTensor::subRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::subRaw");
  addInPlace(other, &AbstractCiphertext::subRaw, &AbstractCiphertext::addRaw, &CTile::getSubTileRaw);
}

void CTileTensor::multiply(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::multiply");
  // The product is complete before any own tile is replaced, so a tensor can be multiplied by
  // itself.
  takeResult(productResult(other, &CTile::getMultiplyTile));
}

void CTileTensor::multiplyRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyRaw");
  takeResult(productResult(other, &CTile::getMultiplyTileRaw));
}

void CTileTensor::addPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::addPlain");
  takeResult(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getAddTile));
}

void CTileTensor::addPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::addPlainRaw");
  takeResult(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getAddTileRaw));
}

void CTileTensor::subPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::subPlain");
  takeResult(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getSubTile));
}

void CTileTensor::subPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::subPlainRaw");
  takeResult(elementwiseResult(other, ADDITIVE_ACTION_TYPE, &CTile::getSubTileRaw));
}

void CTileTensor::multiplyPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyPlain");
  takeResult(plainProductResult(other, &CTile::getMultiplyTile));
}

void CTileTensor::multiplyPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyPlainRaw");
  // Leaves rescaling to the caller, unlike multiplyPlain, whose result is one chain index lower.
  takeResult(plainProductResult(other, &CTile::getMultiplyTileRaw));
}

// ----- Multiply and sum over a dimension -----

void CTileTensor::multiplyAndSum(const CTileTensor& other, int dim)
{
  TimerSection timer("CTileTensor::multiplyAndSum");
  takeResult(productSumResult(other, dim));
}

CTileTensor::Result CTileTensor::productSumResult(const CTileTensor& other, int dim) const
{
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // Made before bootstrapping and before any product, so that a dim whose slots cannot be summed
  // is refused while that still costs nothing.
  const SumPlan plan = planSum(shape, other.getShape(), MULTIPLICATIVE_ACTION_TYPE, dim, true);
  return resultWithAutomaticBs(
      *this, other, [&](const CTileTensor& receiver, const CTileTensor& operand) {
        // Required although the products are raw, because the sum is rescaled below.
        receiver.validateChainIndexAtLeast(1, "CTileTensor::multiplyAndSum");
        operand.validateChainIndexAtLeast(1, "CTileTensor::multiplyAndSum");
        // The products are written from the tiles, which are only read.
        CTileTensor result(*he);
        {
          // The inner braces end this timed section right after the products, so relinearising and
          // rescaling are not booked under it.
          VostrineTimer section("CTileTensor::binaryOperation");
          result.tiles = productSumsAtOnce(receiver, operand, plan, &CTile::getProductSumsRaw);
        }
        // The tiles were filled directly, so shape and packed flag are set by hand; from here on
        // the ordinary in-place operations can run on result.
        result.shape = plan.summed;
        result.isPacked = true;
        // Done once per summed tile instead of once per product: with 3 tiles along dim and 4
        // result tiles that is 4 times, not 12.
        result.relinearize();
        result.rescale();
        // The tile sums have left one tile along dim with up to a tile's width of partial sums;
        // this adds those together. For size 20 in tiles of 8, the 8 partial sums become the
        // total.
        result.sumInTilesOverDim(dim);
        // Only shape and tiles leave; the remaining fields come from the tensor that takes the
        // result.
        return Result{std::move(result.shape), std::move(result.tiles)};
      });
}

void CTileTensor::multiplyPlainAndSum(const PTileTensor& other, int dim)
{
  TimerSection timer("CTileTensor::multiplyPlainAndSum");
  takeResult(plainProductSumResult(other, dim));
}

CTileTensor::Result CTileTensor::plainProductSumResult(const PTileTensor& other, int dim) const
{
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  const SumPlan plan = planSum(shape, other.getShape(), MULTIPLICATIVE_ACTION_TYPE, dim, true);
  return resultWithAutomaticBs(*this, [&](const CTileTensor& receiver) {
    receiver.validateChainIndexAtLeast(1, "CTileTensor::multiplyPlainAndSum");
    CTileTensor result(*he);
    result.tiles = productSumsAtOnce(receiver, other, plan, &CTile::getPlainProductSumsRaw);
    result.shape = plan.summed;
    result.isPacked = true;
    // No relinearising comes first, because multiplying a ciphertext by a plaintext does not add a
    // polynomial to it.
    result.rescale();
    result.sumInTilesOverDim(dim);
    return Result{std::move(result.shape), std::move(result.tiles)};
  });
}

} // namespace vostrine
