/*
 * Exercises a HeConfigRequirement through construction, completeness checks, rotation key counts,
 * equality, copying, printing and its binary and JSON forms. fullRequirement builds a record with
 * both optional parts filled, while HeConfigRequirement::insecure builds small ones without them,
 * so loading one over the other shows what a load sets, clears or keeps. The round-trip tests
 * write a record, read it into another object and compare with operator==, which ignores the
 * device fields. Failure cases copy the target before a load and compare afterwards, because a
 * refused load must leave it as it was. withValue patches saved JSON text for the wrong-type
 * cases.
 */
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/JsonWrapper.h"

#include "TestUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vostrine;
using vostrine::testing::savedBytes;
using ::testing::EndsWith;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

namespace {

/// A requirement with every optional part present and non-default values.
HeConfigRequirement fullRequirement()
{
  // The arguments are slots, multiplication depth, fractional precision, integer precision and
  // security level, in that order. Tests below repeat these numbers in expected text, or use
  // neighbours meant to differ, such as depth 7 against the 6 here, so a changed value has to be
  // carried through to them.
  HeConfigRequirement req(1024, 6, 30, 12, 192);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  req.defaultDeviceType = DEVICE_GPU;
  req.defaultDeviceId = 3;
  req.bootstrapConfig.emplace();
  req.bootstrapConfig->targetChainIndex = 5;
  req.bootstrapConfig->minChainIndexForBootstrapping = 1;
  // The JSON form does not carry this flag. Keeping it away from its default of false is what
  // makes the loss visible in the JSON tests.
  req.bootstrapConfig->useMockSin = true;
  req.multiPartyConfig.emplace();
  // Participant 3 is also in the owner list, so the printed record calls it a key owner. The
  // initiator and aggregator ids stay at 0, so it prints as neither of those.
  req.multiPartyConfig->participantId = 3;
  req.multiPartyConfig->keyOwnersIds = {3, 5};
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, -4};
  req.publicFunctions.conjugate = TRUE;
  return req;
}

/// The JSON text with the value of the first "key" (a string or an object of
/// strings, as write_json puts them) replaced by raw.
std::string withValue(const std::string& text, const std::string& key, const std::string& raw)
{
  // The opening quote keeps "num_slots" from matching the tail of a longer key, and the colon
  // keeps it from matching a string value. The colon must follow the closing quote directly, so
  // the text has to be written without a space there.
  const std::string head = "\"" + key + "\":";
  const size_t start = text.find(head);
  // A missing key is a mistake in the test, so it is reported as a logic_error, apart from the
  // runtime_error that the cases expect from fromJson.
  if (start == std::string::npos)
    throw std::logic_error("no key " + key);
  const size_t value = start + head.size();
  // The end is the last character to drop: the closing brace of an object, or the closing quote of
  // a string, searched from one past the opening quote. For "num_slots":"1024" the six characters
  // of the quoted number go. Nested objects and escaped quotes are not recognised, so the old
  // value must be a flat object or a plain string.
  const size_t end = text[value] == '{' ? text.find('}', value) : text.find('"', value + 1);
  return text.substr(0, value) + raw + text.substr(end + 1);
}

} // namespace

TEST(HeConfigRequirementTest, ConstructorsAndDefaults)
{
  const HeConfigRequirement def;
  // A value of -1 marks a field as not set, which assertComplete refuses later, whereas the
  // security level starts at a usable 128.
  EXPECT_EQ(def.numSlots, -1);
  EXPECT_EQ(def.multiplicationDepth, -1);
  EXPECT_EQ(def.securityLevel, 128);
  EXPECT_FALSE(def.bootstrapConfig.has_value());
  EXPECT_FALSE(def.multiPartyConfig.has_value());
  EXPECT_TRUE(def.publicFunctions.isDefault());

  const HeConfigRequirement secure(64, 3, 40, 10, 128);
  EXPECT_EQ(secure.numSlots, 64);
  EXPECT_EQ(secure.multiplicationDepth, 3);
  EXPECT_EQ(secure.fractionalPartPrecision, 40);
  EXPECT_EQ(secure.integerPartPrecision, 10);

  // The insecure factory is the way past the constructor's floor of 128. It stores level 0, which
  // still counts as set because the unset marker is -1.
  const HeConfigRequirement insecure = HeConfigRequirement::insecure(64, 3, 40, 10);
  EXPECT_EQ(insecure.securityLevel, 0);
  EXPECT_EQ(insecure.numSlots, 64);
  EXPECT_FALSE(insecure.automaticBootstrapping);

  // 127 is the highest level the constructor refuses and 128 above is accepted, so the two calls
  // pin both sides of the bound. EndsWith leaves whatever precedes the function name in the
  // message out of the comparison.
  EXPECT_THAT([] { HeConfigRequirement(64, 3, 40, 10, 127); },
              ThrowsMessage<assert_error>(
                  EndsWith("HeConfigRequirement: Assertion failed: securityLevel >= 128")));
}

TEST(HeConfigRequirementTest, AssertCompleteNamesTheFirstUnsetField)
{
  struct Case
  {
    std::function<void(HeConfigRequirement&)> unset;
    const char* condition;
  };
  // The first case resets the whole record, leaving several fields at -1 together, so its message
  // shows that the security level is checked before the slot count and the depth. The other cases
  // unset one field in a complete record; they show that the field is checked, but not in which
  // order.
  const std::vector<Case> cases = {
      {[](HeConfigRequirement& r) { r = HeConfigRequirement(); r.securityLevel = -1; },
       "securityLevel != -1"},
      {[](HeConfigRequirement& r) { r.numSlots = -1; }, "numSlots != -1"},
      {[](HeConfigRequirement& r) { r.multiplicationDepth = -1; }, "multiplicationDepth != -1"},
      {[](HeConfigRequirement& r) { r.fractionalPartPrecision = -1; },
       "fractionalPartPrecision != -1"},
      {[](HeConfigRequirement& r) { r.integerPartPrecision = -1; }, "integerPartPrecision != -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    HeConfigRequirement req = HeConfigRequirement::insecure(8, 1, 20, 5);
    c.unset(req);
    EXPECT_THAT([&] { req.assertComplete(); },
                ThrowsMessage<assert_error>(
                    EndsWith(std::string("assertComplete: Assertion failed: ") + c.condition)));
  }
  // Level 0 passes here, so a complete record is one whose fields are set, not one whose
  // parameters are secure.
  EXPECT_NO_THROW(HeConfigRequirement::insecure(8, 1, 20, 5).assertComplete());
}

TEST(HeConfigRequirementTest, NumberOfRotationKeysFollowsThePolicy)
{
  struct Case
  {
    int numSlots;
    RotationSetType rotate;
    std::vector<int> steps;
    int expected;
  };
  // The default policy needs 2*log2(slots)-1 keys: 1024 slots give 2*10-1 = 19 and 8 slots give
  // 2*3-1 = 5. The custom policy counts list entries without merging duplicates, so {1, 2, 2}
  // gives 3.
  const std::vector<Case> cases = {
      {1024, DEFAULT_ROTATIONS, {}, 19},
      {8, DEFAULT_ROTATIONS, {}, 5},
      {12, DEFAULT_ROTATIONS, {}, 6}, // 2*log2(12)-1 = 6.17, truncated
      {1024, NO_ROTATIONS, {}, 0},
      {1024, CUSTOM_ROTATIONS, {1, 2, 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    HeConfigRequirement req = HeConfigRequirement::insecure(c.numSlots, 1);
    req.publicFunctions.rotate = c.rotate;
    req.publicFunctions.rotationSteps = c.steps;
    EXPECT_EQ(req.getNumRotationKeys(), c.expected);
  }

  // A default record has the default rotation policy but a slot count of -1, whose logarithm has
  // no meaning, so an exception is expected instead of a count.
  HeConfigRequirement unsetSlots;
  EXPECT_THROW(unsetSlots.getNumRotationKeys(), std::invalid_argument);
  HeConfigRequirement unknown = HeConfigRequirement::insecure(16, 1);
  // The cast produces a value outside the three policies used above. It must end in an exception,
  // not fall through to some key count.
  unknown.publicFunctions.rotate = static_cast<RotationSetType>(3);
  EXPECT_THAT([&] { unknown.getNumRotationKeys(); },
              ThrowsMessage<std::runtime_error>(std::string("Unknown rotation policy")));
}

TEST(HeConfigRequirementTest, EqualityIgnoresOnlyTheDeviceFields)
{
  const HeConfigRequirement base = fullRequirement();
  // All three device fields change together and the records must still compare equal. It follows
  // that operator== says nothing about the device, so tests that care about it have to check those
  // fields separately.
  HeConfigRequirement otherDevice = base;
  otherDevice.defaultDeviceType = DEVICE_CPU;
  otherDevice.defaultDeviceId = 0;
  otherDevice.hybridDeviceUtilization = true;
  EXPECT_EQ(otherDevice, base);

  // Each entry changes one member. Order counts among the key owners, so {5, 3} differs from {3,
  // 5}, and sign counts among the rotation steps, so 4 differs from -4. A new member that takes
  // part in equality needs an entry here.
  const std::vector<std::function<void(HeConfigRequirement&)>> changes = {
      [](HeConfigRequirement& r) { r.numSlots = 2048; },
      [](HeConfigRequirement& r) { r.multiplicationDepth = 7; },
      [](HeConfigRequirement& r) { r.fractionalPartPrecision = 31; },
      [](HeConfigRequirement& r) { r.integerPartPrecision = 13; },
      [](HeConfigRequirement& r) { r.securityLevel = 256; },
      [](HeConfigRequirement& r) { r.bootstrappable = false; },
      [](HeConfigRequirement& r) { r.automaticBootstrapping = false; },
      [](HeConfigRequirement& r) { r.bootstrapConfig.reset(); },
      [](HeConfigRequirement& r) { r.bootstrapConfig->applyEncodingFactors = false; },
      [](HeConfigRequirement& r) { r.multiPartyConfig.reset(); },
      [](HeConfigRequirement& r) { r.multiPartyConfig->keyOwnersIds = {5, 3}; },
      [](HeConfigRequirement& r) { r.publicFunctions.rotationSteps = {1, 4}; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // Starting again from base in each round keeps an earlier difference from hiding a member that
    // operator== does not compare.
    HeConfigRequirement changed = base;
    changes[i](changed);
    EXPECT_NE(changed, base);
  }
}

TEST(HeConfigRequirementTest, CopiesAreDeep)
{
  // The original is const, so a change seen in it at the end could only have come through storage
  // shared with the copy. The edits go through both optional records and the rotation list for
  // that reason.
  const HeConfigRequirement original = fullRequirement();
  HeConfigRequirement copy = original;
  copy.multiPartyConfig->keyOwnersIds.push_back(9);
  copy.bootstrapConfig->targetChainIndex = 0;
  copy.publicFunctions.rotationSteps.push_back(8);
  EXPECT_EQ(original.multiPartyConfig->keyOwnersIds, (std::vector<int>{3, 5}));
  EXPECT_EQ(original.bootstrapConfig->targetChainIndex, 5);
  EXPECT_EQ(original.publicFunctions.rotationSteps, (std::vector<int>{1, -4}));
}

TEST(HeConfigRequirementTest, DebugPrintOfAFullRequirement)
{
  HeConfigRequirement req = fullRequirement();
  req.publicFunctions.useHierarchicalRotationKeys = true;
  req.publicFunctions.level0RotationKeys = {1, 2};
  req.publicFunctions.level1RotationKeys = {16};
  std::ostringstream out;
  // The title does not appear in the expected text, even at this verbosity. The bootstrap record's
  // chain indexes are not printed either; only the two bootstrapping flags are.
  req.debugPrint("ignored title", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(),
            "He configuration requirement:\n"
            "Security level: 192\n"
            "Integer part precision: 12\n"
            "Fractional part precision: 30\n"
            "Number of slots: 1024\n"
            "Multiplication depth: 6\n"
            "Bootstrappable: True\n"
            "Automatic bootstrapping: True\n"
            "Multi-Party: True\n"
            "Participant Id: 3\n"
            "Is key-owner: true\n"
            "Is initiator: false\n"
            "Is aggregator: false\n"
            "Number of key-owners: 2\n"
            "Key-owners IDs: [3,5]\n"
            "Initiator ID: 0\n"
            "Aggregator ID: 0\n"
            "Rotation keys policy: custom, 2 keys required:\n"
            "[1, -4]\n"
            "Using hierarchical rotation keys, 2 level-0 keys:\n"
            "[1, 2], 1 level-1 keys:\n"
            "[16]\n");
}

TEST(HeConfigRequirementTest, DebugPrintOfThePolicies)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 2, 20, 4);
  std::ostringstream none;
  req.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  // Without a multi-party record there are no Multi-Party lines at all, so the rotation policy
  // directly follows the bootstrapping flags. The text up to there is shared because a change of
  // policy affects just the last line.
  const std::string head = "He configuration requirement:\n"
                           "Security level: 0\n"
                           "Integer part precision: 4\n"
                           "Fractional part precision: 20\n"
                           "Number of slots: 16\n"
                           "Multiplication depth: 2\n"
                           "Bootstrappable: False\n"
                           "Automatic bootstrapping: False\n";
  EXPECT_EQ(req.toString(VERBOSITY_LOW), head + "Rotation keys policy: default rotation keys\n");
  req.publicFunctions.rotate = NO_ROTATIONS;
  EXPECT_EQ(req.toString(VERBOSITY_LOW), head + "Rotation keys policy: no rotation keys\n");

  // Printing rejects an unknown policy with its own message, which includes the number, unlike the
  // one from getNumRotationKeys.
  req.publicFunctions.rotate = static_cast<RotationSetType>(3);
  EXPECT_THAT([&] { req.toString(VERBOSITY_LOW); },
              ThrowsMessage<std::runtime_error>(std::string("Invalid rotation type: 3")));
}

TEST(HeConfigRequirementTest, BinaryRoundTripWithBothOptionalRecords)
{
  const HeConfigRequirement saved = fullRequirement();
  const std::string bytes = savedBytes(saved);
  std::istringstream in(bytes);
  HeConfigRequirement loaded;
  // The return value is the number of bytes read. Matching it to the full size shows that load
  // consumed everything that save wrote.
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(loaded, saved);
  // The device fields are compared one by one because operator== skips them, so losing them would
  // go unnoticed in the check above.
  EXPECT_EQ(loaded.defaultDeviceType, DEVICE_GPU);
  EXPECT_EQ(loaded.defaultDeviceId, 3);
  EXPECT_EQ(loaded.bootstrapConfig->targetChainIndex, 5);
}

TEST(HeConfigRequirementTest, LoadingAbsentRecordsEmptiesTheMembers)
{
  const HeConfigRequirement saved = HeConfigRequirement::insecure(32, 2, 25, 5);
  // The five integers take 20 bytes and the two bools 2, which leaves 9 of the 31 for the device
  // fields. The test that patches bytes by offset relies on the same layout.
  const std::string bytes = savedBytes(saved);
  // The fixed fields (five int32, two bools, device type and id, hybrid flag),
  // the two absent flags, then the default public functions.
  EXPECT_EQ(bytes.size(), 31u + 2u + 15u);

  // The target starts with both optional records filled, so a load that merely skipped an absent
  // record, instead of resetting the member, would be caught.
  HeConfigRequirement target = fullRequirement();
  std::istringstream in(bytes);
  target.load(in);
  EXPECT_EQ(target, saved);
  EXPECT_FALSE(target.bootstrapConfig.has_value());
  EXPECT_FALSE(target.multiPartyConfig.has_value());
}

TEST(HeConfigRequirementTest, RefusedLoadLeavesTheRecordUnchanged)
{
  const std::string good = savedBytes(fullRequirement());
  std::string hugeSlots = good;
  // In little-endian order byte 3 is the top byte of the first field, so 1024 (0x00000400) becomes
  // 0x7f000400, which is still positive but past the bound.
  hugeSlots[3] = '\x7f'; // numSlots far above any slot count
  std::string badNested = good;
  // The offset skips the 31 fixed bytes, the one-byte presence flag and 14 bytes of the record
  // itself, giving 46. A field added ahead of it moves this position.
  badNested[31 + 1 + 14] = 9; // verbosity of the bootstrap record
  // The two cuts fail at different depths. Byte 40 lies 8 bytes into the bootstrap record, while
  // dropping the last 4 bytes fails after both optional records have been read, when a load that
  // wrote straight into the target would already have changed it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated in the public functions", good.substr(0, good.size() - 4)},
      {"truncated in the bootstrap record", good.substr(0, 40)},
      {"slot count above the bound", hugeSlots},
      {"bad nested record", badNested},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    HeConfigRequirement target = HeConfigRequirement::insecure(8, 1, 20, 5);
    target.publicFunctions.clear();
    const HeConfigRequirement before = target;
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::exception);
    EXPECT_EQ(target, before);
    EXPECT_FALSE(target.bootstrapConfig.has_value());
  }
}

TEST(HeConfigRequirementTest, JsonPlacesNestedRecordsUnderFixedPrefixes)
{
  const HeConfigRequirement saved = fullRequirement();
  JsonWrapper jw;
  jw.init();
  // The prefix applies to the requirement's own fields and to the two presence flags, but the
  // nested records go under fixed names. Two requirements stored in one tree under different
  // prefixes would therefore use the same keys for their nested records.
  saved.toJson(jw, "req.");
  EXPECT_EQ(jw.getInt("req.num_slots"), 1024);
  EXPECT_EQ(jw.getInt("req.security_level"), 192);
  EXPECT_TRUE(jw.getBool("req.bootstrap_config.exists"));
  EXPECT_TRUE(jw.getBool("req.multi_party_config.exists"));
  EXPECT_EQ(jw.getInt("bootstrap_config.target_chain_index"), 5);
  EXPECT_EQ(jw.getInt("multi_party_config.participant_id"), 3);
  EXPECT_EQ(jw.getInt("public_functions.rotation_steps.1"), -4);
  EXPECT_FALSE(jw.doesKeyExist("req.public_functions"));

  HeConfigRequirement loaded;
  loaded.fromJson(jw, "req.");
  // The JSON form carries only the chain indexes of the bootstrap record.
  HeConfigRequirement expected = saved;
  expected.bootstrapConfig->useMockSin = false;
  EXPECT_EQ(loaded, expected);
}

TEST(HeConfigRequirementTest, JsonWithoutOptionalRecords)
{
  const HeConfigRequirement saved = HeConfigRequirement::insecure(16, 2, 20, 4);
  JsonWrapper jw;
  jw.init();
  saved.toJson(jw);
  EXPECT_FALSE(jw.getBool("bootstrap_config.exists"));
  EXPECT_FALSE(jw.doesKeyExist("bootstrap_config.target_chain_index"));

  // A filled target shows what a missing record does to existing data, which a fresh one would
  // hide. The multi-party record is cleared, so the two optional records behave differently here.
  HeConfigRequirement target = fullRequirement();
  target.fromJson(jw);
  EXPECT_EQ(target.numSlots, 16);
  EXPECT_FALSE(target.multiPartyConfig.has_value());
  // An absent bootstrap record leaves the present one in place.
  ASSERT_TRUE(target.bootstrapConfig.has_value());
  EXPECT_EQ(target.bootstrapConfig->targetChainIndex, 5);
  EXPECT_TRUE(target.publicFunctions.isDefault());
}

TEST(HeConfigRequirementTest, FailedJsonReadLeavesTheRecordUnchanged)
{
  JsonWrapper jw;
  jw.init();
  fullRequirement().toJson(jw);
  // The bad value sits in a nested record while everything else in the tree is valid, so the test
  // shows that fromJson applies nothing unless the whole read succeeds.
  jw.setInt("public_functions.conjugate", 5);
  HeConfigRequirement target = HeConfigRequirement::insecure(8, 1, 20, 5);
  const HeConfigRequirement before = target;
  EXPECT_THAT([&] { target.fromJson(jw); },
              ThrowsMessage<std::runtime_error>(std::string("Invalid conjugate type: 5")));
  EXPECT_EQ(target, before);
  EXPECT_FALSE(target.multiPartyConfig.has_value());

  // Both directions require init (or load) to have been called on the wrapper first, and assert it
  // before touching any key.
  JsonWrapper uninitialized;
  EXPECT_THAT([&] { target.toJson(uninitialized); },
              ThrowsMessage<assert_error>(EndsWith("toJson: Assertion failed: jw.isInitialized()")));
  EXPECT_THAT([&] { target.fromJson(uninitialized); },
              ThrowsMessage<assert_error>(EndsWith("fromJson: Assertion failed: jw.isInitialized()")));
}

TEST(HeConfigRequirementTest, JsonAndBinaryFormsRefuseTheSameFieldsAlike)
{
  // Builds the exact text of the binary reader's range error. The JSON cases are held to the same
  // text, so rewording it on one side alone breaks this test.
  const auto outsideRange = [](long long value, int min, int max) {
    return "BinIoUtils::readInt32Checked() failed: The loaded value (" + std::to_string(value) +
           ") doesn't fall in the specified valid range ([" + std::to_string(min) + ", " +
           std::to_string(max) + "]).";
  };
  const int maxSlots = HeConfigRequirement::MAX_LOADED_NUM_SLOTS;
  // The returned closure captures n by value because the parameter is gone by the time the edit
  // runs.
  const auto slots = [](int n) { return [n](HeConfigRequirement& req) { req.numSlots = n; }; };
  const auto keyOwners = [](int n) {
    return [n](HeConfigRequirement& req) { req.multiPartyConfig->keyOwnersIds.assign(n, 7); };
  };
  struct Case
  {
    const char* name;
    std::function<void(HeConfigRequirement&)> edit;
    std::string message; // empty: both forms accept the record
  };
  // The limits are tested on both sides: -1 is accepted as the unset marker while -2 is refused,
  // and list lengths of 100000 pass while 100001 does not. The repeated 7 among the key owners
  // shows that duplicates are not refused.
  const std::vector<Case> cases = {
      {"slots at the bound", slots(maxSlots), ""},
      {"slots unset", slots(-1), ""},
      {"slots one past the bound", slots(maxSlots + 1), outsideRange(maxSlots + 1, -1, maxSlots)},
      {"slots 2^28", slots(1 << 28), outsideRange(1 << 28, -1, maxSlots)},
      {"slots below unset", slots(-2), outsideRange(-2, -1, maxSlots)},
      {"key owners at the bound", keyOwners(100000), ""},
      {"key owners past the bound", keyOwners(100001), outsideRange(100001, 0, 100000)},
      {"rotation steps past the bound",
       [](HeConfigRequirement& req) { req.publicFunctions.rotationSteps.assign(100001, 1); },
       outsideRange(100001, 0, 100000)},
      // Neither form bounds these: the binary form takes any int32, as do the fields.
      {"precisions and security level at the int32 minimum",
       [](HeConfigRequirement& req) {
         // Assigning the field directly avoids the constructor's check, and neither load applies
         // the floor of 128, so a loaded level may lie below what the constructor accepts.
         req.fractionalPartPrecision = INT32_MIN;
         req.integerPartPrecision = INT32_MIN;
         req.securityLevel = INT32_MIN;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeConfigRequirement record = fullRequirement();
    c.edit(record);
    JsonWrapper json;
    json.init();
    // Writing does not check ranges: out-of-range records are saved in both forms, and the refusal
    // comes on reading.
    record.toJson(json);
    std::istringstream binary(savedBytes(record));

    HeConfigRequirement fromBinary = HeConfigRequirement::insecure(8, 1, 20, 5);
    HeConfigRequirement fromJson = fromBinary;
    const HeConfigRequirement before = fromBinary;
    if (c.message.empty()) {
      fromBinary.load(binary);
      EXPECT_EQ(fromBinary, record);
      fromJson.fromJson(json);
      // The JSON result is compared by writing it out again, not with operator==, because the JSON
      // form drops useMockSin and the loaded record would differ from the saved one.
      JsonWrapper reread;
      reread.init();
      fromJson.toJson(reread);
      EXPECT_EQ(reread.toString(), json.toString());
    } else {
      EXPECT_THAT([&] { fromBinary.load(binary); }, ThrowsMessage<std::runtime_error>(c.message));
      EXPECT_THAT([&] { fromJson.fromJson(json); }, ThrowsMessage<std::runtime_error>(c.message));
      // The comparison shows that neither refused read left a partly filled record behind.
      EXPECT_EQ(fromBinary, before);
      EXPECT_EQ(fromJson, before);
    }
  }
}

TEST(HeConfigRequirementTest, JsonValuesOfTheWrongTypeAreRefused)
{
  JsonWrapper source;
  source.init();
  // The full record is needed because the keys of the optional records are written only when those
  // records are present, and withValue throws for a key it cannot find.
  fullRequirement().toJson(source);
  const std::string text = source.toString();
  // The letters are the names that GCC and Clang give to int and bool in typeid, so another
  // compiler may spell them differently.
  const std::string notAnInt = "conversion of data to type \"i\" failed";
  const std::string notABool = "conversion of data to type \"b\" failed";
  const std::string notOwners =
      "MultiPartyConfig::fromJson: multi_party_config.key_owners_ids must be an array of integers";
  struct Case
  {
    const char* key;
    std::string value;
    std::string message; // the start of it
  };
  // The replacements are valid JSON of the wrong kind, so the refusal comes from the typed read
  // and not from the parser. The quoted 2147483648 is one more than the largest int32, and 2 is
  // refused for a bool although it is a number.
  const std::vector<Case> cases = {
      {"num_slots", "\"16.5\"", notAnInt},
      {"num_slots", "1e3", notAnInt},
      {"security_level", "\"2147483648\"", notAnInt},
      {"fractional_part_precision", "[30]", notAnInt},
      {"integer_part_precision", "{\"v\": 12}", notAnInt},
      {"multiplication_depth", "true", notAnInt},
      {"bootstrappable", "2", notABool},
      {"automatic_bootstrapping", "null", notABool},
      {"target_chain_index", "\"\"", notAnInt},
      {"participant_id", "\"x\"", notAnInt},
      {"key_owners_ids", "\"5\"", notOwners},
      {"key_owners_ids", "[{}, {}]", notOwners},
      {"num_rotation_steps", "[]", notAnInt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.value);
    JsonWrapper json;
    // load leaves the wrapper initialised, so no init call is needed before fromJson. It stays
    // outside the expectation, so a parse error would fail the test instead of passing as the
    // expected refusal.
    json.load(withValue(text, c.key, c.value));
    HeConfigRequirement target = HeConfigRequirement::insecure(8, 1, 20, 5);
    const HeConfigRequirement before = target;
    EXPECT_THAT([&] { target.fromJson(json); },
                ThrowsMessage<std::runtime_error>(StartsWith(c.message)));
    EXPECT_EQ(target, before);
  }

  // The text itself reads back.
  JsonWrapper json;
  // Loading the unedited text is the control for the cases above: it shows that their failures
  // come from the replaced value.
  json.load(text);
  HeConfigRequirement target;
  target.fromJson(json);
  EXPECT_EQ(target.multiPartyConfig->keyOwnersIds, (std::vector<int>{3, 5}));
}
