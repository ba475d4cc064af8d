#include "math/linear/LinearTransform.h"

#include "hebase/CTile.h"
#include "hebase/CTileRotations.h"
#include "hebase/PTile.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/linear/LinearOperands.h"
#include "math/linear/LinearSchedule.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace vostrine {

namespace {

/// The baby steps of source, each in babies at its index (index 0, the tile
/// itself, stays empty). Its chains run as parallelForChains' chains, padded
/// to the longest: a thread slowed by other work holds no chain back.
void rotateBabySteps(const CTile& tile,
                     const LinearSchedule::BabyGiantSource& source,
                     bool parallel,
                     std::vector<std::optional<CTile>>& babies)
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
  parallelForChains(chains, longest, parallel, [&](int k, int step) {
    const int i = starts[k] + step;
    if (i >= chainEnd(k))
      return;
    if (step == 0) {
      babies[i].emplace(rotations.rotated(steps[i]));
      return;
    }
    babies[i].emplace(*babies[i - 1]);
    babies[i]->rotate(steps[i] - steps[i - 1]);
  });
}

/// Rotates a partial sum of products by amount (a giant step); raw products
/// of two ciphertexts are relinearized first (relinearizeFirst), since a
/// ciphertext of three parts cannot be rotated.
void rotateSum(CTile& sum, int amount, bool relinearizeFirst)
{
  if (relinearizeFirst)
    sum.relinearize();
  sum.rotate(amount);
}

/// Plaintext masks held at once for a giant step's sum: a bound on the
/// memory each thread holds, a few megabytes at the usual sizes.
constexpr size_t MASKS_AT_ONCE = 16;

/// Adds to sum (or starts it with) the products of a giant step, each baby
/// step times its mask shifted by shift, left to right. Plaintext masks go
/// to the backend's sums of products made at once where it makes them (exact
/// modular sums, whose order does not show), a run of them at a time;
/// elsewhere each product is a copy of the baby step multiplied and added.
void addProducts(const std::vector<LinearSchedule::Product>& products,
                 int shift,
                 const std::function<const CTile&(int)>& baby,
                 const LinearOperands& operands,
                 std::optional<CTile>& sum)
{
  const auto add = [&sum](CTile&& term) {
    if (!sum)
      sum.emplace(std::move(term));
    else
      sum->add(term);
  };
  for (size_t first = 0; first < products.size(); first += MASKS_AT_ONCE) {
    const size_t last = std::min(products.size(), first + MASKS_AT_ONCE);
    std::vector<LinearMask> masks;
    std::vector<const CTile*> inputs;
    std::vector<const PTile*> weights;
    for (size_t p = first; p < last; ++p) {
      const CTile& tile = baby(products[p].baby);
      std::optional<LinearMask> mask = operands.plainMask(products[p].mask, shift, tile.getChainIndex());
      if (!mask)
        break;
      masks.push_back(std::move(*mask));
      inputs.push_back(&tile);
    }
    if (masks.size() < last - first) {
      // Masks that are no plaintexts: the operands multiply.
      for (size_t p = first; p < last; ++p) {
        CTile term(baby(products[p].baby));
        operands.multiply(term, products[p].mask, shift);
        add(std::move(term));
      }
      continue;
    }
    for (const LinearMask& mask : masks)
      weights.push_back(&mask.get());
    std::vector<CTile> sums = CTile::getPlainProductSumsRaw(inputs, weights, false);
    if (!sums.empty()) {
      add(std::move(sums.front()));
      continue;
    }
    for (size_t k = 0; k < masks.size(); ++k) {
      CTile term(*inputs[k]);
      term.multiplyPlainRaw(*weights[k]);
      add(std::move(term));
    }
  }
}

} // namespace

void LinearTransform::run(const LinearSchedule& schedule, LinearOperands& operands)
{
  runDirectGroups(schedule, operands);
  runBabyGiantSteps(schedule, operands);
}

void LinearTransform::runDirectGroups(const LinearSchedule& schedule, LinearOperands& operands)
{
  const std::vector<LinearSchedule::DirectGroup>& groups = schedule.getDirectGroups();
  std::map<int, std::vector<int>> groupsOf;
  for (int g = 0; g < static_cast<int>(groups.size()); ++g)
    groupsOf[groups[g].srcTile].push_back(g);
  std::vector<const std::vector<int>*> sources;
  for (const auto& entry : groupsOf)
    sources.push_back(&entry.second);

  // A source tile rotated more than once gives its rotations from one
  // decomposition of it. Sources go a team's worth at a time, so that no
  // more decompositions are held than threads.
  const bool parallel = operands.concurrent();
  const int batch = parallel ? std::max(1, maxTeamSize()) : 1;
  for (size_t first = 0; first < sources.size(); first += batch) {
    const size_t last = std::min(sources.size(), first + batch);
    std::vector<std::unique_ptr<CTileRotations>> rotations(last - first);
    parallelFor(static_cast<int>(last - first), parallel, [&](int s) {
      const std::vector<int>& ofSource = *sources[first + s];
      rotations[s] = std::make_unique<CTileRotations>(
          operands.source(groups[ofSource[0]].srcTile), ofSource.size() > 1);
    });
    std::vector<std::pair<int, int>> tasks; // (group, source within the batch)
    for (size_t s = first; s < last; ++s)
      for (int g : *sources[s])
        tasks.emplace_back(g, static_cast<int>(s - first));
    parallelFor(static_cast<int>(tasks.size()), parallel, [&](int t) {
      const LinearSchedule::DirectGroup& group = groups[tasks[t].first];
      CTile rotated = rotations[tasks[t].second]->rotated(group.rotation);
      const size_t count = group.targets.size();
      for (size_t k = 0; k < count; ++k) {
        const LinearSchedule::Target& target = group.targets[k];
        // The last target takes the rotated tile itself.
        CTile contribution = k + 1 < count ? CTile(rotated) : std::move(rotated);
        if (target.masked())
          operands.multiply(contribution, target.mask, 0);
        operands.deliver(target.destTile, std::move(contribution), target.masked());
      }
    });
  }
}

void LinearTransform::runBabyGiantSteps(const LinearSchedule& schedule,
                                        LinearOperands& operands)
{
  const bool parallel = operands.concurrent();
  const bool raw = operands.productsAreRaw();
  for (const LinearSchedule::BabyGiantSource& source : schedule.getBabyGiantSources()) {
    const CTile& tile = operands.source(source.srcTile);
    // Tiles are made where they are computed: no empty tile is made (and, on
    // the tracking contexts, counted as a copy) for them.
    std::vector<std::optional<CTile>> babies(source.babySteps.size());
    rotateBabySteps(tile, source, parallel, babies);
    const auto baby = [&](int i) -> const CTile& { return i == 0 ? tile : *babies[i]; };

    // The giant chains as parallelForChains' chains, a step each giant step
    // in Horner's order: the sum so far moves by the gap to the next giant
    // step. At most a team's worth of chains at a time, so that no more sums
    // are held than threads.
    const int stride = source.babyStride;
    const std::vector<LinearSchedule::GiantChain>& giantChains = source.giantChains;
    const int total = static_cast<int>(giantChains.size());
    const int batch = parallel ? std::max(1, maxTeamSize()) : 1;
    for (int first = 0; first < total; first += batch) {
      const int count = std::min(batch, total - first);
      std::vector<std::optional<CTile>> sums(count);
      int longest = 0;
      for (int c = 0; c < count; ++c)
        longest = std::max(longest, static_cast<int>(giantChains[first + c].steps.size()));
      parallelForChains(count, longest, parallel, [&](int c, int step) {
        const std::vector<LinearSchedule::GiantStep>& giants = giantChains[first + c].steps;
        const int i = static_cast<int>(giants.size()) - 1 - step;
        if (i < 0)
          return;
        std::optional<CTile>& sum = sums[c];
        if (sum)
          rotateSum(*sum, (giants[i + 1].giant - giants[i].giant) * stride, raw);
        addProducts(giants[i].products, giants[i].giant * stride, baby, operands, sum);
        if (i == 0) {
          if (giants.front().giant != 0)
            rotateSum(*sum, giants.front().giant * stride, raw);
          operands.deliver(giantChains[first + c].destTile, std::move(*sum), true);
        }
      });
    }
  }
}

} // namespace vostrine
