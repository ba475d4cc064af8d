/*
 * Carries out a planned permutation. getTerms flattens the nested plan into terms and mask
 * pointers, and getPermutation hands both to LinearTransform, which works on the tiles through
 * Operands. Contributions to one destination are summed before any rescale, and a flag for each
 * destination records whether one is due. After the run, untouched tiles become zeroes, flagged
 * tiles are rescaled, chain indexes are aligned and, where required, dimensions are duplicated.
 */
#include "math/layout/TTPermutator.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/MathUtils.h"
#include "math/linear/LinearOperands.h"
#include "math/linear/LinearSchedule.h"
#include "math/linear/LinearTransform.h"
#include "math/tiletensor/CTileTensor.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

/// The permutator's side of its linear transform: its source tiles, masks
/// of its factor at planned slots, and destination tiles that take
/// contributions under a lock each.
class TTPermutator::Operands : public LinearOperands
{
public:
  Operands(const TTPermutator& permutator,
           const std::vector<const std::set<int>*>& masks,
           CTileTensor& out)
      : permutator(permutator), masks(masks), out(out), locks(out.tiles.size()),
        unrescaled(out.tiles.size(), 0)
  {}

  const CTile& source(int index) const override { return permutator.getSourceTile(index); }

  void multiply(CTile& tile, int mask, int shift) const override
  {
    // getTerms assigns a mask index only when the factor is not 1 or some slot is left out, the
    // same test with the same tolerance as in getMask. The two must stay in step, or this
    // assertion fails.
    const bool masked = permutator.applyMask(tile, *masks.at(mask), shift);
    always_assert(masked);
  }

  std::optional<LinearMask> plainMask(int mask, int shift, int chainIndex) const override
  {
    std::unique_ptr<PTile> plain = permutator.getMask(*masks.at(mask), shift, chainIndex);
    always_assert(plain != nullptr);
    return LinearMask(std::unique_ptr<const PTile>(std::move(plain)));
  }

  void deliver(int destination, CTile&& contribution, bool masked) override
  {
    std::lock_guard<std::mutex> lock(locks.at(destination));
    // The lock covers the sum and its flag together. An unmasked contribution fills a whole tile
    // and no slot may be planned twice, so it is the only one for its destination; contributions
    // that meet in a tile are all masked.
    addIntermediateValues(out.tiles[destination], std::move(contribution),
                          unrescaled[destination] != 0, masked);
    unrescaled[destination] = masked ? 1 : 0;
  }

  /// Whether the destination tile holds products not rescaled yet.
  bool isUnrescaled(int destination) const { return unrescaled[destination] == 1; }

private:
  const TTPermutator& permutator;
  const std::vector<const std::set<int>*>& masks;
  CTileTensor& out;
  std::vector<std::mutex> locks;
  // Not a vector<bool>: its packed bits would let threads holding different locks race on the same
  // word.
  std::vector<int> unrescaled;
};

void TTPermutator::getPermutation(CTileTensor& res) const
{
  TimerSection timer("TTPermutator::getPermutation");
  CTileTensor out(*he);
  out.shape = destShape;
  out.tiles = TileArray<CTile>(destShape.getExternalSizes(), CTile(*he));
  const int n = out.tiles.size();
  // Must outlive the run, since operands keeps a reference to terms.masks.
  const Terms terms = getTerms();
  Operands operands(*this, terms.masks, out);
  const LinearSchedule schedule(terms.terms, he->slotCount(), keySwitches, maxTeamSize());
  LinearTransform::run(schedule, operands);

  parallelFor(n, [&](int i) {
    CTile& tile = out.tiles[i];
    if (tile.isEmpty()) {
      always_assert(!operands.isUnrescaled(i));
      tile = zeroes;
    } else if (operands.isUnrescaled(i)) {
      // One rescale serves the whole sum, however many masked products went into it.
      tile.rescale();
    }
  });

  out.isPacked = true;
  // Rescaled tiles, whole tiles moved without a mask and zeroes can sit at different chain
  // indexes.
  out.alignChainIndexes();
  if (duplicateAfterPermutation) {
    for (int i = 0; i < out.shape.getNumDims(); ++i) {
      if (out.shape.getDim(i).getNumDuplicated() == 1)
        continue;
      always_assert(out.shape.getDim(i).isFullyDuplicated());
      // The tiles hold a single copy so far, so the shape must say so before duplicateOverDim
      // makes the others.
      out.shape.getDim(i).setNumDuplicated(1);
      out.duplicateOverDim(i);
    }
  }
  res = std::move(out);
}

LinearSchedule TTPermutator::getSchedule(int threads) const
{
  return LinearSchedule(getTerms().terms, he->slotCount(), keySwitches, threads);
}

TTPermutator::Terms TTPermutator::getTerms() const
{
  Terms result;
  const bool factorIsOne = MathUtils::isEqual(factor, 1, 1e-10);
  const int slots = he->slotCount();
  for (const auto& [key, destinations] : rotationDetailsMap)
    for (const auto& [destTile, destSlots] : destinations) {
      // A whole tile moved with factor 1 needs no mask.
      int mask = LinearTerm::noMask;
      // With 8 slots and factor 1, a set of 8 slots keeps noMask; a set of 5, or a factor of 2,
      // gets the next index in masks.
      if (!factorIsOne || static_cast<int>(destSlots.size()) != slots) {
        mask = static_cast<int>(result.masks.size());
        // Points at the set inside rotationDetailsMap, so the plan must not change while the terms
        // are in use.
        result.masks.push_back(&destSlots);
      }
      result.terms.push_back({key.tileIndex, key.rotation, destTile, mask});
    }
  return result;
}

const CTile& TTPermutator::getSourceTile(int index) const
{
  return srcTensor ? srcTensor->getTileByFlatIndex(index) : *srcTiles.at(index);
}

std::unique_ptr<PTile> TTPermutator::getMask(const std::set<int>& indexes,
                                             int shift,
                                             int chainIndex) const
{
  always_assert(!indexes.empty());
  const int slots = he->slotCount();
  always_assert(static_cast<int>(indexes.size()) <= slots);
  if (static_cast<int>(indexes.size()) == slots && MathUtils::isEqual(factor, 1, 1e-10))
    return nullptr;
  std::vector<double> mask(slots, 0.0);
  for (int k : indexes) {
    if (k < 0 || k >= slots)
      throw std::out_of_range("TTPermutator: mask slot " + std::to_string(k) +
                              " is outside the tile");
    // With 8 slots, k = 6 and shift = 3 set entry 1, which a later left rotation by 3 brings back
    // to slot 6. A shift below -k would give a negative index.
    mask[(k + shift) % slots] = factor;
  }
  auto plain = std::make_unique<PTile>(*he);
  Encoder(*he).encode(*plain, mask, chainIndex);
  return plain;
}

bool TTPermutator::applyMask(CTile& res, const std::set<int>& indexes, int shift) const
{
  always_assert(!res.isEmpty());
  const std::unique_ptr<PTile> plain = getMask(indexes, shift, res.getChainIndex());
  if (!plain)
    return false;
  res.multiplyPlainRaw(*plain);
  return true;
}

void TTPermutator::addIntermediateValues(CTile& res,
                                         CTile&& intermediate,
                                         bool isResUnrescaled,
                                         bool isIntermediateUnrescaled)
{
  // The first contribution is moved in, whatever its scale. Later ones are added only if both
  // sides still await their rescale, because sums need matching scales.
  if (res.isEmpty()) {
    always_assert(!isResUnrescaled);
    res = std::move(intermediate);
    return;
  }
  always_assert(isResUnrescaled);
  always_assert(isIntermediateUnrescaled);
  res.add(intermediate);
}

} // namespace vostrine
