/*
 * Combines encrypted tensors with encrypted or plain ones, tile by tile, broadcasting over
 * dimensions of size one. The element-wise operations choose a CTile method and pass it to one
 * engine, which validates, works out the result shape, builds a fresh tile array and swaps it in
 * last. Multiplications run inside withAutomaticBs, while additions and subtractions do not. The
 * multiply-and-sum forms add up raw products per group of tiles and run the closing steps on the
 * sums. The get and To forms are thin wrappers that choose which tensor receives the result.
 */
#include "math/CTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/VostrineTimer.h"
#include "math/PTileTensor.h"
#include "math/TensorProjector.h"
#include "math/impl/TTTileOps.h"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vostrine {

// ----- Forms of the element-wise operations on copies and on the argument -----

CTileTensor CTileTensor::getMultiply(const CTileTensor& other) const
{
  // The copy becomes the receiver, so this tensor stays unchanged; the other get forms work the
  // same way. Automatic bootstrapping of the left operand therefore happens on the copy and is not
  // kept for the next call.
  CTileTensor res(*this);
  res.multiply(other);
  return res;
}

CTileTensor CTileTensor::getMultiplyRaw(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.multiplyRaw(other);
  return res;
}

CTileTensor CTileTensor::getAdd(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.add(other);
  return res;
}

CTileTensor CTileTensor::getAddRaw(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.addRaw(other);
  return res;
}

// The argument is the receiver here: other changes and this tensor is only read.
void CTileTensor::addTo(CTileTensor& other) const { other.add(*this); }

void CTileTensor::addToRaw(CTileTensor& other) const { other.addRaw(*this); }

// Computes other - *this into other, so the order of the operands matters, unlike in addTo.
void CTileTensor::subFrom(CTileTensor& other) const { other.sub(*this); }

void CTileTensor::subFromRaw(CTileTensor& other) const { other.subRaw(*this); }

void CTileTensor::multiplyTo(CTileTensor& other) const { other.multiply(*this); }

void CTileTensor::multiplyToRaw(CTileTensor& other) const { other.multiplyRaw(*this); }

CTileTensor CTileTensor::getSub(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.sub(other);
  return res;
}

// Takes an encrypted or a plain operand through the base type, where getSub and getSubPlain fix
// the type at compile time.
CTileTensor CTileTensor::getSubTileTensor(const TileTensor& other) const
{
  CTileTensor res(*this);
  res.subTileTensor(other);
  return res;
}

CTileTensor CTileTensor::getSubRaw(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.subRaw(other);
  return res;
}

CTileTensor CTileTensor::getAddPlain(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.addPlain(other);
  return res;
}

CTileTensor CTileTensor::getAddPlainRaw(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.addPlainRaw(other);
  return res;
}

CTileTensor CTileTensor::getSubPlain(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.subPlain(other);
  return res;
}

CTileTensor CTileTensor::getSubPlainRaw(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.subPlainRaw(other);
  return res;
}

CTileTensor CTileTensor::getMultiplyPlain(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.multiplyPlain(other);
  return res;
}

CTileTensor CTileTensor::getMultiplyPlainRaw(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.multiplyPlainRaw(other);
  return res;
}

// ----- Forms of multiply-and-sum -----

CTileTensor CTileTensor::getMultiplyAndSum(const CTileTensor& other, int dim) const
{
  CTileTensor res(*this);
  res.multiplyAndSum(other, dim);
  return res;
}

void CTileTensor::multiplyAndSumTo(CTileTensor& other, int dim) const
{
  // other supplies the left factor and is overwritten with the sum, in the shape reduced along
  // dim.
  other.multiplyAndSum(*this, dim);
}

CTileTensor CTileTensor::getMultiplyPlainAndSum(const PTileTensor& other, int dim) const
{
  CTileTensor res(*this);
  res.multiplyPlainAndSum(other, dim);
  return res;
}

// ----- The element-wise engine -----

namespace {

using TileMethod = CTileTensor::TileMethod;
using TileFunction = CTileTensor::TileFunction;

// Exactly one of the two must be given, which lets applyToTile choose by testing method alone.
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
  // An unpacked lazy operand has no stored tiles to read. With the lazyGpu flag even a packed one
  // goes this way, since getTileByFlatIndexLazy of an encrypted tensor then hands out a copy on
  // the GPU.
  return (!other.getIsPacked() && other.getLazyMode() != NONE) || vostrineInternalFlags().lazyGpu;
}

/// Applies the tile operation to target with tile b of other.
void applyToTile(CTile& target,
                 const TileTensor& other,
                 int b,
                 bool madeTiles,
                 TileMethod method,
                 const TileFunction& func)
{
  // Owns the made tile until the operation has finished, since the reference below points into it.
  // It is freed on return, so a made tile lives for one operation.
  std::unique_ptr<Tile> made;
  if (madeTiles)
    made = other.getTileByFlatIndexLazy(b, {});
  const Tile& tile = madeTiles ? *made : other.getTileByFlatIndex(b);
  if (method != nullptr)
    (target.*method)(tile);
  else
    func(target, tile);
}

/// Result tile i combines this tensor's tile and the operand's tile that
/// position i of the result grid projects onto (size-1 dimensions broadcast).
TileArray<CTile> combinedTiles(const CTileTensor& self,
                               const TileTensor& other,
                               const TTShape& resultShape,
                               TileMethod method,
                               const TileFunction& func)
{
  const std::vector<int> extents = resultShape.getExternalSizes();
  // Example: a result grid of 2 x 3 over an operand grid of 1 x 3 sends position (1, 2) to operand
  // tile (0, 2), so each operand tile serves two result tiles.
  const TensorProjector projector(extents, self.getShape().getExternalSizes(),
                                  other.getShape().getExternalSizes());
  const bool madeTiles = usesMadeTiles(other);
  // The results go to a new array because broadcasting can read one tile of self for several
  // positions; writing in place would feed a changed tile to later ones.
  return buildTiles(self.getHeContext(), extents, self.shouldParallelize(),
                    [&](CTile& tile, int i) {
                      int a = 0;
                      int b = 0;
                      projector.project(i, a, b);
                      tile = self.getTileByFlatIndex(a);
                      applyToTile(tile, other, b, madeTiles, method, func);
                    });
}

/// The shapes of an element-wise operation summed over dim: the broadcast
/// shape, and the result with dim reduced to the slots it uses in one tile.
struct SumPlan
{
  // The shape of the element-wise result before summing; its tile grid is the one that gets
  // grouped.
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
  plan.broadcast.validateDimExists(dim);
  if (inTileSum)
    plan.broadcast.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {},
                                   "sumInTilesOverDim");
  plan.summed = plan.broadcast;
  TTDim& summedDim = plan.summed.getDim(dim);
  // With plain tiling, 20 elements on tiles of 8 use at most 8 slots of a tile, so the dimension
  // goes from three tiles to one. With 5 elements it is one tile already and stays at 5.
  summedDim.setOriginalSize(summedDim.getMaxUsedSlotsInTile(), false);
  return plan;
}

/// Result tile g is the sum, left to right, of the combined tiles of group g
/// of the broadcast grid (the positions that differ only along the summed
/// dim). One product per group is alive at a time.
TileArray<CTile> summedTiles(const CTileTensor& self,
                             const TileTensor& other,
                             const SumPlan& plan,
                             TileMethod method,
                             const TileFunction& func)
{
  const std::vector<int> full = plan.broadcast.getExternalSizes();
  const std::vector<int> reduced = plan.summed.getExternalSizes();
  // For a broadcast grid of 3 x 2 reduced to 1 x 2 there are two groups of three positions, and
  // the group number is the flat index of the result tile.
  const std::vector<std::vector<int>> groups = groupTilesOverReducedDims(full, reduced);
  const TensorProjector projector(full, self.getShape().getExternalSizes(),
                                  other.getShape().getExternalSizes());
  const bool madeTiles = usesMadeTiles(other);
  return buildTiles(self.getHeContext(), reduced, self.shouldParallelize(),
                    [&](CTile& sum, int g) {
                      for (int s : groups[g]) {
                        int a = 0;
                        int b = 0;
                        projector.project(s, a, b);
                        // The tile operation overwrites its target, and broadcasting may need the
                        // same tile of self in several products, so each term starts from a copy.
                        CTile term = self.getTileByFlatIndex(a);
                        applyToTile(term, other, b, madeTiles, method, func);
                        // An empty sum marks the first term, which is moved in; later ones are
                        // added to it. A group of one needs no addition.
                        if (sum.isEmpty())
                          sum = std::move(term);
                        else
                          sum.add(term);
                      }
                    });
}

} // namespace

// Runs before a tile is computed, so a refused operand leaves this tensor untouched. This tensor
// must be packed, while other may be unpacked if it is a lazily encoded plaintext.
void CTileTensor::validateActionValidity(const TileTensor& other, ActionType action) const
{
  validatePacked();
  he->validateSameContext(other.getHeContext());
  if (!other.getIsPacked()) {
    if (other.getLazyMode() == NONE)
      throw std::invalid_argument("Other has not been encoded yet");
    // Only a lazily encoded plaintext makes its tiles on demand.
    if (other.getLazyMode() != LAZY_ENCODING || other.isEncrypted())
      throw std::invalid_argument("Other is asleep: wake it up first");
  }
  if (!shape.isCompatible(other.getShape(), action))
    shape.reportError("Attempting action with an incompatible shape: " +
                          other.getShape().toString(VERBOSITY_REGULAR),
                      -1);
}

void CTileTensor::binaryOperation(const TileTensor& other,
                                  ActionType action,
                                  TileMethod method,
                                  const TileFunction& func)
{
  TimerSection timer("CTileTensor::binaryOperation");
  validateOperator(method, func);
  validateActionValidity(other, action);
  // Shape and tiles are worked out in locals and installed together at the end. A failing tile
  // operation then leaves the tensor as it was, and other may be this very tensor, since its tiles
  // stay readable until the last result is done.
  TTShape resultShape = shape;
  resultShape.applyCompatibilityAdjustments(other.getShape(), action);
  TileArray<CTile> result = combinedTiles(*this, other, resultShape, method, func);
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
  // The false skips the packing check for an in-tile sum: tiles are added to each other here, but
  // the slots inside a tile are not summed.
  const SumPlan plan = planSum(shape, other.getShape(), action, dim, false);
  TileArray<CTile> result = summedTiles(*this, other, plan, method, func);
  shape = plan.summed;
  tiles.swap(result);
}

// ----- Automatic bootstrapping -----

bool CTileTensor::shouldBootstrap() const
{
  if (!he->getAutomaticBootstrapping())
    return false;
  if (getChainIndex() > he->getMinChainIndexForBootstrapping())
    return false;
  // With a minimum of 3, index 5 has returned false above, 3 passes and returns true, and 2 fails
  // the assertion.
  always_assert(getChainIndex() == he->getMinChainIndexForBootstrapping());
  return true;
}

void CTileTensor::handleAutomaticBs()
{
  if (shouldBootstrap())
    bootstrap();
}

// Bootstraps this tensor in place but leaves the const operand alone: when other needs it, the
// caller gets a bootstrapped copy to use instead, and null means that other can be used as it is.
std::shared_ptr<CTileTensor> CTileTensor::handleAutomaticBs(const CTileTensor& other)
{
  // Both are checked before either changes.
  const bool bootstrapOther = other.shouldBootstrap();
  // Must precede the copy below: when other is this tensor, the copy then picks up the
  // bootstrapped tiles.
  handleAutomaticBs();
  if (!bootstrapOther)
    return nullptr;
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
  // There is no bootstrapping step here or in the other additions and subtractions, so a tensor at
  // the minimum chain index is combined as it is.
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTile, {});
}

void CTileTensor::addRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::addRaw");
  // The raw form differs from add in the CTile method alone; checks and shape handling are the
  // same.
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTileRaw, {});
}

void CTileTensor::sub(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::sub");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, {});
}

void CTileTensor::subTileTensor(const TileTensor& other)
{
  TimerSection timer("CTileTensor::sub");
  // The same tile method serves encrypted and plain operands, since the engine passes it a Tile.
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, {});
}

void CTileTensor::subRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::subRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTileRaw, {});
}

void CTileTensor::multiply(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::multiply");
  // Checked ahead of withAutomaticBs, so that a bad operand is refused before the cost of a
  // bootstrap; binaryOperation checks again on the tensors it is given.
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // The lambda works on its parameters and not on *this and other, because the operand may be a
  // bootstrapped copy.
  withAutomaticBs(*this, other, [](CTileTensor& receiver, const CTileTensor& operand) {
    receiver.binaryOperation(operand, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTile, {});
  });
}

void CTileTensor::multiplyRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyRaw");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  withAutomaticBs(*this, other, [](CTileTensor& receiver, const CTileTensor& operand) {
    receiver.binaryOperation(operand, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, {});
  });
}

void CTileTensor::addPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::addPlain");
  // The plaintext may be unpacked if it is lazily encoded. The engine then makes a tile when a
  // position needs it, and makes it anew for each further position it is broadcast to.
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTile, {});
}

void CTileTensor::addPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::addPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTileRaw, {});
}

void CTileTensor::subPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::subPlain");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, {});
}

void CTileTensor::subPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::subPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTileRaw, {});
}

void CTileTensor::multiplyPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyPlain");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // A plaintext is not bootstrapped, so other is captured directly and the receiver alone is
  // handed over.
  withAutomaticBs(*this, [&](CTileTensor& receiver) {
    receiver.binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTile, {});
  });
}

void CTileTensor::multiplyPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyPlainRaw");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  withAutomaticBs(*this, [&](CTileTensor& receiver) {
    receiver.binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, {});
  });
}

// ----- Multiply and sum over a dimension -----

void CTileTensor::multiplyAndSum(const CTileTensor& other, int dim)
{
  TimerSection timer("CTileTensor::multiplyAndSum");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // Passing true brings forward a refusal by the in-tile sum, before bootstrapping and products
  // are paid for. The plan rests on shapes alone, so it is worked out once, outside the lambda.
  const SumPlan plan = planSum(shape, other.getShape(), MULTIPLICATIVE_ACTION_TYPE, dim, true);
  withAutomaticBs(*this, other, [&](CTileTensor& receiver, const CTileTensor& operand) {
    // The closing steps run on the result before it replaces the receiver.
    CTileTensor result(*he);
    {
      VostrineTimer section("CTileTensor::binaryOperation");
      // Raw products are summed first, so the closing steps run per result tile: for a 3 x 2 grid
      // summed over its first dimension, two tiles are relinearized instead of six.
      result.tiles = summedTiles(receiver, operand, plan, &CTile::multiplyTileRaw, {});
    }
    result.shape = plan.summed;
    // The tiles were assigned directly, so the shape and this flag must be set before result can
    // be used as a tensor.
    result.isPacked = true;
    result.relinearize();
    result.rescale();
    result.sumInTilesOverDim(dim);
    // The receiver takes over shape and tiles and keeps its other state. A closing step that fails
    // leaves it without a half-finished product.
    receiver.shape = result.shape;
    receiver.tiles.swap(result.tiles);
  });
}

void CTileTensor::multiplyPlainAndSum(const PTileTensor& other, int dim)
{
  TimerSection timer("CTileTensor::multiplyPlainAndSum");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  const SumPlan plan = planSum(shape, other.getShape(), MULTIPLICATIVE_ACTION_TYPE, dim, true);
  withAutomaticBs(*this, [&](CTileTensor& receiver) {
    CTileTensor result(*he);
    // Multiplying by a plaintext adds no parts to a ciphertext, so no relinearize step follows,
    // unlike in multiplyAndSum.
    result.tiles = summedTiles(receiver, other, plan, &CTile::multiplyTileRaw, {});
    result.shape = plan.summed;
    result.isPacked = true;
    result.rescale();
    result.sumInTilesOverDim(dim);
    // Read from result and not from plan, so that a change of shape by the in-tile sum is carried
    // over.
    receiver.shape = result.shape;
    receiver.tiles.swap(result.tiles);
  });
}

} // namespace vostrine
