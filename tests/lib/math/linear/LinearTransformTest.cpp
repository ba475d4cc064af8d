/*
 * Runs homomorphic linear transforms and rotation trees on small contexts and compares them with
 * results worked out on plain doubles. A transform starts as plain vectors and a list of terms; a
 * LinearSchedule is planned from the terms and the context's rotation keys, and
 * LinearTransform::run carries it out on TestOperands, which supplies encrypted sources and
 * encoded masks and gathers the contributions. Decryption comes last, because it rescales the
 * gathered destinations in place. The remaining tests look at the shape of a schedule, at error
 * messages, and at rotation trees checked against a breadth-first search.
 */
#include "MockupTestSupport.h"
#include "SealCkksOpsTestSupport.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "math/linear/LinearOperands.h"
#include "math/linear/LinearSchedule.h"
#include "math/linear/LinearTransform.h"
#include "math/linear/RotationKeySwitches.h"
#include "math/linear/RotationTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vostrine {
namespace {

using Values = std::vector<double>;
using vostrine::testing::ThreadCount;

/// A transform's plain data: sources, masks and terms.
struct PlainTransform
{
  int slots;
  std::vector<Values> sources;
  std::vector<Values> masks;
  // Each term's mask is an index into masks, or LinearTerm::noMask for a factor of one.
  std::vector<LinearTerm> terms;
  int destinations;
};

/// Random terms over sources and destinations: masked terms of many
/// rotations (so that baby and giant steps pay), and one destination that
/// takes a single unmasked term.
PlainTransform randomTransform(int slots, int sources, int destinations, int terms, unsigned seed)
{
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-1, 1);
  // The extra destination, at index `destinations`, is kept for the unmasked term. Masked terms
  // draw a lower index, so masked and unmasked contributions never share a destination, which
  // TestOperands relies on with its single flag per destination.
  PlainTransform t{slots, {}, {}, {}, destinations + 1};
  for (int s = 0; s < sources; ++s) {
    Values v(slots);
    for (double& x : v)
      x = value(random);
    t.sources.push_back(v);
  }
  std::set<std::vector<int>> used;
  // Ends once enough distinct (source, rotation, destination) triples are drawn, so terms must not
  // exceed sources * slots * destinations, or the loop would not finish.
  while (static_cast<int>(t.terms.size()) < terms) {
    const int source = static_cast<int>(random() % sources);
    const int rotation = static_cast<int>(random() % slots);
    const int destination = static_cast<int>(random() % destinations);
    // A repeated triple is dropped before its mask is drawn, which keeps masks and terms in step.
    if (!used.insert({source, rotation, destination}).second)
      continue;
    Values mask(slots);
    for (double& x : mask)
      x = value(random);
    t.masks.push_back(mask);
    t.terms.push_back({source, rotation, destination, static_cast<int>(t.masks.size()) - 1});
  }
  t.terms.push_back({0, static_cast<int>(random() % slots), destinations, LinearTerm::noMask});
  return t;
}

/// The oracle: each destination slot j sums mask[j] * source[(j + rotation) mod slots].
std::vector<Values> plainResult(const PlainTransform& t)
{
  std::vector<Values> out(t.destinations, Values(t.slots, 0.0));
  for (const LinearTerm& term : t.terms)
    for (int j = 0; j < t.slots; ++j) {
      // With 4 slots, rotation 3 and j = 2, the source slot read below is (2 + 3) mod 4 = 1.
      const double m = term.mask == LinearTerm::noMask ? 1.0 : t.masks[term.mask][j];
      out[term.destination][j] += m * t.sources[term.source][(j + term.rotation) % t.slots];
    }
  return out;
}

/// Encrypted sources, masks encoded on demand (and given as plaintexts for
/// the sums of a giant step's products made at once, with plainMasks),
/// destinations summed under a lock.
class TestOperands : public LinearOperands
{
public:
  // Keeps references to the context and to t, so both must outlive the operands. Destinations
  // start as empty tiles, which deliver() and decrypted() recognise with isEmpty().
  TestOperands(const HeContext& he, const PlainTransform& t, bool plainMasks = false)
      : he(he), plain(t), plainMasks(plainMasks), destinations(t.destinations, CTile(he)),
        masked(t.destinations, false)
  {
    for (const Values& v : t.sources) {
      CTile tile(he);
      Encoder(he).encodeEncrypt(tile, v);
      sources.push_back(tile);
    }
  }

  const CTile& source(int index) const override { return sources.at(index); }

  // Encodes the mask at the tile's current chain index. The product is not rescaled here:
  // decrypted() rescales once per masked destination, after the sum.
  void multiply(CTile& tile, int mask, int shift) const override
  {
    tile.multiplyPlainRaw(*maskTile(mask, shift, tile.getChainIndex()));
  }

  // Returning nullopt offers no plaintext, which leaves multiply() as the way to apply a mask.
  std::optional<LinearMask> plainMask(int mask, int shift, int chainIndex) const override
  {
    if (!plainMasks)
      return std::nullopt;
    return LinearMask(maskTile(mask, shift, chainIndex));
  }

  // The first contribution is moved in and later ones are added, so the order of arrival does not
  // matter to the sum.
  void deliver(int destination, CTile&& contribution, bool isMasked) override
  {
    // The lock covers the flags as well as the tiles: vector<bool> packs its bits, so even writes
    // to different destinations may touch the same word.
    std::lock_guard<std::mutex> lock(mutex);
    CTile& target = destinations.at(destination);
    if (target.isEmpty())
      target = std::move(contribution);
    else
      target.add(contribution);
    // The last delivery decides the flag, so contributions to one destination must agree on
    // isMasked.
    masked.at(destination) = isMasked;
  }

  // Call this once, after the run: the rescale changes the stored tiles, and a second call would
  // rescale them again.
  std::vector<Values> decrypted()
  {
    std::vector<Values> out;
    for (size_t d = 0; d < destinations.size(); ++d) {
      // A destination no term reaches holds zeros.
      if (destinations[d].isEmpty()) {
        out.emplace_back(plain.slots, 0.0);
        continue;
      }
      if (masked[d])
        destinations[d].rescale();
      out.push_back(Encoder(he).decryptDecodeDouble(destinations[d]));
    }
    return out;
  }

  const CTile& destination(int index) const { return destinations.at(index); }

  /// The other's encrypted sources in place of this one's.
  void takeSourcesOf(const TestOperands& other) { sources = other.sources; }

private:
  // Encodes the mask moved up by shift slots, so that a later rotation by shift brings it back
  // into place. With 4 slots and shift 1, {a, b, c, d} becomes {d, a, b, c}, and reading slot j +
  // 1 gives {a, b, c, d} again. The shift must not be negative, since k + shift could then give a
  // negative index.
  std::unique_ptr<const PTile> maskTile(int mask, int shift, int chainIndex) const
  {
    const Values& m = plain.masks.at(mask);
    Values shifted(plain.slots);
    for (int k = 0; k < plain.slots; ++k)
      shifted[(k + shift) % plain.slots] = m[k];
    auto p = std::make_unique<PTile>(he);
    Encoder(he).encode(*p, shifted, chainIndex);
    return p;
  }

  const HeContext& he;
  const PlainTransform& plain;
  const bool plainMasks;
  std::vector<CTile> sources;
  std::vector<CTile> destinations;
  std::vector<bool> masked;
  // Guards destinations and masked in deliver(). The reading methods do not take it, so they
  // belong after the run has returned.
  std::mutex mutex;
};

// One transform to run and the backend to run it on. The destinations counted here are the masked
// ones; randomTransform adds one more for its unmasked term.
struct TransformCase
{
  std::string name;
  bool seal;
  int sources;
  int destinations;
  int terms;
  int threads;
  bool plainMasks = false;
};

// Slot counts differ between the backends, so callers take the size from the context instead of
// assuming 64.
std::shared_ptr<HeContext> contextOf(const TransformCase& c)
{
  if (c.seal)
    return sealtest::makeContext();
  return mocktest::makeMockup({.slots = 64});
}

} // namespace

TEST(LinearTransformTest, RandomTransformsMatchThePlainSums)
{
  // The few-terms case can leave a destination without any term, which covers the empty branch of
  // decrypted().
  const std::vector<TransformCase> cases = {
    {"mockup, one source, one thread", false, 1, 2, 30, 1},
    {"mockup, three sources, four threads", false, 3, 4, 60, 4},
    {"mockup, few terms", false, 2, 3, 3, 2},
    {"seal, one source, one thread", true, 1, 2, 12, 1},
    {"seal, two sources, three threads", true, 2, 3, 14, 3},
    {"mockup, plain masks", false, 2, 3, 40, 2, true},
    {"seal, plain masks summed at once", true, 2, 3, 14, 3, true},
  };
  // Gathered over all the cases, as no single case has to use both ways. A direct group counts
  // only with a masked target, so the unmasked term that each transform carries cannot satisfy the
  // check alone.
  bool babyGiant = false;
  bool direct = false;
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto he = contextOf(c);
    const ThreadCount threads(c.threads);
    // The seed follows from the case, so a failure can be repeated. Both three-thread SEAL cases
    // get 14 * 31 + 3 = 437 and thus run the same plain transform, once without and once with
    // plain masks.
    const PlainTransform t = randomTransform(he->slotCount(), c.sources, c.destinations, c.terms,
                                             static_cast<unsigned>(c.terms * 31 + c.threads));
    const RotationKeySwitches keys(*he);
    const LinearSchedule schedule(t.terms, he->slotCount(), keys, c.threads);
    babyGiant |= !schedule.getBabyGiantSources().empty();
    for (const auto& group : schedule.getDirectGroups())
      direct |= std::any_of(group.targets.begin(), group.targets.end(),
                            [](const auto& target) { return target.masked(); });
    TestOperands operands(*he, t, c.plainMasks);
    LinearTransform::run(schedule, operands);
    const std::vector<Values> actual = operands.decrypted();
    const std::vector<Values> expected = plainResult(t);
    // CKKS on SEAL is approximate, so it gets a wider tolerance than the mockup.
    const double tolerance = c.seal ? 1e-3 : 1e-9;
    for (int d = 0; d < t.destinations; ++d)
      for (int j = 0; j < t.slots; ++j)
        ASSERT_NEAR(actual[d][j], expected[d][j], tolerance) << "destination " << d << " slot " << j;
  }
  // Both ways of running a source were exercised.
  EXPECT_TRUE(babyGiant);
  EXPECT_TRUE(direct);
}

// On SEAL a giant step's products with plaintext masks are summed at once,
// in runs of masks: the destinations' words are those of the products made
// and added one by one, with giant steps of more products than one run.
TEST(LinearTransformTest, PlainMasksSummedAtOnceGiveTheWordsOfTheProductsOnSeal)
{
  const auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(128, sealtest::DEPTH, sealtest::FRACTION_BITS,
                                         sealtest::INTEGER_BITS));
  const ThreadCount threads(2);
  // Destination 0 takes the rotations 0 to 69, destination 1 every third:
  // with a stride of 35, giant steps of 35 and 12 products.
  PlainTransform t = randomTransform(he->slotCount(), 1, 1, 1, 5);
  // Only the source and one mask are kept from the random transform. Its unmasked term has to go,
  // because a schedule with a given stride refuses terms without a mask.
  t.terms.clear();
  // A copy is needed here: the value passed to vector::assign must not refer into the vector being
  // assigned.
  const Values mask = t.masks.front();
  t.masks.assign(70, mask);
  for (int r = 0; r < 70; ++r) {
    // Turning the mask left by r gives every rotation a mask of its own, so mixing up two masks
    // would change the result. The slot count must be at least 70 for these iterators to stay in
    // range.
    std::rotate(t.masks[r].begin(), t.masks[r].begin() + r, t.masks[r].end());
    t.terms.push_back({0, r, 0, r});
    if (r % 3 == 0)
      t.terms.push_back({0, r, 1, r});
  }
  t.destinations = 2;
  const RotationKeySwitches keys(*he);
  const LinearSchedule schedule(t.terms, he->slotCount(), keys, 2, 35);
  ASSERT_EQ(schedule.getBabyGiantSources().size(), size_t{1});
  // Confirms the premise of the test: if the schedule had cut the giant steps into small ones,
  // equal words below would say nothing about sums that span several runs.
  size_t largest = 0;
  for (const auto& chain : schedule.getBabyGiantSources()[0].giantChains)
    for (const auto& giant : chain.steps)
      largest = std::max(largest, giant.products.size());
  EXPECT_GT(largest, size_t{16});

  TestOperands oneByOne(*he, t, false);
  TestOperands atOnce(*he, t, true);
  // Encryption is randomised, so two encryptions of the same values differ in their words. Both
  // runs must start from the same ciphertexts for the comparison to mean anything.
  atOnce.takeSourcesOf(oneByOne);
  LinearTransform::run(schedule, oneByOne);
  LinearTransform::run(schedule, atOnce);
  // Returns a copy of the SEAL ciphertext. The cast to a reference throws std::bad_cast if the
  // tile belongs to another backend.
  const auto words = [](const CTile& tile) {
    return dynamic_cast<const SealCkksCiphertext&>(tile.getAbstractCiphertext()).getCiphertext();
  };
  for (int d = 0; d < t.destinations; ++d) {
    const seal::Ciphertext a = words(oneByOne.destination(d)), b = words(atOnce.destination(d));
    // Must stop the test on a mismatch, since std::equal reads as many words from b as a has.
    ASSERT_EQ(a.dyn_array().size(), b.dyn_array().size());
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.dyn_array().size(), b.data()))
        << "destination " << d;
  }
  // Comes after the word comparison because decrypted() rescales the tiles. Checking one of the
  // two operands is enough once their words are equal.
  const std::vector<Values> expected = plainResult(t);
  const std::vector<Values> actual = atOnce.decrypted();
  for (int d = 0; d < t.destinations; ++d)
    for (int j = 0; j < t.slots; ++j)
      ASSERT_NEAR(actual[d][j], expected[d][j], 1e-3) << "destination " << d << " slot " << j;
}

TEST(LinearTransformTest, ScheduleTakesTermsInAnyOrderAndRefusesAmountsOutsideTheSlots)
{
  const auto he = mocktest::makeMockup({.slots = 64});
  const RotationKeySwitches keys(*he);
  PlainTransform t = randomTransform(64, 2, 3, 40, 7);
  const LinearSchedule ordered(t.terms, 64, keys, 2);
  // Only the terms are reversed; they refer to masks by index, so they keep their meaning.
  std::reverse(t.terms.begin(), t.terms.end());
  const LinearSchedule reversed(t.terms, 64, keys, 2);
  EXPECT_EQ(ordered.getKeySwitches(), reversed.getKeySwitches());
  EXPECT_EQ(ordered.getEstimatedTime(), reversed.getEstimatedTime());
  EXPECT_EQ(ordered.getDirectGroups().size(), reversed.getDirectGroups().size());
  EXPECT_EQ(ordered.getBabyGiantSources().size(), reversed.getBabyGiantSources().size());

  for (int rotation : {-1, 64}) {
    const std::vector<LinearTerm> bad = {{0, rotation, 0, LinearTerm::noMask}};
    EXPECT_EQ(testing::messageOf<std::out_of_range>([&] { LinearSchedule(bad, 64, keys, 1); }),
              "LinearSchedule: rotation " + std::to_string(rotation) + " is outside [0, 64)");
  }
  // Rotation 3 is in range and the stride of 4 is positive, which leaves the absent mask as the
  // one thing to refuse.
  const std::vector<LinearTerm> unmasked = {{0, 3, 0, LinearTerm::noMask}};
  EXPECT_EQ(testing::messageOf<std::invalid_argument>([&] { LinearSchedule(unmasked, 64, keys, 1, 4); }),
            "LinearSchedule: a term of a given stride needs a mask");
  // These terms include an unmasked one, so the expected message also requires the stride to be
  // checked before the masks.
  EXPECT_EQ(testing::messageOf<std::invalid_argument>([&] { LinearSchedule(t.terms, 64, keys, 1, 0); }),
            "LinearSchedule: the baby-step stride must be positive, got 0");
}

// On one thread, a baby step starts its own chain (from the tile's shared
// decomposition) where its amount costs no more key switches than the gap
// from the step before.
TEST(LinearTransformTest, BabyStepsWithCheapAmountsStartChains)
{
  struct Case
  {
    std::string name;
    RotationSetType rotations;
    std::vector<int> steps;
    std::vector<int> starts;
  };
  // The gap between neighbouring baby steps is 1 and costs one key switch in each case. With
  // power-of-two keys the amounts 1, 2 and 4 also cost one, while 3, 5, 6 and 7 take at least two
  // and so continue a chain: 1, then 2-3, then 4-5-6-7. With a key for 1 only, amount 2 already
  // costs two.
  const std::vector<Case> cases = {
    {"powers of two", DEFAULT_ROTATIONS, {}, {1, 2, 4}},
    {"a key for 1 only", CUSTOM_ROTATIONS, {1}, {1}},
    {"a key for each baby step", CUSTOM_ROTATIONS, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto he = mocktest::makeMockup({.slots = 64, .rotations = c.rotations, .customSteps = c.steps});
    const RotationKeySwitches keys(*he);
    // All 64 rotations with a stride of 8 give the baby steps 0 to 7. The mask indexes point at no
    // data, as the schedule is inspected but not run.
    std::vector<LinearTerm> terms;
    for (int r = 0; r < 64; ++r)
      terms.push_back({0, r, 0, r});
    const LinearSchedule schedule(terms, 64, keys, 1, 8);
    ASSERT_EQ(schedule.getBabyGiantSources().size(), 1u);
    const LinearSchedule::BabyGiantSource& source = schedule.getBabyGiantSources()[0];
    EXPECT_EQ(source.babySteps, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(source.babyChainStarts, c.starts);
  }
}

namespace {

/// Shortest number of power-of-two steps from 0 to each amount through the
/// amounts only (the oracle of the tree's depths); -1 where unreachable.
std::map<int, int> shortestDepths(const std::set<int>& amounts, int slots)
{
  // Breadth-first search in which -1 marks an amount not visited yet. The first visit comes by a
  // shortest path, so a depth is set once and whatever keeps -1 is unreachable.
  std::map<int, int> depth;
  for (int a : amounts)
    depth[a] = -1;
  // Zero is the root even when it is not among the amounts.
  depth[0] = 0;
  std::queue<int> next;
  next.push(0);
  while (!next.empty()) {
    const int z = next.front();
    next.pop();
    for (int f = 1; f < slots; f *= 2)
      for (int sign : {1, -1}) {
        // The second remainder brings negative values back into range: from 0 with step -1 and 8
        // slots, -1 becomes 7.
        const int t = ((z + sign * f) % slots + slots) % slots;
        auto it = depth.find(t);
        // Amounts outside the set are not in the map, so a path cannot pass through them.
        if (it != depth.end() && it->second == -1) {
          it->second = depth[z] + 1;
          next.push(t);
        }
      }
  }
  return depth;
}

// x & (x - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 is 8. Zero would pass that test
// and is excluded first.
bool isPowerOfTwo(int x) { return x > 0 && (x & (x - 1)) == 0; }

} // namespace

TEST(RotationTreeTest, EveryAmountHangsOnAShortestPathOfPowerOfTwoSteps)
{
  struct Case
  {
    std::set<int> amounts;
    int slots;
    int unreached;
  };
  std::set<int> all;
  for (int k = 0; k < 64; ++k)
    all.insert(k);
  // In {0, 2, 6} of 8 slots, 6 is reached by the step -2. In {0, 3} the amount 3 needs two steps
  // and no stepping stone is present, so it stays unreached. {3, 11, 19} are a power of two apart,
  // yet none is one step from 0, so all three are unreached.
  const std::vector<Case> cases = {
    {all, 64, 0},         {{0, 2, 6}, 8, 0},         {{0, 3}, 8, 1},
    {{4, 5, 7, 13, 21, 37}, 64, 0}, {{3, 11, 19}, 32, 3}, {{0}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.amounts.size()) + " amounts of " + std::to_string(c.slots));
    const RotationTree tree(std::vector<int>(c.amounts.begin(), c.amounts.end()), c.slots);
    EXPECT_EQ(tree.getUnreachedCount(), c.unreached);
    const std::map<int, int> shortest = shortestDepths(c.amounts, c.slots);
    for (const auto& [amount, parent] : tree.getParents()) {
      EXPECT_EQ(tree.getDepths().at(amount), shortest.at(amount)) << amount;
      // The root and the unreached amounts have no step to check; their depths were compared just
      // above.
      if (amount == 0 || parent < 0)
        continue;
      const int step = tree.getSteps().at(amount);
      EXPECT_TRUE(isPowerOfTwo(std::abs(step))) << amount;
      EXPECT_EQ(((parent + step) % c.slots + c.slots) % c.slots, amount);
      EXPECT_EQ(tree.getDepths().at(parent) + 1, tree.getDepths().at(amount)) << amount;
    }
  }
}

TEST(RotationTreeTest, RotationsAreThoseOfCopiesAndUnreachedTreesRefuse)
{
  const auto he = mocktest::makeMockup({.slots = 32});
  Values v(32);
  // Squares differ from slot to slot, so a wrong rotation cannot pass unnoticed.
  for (int i = 0; i < 32; ++i)
    v[i] = i * i;
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, v);
  // Every amount is reachable through the others: 1 and 31 directly from 0, then 5 = 1 + 4, 6 = 5
  // + 1 and 14 = 6 + 8.
  const std::vector<int> amounts = {0, 1, 5, 6, 14, 31};
  const RotationTree tree(amounts, 32);
  for (int threads : {1, 4}) {
    const ThreadCount count(threads);
    const std::vector<CTile> rotations = tree.rotate(tile);
    ASSERT_EQ(rotations.size(), amounts.size());
    for (size_t k = 0; k < amounts.size(); ++k) {
      const int a = amounts[k];
      EXPECT_EQ(tree.indexOf(a), static_cast<int>(k));
      Values expected(32);
      for (int i = 0; i < 32; ++i)
        expected[i] = v[(i + a) % 32];
      EXPECT_EQ(Encoder(*he).decryptDecodeDouble(rotations[k]), expected) << threads << " " << a;
    }
  }
  // An amount that is absent, or even outside the slots, gives -1 and not an exception.
  EXPECT_EQ(tree.indexOf(2), -1);
  EXPECT_EQ(tree.indexOf(32), -1);
  // A tree with unreached amounts can still be built and queried; rotate() is what refuses it. An
  // amount outside the slots is refused at construction.
  const RotationTree unreachable({0, 3}, 8);
  EXPECT_EQ(testing::messageOf<std::runtime_error>([&] { (void)unreachable.rotate(tile); }),
            "RotationTree: 1 rotations cannot be reached");
  EXPECT_EQ(testing::messageOf<std::out_of_range>([] { RotationTree({0, 8}, 8); }),
            "RotationTree: rotation 8 is outside [0, 8)");
}

} // namespace vostrine
