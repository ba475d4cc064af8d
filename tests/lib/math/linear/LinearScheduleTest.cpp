#include "CTileTensorOpsTestSupport.h"
#include "MockupTestSupport.h"
#include "TestUtils.h"

#include "hebase/RunStats.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/linear/LinearSchedule.h"
#include "math/linear/RotationKeySwitches.h"
#include "math/layout/TTPermutator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::ThreadCount;

namespace {

using Coords = std::vector<int>;

/// A permutation given as the source coordinates of each destination element.
struct PermutationCase
{
  std::string name;
  TTShape source;
  TTShape dest;
  std::function<Coords(const Coords&)> from;
  double factor = 1;
  /// Whether the plan runs by baby steps and giant steps on one thread.
  bool babyGiant = true;
  /// The destination's duplicated dim is filled after the permutation: the
  /// map covers copy 0 only, and the duplication rotates too.
  bool duplicatedAfter = false;
  int slots = 64;
};

/// X = distinct values over the source's original sizes.
DoubleTensor sourceValues(const PermutationCase& c)
{
  return distinctValues(c.source.getOriginalSizes());
}

CoordinatePermutation mapOf(const PermutationCase& c)
{
  CoordinatePermutation map;
  std::vector<int> sizes = c.dest.getOriginalSizes(true);
  if (c.duplicatedAfter)
    for (int i = 0; i < c.dest.getNumDims(); ++i)
      if (c.dest.getDim(i).getNumDuplicated() > 1)
        sizes[i] = 1;
  PermutationUtils::forEachCoordinate(sizes, [&](const Coords& d) { map[d] = c.from(d); });
  return map;
}

/// Every slot of every destination tile, from the source's slots: factor
/// times the source slot at the mapped element, 0 where nothing lands.
std::vector<std::vector<double>> expectedSlots(const PermutationCase& c,
                                               const CTileTensor& src,
                                               const CoordinatePermutation& map,
                                               int slots)
{
  const std::vector<std::vector<double>> srcSlots = tileSlots(src);
  const std::vector<FlatIndexDetails> srcAt = TTPermutator::mapFlatToDetails(c.source);
  const std::vector<FlatIndexDetails> destAt = TTPermutator::mapFlatToDetails(c.dest);
  const std::vector<int> srcSizes = c.source.getOriginalSizes(true);
  const std::vector<int> destSizes = c.dest.getOriginalSizes(true);
  std::vector<std::vector<double>> res(c.dest.getNumUsedTiles(), std::vector<double>(slots, 0.0));
  for (const auto& [d, s] : map) {
    const FlatIndexDetails& to = destAt.at(PermutationUtils::cordsToFlat(destSizes, d, true));
    const FlatIndexDetails& from = srcAt.at(PermutationUtils::cordsToFlat(srcSizes, s, true));
    res.at(to.tileIndex).at(to.indexInTile) = c.factor * srcSlots.at(from.tileIndex).at(from.indexInTile);
  }
  return res;
}

/// The plain result: factor times X at the source coordinates of each element.
DoubleTensor expectedValues(const PermutationCase& c, const DoubleTensor& x)
{
  return tensorOf(c.dest.getOriginalSizes(), [&](const Coords& d) {
    return c.factor * x.at(PermutationUtils::cordsToFlat(c.source.getOriginalSizes(), c.from(d), true));
  });
}

/// Products the plan needs: one per (group, destination tile) with a mask.
int maskedContributions(const TTPermutator& p, int slots, double factor)
{
  int count = 0;
  for (const auto& [key, destinations] : p.getRotationDetailsMap())
    for (const auto& [tile, indexes] : destinations)
      count += factor != 1 || static_cast<int>(indexes.size()) != slots;
  return count;
}

/// Key switches of the plan's rotations one by one, as before the schedule.
int directKeySwitches(const TTPermutator& p, const HeContext& he)
{
  const RotationKeySwitches keys(he);
  int count = 0;
  for (const auto& entry : p.getRotationDetailsMap())
    count += keys.count(entry.first.rotation);
  return count;
}

std::vector<PermutationCase> permutationCases()
{
  const auto transpose = [](const Coords& d) { return Coords{d[1], d[0]}; };
  std::vector<PermutationCase> cases;
  cases.push_back({"square transpose", shapeOf({TTDim(8, 8), TTDim(8, 8)}),
                   shapeOf({TTDim(8, 8), TTDim(8, 8)}), transpose});
  cases.push_back({"unequal transpose", shapeOf({TTDim(4, 4), TTDim(16, 16)}),
                   shapeOf({TTDim(16, 16), TTDim(4, 4)}), transpose});
  // About a thousand amounts: more baby steps than one short chain holds.
  cases.push_back({"long unequal transpose", shapeOf({TTDim(16, 16), TTDim(64, 64)}),
                   shapeOf({TTDim(64, 64), TTDim(16, 16)}), transpose, 1, true, false, 1024});
  cases.push_back({"reorder of three dims", shapeOf({TTDim(4, 4), TTDim(4, 4), TTDim(4, 4)}),
                   shapeOf({TTDim(4, 4), TTDim(4, 4), TTDim(4, 4)}),
                   [](const Coords& d) { return Coords{d[2], d[0], d[1]}; }});
  cases.push_back({"interleaved source of two tiles",
                   shapeOf({TTDim(8, 4, 1, false, true), TTDim(8, 16)}),
                   shapeOf({TTDim(8, 8), TTDim(8, 8)}), transpose});
  cases.push_back({"two tiles into two tiles", shapeOf({TTDim(16, 8), TTDim(8, 8)}),
                   shapeOf({TTDim(8, 8), TTDim(16, 8)}), transpose});
  cases.push_back({"partial tiles, factor 2", shapeOf({TTDim(6, 8), TTDim(5, 8)}),
                   shapeOf({TTDim(5, 8), TTDim(6, 8)}), transpose, 2});
  // One tile delivers itself whole (no mask, as before) and its transpose.
  cases.push_back({"a whole tile and a transpose from one tile", shapeOf({TTDim(8, 8), TTDim(8, 8)}),
                   shapeOf({TTDim(16, 8), TTDim(8, 8)}), [](const Coords& d) {
                     return d[0] < 8 ? d : Coords{d[1], d[0] - 8};
                   }});
  // The diagonal of an 8 x 8 matrix, copied over a fully duplicated dim.
  const auto diagonal = [](const Coords& d) { return Coords{d[0], d[0]}; };
  cases.push_back({"duplications made by the map", shapeOf({TTDim(8, 8), TTDim(8, 8)}),
                   shapeOf({TTDim(8, 8), TTDim(1, 8, 8)}), diagonal});
  cases.push_back({"duplications made after", shapeOf({TTDim(8, 8), TTDim(8, 8)}),
                   shapeOf({TTDim(8, 8), TTDim(1, 8, 8)}), diagonal, 1, true, true});
  // Rows shifted by one: a single amount, which baby and giant steps cannot beat.
  cases.push_back({"a shift keeps one rotation per amount", shapeOf({TTDim(8, 8), TTDim(8, 8)}),
                   shapeOf({TTDim(7, 8), TTDim(8, 8)}),
                   [](const Coords& d) { return Coords{d[0] + 1, d[1]}; }, 1, false});
  // Columns rotated by one: two amounts (1 and -7).
  cases.push_back({"columns rotated keep one rotation per amount",
                   shapeOf({TTDim(8, 8), TTDim(8, 8)}), shapeOf({TTDim(8, 8), TTDim(8, 8)}),
                   [](const Coords& d) { return Coords{d[0], (d[1] + 1) % 8}; }, 1, false});
  return cases;
}

} // namespace

// ----- Key switches of a rotation -----

TEST(LinearScheduleTest, KeySwitchesOfRotationsAreThoseTheTrackingContextsCount)
{
  // Power-of-two slot counts take a closed form, others a search.
  for (int slots : {64, 1024, 24}) {
    SCOPED_TRACE(std::to_string(slots) + " slots");
    const auto he = mocktest::makeMockup({.slots = slots});
    const RotationKeySwitches keys(*he);
    CTile tile(*he);
    Encoder(*he).encodeEncrypt(tile, std::vector<double>(slots, 1.0));
    for (int amount = -slots; amount <= 2 * slots; ++amount) {
      he->startOperationCountTrack();
      CTile rotated(tile);
      rotated.rotate(amount);
      const int counted = he->getRunStats()->getOperationCount(RunStats::rotate);
      ASSERT_EQ(keys.count(amount), counted) << "amount " << amount;
      ASSERT_TRUE(keys.covers(amount)) << "amount " << amount;
    }
  }

  // Chosen keys 1 and 5 over 16 slots: 3 is 1 + 1 + 1 (4 - 1 with powers of
  // two), 10 is 5 + 5 (8 + 2), 6 is 5 + 1 (4 + 2).
  const auto chosen =
      mocktest::makeMockup({.slots = 16, .rotations = CUSTOM_ROTATIONS, .customSteps = {1, 5}});
  const RotationKeySwitches keys(*chosen);
  EXPECT_EQ(keys.count(3), 3);
  EXPECT_FALSE(keys.covers(3));
  EXPECT_EQ(keys.count(10), 2);
  EXPECT_TRUE(keys.covers(10));
  EXPECT_EQ(keys.count(6), 2);
  EXPECT_TRUE(keys.covers(6));
  EXPECT_EQ(keys.count(32), 0);

  const auto none = mocktest::makeMockup({.slots = 16, .rotations = NO_ROTATIONS});
  const RotationKeySwitches noKeys(*none);
  EXPECT_EQ(noKeys.count(16), 0);
  EXPECT_EQ(noKeys.count(1), -1);
  EXPECT_FALSE(noKeys.canRotate(1));
  EXPECT_FALSE(noKeys.covers(1));
}

// ----- Results and counts over shapes, layouts and team sizes -----

TEST(LinearScheduleTest, PermutationsMatchTheOraclesWithTheScheduleCounts)
{
  for (const PermutationCase& c : permutationCases()) {
    SCOPED_TRACE(c.name);
    const auto he = mocktest::makeMockup({.slots = c.slots, .depth = 4});
    const DoubleTensor x = sourceValues(c);
    const CTileTensor src = encrypted(*he, c.source, x);
    const CoordinatePermutation map = mapOf(c);
    const TTPermutator p(src, map, c.dest, c.factor);
    const int masks = maskedContributions(p, c.slots, c.factor);
    const int direct = directKeySwitches(p, *he);
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const ThreadCount count(threads);
      const LinearSchedule schedule = p.getSchedule(maxTeamSize());
      // A baby step carries the key-switching noise of its chain: 8 at most.
      for (const auto& source : schedule.getBabyGiantSources()) {
        std::vector<int> ends = source.babyChainStarts;
        ends.push_back(static_cast<int>(source.babySteps.size()));
        for (size_t k = 0; k + 1 < ends.size(); ++k)
          EXPECT_LE(ends[k + 1] - ends[k], 8);
      }
      if (threads == 1) {
        EXPECT_EQ(!schedule.getBabyGiantSources().empty(), c.babyGiant);
        if (c.babyGiant)
          EXPECT_LT(schedule.getKeySwitches(), direct);
        else
          EXPECT_EQ(schedule.getKeySwitches(), direct);
      }
      he->startOperationCountTrack();
      CTileTensor res(*he);
      p.getPermutation(res);
      he->stopOperationCountTrack();
      const std::shared_ptr<const RunStats> stats = he->getRunStats();
      EXPECT_EQ(stats->getOperationCount(RunStats::multiplyPlainRaw), masks);
      EXPECT_EQ(stats->getOperationCount(RunStats::encode), masks);
      EXPECT_EQ(res.getChainIndex(), src.getChainIndex() - 1);
      expectNear(decrypted(res), expectedValues(c, x));
      if (!c.duplicatedAfter) {
        EXPECT_EQ(stats->getOperationCount(RunStats::rotate), schedule.getKeySwitches());
        EXPECT_EQ(tileSlots(res), expectedSlots(c, src, map, c.slots));
      }
    }
  }
}

// ----- The keys the context holds -----

TEST(LinearScheduleTest, ChosenKeysKeepOneRotationPerAmountUnlessTheyComposeTheStepsCheaply)
{
  // A 4 x 16 transpose over 64 slots moves elements by many amounts.
  const TTShape source = shapeOf({TTDim(4, 4), TTDim(16, 16)});
  const TTShape dest = shapeOf({TTDim(16, 16), TTDim(4, 4)});
  CoordinatePermutation map;
  PermutationUtils::forEachCoordinate({16, 4}, [&](const Coords& d) { map[d] = {d[1], d[0]}; });
  const DoubleTensor x = distinctValues({4, 16});
  const DoubleTensor expected = tensorOf({16, 4}, [&](const Coords& d) { return x.at(d[1], d[0]); });

  // Keys for exactly the amounts of the plan: one key switch each.
  std::vector<int> amounts;
  {
    const auto defaults = mocktest::makeMockup({.slots = 64});
    const CTileTensor src = encrypted(*defaults, source, x);
    const TTPermutator plan(src, map, dest, 1);
    for (const auto& entry : plan.getRotationDetailsMap())
      amounts.push_back(entry.first.rotation);
  }
  std::vector<int> powersOfTwo;
  for (int step = 1; step < 64; step *= 2)
    powersOfTwo.insert(powersOfTwo.end(), {step, -step});

  struct Case
  {
    std::string name;
    std::vector<int> steps;
    bool babyGiant;
  };
  for (const Case& keys : {Case{"the plan's amounts", amounts, false},
                           Case{"the powers of two", powersOfTwo, true}}) {
    SCOPED_TRACE(keys.name);
    const ThreadCount one(1);
    const auto he = mocktest::makeMockup(
        {.slots = 64, .rotations = CUSTOM_ROTATIONS, .customSteps = keys.steps});
    const CTileTensor src = encrypted(*he, source, x);
    const TTPermutator p(src, map, dest, 1);
    const LinearSchedule schedule = p.getSchedule(1);
    EXPECT_EQ(!schedule.getBabyGiantSources().empty(), keys.babyGiant);
    he->startOperationCountTrack();
    CTileTensor res(*he);
    p.getPermutation(res);
    he->stopOperationCountTrack();
    const int rotations = he->getRunStats()->getOperationCount(RunStats::rotate);
    EXPECT_EQ(rotations, schedule.getKeySwitches());
    if (!keys.babyGiant) {
      EXPECT_EQ(rotations, static_cast<int>(amounts.size()) - 1); // amount 0 needs none
    }
    expectNear(decrypted(res), expected);
  }
}

// ----- On SEAL CKKS -----

TEST(LinearScheduleTest, SealCkksTransposeWithinTheNoiseOfOneProduct)
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(64, 2, 30, 10));
  const TTShape source = shapeOf({TTDim(4, 4), TTDim(16, 16)});
  const TTShape dest = shapeOf({TTDim(16, 16), TTDim(4, 4)});
  CoordinatePermutation map;
  PermutationUtils::forEachCoordinate({16, 4}, [&](const Coords& d) { map[d] = {d[1], d[0]}; });
  const DoubleTensor x = tensorOf({4, 16}, [](const Coords& c) { return 0.01 * (c[0] + 4 * c[1]) - 0.3; });
  const CTileTensor src = encrypted(*he, source, x);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const ThreadCount count(threads);
    const TTPermutator p(src, map, dest, 1);
    EXPECT_FALSE(p.getSchedule(maxTeamSize()).getBabyGiantSources().empty());
    CTileTensor res(*he);
    p.getPermutation(res);
    EXPECT_EQ(res.getChainIndex(), src.getChainIndex() - 1);
    expectNear(decrypted(res), tensorOf({16, 4}, [&](const Coords& d) { return x.at(d[1], d[0]); }),
               1e-5);
  }
}
