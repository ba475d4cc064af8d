/*
 * Pins the rules of the PublicFunctions record: which settings are consistent, how two records
 * compare, and how they are saved in binary form and as JSON. Equality treats rotation steps
 * loosely and skips the hierarchical fields, so the round-trip tests compare those members
 * separately after comparing the records. The load tests share one demand, that a refused input
 * leaves the target as it was, and start from targets that differ from the input to make a partial
 * change visible. Byte offsets in these tests follow the 15-byte form of a default record.
 */
#include "hebase/PublicFunctions.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/JsonWrapper.h"

#include "TestUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

using namespace vostrine;
using vostrine::testing::savedBytes;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

// These texts are matched in full, so a change of wording in validate() has to be made here as
// well.
const char* const ROTATE_MESSAGE =
    "Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS and \"rotationSteps\" "
    "vector is not empty.";
const char* const RATIO_MESSAGE =
    "Invalid PublicFunctions: hierarchicalRatio should be larger than 0 or less/equal 0";

// Sets both members together, because a non-empty step list is valid only with CUSTOM_ROTATIONS.
PublicFunctions customSteps(std::vector<int> steps)
{
  PublicFunctions pf;
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = std::move(steps);
  return pf;
}

} // namespace

// Two rules are checked: steps require custom rotations, and the hierarchical ratio must lie above
// 0 and at most at 1.
TEST(PublicFunctionsTest, ValidateAcceptsConsistentAndRefusesInconsistentRecords)
{
  struct Case
  {
    const char* name;
    // Edits a default record in place, and may replace it as a whole, as the case with custom
    // steps does.
    std::function<void(PublicFunctions&)> change;
    const char* error; // nullptr: valid
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The ratio is tried on both sides of its range and at 1, which is still accepted. NaN needs its
  // own row because each ordered comparison with it is false: a check for "at most 0 or above 1"
  // would let it through, while one that demands "above 0 and at most 1" refuses it.
  const std::vector<Case> cases = {
      {"default", [](PublicFunctions&) {}, nullptr},
      {"custom with steps", [](PublicFunctions& pf) { pf = customSteps({1, -3}); }, nullptr},
      {"ratio exactly 1", [](PublicFunctions& pf) { pf.hierarchicalRatio = 1; }, nullptr},
      {"default rotations with a step",
       [](PublicFunctions& pf) { pf.rotationSteps = {1}; },
       ROTATE_MESSAGE},
      {"no rotations with a step",
       [](PublicFunctions& pf) {
         pf.rotate = NO_ROTATIONS;
         pf.rotationSteps = {2};
       },
       ROTATE_MESSAGE},
      {"ratio 0", [](PublicFunctions& pf) { pf.hierarchicalRatio = 0; }, RATIO_MESSAGE},
      {"ratio 1.5", [](PublicFunctions& pf) { pf.hierarchicalRatio = 1.5f; }, RATIO_MESSAGE},
      {"ratio negative", [](PublicFunctions& pf) { pf.hierarchicalRatio = -0.5f; }, RATIO_MESSAGE},
      {"ratio NaN", [nan](PublicFunctions& pf) { pf.hierarchicalRatio = nan; }, RATIO_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicFunctions pf;
    c.change(pf);
    if (c.error == nullptr)
      EXPECT_NO_THROW(pf.validate());
    else
      EXPECT_THAT([&] { pf.validate(); },
                  ThrowsMessage<std::invalid_argument>(std::string(c.error)));
  }
}

// One record is a subset of another when the other offers each function that the first one needs.
// The relation has a direction, so the order of a and b matters in each row.
TEST(PublicFunctionsTest, SubsetOfComparesEveryFunctionAndTheStepSets)
{
  // Has no encryption, relinearization, conjugation or rotations, which makes it a subset of any
  // record it is paired with here.
  PublicFunctions cleared;
  cleared.clear();
  PublicFunctions noConjugation;
  noConjugation.conjugate = FALSE;
  PublicFunctions noEncrypt;
  noEncrypt.encrypt = false;
  PublicFunctions noRelin;
  noRelin.relinearize = false;
  PublicFunctions trueConjugation;
  trueConjugation.conjugate = TRUE;

  struct Case
  {
    const char* name;
    PublicFunctions a;
    PublicFunctions b;
    bool expected;
  };
  // Steps count as sets, so {1, 2} fits in {2, 1, 1} despite the repeat, and an empty custom list
  // fits in {4}. Custom steps do not fit in default rotations. For conjugation the default and
  // TRUE each cover the other, and FALSE covers neither.
  const std::vector<Case> cases = {
      {"cleared in default", cleared, PublicFunctions(), true},
      {"cleared in cleared", cleared, cleared, true},
      {"cleared in custom", cleared, customSteps({5}), true},
      {"steps within repeated steps", customSteps({1, 2}), customSteps({2, 1, 1}), true},
      {"custom in default rotations", customSteps({1, 2}), PublicFunctions(), false},
      {"steps not contained", customSteps({1, 3}), customSteps({1, 2}), false},
      {"empty custom in custom", customSteps({}), customSteps({4}), true},
      {"encrypt needs encrypt", PublicFunctions(), noEncrypt, false},
      {"relinearize needs relinearize", PublicFunctions(), noRelin, false},
      {"conjugation needs some conjugation", PublicFunctions(), noConjugation, false},
      {"default conjugation within true", PublicFunctions(), trueConjugation, true},
      {"true conjugation within default", trueConjugation, PublicFunctions(), true},
      {"default rotations in cleared", PublicFunctions(), cleared, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.subsetOf(c.b), c.expected);
  }
}

// Equality asks for the same distinct steps and the same list length, but not for the same number
// of repeats. {1, 1, 2} equals {1, 2, 2}, since both hold 1 and 2 in three entries, but differs
// from {1, 2} by its length.
TEST(PublicFunctionsTest, EqualityTreatsStepsAsSetsOfEqualLength)
{
  const PublicFunctions a = customSteps({1, 1, 2});
  const PublicFunctions b = customSteps({1, 2, 2});
  const PublicFunctions c = customSteps({1, 2});
  const PublicFunctions d = customSteps({1, 3, 3});
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a != c);
  EXPECT_TRUE(a != d);
  // sameRotationSteps is the looser check and ignores length, so {1, 1, 2} matches {1, 2} here
  // although the records are unequal.
  EXPECT_TRUE(a.sameRotationSteps(c));
  EXPECT_FALSE(a.sameRotationSteps(d));
  EXPECT_FALSE(c.sameRotationSteps(PublicFunctions()));

  // Differs from b in the hierarchical settings alone, and those take no part in equality. Code
  // that depends on them must compare them itself.
  PublicFunctions hierarchical = b;
  hierarchical.useHierarchicalRotationKeys = true;
  hierarchical.hierarchicalRatio = 0.25f;
  hierarchical.level1RotationKeys = {8};
  EXPECT_EQ(hierarchical, b);

  PublicFunctions other = b;
  other.conjugate = TRUE;
  EXPECT_NE(other, b);
}

// Walks one record through successive changes, so each check builds on the state left by the ones
// before it.
TEST(PublicFunctionsTest, DefaultChecksAndClear)
{
  PublicFunctions pf;
  EXPECT_TRUE(pf.isDefault());
  EXPECT_TRUE(pf.allFunctionsAndDefaultRotations());

  // TRUE is not the default conjugation, but it does provide the function. That ends isDefault()
  // and leaves the wider check true.
  pf.conjugate = TRUE;
  EXPECT_FALSE(pf.isDefault());
  EXPECT_TRUE(pf.allFunctionsAndDefaultRotations());

  pf.useHierarchicalRotationKeys = true;
  pf.level1RotationKeys = {4};
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = {3};
  EXPECT_FALSE(pf.allFunctionsAndDefaultRotations());

  // clear() switches off the functions and empties the steps, but leaves the hierarchical flag and
  // key lists alone. It is therefore not a reset to a default record, nor to a wholly empty one.
  pf.clear();
  EXPECT_FALSE(pf.encrypt);
  EXPECT_FALSE(pf.relinearize);
  EXPECT_EQ(pf.rotate, NO_ROTATIONS);
  EXPECT_EQ(pf.conjugate, FALSE);
  EXPECT_TRUE(pf.rotationSteps.empty());
  EXPECT_TRUE(pf.useHierarchicalRotationKeys);
  EXPECT_EQ(pf.level1RotationKeys, std::vector<int>{4});
}

TEST(PublicFunctionsTest, BinaryFormOfADefaultRecord)
{
  // Two one-byte flags come first, then rotate at offset 2, conjugate at 6 and the step count at
  // 10, each as four bytes with the lowest first. One more flag byte closes the form. The explicit
  // length 15 is needed because the text holds zero bytes, at which a plain conversion would stop.
  const std::string expected("\x01\x01"
                             "\x01\x00\x00\x00"
                             "\x01\x00\x00\x00"
                             "\x00\x00\x00\x00"
                             "\x00",
                             15);
  std::ostringstream out;
  EXPECT_EQ(PublicFunctions().save(out), 15);
  EXPECT_EQ(out.str(), expected);
}

// Hierarchical key lists are written when present, but the ratio is not: 0.3 goes in and the
// loaded record has 0.5.
TEST(PublicFunctionsTest, BinaryRoundTripKeepsHierarchicalVectorsButNotTheRatio)
{
  PublicFunctions saved = customSteps({3, -7, 3});
  saved.encrypt = false;
  saved.conjugate = TRUE;
  saved.useHierarchicalRotationKeys = true;
  saved.hierarchicalRatio = 0.3f;
  saved.level0RotationKeys = {1, 2};
  saved.level1RotationKeys = {16};
  const std::string bytes = savedBytes(saved);

  std::istringstream in(bytes);
  PublicFunctions loaded;
  // load() returns the number of bytes it consumed, which here must be the whole text.
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(loaded, saved);
  // Equality above would accept another order or other repeats. Comparing the vectors shows that
  // {3, -7, 3} comes back exactly.
  EXPECT_EQ(loaded.rotationSteps, saved.rotationSteps);
  EXPECT_TRUE(loaded.useHierarchicalRotationKeys);
  EXPECT_EQ(loaded.level0RotationKeys, saved.level0RotationKeys);
  EXPECT_EQ(loaded.level1RotationKeys, saved.level1RotationKeys);
  EXPECT_EQ(loaded.hierarchicalRatio, 0.5f);
}

// A load must take effect entirely or not at all. The target's step 9 and its switched-off
// relinearization differ from the saved record, so fields stored too early would show.
TEST(PublicFunctionsTest, RefusedLoadLeavesTheRecordUnchanged)
{
  const std::string good = savedBytes(customSteps({1, 2}));
  std::string badRotate = good;
  badRotate[2] = 5; // rotate value 5
  std::string badConjugate = good;
  badConjugate[6] = 3;
  std::string hugeCount = good;
  // Writes the count at offset 10, lowest byte first: 1 + 0 * 256 + 2 * 65536. The fourth byte is
  // already zero, as the original count is 2. The result lies above the limit of 100000 steps.
  hugeCount[10] = '\x01';
  hugeCount[11] = '\x00';
  hugeCount[12] = '\x02'; // 131073 steps
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated", good.substr(0, good.size() - 3)},
      {"empty", ""},
      {"rotate out of range", badRotate},
      {"conjugate out of range", badConjugate},
      {"step count above the bound", hugeCount},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    PublicFunctions target = customSteps({9});
    target.relinearize = false;
    const PublicFunctions before = target;
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::exception);
    EXPECT_EQ(target, before);
    // Needed besides the equality check, which does not see the order of steps.
    EXPECT_EQ(target.rotationSteps, before.rotationSteps);
  }
}

// The prefix is put in front of each key as given, so the dot in "pf." is the caller's to supply.
// Steps are stored one per key, numbered from 0, beside their count.
TEST(PublicFunctionsTest, JsonRoundTripUnderAPrefix)
{
  PublicFunctions saved = customSteps({5, -1});
  saved.relinearize = false;
  saved.conjugate = TRUE;
  JsonWrapper jw;
  jw.init();
  saved.toJson(jw, "pf.");
  EXPECT_EQ(jw.getInt("pf.rotate"), CUSTOM_ROTATIONS);
  EXPECT_EQ(jw.getInt("pf.num_rotation_steps"), 2);
  EXPECT_EQ(jw.getInt("pf.rotation_steps.0"), 5);
  EXPECT_EQ(jw.getInt("pf.rotation_steps.1"), -1);
  EXPECT_FALSE(jw.getBool("pf.relinearize"));

  PublicFunctions loaded;
  loaded.fromJson(jw, "pf.");
  EXPECT_EQ(loaded, saved);
  EXPECT_EQ(loaded.rotationSteps, saved.rotationSteps);

  // Loading over a record that already has steps must replace them. With a count of 0 no step key
  // is read, and the three old steps still have to go.
  PublicFunctions emptied = customSteps({1, 2, 3});
  JsonWrapper noSteps;
  noSteps.init();
  PublicFunctions().toJson(noSteps);
  emptied.fromJson(noSteps);
  EXPECT_TRUE(emptied.rotationSteps.empty());
  EXPECT_TRUE(emptied.isDefault());
}

// Each row spoils one key of an otherwise valid JSON form, so the expected message can come from
// that key alone.
TEST(PublicFunctionsTest, JsonRefusesBadValuesAndKeepsTheRecord)
{
  struct Case
  {
    const char* key;
    int value;
    const char* message;
  };
  // The rotation type is tried just below and just above its valid numbers. The count 100001 is
  // the first value past the upper bound, and -2 is below the lower one.
  const std::vector<Case> cases = {
      {"rotate", 3, "Invalid rotation type: 3"},
      {"rotate", -1, "Invalid rotation type: -1"},
      {"conjugate", 7, "Invalid conjugate type: 7"},
      // The binary form's bound on its step count, with its message.
      {"num_rotation_steps", -2,
       "BinIoUtils::readInt32Checked() failed: The loaded value (-2) doesn't fall in the "
       "specified valid range ([0, 100000])."},
      {"num_rotation_steps", 100001,
       "BinIoUtils::readInt32Checked() failed: The loaded value (100001) doesn't fall in the "
       "specified valid range ([0, 100000])."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    JsonWrapper jw;
    jw.init();
    customSteps({4}).toJson(jw);
    jw.setInt(c.key, c.value);
    PublicFunctions target = customSteps({8, 9});
    const PublicFunctions before = target;
    EXPECT_THAT([&] { target.fromJson(jw); },
                ThrowsMessage<std::runtime_error>(std::string(c.message)));
    EXPECT_EQ(target, before);
  }

  JsonWrapper missingStep;
  missingStep.init();
  customSteps({4, 5}).toJson(missingStep);
  // The count now promises three steps while the keys for 0 and 1 alone exist. The lookup of step
  // 2 fails after two good reads, and the target must still be a default record.
  missingStep.setInt("num_rotation_steps", 3);
  PublicFunctions target;
  EXPECT_THROW(target.fromJson(missingStep), std::runtime_error);
  EXPECT_TRUE(target.isDefault());
}

// Both directions assert that init() was called. The match is on the end of the text, which leaves
// whatever comes before the function name open.
TEST(PublicFunctionsTest, JsonNeedsAnInitializedWrapper)
{
  JsonWrapper jw;
  PublicFunctions pf;
  EXPECT_THAT([&] { pf.toJson(jw); },
              ThrowsMessage<assert_error>(EndsWith("toJson: Assertion failed: jw.isInitialized()")));
  EXPECT_THAT([&] { pf.fromJson(jw); },
              ThrowsMessage<assert_error>(EndsWith("fromJson: Assertion failed: jw.isInitialized()")));
}
