#include "math/layout/TTPermutator.h"

#include "hebase/CTileRotations.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/MathUtils.h"
#include "math/layout/PermutationSchedule.h"
#include "math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

void TTPermutator::getPermutation(CTileTensor& res) const
{
  TimerSection timer("TTPermutator::getPermutation");
  CTileTensor out(*he);
  out.shape = destShape;
  out.tiles = TileArray<CTile>(destShape.getExternalSizes(), CTile(*he));
  const int n = out.tiles.size();
  std::vector<std::mutex> tileLocks(n);
  std::vector<int> unrescaledTiles(n, 0);
  const Deliver deliver = [&](int destTile, CTile&& contribution, bool masked) {
    std::lock_guard<std::mutex> lock(tileLocks.at(destTile));
    addIntermediateValues(out.tiles[destTile], std::move(contribution),
                          unrescaledTiles[destTile] != 0, masked);
    unrescaledTiles[destTile] = masked ? 1 : 0;
  };

  const PermutationSchedule schedule = getSchedule(maxTeamSize());
  runDirectGroups(schedule, deliver);
  runBabyGiantSteps(schedule, deliver);

  parallelFor(n, [&](int i) {
    CTile& tile = out.tiles[i];
    if (tile.isEmpty()) {
      always_assert(unrescaledTiles[i] != 1);
      tile = zeroes;
    } else if (unrescaledTiles[i] == 1) {
      tile.rescale();
    }
  });

  out.isPacked = true;
  out.alignChainIndexes();
  if (duplicateAfterPermutation) {
    for (int i = 0; i < out.shape.getNumDims(); ++i) {
      if (out.shape.getDim(i).getNumDuplicated() == 1)
        continue;
      always_assert(out.shape.getDim(i).isFullyDuplicated());
      out.shape.getDim(i).setNumDuplicated(1);
      out.duplicateOverDim(i);
    }
  }
  res = std::move(out);
}

PermutationSchedule TTPermutator::getSchedule(int threads) const
{
  return PermutationSchedule(rotationDetailsMap, he->slotCount(),
                             MathUtils::isEqual(factor, 1, 1e-10), keySwitches, threads);
}

const CTile& TTPermutator::getSourceTile(int index) const
{
  return srcTensor ? srcTensor->getTileByFlatIndex(index) : *srcTiles.at(index);
}

void TTPermutator::runDirectGroups(const PermutationSchedule& schedule,
                                   const Deliver& deliver) const
{
  const std::vector<PermutationSchedule::DirectGroup>& groups = schedule.getDirectGroups();
  std::map<int, std::vector<int>> groupsOf;
  for (int g = 0; g < static_cast<int>(groups.size()); ++g)
    groupsOf[groups[g].srcTile].push_back(g);
  std::vector<const std::vector<int>*> sources;
  for (const auto& entry : groupsOf)
    sources.push_back(&entry.second);

  // A source tile rotated more than once gives its rotations from one
  // decomposition of it. Sources go a team's worth at a time, so that no
  // more decompositions are held than threads.
  const int batch = std::max(1, maxTeamSize());
  for (size_t first = 0; first < sources.size(); first += batch) {
    const size_t last = std::min(sources.size(), first + batch);
    std::vector<std::unique_ptr<CTileRotations>> rotations(last - first);
    parallelFor(static_cast<int>(last - first), [&](int s) {
      const std::vector<int>& ofSource = *sources[first + s];
      rotations[s] = std::make_unique<CTileRotations>(getSourceTile(groups[ofSource[0]].srcTile),
                                                      ofSource.size() > 1);
    });
    std::vector<std::pair<int, int>> tasks; // (group, source within the batch)
    for (size_t s = first; s < last; ++s)
      for (int g : *sources[s])
        tasks.emplace_back(g, static_cast<int>(s - first));
    parallelFor(static_cast<int>(tasks.size()), [&](int t) {
      const PermutationSchedule::DirectGroup& group = groups[tasks[t].first];
      CTile rotated = rotations[tasks[t].second]->rotated(group.rotation);
      const size_t count = group.targets.size();
      for (size_t k = 0; k < count; ++k) {
        const PermutationSchedule::Target& target = group.targets[k];
        // The last target takes the rotated tile itself.
        CTile contribution = k + 1 < count ? CTile(rotated) : std::move(rotated);
        const bool masked = applyMask(contribution, *target.slots);
        deliver(target.destTile, std::move(contribution), masked);
      }
    });
  }
}

namespace {

/// The baby steps of source, each in babies at its index (index 0, the tile
/// itself, stays empty). Its chains run as parallelForChains' chains, padded
/// to the longest: a thread slowed by other work holds no chain back.
void rotateBabySteps(const CTile& tile,
                     const PermutationSchedule::BabyGiantSource& source,
                     std::vector<CTile>& babies)
{
  const std::vector<int>& steps = source.babySteps;
  const std::vector<int>& starts = source.babyChainStarts;
  const int chains = static_cast<int>(starts.size());
  // The chains' first steps share one decomposition of the tile.
  const CTileRotations rotations(tile, chains > 1);
  const auto chainEnd = [&](int k) {
    return k + 1 < chains ? starts[k + 1] : static_cast<int>(steps.size());
  };
  int longest = 0;
  for (int k = 0; k < chains; ++k)
    longest = std::max(longest, chainEnd(k) - starts[k]);
  // Each chain starts from the tile and goes on by the gaps between its baby steps.
  parallelForChains(chains, longest, true, [&](int k, int step) {
    const int i = starts[k] + step;
    if (i >= chainEnd(k))
      return;
    if (step == 0) {
      babies[i] = rotations.rotated(steps[i]);
      return;
    }
    babies[i] = babies[i - 1];
    babies[i].rotate(steps[i] - steps[i - 1]);
  });
}

} // namespace

void TTPermutator::runBabyGiantSteps(const PermutationSchedule& schedule,
                                     const Deliver& deliver) const
{
  for (const PermutationSchedule::BabyGiantSource& source : schedule.getBabyGiantSources()) {
    const CTile& tile = getSourceTile(source.srcTile);
    std::vector<CTile> babies(source.babySteps.size(), CTile(*he));
    rotateBabySteps(tile, source, babies);
    const auto baby = [&](int i) -> const CTile& { return i == 0 ? tile : babies[i]; };

    // The giant chains as parallelForChains' chains, a step each giant step
    // in Horner's order: the sum so far moves by the gap to the next giant
    // step. At most a team's worth of chains at a time, so that no more sums
    // are held than threads.
    const int stride = source.babyStride;
    const std::vector<PermutationSchedule::GiantChain>& giantChains = source.giantChains;
    const int total = static_cast<int>(giantChains.size());
    const int batch = std::max(1, maxTeamSize());
    for (int first = 0; first < total; first += batch) {
      const int count = std::min(batch, total - first);
      std::vector<CTile> sums(count, CTile(*he));
      int longest = 0;
      for (int c = 0; c < count; ++c)
        longest = std::max(longest, static_cast<int>(giantChains[first + c].steps.size()));
      parallelForChains(count, longest, true, [&](int c, int step) {
        const std::vector<PermutationSchedule::GiantStep>& giants = giantChains[first + c].steps;
        const int i = static_cast<int>(giants.size()) - 1 - step;
        if (i < 0)
          return;
        CTile& sum = sums[c];
        if (!sum.isEmpty())
          sum.rotate((giants[i + 1].giant - giants[i].giant) * stride);
        for (const PermutationSchedule::Product& product : giants[i].products) {
          CTile term(baby(product.baby));
          const bool masked = applyMask(term, *product.slots, giants[i].giant * stride);
          always_assert(masked);
          if (sum.isEmpty())
            sum = std::move(term);
          else
            sum.add(term);
        }
        if (i == 0) {
          sum.rotate(giants.front().giant * stride);
          deliver(giantChains[first + c].destTile, std::move(sum), true);
        }
      });
    }
  }
}

bool TTPermutator::applyMask(CTile& res, const std::set<int>& indexes, int shift) const
{
  always_assert(!res.isEmpty());
  always_assert(!indexes.empty());
  always_assert(static_cast<int>(indexes.size()) <= res.slotCount());
  if (static_cast<int>(indexes.size()) == res.slotCount() && MathUtils::isEqual(factor, 1, 1e-10))
    return false;
  const int slots = res.slotCount();
  std::vector<double> mask(slots, 0.0);
  for (int k : indexes) {
    if (k < 0 || k >= slots)
      throw std::out_of_range("TTPermutator: mask slot " + std::to_string(k) +
                              " is outside the tile");
    mask[(k + shift) % slots] = factor;
  }
  PTile plain(*he);
  Encoder(*he).encode(plain, mask, res.getChainIndex());
  res.multiplyPlainRaw(plain);
  return true;
}

void TTPermutator::addIntermediateValues(CTile& res,
                                         CTile&& intermediate,
                                         bool isResUnrescaled,
                                         bool isIntermediateUnrescaled)
{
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
