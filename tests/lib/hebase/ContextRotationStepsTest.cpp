/*
 * Checks custom rotation steps at the points where a context meets them: init, loading a record
 * and composing a rotation. Records with other steps are made by finding the serialised
 * requirement inside a good record and swapping it for another one. Successes and refusals are
 * both turned into a text, either the exception's message or NO_EXCEPTION, so one comparison
 * serves both. The largest cases also run under an address space limit where that works, which
 * would expose rotation tables built too early.
 */
#include "../../engine/address_space_limit.h"
#include "CustomRotationSteps.h"
#include "TestUtils.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

// The custom rotation steps of a context: how they are checked at init and
// load, and that their rotation map costs nothing until rotations are asked for.

namespace vostrine {
namespace {

using engine_test::address_space_limit_works;
using engine_test::mebibytes;
using engine_test::stays_within_address_space;
using rotationsteps::customRotations;
using rotationsteps::spreadSteps;
using testing::bytesOf;
using testing::messageOf;
using testing::savedBytes;
using ::testing::HasSubstr;

// The largest slot count a loaded requirement may claim, 2^24, which makes these the most
// demanding contexts a record can ask for.
constexpr int MAX_SLOTS = HeConfigRequirement::MAX_LOADED_NUM_SLOTS;
// Has to equal the text messageOf gives when nothing is thrown; otherwise loadMessage would take a
// loaded context for a refused one.
const std::string NO_EXCEPTION = "<no exception>";

// The record with the requirement it holds replaced by another one.
std::string withRequirement(const std::string& record,
                            const HeConfigRequirement& held,
                            const HeConfigRequirement& replacement)
{
  // `held` must be the requirement the record was saved with, since it is located by its exact
  // bytes.
  const std::string old = bytesOf([&](std::ostream& out) { held.save(out); });
  const size_t at = record.find(old);
  // ASSERT_NE cannot be used in a function that returns a value. If the bytes are not found, the
  // replace below throws std::out_of_range, so no wrong record is returned.
  EXPECT_NE(at, std::string::npos);
  std::string patched = record;
  // The replacement may be longer or shorter than the old bytes; what follows in the record moves
  // along.
  patched.replace(at, old.size(), bytesOf([&](std::ostream& out) { replacement.save(out); }));
  return patched;
}

// Loads into a new context and returns the outcome as text. After a refusal it also checks that
// the context was left uninitialised, so callers need not.
template <typename Context>
std::string loadMessage(const std::string& record)
{
  Context he;
  std::istringstream in(record);
  const std::string message = messageOf<std::runtime_error>([&] { he.load(in); });
  if (message != NO_EXCEPTION) {
    EXPECT_FALSE(he.isInitialized()) << message;
    EXPECT_EQ(he.getContextId(), 0) << message;
  }
  return message;
}

TEST(ContextRotationStepsTest, FullSizeContextsWithManyStepsInitialiseAndLoadWithoutASearch)
{
  const HeConfigRequirement thousand = customRotations(MAX_SLOTS, spreadSteps(1000, MAX_SLOTS));
  HeConfigRequirement thousandAndOneTooLarge = thousand;
  // Valid steps end one below the slot count, so this is the smallest one that is too large, and
  // it stands last in the list.
  thousandAndOneTooLarge.publicFunctions.rotationSteps.push_back(MAX_SLOTS);

  MockupContext saved;
  saved.init(customRotations(MAX_SLOTS, spreadSteps(10000, MAX_SLOTS)));
  const std::string mockupRecord = savedBytes(saved);
  HeConfigRequirement oneTooSmall = saved.getHeConfigRequirement();
  // Changes a step in the middle of 10,000, so looking at the ends of the list is not enough to
  // find it. The lowest valid step would be 1 - MAX_SLOTS.
  oneTooSmall.publicFunctions.rotationSteps[5000] = -MAX_SLOTS;

  // A small SEAL context's record, claiming 2^24 slots and 1,000 steps.
  SealCkksContext seal;
  // A real SEAL context of 2^24 slots is not needed: the record of a 64-slot one is altered to
  // claim them, and its parameters then contradict the requirement.
  seal.init(HeConfigRequirement::insecure(64, 2, 30, 10));
  HeConfigRequirement sealClaim = seal.getHeConfigRequirement();
  sealClaim.numSlots = MAX_SLOTS;
  sealClaim.publicFunctions = thousand.publicFunctions;
  const std::string sealRecord =
    withRequirement(savedBytes(seal), seal.getHeConfigRequirement(), sealClaim);

  struct Case
  {
    std::string what;
    // Kept as a function because each case runs twice, once for its message and once for its
    // memory use.
    std::function<std::string()> outcome;
    std::string expected;
  };
  const std::vector<Case> cases = {
    {"mockup init, 1,000 steps",
     [&] { return messageOf<std::invalid_argument>([&] { MockupContext().init(thousand); }); },
     NO_EXCEPTION},
    {"mockup init, a step beyond the slot count",
     [&] {
       return messageOf<std::invalid_argument>(
         [&] { MockupContext().init(thousandAndOneTooLarge); });
     },
     "rotation step 16777216 is out of range for 16777216 slots"},
    {"mockup record, 10,000 steps", [&] { return loadMessage<MockupContext>(mockupRecord); },
     NO_EXCEPTION},
    {"mockup record, a step below minus the slot count",
     [&] {
       return loadMessage<MockupContext>(
         withRequirement(mockupRecord, saved.getHeConfigRequirement(), oneTooSmall));
     },
     "Failed to load HE context: rotation step -16777216 is out of range"},
    {"SEAL record, parameters of another slot count",
     [&] { return loadMessage<SealCkksContext>(sealRecord); },
     "the parameters do not match the requirement"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(c.outcome(), HasSubstr(c.expected)) << c.what;
    // The search tables alone would take 128 MiB or more.
    if (address_space_limit_works) {
      // 128 MiB is eight bytes for each of 2^24 slots, four times the 32 MiB allowed here, so
      // building the tables could not go unnoticed.
      EXPECT_TRUE(stays_within_address_space([&] { c.outcome(); }, 32 * mebibytes)) << c.what;
    }
  }

  // Rotations are composed once asked for.
  MockupContext loaded;
  std::istringstream in(mockupRecord);
  loaded.load(in);
  const int step = saved.getPublicFunctions().rotationSteps[7];
  std::vector<int> chain;
  // Adding the slot count is one full turn, so the rotation equals `step` and needs just that
  // single step.
  EXPECT_TRUE(loaded.composeRotate(step + MAX_SLOTS, chain));
  EXPECT_EQ(chain, std::vector<int>{step});
}

TEST(ContextRotationStepsTest, StepsOutsideTheSlotCountAreRefusedAtInitAndLoad)
{
  const int slots = 16;
  const int maxInt = std::numeric_limits<int>::max();
  const int minInt = std::numeric_limits<int>::min();
  // 16 and -16 lie just outside the range, {1, 17} puts a valid step before the bad one, and the
  // int limits catch arithmetic that overflows, such as negating the minimum.
  const std::vector<std::vector<int>> refused = {{16}, {-16}, {1, 17}, {maxInt}, {minInt}};
  MockupContext good;
  // 15 and -15 are the outermost steps that 16 slots allow, and both must be accepted.
  good.init(customRotations(slots, {15, -15, 0, 1}));
  const std::string goodRecord = savedBytes(good);
  for (const std::vector<int>& steps : refused) {
    // The last step of each list is the refused one, so it labels the trace and goes into the
    // expected message.
    SCOPED_TRACE(steps.back());
    const HeConfigRequirement req = customRotations(slots, steps);
    const std::string expected = "rotation step " + std::to_string(steps.back()) +
                                 " is out of range for 16 slots: step count too large "
                                 "(allowed: -15 to 15)";
    MockupContext he;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { he.init(req); }), expected);
    EXPECT_FALSE(he.isInitialized());
    // The same object is used again: a refused init must not block a later valid one.
    EXPECT_NO_THROW(he.init(customRotations(slots, {1})));

    // Loading gives the same explanation as init, but as a runtime_error with a prefix.
    EXPECT_EQ(loadMessage<MockupContext>(
                withRequirement(goodRecord, good.getHeConfigRequirement(), req)),
              "Failed to load HE context: " + expected);
  }
  EXPECT_EQ(loadMessage<MockupContext>(goodRecord), NO_EXCEPTION);
}

TEST(ContextRotationStepsTest, RepeatedStepsAreMergedAndKeptAsGiven)
{
  const int slots = 64;
  // 3 - 64 and 3 + 64 lead where 3 does.
  const std::vector<int> given = {3, 3, 3 - slots, 5, 0, 3};
  // The reference has each distinct step once. On 64 slots -61 leads where 3 does and 0 moves
  // nothing, so the map of `given` should match that of {3, 5}.
  RotateDependencyMapper distinct;
  distinct.init(slots, {3, 5});

  auto mockup = std::make_shared<MockupContext>();
  mockup->init(customRotations(slots, given));
  auto seal = std::make_shared<SealCkksContext>();
  seal->init(customRotations(slots, given));
  const std::string record = savedBytes(*mockup);
  auto loaded = std::make_shared<MockupContext>();
  std::istringstream in(record);
  loaded->load(in);

  // Covers a context from init, one of another backend and one from a record, as each path gets
  // its steps in its own way.
  for (const std::shared_ptr<HeContext>& he : std::vector<std::shared_ptr<HeContext>>{mockup, seal, loaded}) {
    SCOPED_TRACE(he->getContextFileHeaderCode());
    EXPECT_EQ(he->getPublicFunctions().rotationSteps, given);
    // Compares all rotations of a full turn, both whether they can be composed and by which steps.
    for (int t = 0; t < slots; ++t) {
      std::vector<int> chain, expected;
      distinct.composeRotate(t, expected);
      EXPECT_EQ(he->composeRotate(t, chain), distinct.canComposeRotate(t)) << t;
      EXPECT_EQ(chain, expected) << t;
    }
  }
  // A record with repeats loads, and saves again byte for byte.
  EXPECT_EQ(savedBytes(*loaded), record);
}

} // namespace
} // namespace vostrine
