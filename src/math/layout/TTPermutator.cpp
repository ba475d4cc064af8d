/*
 * Plans which slots of the source tiles go to which slots of the destination tiles, and readies
 * the source for it. Planning groups the moves by source tile and rotation amount, then by
 * destination tile, so that one rotation can serve several destinations. The constructors depend
 * on their order: the shapes are checked first, the plan then shows whether a chain index is
 * consumed, that decides about bootstrapping, and the zeroes are encrypted last. The source is
 * either a tile tensor or a list of tiles; a null srcTensor marks the list.
 */
#include "math/layout/TTPermutator.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/MathUtils.h"
#include "math/shape/TTIterator.h"
#include "math/tiletensor/CTileTensor.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace vostrine {

using std::to_string;

namespace {

const HeContext& contextOfTiles(const std::vector<std::shared_ptr<CTile>>& tiles)
{
  // This runs while the constructor arguments are evaluated, so an empty list or a null tile is
  // refused before anything dereferences it. The contexts are compared only after every tile has
  // passed.
  if (tiles.empty())
    throw std::out_of_range("TTPermutator: the list of source tiles is empty");
  for (const auto& tile : tiles)
    if (!tile || tile->isEmpty())
      throw std::invalid_argument("TTPermutator: a source tile is missing or empty");
  const HeContext& he = tiles.front()->getHeContext();
  for (const auto& tile : tiles)
    he.validateSameContext(tile->getHeContext());
  return he;
}

void checkIndex(int index, int count, const std::string& what)
{
  if (index < 0 || index >= count)
    throw std::out_of_range("TTPermutator: " + what + " " + to_string(index) +
                            " is outside [0, " + to_string(count) + ")");
}

} // namespace

// ----- Construction -----

TTPermutator::TTPermutator(const HeContext& he,
                           const CTileTensor* src,
                           const TTShape& destShape,
                           double factor)
    : he(&he),
      keySwitches(he),
      srcTensor(src),
      destShape(destShape),
      destOriginalSizes(destShape.getOriginalSizes(true)),
      factor(factor),
      zeroes(he)
{}

// Only the address of src is kept, so src must outlive the use of this object unless a
// bootstrapped copy takes its place.
TTPermutator::TTPermutator(const CTileTensor& src,
                           const CoordinatePermutation& map,
                           const TTShape& destShape,
                           double factor)
    : TTPermutator(src.getHeContext(), &src, destShape, factor)
{
  src.validatePacked();
  validateShapes();
  // Coordinates that differ only in a duplicated source dimension count as the same source element
  // here.
  validateDuplications(map, [&](const std::vector<int>& s) { return getOrigSrcElement(s); });
  destFlatToDetails = mapFlatToDetails(this->destShape);
  updateRotationDetailsMap(map);
  bootstrapIfNeeded();
  initZeroes(getSourceChainIndex());
}

TTPermutator::TTPermutator(const CTileTensor& src,
                           const FlatIndexPairs& pairs,
                           const TTShape& destShape,
                           double factor)
    : TTPermutator(src.getHeContext(), &src, destShape, factor)
{
  src.validatePacked();
  validateShapes();
  // The pairs already name tiles and slots, so no flat lookup table is built. One entry per
  // destination tile also sets the bound against which destination tile indices are checked.
  plannedSlots.assign(this->destShape.getNumUsedTiles(), {});
  for (const auto& [dest, source] : pairs)
    updateRotationDetailsMapForGivenSlot(source.tileIndex, source.indexInTile, dest.tileIndex,
                                         dest.indexInTile);
  plannedSlots.clear();
  bootstrapIfNeeded();
  initZeroes(getSourceChainIndex());
}

TTPermutator::TTPermutator(const std::vector<std::shared_ptr<CTile>>& tiles,
                           const DetailsMap& map,
                           const TTShape& destShape,
                           double factor)
    : TTPermutator(tiles, map, destShape, factor, false)
{}

TTPermutator::TTPermutator(const std::vector<std::shared_ptr<CTile>>& tiles,
                           const DetailsMap& map,
                           const TTShape& destShape,
                           double factor,
                           bool planOnly)
    : TTPermutator(contextOfTiles(tiles), nullptr, destShape, factor)
{
  // The tiles must be stored before planning, because getNumSourceTiles reads their count when
  // there is no source tensor. Only the pointers are copied, so the ciphertexts stay shared with
  // the caller.
  srcTiles = tiles;
  validateShapes();
  validateDuplications(map, [](const FlatIndexDetails& s) { return getOrigSrcElement(s); });
  destFlatToDetails = mapFlatToDetails(this->destShape);
  updateRotationDetailsMap(map);
  // Whether a chain index is consumed depends on the factor and the plan alone, so this path skips
  // the bootstrap and the encryption.
  if (planOnly)
    return;
  bootstrapIfNeeded();
  initZeroes(getSourceChainIndex());
}

bool TTPermutator::consumesChainIndex(const std::vector<std::shared_ptr<CTile>>& tiles,
                                      const DetailsMap& map,
                                      const TTShape& destShape,
                                      double factor)
{
  // The temporary goes through the same shape, duplication and slot checks as a real permutator,
  // so an invalid map throws here as well.
  return TTPermutator(tiles, map, destShape, factor, true).consumesChainIndex();
}

// ----- Checks -----

void TTPermutator::validateShapes() const
{
  if (srcTensor && srcTensor->getShape().getNumComplexPackedDims() > 0)
    srcTensor->getShape().reportError("The source TT of TTPermutator cannot be complex packed", -1);
  if (destShape.isIncomplete())
    destShape.reportError("The destination shape of TTPermutator cannot be incomplete", -1);
  if (destShape.getNumSlotsInTile() != he->slotCount())
    destShape.reportError("The destination shape of TTPermutator must have " +
                              to_string(he->slotCount()) + " slots",
                          -1);
  if (destShape.containsUnknownUnusedSlots())
    destShape.reportError(
        "The destination shape of TTPermutator cannot contain unknown unused slots", -1);
  if (destShape.getNumComplexPackedDims() > 0)
    destShape.reportError("The destination shape of TTPermutator cannot be complex packed", -1);
}

bool TTPermutator::hasPartiallyDuplicatedDims() const
{
  for (int i = 0; i < destShape.getNumDims(); ++i) {
    const TTDim& dim = destShape.getDim(i);
    if (dim.getNumDuplicated() >= 2 && !dim.isFullyDuplicated())
      return true;
  }
  return false;
}

// Settles who creates the copies along duplicated destination dimensions. If any key has a
// coordinate above 0 in such a dimension, the map is taken to write the copies itself, and its
// entries are checked for agreement. Otherwise duplicateAfterPermutation is set, which is refused
// when a dimension is only partially duplicated.
template <typename Map, typename Normalise>
void TTPermutator::validateDuplications(const Map& map, const Normalise& normalised)
{
  const int n = destShape.getNumDims();
  std::vector<int> duplicatedDims;
  for (int i = 0; i < n; ++i)
    if (destShape.getDim(i).getNumDuplicated() > 1)
      duplicatedDims.push_back(i);
  if (duplicatedDims.empty())
    return;

  bool createsDuplications = false;
  for (const auto& entry : map)
    for (int i : duplicatedDims)
      createsDuplications = createsDuplications || entry.first.at(i) > 0;
  if (!createsDuplications) {
    if (hasPartiallyDuplicatedDims())
      destShape.reportError("The destination shape of TTPermutator has partially duplicated "
                            "dims. In such case, the permutation must define mappings that "
                            "create the duplications",
                            -1);
    duplicateAfterPermutation = true;
    return;
  }

  const std::vector<int> sizes = destShape.getOriginalSizes(false);
  for (int i : duplicatedDims) {
    const int copies = destShape.getDim(i).getNumDuplicated();
    // For each point, the coordinate in dimension i runs through all copies. With 4 copies in
    // dimension 1, the point (2, 0) is looked up as (2, 0) to (2, 3): finding none is accepted,
    // finding three is an error, and finding four requires one common source.
    PermutationUtils::forEachCoordinate(sizes, [&](const std::vector<int>& p) {
      std::vector<int> q = p;
      std::vector<typename Map::const_iterator> mapped;
      for (int k = 0; k < copies; ++k) {
        q[i] = k;
        const auto it = map.find(q);
        if (it != map.end())
          mapped.push_back(it);
      }
      if (mapped.empty())
        return;
      if (static_cast<int>(mapped.size()) != copies)
        destShape.reportError(
            "The destination shape of TTPermutator has a duplicated dimension in which, for "
            "slots that should contain the same value, the permutation defines mapping to one "
            "and not to another",
            i);
      const auto first = normalised(mapped.front()->second);
      for (const auto& it : mapped)
        if (normalised(it->second) != first)
          destShape.reportError(
              "The destination shape of TTPermutator has a duplicated dimension in which, for "
              "slots that should contain the same value, the permutation defines mappings from "
              "two different slots in the original tensor of the source",
              i);
    });
  }
}

std::vector<int> TTPermutator::getOrigSrcElement(const std::vector<int>& coords) const
{
  // Copies hold equal values, so the first one stands for all: with dimension 1 duplicated, (2, 3)
  // becomes (2, 0).
  std::vector<int> result = coords;
  const TTShape& shape = srcTensor->getShape();
  for (int i = 0; i < shape.getNumDims(); ++i)
    if (shape.getDim(i).getNumDuplicated() > 1)
      result.at(i) = 0;
  return result;
}

// ----- Planning -----

std::vector<FlatIndexDetails> TTPermutator::mapFlatToDetails(const TTShape& shape)
{
  // Works on a copy of the shape in which each duplicated dimension becomes an ordinary one, so 4
  // copies turn into size 4 and every copy has a flat index of its own.
  TTShape plain = shape;
  for (int i = 0; i < plain.getNumDims(); ++i) {
    const int copies = plain.getDim(i).getNumDuplicated();
    if (copies >= 2)
      plain.getDim(i).setNumDuplicated(1).setOriginalSize(copies, false);
  }
  // Positions the walk does not reach keep -1, which checkIndex refuses if a map refers to them.
  std::vector<FlatIndexDetails> result(plain.getNumOriginalSlots(), FlatIndexDetails(-1, -1));
  TTIterator it(plain);
  do {
    do {
      if (it.isUsed())
        result[it.getOriginalPos()] = FlatIndexDetails(it.getExternalPos(), it.getInternalPos());
    } while (it.nextInTile());
  } while (it.nextTile());
  return result;
}

void TTPermutator::updateRotationDetailsMap(const CoordinatePermutation& map)
{
  const TTShape& srcShape = srcTensor->getShape();
  const std::vector<FlatIndexDetails> srcFlat = mapFlatToDetails(srcShape);
  // These sizes must count duplicated dimensions the way mapFlatToDetails does, or a flat index
  // would select the wrong slot.
  const std::vector<int> srcSizes = srcShape.getOriginalSizes(true);
  plannedSlots.assign(destShape.getNumUsedTiles(), {});
  for (const auto& [dest, source] : map) {
    const FlatIndexDetails& from = srcFlat.at(PermutationUtils::cordsToFlat(srcSizes, source, true));
    const FlatIndexDetails& to =
        destFlatToDetails.at(PermutationUtils::cordsToFlat(destOriginalSizes, dest, true));
    updateRotationDetailsMapForGivenSlot(from.tileIndex, from.indexInTile, to.tileIndex,
                                         to.indexInTile);
  }
  plannedSlots.clear();
}

void TTPermutator::updateRotationDetailsMap(const DetailsMap& map)
{
  plannedSlots.assign(destShape.getNumUsedTiles(), {});
  for (const auto& [dest, from] : map) {
    // Only the destination needs translating, since the map already gives the source as tile and
    // slot.
    const FlatIndexDetails& to =
        destFlatToDetails.at(PermutationUtils::cordsToFlat(destOriginalSizes, dest, true));
    updateRotationDetailsMapForGivenSlot(from.tileIndex, from.indexInTile, to.tileIndex,
                                         to.indexInTile);
  }
  plannedSlots.clear();
}

void TTPermutator::updateRotationDetailsMapForGivenSlot(int srcTile,
                                                        int srcSlot,
                                                        int destTile,
                                                        int destSlot)
{
  const int slots = he->slotCount();
  checkIndex(srcTile, getNumSourceTiles(), "source tile");
  checkIndex(srcSlot, slots, "source slot");
  checkIndex(destTile, static_cast<int>(plannedSlots.size()), "destination tile");
  checkIndex(destSlot, slots, "destination slot");
  std::vector<bool>& planned = plannedSlots[destTile];
  // The marks of a tile are allocated when its first slot is planned.
  if (planned.empty())
    planned.assign(slots, false);
  // Contributions to a destination tile are added up, so a slot planned twice could end up holding
  // the sum of two sources.
  if (planned[destSlot])
    throw std::invalid_argument("TTPermutator: slot " + to_string(destSlot) +
                                " of destination tile " + to_string(destTile) +
                                " is planned twice");
  planned[destSlot] = true;

  // Destination slot d reads source slot (d + rotation) mod slots. With 8 slots, source slot 1 and
  // destination slot 6 give -5, which wraps to 3, and (6 + 3) mod 8 is 1 again. The result lies in
  // [0, slots).
  int rotation = srcSlot - destSlot;
  if (rotation < 0)
    rotation += slots;
  rotationDetailsMap[RotationDetails(srcTile, rotation)][destTile].insert(destSlot);
}

int TTPermutator::getNumSourceTiles() const
{
  return srcTensor ? srcTensor->getShape().getNumUsedTiles() : static_cast<int>(srcTiles.size());
}

int TTPermutator::getSourceChainIndex() const
{
  // For a list of tiles the chain index of the first one is used.
  return srcTensor ? srcTensor->getChainIndex() : srcTiles.front()->getChainIndex();
}

// A chain index is spent on multiplying by a mask or a factor. With factor 1, a contribution that
// fills all slots of its destination tile needs neither, so a plan made only of those is free; one
// contribution with a single slot fewer makes the answer true. An empty plan with factor 1 gives
// false.
bool TTPermutator::consumesChainIndex() const
{
  if (!MathUtils::isEqual(factor, 1, 1e-10))
    return true;
  const size_t slots = static_cast<size_t>(he->slotCount());
  for (const auto& [key, destinations] : rotationDetailsMap)
    for (const auto& [tile, indexes] : destinations)
      if (indexes.size() != slots)
        return true;
  return false;
}

void TTPermutator::bootstrapIfNeeded()
{
  if (!he->getAutomaticBootstrapping())
    return;
  // The source is refreshed only when it sits exactly at the minimum chain index and the plan
  // would consume one, so the plan must be complete by now.
  if (getSourceChainIndex() != he->getMinChainIndexForBootstrapping() || !consumesChainIndex())
    return;
  if (srcTensor) {
    // The copy leaves the caller's tensor as it was. bootstrappedSrc owns it, and from here on
    // srcTensor points to it.
    auto copy = std::make_shared<CTileTensor>(*srcTensor);
    copy->bootstrap();
    bootstrappedSrc = copy;
    srcTensor = bootstrappedSrc.get();
    return;
  }
  std::vector<std::shared_ptr<CTile>> bootstrapped;
  bootstrapped.reserve(srcTiles.size());
  for (const auto& tile : srcTiles) {
    // The tiles are shared with the caller, so each is copied before it is bootstrapped.
    auto copy = std::make_shared<CTile>(*tile);
    copy->bootstrap();
    bootstrapped.push_back(std::move(copy));
  }
  srcTiles.swap(bootstrapped);
}

void TTPermutator::initZeroes(int chainIndex)
{
  // The chain index has to be read after bootstrapIfNeeded, which may change it; otherwise the
  // zeroes would not match the tiles they are used with.
  Encoder(*he).encodeEncrypt(zeroes, std::vector<double>(he->slotCount(), 0.0), chainIndex);
}

} // namespace vostrine
