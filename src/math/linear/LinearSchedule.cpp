#include "math/linear/LinearSchedule.h"

#include "math/linear/RotationKeySwitches.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace vostrine {

namespace {

/// A way of running a source tile replaces the way found so far only when the
/// model finds it this much faster: near-ties keep today's path and the
/// smaller B (fewer baby-step tiles held).
constexpr double requiredGain = 0.98;

/// A baby step carries the key-switching noise of every rotation before it in
/// its chain (at the tile's scale: no rescale shrinks it, unlike the noise of
/// the giant rotations of unrescaled sums). Chains this short keep it near
/// what a rotation by any amount carries with power-of-two keys.
constexpr int maxBabyChainSteps = 8;

} // namespace

// Measured on SEAL CKKS at N = 8192 and 16384 with 4 to 6 primes, against one
// key switch: a mask encode 0.09-0.16, a plaintext product 0.015-0.025, an
// addition about 0.01, a copy 0.013-0.03.
const LinearSchedule::Costs LinearSchedule::costs{0.15, 0.025, 0.01, 0.025};

double LinearSchedule::Effort::time(int threads) const
{
  return std::max(longest, work / threads);
}

LinearSchedule::LinearSchedule(std::vector<LinearTerm> terms,
                               int slots,
                               const RotationKeySwitches& keys,
                               int threads)
    : slots(slots), keys(keys), threads(std::max(1, threads))
{
  for (const LinearTerm& term : terms)
    if (term.rotation < 0 || term.rotation >= slots)
      throw std::out_of_range("LinearSchedule: rotation " + std::to_string(term.rotation) +
                              " is outside [0, " + std::to_string(slots) + ")");
  std::sort(terms.begin(), terms.end(), [](const LinearTerm& a, const LinearTerm& b) {
    return std::tie(a.source, a.rotation, a.destination) <
           std::tie(b.source, b.rotation, b.destination);
  });
  // Each source's terms are a run.
  Effort direct;
  for (TermIt first = terms.begin(); first != terms.end();) {
    TermIt last = first;
    while (last != terms.end() && last->source == first->source)
      ++last;
    scheduleSource(first, last, direct);
    first = last;
  }
  estimatedTime += direct.time(this->threads);
  keySwitches += direct.keySwitches;
}

LinearSchedule::LinearSchedule(std::vector<LinearTerm> terms,
                               int slots,
                               const RotationKeySwitches& keys,
                               int threads,
                               int stride)
    : slots(slots), keys(keys), threads(std::max(1, threads)), givenStride(stride)
{
  if (stride < 1)
    throw std::invalid_argument("LinearSchedule: the baby-step stride must be positive, got " +
                                std::to_string(stride));
  std::map<int, std::vector<LinearTerm>> bySource;
  for (const LinearTerm& term : terms) {
    if (term.rotation < 0 || term.rotation >= slots)
      throw std::out_of_range("LinearSchedule: rotation " + std::to_string(term.rotation) +
                              " is outside [0, " + std::to_string(slots) + ")");
    if (term.mask == LinearTerm::noMask)
      throw std::invalid_argument("LinearSchedule: a term of a given stride needs a mask");
    bySource[term.source].push_back(term);
  }
  for (auto& [source, ofSource] : bySource) {
    BabyGiantSource made;
    double time = 0;
    int count = 0;
    makeBabyGiantSource(source, stride, ofSource, made, time, count);
    estimatedTime += time;
    keySwitches += count;
    babyGiantSources.push_back(std::move(made));
  }
}

int LinearSchedule::getMaxBabyTiles() const
{
  int most = 0;
  for (const BabyGiantSource& source : babyGiantSources)
    most = std::max(most, static_cast<int>(source.babySteps.size()) - 1);
  return most;
}

void LinearSchedule::scheduleSource(TermIt first, TermIt last, Effort& direct)
{
  const int srcTile = first->source;
  std::vector<DirectGroup> all;
  std::vector<DirectGroup> unmasked;
  std::vector<LinearTerm> masked;
  int maskedAmounts = 0;
  for (TermIt term = first; term != last;) {
    const int rotation = term->rotation;
    DirectGroup group{srcTile, rotation, {}};
    DirectGroup whole{srcTile, rotation, {}};
    for (; term != last && term->rotation == rotation; ++term) {
      group.targets.push_back({term->destination, term->mask});
      if (term->mask != LinearTerm::noMask)
        masked.push_back(*term);
      else
        whole.targets.push_back({term->destination, term->mask});
    }
    if (whole.targets.size() < group.targets.size())
      ++maskedAmounts;
    all.push_back(std::move(group));
    if (!whole.targets.empty())
      unmasked.push_back(std::move(whole));
  }

  const Effort allDirect = directEffort(all);
  const Effort wholeTiles = directEffort(unmasked);
  const double wholeTilesTime = wholeTiles.time(threads);
  double best = allDirect.time(threads);
  BabyGiantSource chosen;
  int chosenKeySwitches = 0;
  bool found = false;
  // A single amount is one rotation directly: baby and giant steps cannot do
  // it with fewer.
  if (maskedAmounts >= 2) {
    for (int stride = 2; stride < slots && slots % stride == 0; stride *= 2) {
      BabyGiantSource candidate;
      double time = 0;
      int count = 0;
      if (!makeBabyGiantSource(srcTile, stride, masked, candidate, time, count))
        continue;
      if (time + wholeTilesTime < best * requiredGain) {
        best = time + wholeTilesTime;
        chosen = std::move(candidate);
        chosenKeySwitches = count;
        found = true;
      }
    }
  }

  std::vector<DirectGroup>& run = found ? unmasked : all;
  const Effort& effort = found ? wholeTiles : allDirect;
  direct.work += effort.work;
  direct.longest = std::max(direct.longest, effort.longest);
  direct.keySwitches += effort.keySwitches;
  for (DirectGroup& group : run)
    directGroups.push_back(std::move(group));
  if (found) {
    estimatedTime += best - wholeTilesTime;
    keySwitches += chosenKeySwitches;
    babyGiantSources.push_back(std::move(chosen));
  }
}

LinearSchedule::Effort LinearSchedule::directEffort(
    const std::vector<DirectGroup>& groups) const
{
  Effort effort;
  for (const DirectGroup& group : groups) {
    double work = costs.copy;
    // A rotation the keys cannot compose fails when it runs, as it did before
    // the schedule: it costs nothing here.
    addRotation(group.rotation, false, effort, work);
    for (const Target& target : group.targets) {
      work += costs.copy + costs.add;
      if (target.masked())
        work += costs.encodeMask + costs.multiplyPlain;
    }
    effort.work += work;
    effort.longest = std::max(effort.longest, work);
  }
  return effort;
}

bool LinearSchedule::makeBabyGiantSource(int srcTile,
                                         int stride,
                                         const std::vector<LinearTerm>& masked,
                                         BabyGiantSource& out,
                                         double& time,
                                         int& keySwitchCount) const
{
  // A stride the storage of the masks fixes need not divide the slots: its
  // giant steps then run in ascending order, with no step round the end.
  const bool given = givenStride != 0;
  const int giants = given ? 0 : slots / stride;
  out.srcTile = srcTile;
  out.babyStride = stride;

  // Baby steps by their index in out.babySteps; -1: not used.
  std::vector<int> babyIndex(stride, -1);
  for (const LinearTerm& term : masked)
    babyIndex[term.rotation % stride] = 0;
  out.babySteps = {0};
  babyIndex[0] = 0;
  for (int b = 1; b < stride; ++b)
    if (babyIndex[b] == 0) {
      babyIndex[b] = static_cast<int>(out.babySteps.size());
      out.babySteps.push_back(b);
    }
  makeBabyChains(out);

  Effort babies;
  const int babyCount = static_cast<int>(out.babySteps.size());
  for (size_t k = 0; k < out.babyChainStarts.size(); ++k) {
    const int start = out.babyChainStarts[k];
    const int end = k + 1 < out.babyChainStarts.size() ? out.babyChainStarts[k + 1] : babyCount;
    double work = 0;
    for (int i = start; i < end; ++i) {
      const int amount = i == start ? out.babySteps[i] : out.babySteps[i] - out.babySteps[i - 1];
      if (!addRotation(amount, true, babies, work))
        return false;
      work += costs.copy;
    }
    babies.work += work;
    babies.longest = std::max(babies.longest, work);
  }

  std::map<int, std::map<int, std::vector<Product>>> byDest;
  for (const LinearTerm& term : masked)
    byDest[term.destination][term.rotation / stride].push_back(
        {babyIndex[term.rotation % stride], term.mask});
  const int destTiles = static_cast<int>(byDest.size());
  const int chainsPerDest = std::max(1, (threads + destTiles - 1) / destTiles);
  const double productCost = costs.copy + costs.encodeMask + costs.multiplyPlain + costs.add;

  Effort giantEffort;
  for (auto& [destTile, byGiant] : byDest) {
    std::vector<GiantStep> steps;
    steps.reserve(byGiant.size());
    for (auto& [giant, products] : byGiant)
      steps.push_back({giant, std::move(products)});
    if (!given)
      steps = cyclicOrder(std::move(steps), giants);
    const int count = static_cast<int>(steps.size());
    const int pieces = std::min(count, chainsPerDest);
    for (int p = 0; p < pieces; ++p) {
      GiantChain chain{destTile, {}};
      chain.steps.assign(std::make_move_iterator(steps.begin() + p * count / pieces),
                         std::make_move_iterator(steps.begin() + (p + 1) * count / pieces));
      double work = costs.add;
      for (size_t i = 0; i < chain.steps.size(); ++i) {
        work += productCost * static_cast<double>(chain.steps[i].products.size());
        if (i > 0 &&
            !addRotation((chain.steps[i].giant - chain.steps[i - 1].giant) * stride, true,
                         giantEffort, work))
          return false;
      }
      if (!addRotation(chain.steps.front().giant * stride, true, giantEffort, work))
        return false;
      giantEffort.work += work;
      giantEffort.longest = std::max(giantEffort.longest, work);
      out.giantChains.push_back(std::move(chain));
    }
  }
  time = babies.time(threads) + giantEffort.time(threads);
  keySwitchCount = babies.keySwitches + giantEffort.keySwitches;
  return true;
}

void LinearSchedule::makeBabyChains(BabyGiantSource& source) const
{
  const std::vector<int>& steps = source.babySteps;
  const int made = static_cast<int>(steps.size()) - 1;
  const int shortEnough = (made + maxBabyChainSteps - 1) / maxBabyChainSteps;
  const int chains = std::min(made, std::max(threads, shortEnough));
  std::set<int> starts;
  for (int k = 0; k < chains; ++k)
    starts.insert(1 + k * made / chains);
  // A baby step whose own amount takes no more key switches than the gap from
  // the previous one starts a chain too: its first key switch comes from the
  // tile's decomposition, which the chains share, and so costs less.
  for (int i = 2; i <= made; ++i) {
    const int own = keys.count(steps[i]);
    const int gap = keys.count(steps[i] - steps[i - 1]);
    if (own >= 0 && (gap < 0 || own <= gap))
      starts.insert(i);
  }
  source.babyChainStarts.assign(starts.begin(), starts.end());
}

std::vector<LinearSchedule::GiantStep> LinearSchedule::cyclicOrder(
    std::vector<GiantStep> steps,
    int giants)
{
  // Ascending giant steps; the chain skips the largest gap between two of
  // them, going round past the last giant step where that gap is inside.
  const size_t count = steps.size();
  if (count < 2)
    return steps;
  size_t start = 0;
  int largest = steps.front().giant + giants - steps.back().giant;
  for (size_t i = 1; i < count; ++i) {
    const int gap = steps[i].giant - steps[i - 1].giant;
    if (gap > largest) {
      largest = gap;
      start = i;
    }
  }
  std::rotate(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(start), steps.end());
  return steps;
}

bool LinearSchedule::addRotation(int amount,
                                 bool babyOrGiantStep,
                                 Effort& effort,
                                 double& work) const
{
  const int count = keys.count(amount);
  // A given stride is taken whatever the keys: a rotation they cannot
  // compose fails when it runs.
  if (givenStride != 0 && count >= 0) {
    effort.keySwitches += count;
    work += count;
    return true;
  }
  if (count < 0 || (babyOrGiantStep && !keys.covers(amount)))
    return givenStride != 0;
  effort.keySwitches += count;
  work += count;
  return true;
}

} // namespace vostrine
