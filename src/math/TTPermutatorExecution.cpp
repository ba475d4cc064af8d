/*
 * Carries out a prepared rotation plan. Each group rotates one source tile once, then each of its
 * targets masks a copy and adds it into a destination tile. applyMask reports whether the product
 * still needs rescaling, addIntermediateValues checks that against the tile's state, and a final
 * pass rescales each such tile once, after all sums.
 */
#include "math/TTPermutator.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"

#include <mutex>
#include <utility>

namespace vostrine {

// The result is built in a local tensor and moved into res as the last step.
void TTPermutator::getPermutation(CTileTensor& res) const
{
  TimerSection timer("TTPermutator::getPermutation");
  CTileTensor out(*he);
  out.shape = destShape;
  out.tiles = TileArray<CTile>(destShape.getExternalSizes(), CTile(*he));
  const int n = out.tiles.size();
  // Targets of different groups may add to the same tile, hence one lock per tile.
  std::vector<std::mutex> tileLocks(n);
  // Ints rather than vector<bool>, whose neighbouring flags share memory and would race under
  // different tile locks.
  std::vector<int> unrescaledTiles(n, 0);

  // parallelFor works by index, so the map entries are listed by pointer.
  std::vector<const Plan::value_type*> groups;
  groups.reserve(rotationDetailsMap.size());
  for (const auto& entry : rotationDetailsMap)
    groups.push_back(&entry);

  parallelFor(static_cast<int>(groups.size()), [&](int g) {
    const auto& [key, destinations] = *groups[g];
    CTile rotated = srcTensor ? srcTensor->getTileByFlatIndex(key.tileIndex)
                              : *srcTiles.at(key.tileIndex);
    rotated.rotate(key.rotation);
    std::vector<const std::pair<const int, std::set<int>>*> targets;
    targets.reserve(destinations.size());
    for (const auto& target : destinations)
      targets.push_back(&target);
    parallelFor(static_cast<int>(targets.size()), [&](int t) {
      const auto& [destTile, slots] = *targets[t];
      CTile contribution(rotated);
      // Masking runs before the lock is taken, so only the addition is serialized.
      const bool masked = applyMask(contribution, slots);
      std::lock_guard<std::mutex> lock(tileLocks.at(destTile));
      addIntermediateValues(out.tiles[destTile], contribution, unrescaledTiles[destTile] != 0,
                            masked);
      unrescaledTiles[destTile] = masked ? 1 : 0;
    });
  });

  parallelFor(n, [&](int i) {
    CTile& tile = out.tiles[i];
    // No contribution reached this tile.
    if (tile.isEmpty()) {
      always_assert(unrescaledTiles[i] != 1);
      tile = zeroes;
    } else if (unrescaledTiles[i] == 1) {
      tile.rescale();
    }
  });

  out.isPacked = true;
  // Rescaled tiles have moved down the chain while unmasked ones have not, so their indexes can
  // differ.
  out.alignChainIndexes();
  if (duplicateAfterPermutation) {
    for (int i = 0; i < out.shape.getNumDims(); ++i) {
      if (out.shape.getDim(i).getNumDuplicated() == 1)
        continue;
      always_assert(out.shape.getDim(i).isFullyDuplicated());
      // The shape already states the full duplication, so it is reset to a single copy before
      // duplicateOverDim creates the others.
      out.shape.getDim(i).setNumDuplicated(1);
      out.duplicateOverDim(i);
    }
  }
  res = std::move(out);
}

bool TTPermutator::applyMask(CTile& res, const std::set<int>& indexes) const
{
  always_assert(!res.isEmpty());
  always_assert(!indexes.empty());
  always_assert(static_cast<int>(indexes.size()) <= res.slotCount());
  // A full tile with factor 1 needs no mask, which saves a multiplication and a rescale; with
  // factor 0.5 the same tile is still multiplied.
  if (static_cast<int>(indexes.size()) == res.slotCount() && MathUtils::isEqual(factor, 1, 1e-10))
    return false;
  std::vector<double> mask(res.slotCount(), 0.0);
  // Putting factor in the mask selects and scales in one multiplication.
  for (int k : indexes)
    mask.at(k) = factor;
  PTile plain(*he);
  Encoder(*he).encode(plain, mask, res.getChainIndex());
  res.multiplyPlainRaw(plain);
  return true;
}

void TTPermutator::addIntermediateValues(CTile& res,
                                         const CTile& intermediate,
                                         bool isResUnrescaled,
                                         bool isIntermediateUnrescaled)
{
  // The first contribution is copied. Later ones must be masked, as must the sum so far: an
  // unmasked contribution fills every slot and has a different scale.
  if (res.isEmpty()) {
    always_assert(!isResUnrescaled);
    res = intermediate;
    return;
  }
  always_assert(isResUnrescaled);
  always_assert(isIntermediateUnrescaled);
  res.add(intermediate);
}

} // namespace vostrine
