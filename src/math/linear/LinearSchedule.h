#ifndef VOSTRINE_MATH_LINEAR_LINEARSCHEDULE_H
#define VOSTRINE_MATH_LINEAR_LINEARSCHEDULE_H

#include <vector>

namespace vostrine {

class RotationKeySwitches;

/// A term of a linear transform: the source tile rotated left by rotation
/// slots, times a mask (an index the transform's operands know; noMask for
/// the tile as it is), added to the destination tile.
struct LinearTerm
{
  static constexpr int noMask = -1;
  int source;
  int rotation;
  int destination;
  int mask;
};

/// How a linear transform runs on a team of threads. Each source tile goes
/// one of two ways, whichever a model of time finds faster:
/// - directly: one rotation of the tile per rotation amount, shared by the
///   destination tiles of that amount; the amounts run in parallel;
/// - by baby steps and giant steps: with each amount written g B + b
///   (0 <= b < B, B a power of two), the tile is rotated once by every baby
///   step b it needs, and each destination tile d receives
///     sum_g rot(gB)( sum_b rot(b)(tile) * rot(-gB)(mask of gB + b and d) ),
///   the giant rotations in Horner's order: each a rotation by the gap to the
///   next giant step, so that the power-of-two keys make most of them one key
///   switch. The masks keep their number (one product per term, so the same
///   chain index is consumed); they are rotated when made.
/// Terms without a mask always go directly.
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
/// direct amounts share the team. The baby steps of a tile run in T chains,
/// or more so that none is longer than 8 steps (each started by a rotation
/// from the tile; a longer chain would carry more key-switching noise than a
/// direct rotation); a baby step also starts a chain where its amount takes
/// no more key switches than the gap from the previous step (the chains'
/// first key switches share one decomposition of the tile, so such a start
/// costs less than a step). The giant steps of a destination tile run in
/// about T / (destination tiles) Horner chains (at least one), each ended by
/// a rotation by its first giant step. Source tiles by baby and giant steps
/// run one after another, so that a transform holds at most B - 1 baby steps
/// and 2 tiles per thread besides its source and result.
class LinearSchedule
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

  /// What a rotated tile delivers to one destination tile.
  struct Target
  {
    int destTile;
    int mask;
    bool masked() const { return mask != LinearTerm::noMask; }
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
    int mask;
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

  /// terms: rotations in [0, slots), in any order; threads: the team size.
  /// keys must outlive the schedule.
  LinearSchedule(std::vector<LinearTerm> terms,
                 int slots,
                 const RotationKeySwitches& keys,
                 int threads);

  /// Every term by baby and giant steps of the given stride (a transform
  /// whose masks are stored for it, e.g. pre-shifted diagonals): an amount is
  /// giant step * stride + baby step; the stride need not divide the slots,
  /// and the giant steps run in ascending order. Every term needs a mask.
  LinearSchedule(std::vector<LinearTerm> terms,
                 int slots,
                 const RotationKeySwitches& keys,
                 int threads,
                 int stride);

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
  /// Work and the longest part that one thread must run alone.
  struct Effort
  {
    double work = 0;
    double longest = 0;
    int keySwitches = 0;
    double time(int threads) const;
  };

  int slots;
  const RotationKeySwitches& keys;
  int threads;
  /// The stride given to the constructor, 0 where the schedule chooses.
  int givenStride = 0;
  std::vector<DirectGroup> directGroups;
  std::vector<BabyGiantSource> babyGiantSources;
  int keySwitches = 0;
  double estimatedTime = 0;

  using TermIt = std::vector<LinearTerm>::const_iterator;
  /// The terms of one source, ordered by rotation then destination.
  void scheduleSource(TermIt first, TermIt last, Effort& direct);
  Effort directEffort(const std::vector<DirectGroup>& groups) const;
  /// False when the keys cannot compose a rotation it needs.
  bool makeBabyGiantSource(int srcTile,
                           int stride,
                           const std::vector<LinearTerm>& masked,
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
