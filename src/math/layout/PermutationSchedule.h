#ifndef VOSTRINE_MATH_LAYOUT_PERMUTATIONSCHEDULE_H
#define VOSTRINE_MATH_LAYOUT_PERMUTATIONSCHEDULE_H

#include "math/layout/TTPermutator.h"

#include <set>
#include <vector>

namespace vostrine {

class RotationKeySwitches;

/// How a TTPermutator carries out its plan on a team of threads. Each source
/// tile goes one of two ways, whichever a model of time finds faster:
/// - directly: one rotation of the tile per rotation amount, shared by the
///   destination tiles of that amount; the amounts run in parallel;
/// - by baby steps and giant steps: with each amount written g B + b
///   (0 <= b < B, B a power of two), the tile is rotated once by every baby
///   step b it needs, and each destination tile d receives
///     sum_g rot(gB)( sum_b rot(b)(tile) * rot(-gB)(mask of gB + b and d) ),
///   the giant rotations in Horner's order: each a rotation by the gap to the
///   next giant step, so that the power-of-two keys make most of them one key
///   switch. The masks keep their number (one product per contribution, so
///   the same chain index is consumed); they are rotated when encoded.
/// Contributions without a mask (a whole tile with factor 1) always go
/// directly: such a contribution is alone in its destination tile.
///
/// A context whose keys were chosen for given rotations takes baby and giant
/// steps only where its keys cover every rotation they need (compose it from
/// no more key switches than the power-of-two keys would).
///
/// The model counts time in key switches. A rotation costs the key switches
/// its amount takes with the context's keys (RotationKeySwitches); the other
/// operations cost fixed fractions of a key switch, measured on SEAL CKKS. The
/// model holds on the mockup too, so that the operations a tracking context
/// counts are those a real context performs. With a team of T threads the
/// direct amounts share the team; the baby steps of a tile run in T chains,
/// or more so that none is longer than 8 steps (each started by a rotation
/// from the tile; a longer chain would carry more key-switching noise than a
/// direct rotation), and the giant steps of
/// a destination tile in about T / (destination tiles) Horner chains (at
/// least one), each ended by a rotation by its first giant step. Source tiles by baby and
/// giant steps run one after another, so that a permutation holds at most
/// B - 1 baby steps and 2 tiles per thread besides its source and result.
///
/// A schedule refers to the plan it was made from: the plan must outlive it.
class PermutationSchedule
{
public:
  /// Costs of the operations in key switches.
  struct Costs
  {
    double encodeMask;
    double multiplyPlain;
    double add;
    double copy;
  };
  static const Costs costs;

  /// Destination slots a rotated tile delivers to one destination tile.
  struct Target
  {
    int destTile;
    const std::set<int>* slots;
    bool masked;
  };
  /// One rotation of a source tile and what it delivers.
  struct DirectGroup
  {
    int srcTile;
    int rotation;
    std::vector<Target> targets;
  };
  /// A baby step (by its index in BabyGiantSource::babySteps) times a mask.
  struct Product
  {
    int baby;
    const std::set<int>* slots;
  };
  struct GiantStep
  {
    int giant;
    std::vector<Product> products;
  };
  /// Giant steps of one destination tile, in ascending cyclic order: run in
  /// Horner's order from the last, then rotated by the first one's amount.
  struct GiantChain
  {
    int destTile;
    std::vector<GiantStep> steps;
  };
  struct BabyGiantSource
  {
    int srcTile;
    /// B: an amount is giant step * B + baby step.
    int babyStride;
    /// Ascending; the first is 0, the tile itself.
    std::vector<int> babySteps;
    /// Index in babySteps of the first baby step of each chain (never 0).
    std::vector<int> babyChainStarts;
    std::vector<GiantChain> giantChains;
  };

  /// plan: the permutator's; slots: of its context; factorIsOne: whether its
  /// factor is 1 (a whole tile then needs no mask); threads: the team size.
  PermutationSchedule(const TTPermutator::Plan& plan,
                      int slots,
                      bool factorIsOne,
                      const RotationKeySwitches& keys,
                      int threads);

  /// Run first, in parallel.
  const std::vector<DirectGroup>& getDirectGroups() const { return directGroups; }
  /// Run one after another, each with its own parallel steps.
  const std::vector<BabyGiantSource>& getBabyGiantSources() const { return babyGiantSources; }
  /// The key switches of the rotations the schedule performs.
  int getKeySwitches() const { return keySwitches; }
  /// The model's time, in key switches.
  double getEstimatedTime() const { return estimatedTime; }
  /// The most baby-step tiles held at once.
  int getMaxBabyTiles() const;

private:
  struct Contribution
  {
    int rotation;
    int destTile;
    const std::set<int>* slots;
  };
  /// Work and the longest part that one thread must run alone.
  struct Effort
  {
    double work = 0;
    double longest = 0;
    int keySwitches = 0;
    double time(int threads) const;
  };

  int slots;
  bool factorIsOne;
  const RotationKeySwitches& keys;
  int threads;
  std::vector<DirectGroup> directGroups;
  std::vector<BabyGiantSource> babyGiantSources;
  int keySwitches = 0;
  double estimatedTime = 0;

  using PlanEntry = TTPermutator::Plan::const_iterator;
  void scheduleSource(PlanEntry first, PlanEntry last, Effort& direct);
  Effort directEffort(const std::vector<DirectGroup>& groups) const;
  /// False when the keys cannot compose a rotation it needs.
  bool makeBabyGiantSource(int srcTile,
                           int stride,
                           const std::vector<Contribution>& contributions,
                           BabyGiantSource& out,
                           double& time,
                           int& keySwitchCount) const;
  void makeBabyChains(BabyGiantSource& source) const;
  static std::vector<GiantStep> cyclicOrder(std::vector<GiantStep> steps, int giants);
  /// Adds the key switches of a rotation by amount to effort and work; false
  /// when the keys cannot compose it or, for a baby or giant step, do not
  /// cover it (RotationKeySwitches::covers).
  bool addRotation(int amount, bool babyOrGiantStep, Effort& effort, double& work) const;
};

} // namespace vostrine

#endif
