/*
 * Tests the record that names a participant, the key owners, the initiator and the aggregator of a
 * multi-party setup. Roles follow from comparing ids, and the record is then taken through its
 * printed, binary and JSON forms. When either reader refuses its input, the target must stay as it
 * was. Several tests share one sample in which participant 2 is a key owner and the aggregator but
 * not the initiator.
 */
#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/JsonWrapper.h"

#include "TestUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;
using vostrine::testing::savedBytes;
using ::testing::EndsWith;
using ::testing::ThrowsMessage;

namespace {

// Initiator and aggregator differ, so a reader that swaps them fails the round trips. The jump
// from 2 to 7 keeps ids from being mistaken for positions.
MultiPartyConfig threeParties()
{
  MultiPartyConfig mp;
  mp.participantId = 2;
  mp.keyOwnersIds = {1, 2, 7};
  mp.initiatorId = 1;
  mp.aggregatorId = 2;
  return mp;
}

} // namespace

TEST(MultiPartyConfigTest, RolesFollowTheIds)
{
  const MultiPartyConfig def;
  EXPECT_EQ(def.participantId, -1);
  EXPECT_FALSE(def.isKeyOwner());
  EXPECT_FALSE(def.isInitiator());
  EXPECT_FALSE(def.isAggregator());
  EXPECT_EQ(def.numKeyOwners(), 0);

  // Setting only the participant to 0 gives it both roles, so both role ids default to 0; the
  // default participant of -1 is what keeps an untouched record free of roles.
  MultiPartyConfig zero;
  zero.participantId = 0;
  EXPECT_TRUE(zero.isInitiator());
  EXPECT_TRUE(zero.isAggregator());

  const MultiPartyConfig mp = threeParties();
  EXPECT_TRUE(mp.isKeyOwner());
  EXPECT_FALSE(mp.isInitiator());
  EXPECT_TRUE(mp.isAggregator());
  EXPECT_TRUE(mp.isIdKeyOwner(7));
  // 3 is the number of key owners but not the id of one.
  EXPECT_FALSE(mp.isIdKeyOwner(3));
  EXPECT_EQ(mp.numKeyOwners(), 3);
}

TEST(MultiPartyConfigTest, EqualityComparesKeyOwnersInOrder)
{
  MultiPartyConfig a;
  a.keyOwnersIds = {1, 2};
  MultiPartyConfig b;
  b.keyOwnersIds = {2, 1};
  EXPECT_NE(a, b);
  b.keyOwnersIds = {1, 2};
  EXPECT_EQ(a, b);
  b.initiatorId = 5;
  EXPECT_NE(a, b);
  // Back to equality before each change, so that every inequality rests on a single field.
  b = a;
  b.aggregatorId = 5;
  EXPECT_NE(a, b);
  b = a;
  b.participantId = 5;
  EXPECT_NE(a, b);
}

TEST(MultiPartyConfigTest, DebugPrint)
{
  std::ostringstream out;
  threeParties().debugPrint("MP", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(),
            "MP\n"
            "Participant Id: 2\n"
            "Is key-owner: true\n"
            "Is initiator: false\n"
            "Is aggregator: true\n"
            "Number of key-owners: 3\n"
            "Key-owners IDs: [1,2,7]\n"
            "Initiator ID: 1\n"
            "Aggregator ID: 2\n");

  // An empty title drops its whole line, so the text starts with the first field.
  std::ostringstream untitled;
  MultiPartyConfig().debugPrint("", VERBOSITY_LOW, untitled);
  EXPECT_THAT(untitled.str(), ::testing::StartsWith("Participant Id: -1\n"));
  EXPECT_THAT(untitled.str(), ::testing::HasSubstr("Key-owners IDs: []\n"));

  // At this level even the title is left out.
  std::ostringstream none;
  threeParties().debugPrint("MP", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(MultiPartyConfigTest, BinaryFormPutsTheAggregatorBeforeTheInitiator)
{
  // Seven little-endian 32-bit integers, 28 bytes: participant 2, count 3, ids 1, 2 and 7,
  // aggregator 2, initiator 1. The explicit length is needed because the literal holds zero bytes;
  // without it the string would end after the first byte.
  const std::string expected("\x02\x00\x00\x00"
                             "\x03\x00\x00\x00"
                             "\x01\x00\x00\x00\x02\x00\x00\x00\x07\x00\x00\x00"
                             "\x02\x00\x00\x00"
                             "\x01\x00\x00\x00",
                             28);
  std::ostringstream out;
  EXPECT_EQ(threeParties().save(out), 28);
  EXPECT_EQ(out.str(), expected);

  std::istringstream in(expected);
  MultiPartyConfig loaded;
  EXPECT_EQ(loaded.load(in), 28);
  EXPECT_EQ(loaded, threeParties());
}

TEST(MultiPartyConfigTest, RefusedLoadLeavesTheRecordUnchanged)
{
  const std::string good = savedBytes(threeParties());
  // The count takes up bytes 4 to 7, lowest first. Setting byte 7 to 0xff gives 0xff000003,
  // negative as a signed integer; setting byte 6 to 0x10 gives 0x00100003, or 1048579.
  std::string negativeCount = good;
  negativeCount[7] = '\xff';
  std::string hugeCount = good;
  hugeCount[6] = '\x10'; // about a million key owners
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated", good.substr(0, good.size() - 1)},
      {"negative count", negativeCount},
      {"count above the bound", hugeCount},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    MultiPartyConfig target;
    // A value other than the default, so a loader that clears the record before reading is
    // noticed.
    target.keyOwnersIds = {4};
    const MultiPartyConfig before = target;
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::exception);
    EXPECT_EQ(target, before);
  }
}

TEST(MultiPartyConfigTest, JsonRoundTripIncludingNoKeyOwners)
{
  MultiPartyConfig noOwners;
  noOwners.participantId = 4;
  noOwners.initiatorId = 3;
  for (const MultiPartyConfig& saved : {threeParties(), noOwners}) {
    JsonWrapper jw;
    jw.init();
    saved.toJson(jw, "mp.");
    EXPECT_EQ(jw.getInt("mp.participant_id"), saved.participantId);
    EXPECT_EQ(jw.getInt("mp.initiator_id"), saved.initiatorId);
    EXPECT_EQ(jw.getInt("mp.aggregator_id"), saved.aggregatorId);
    MultiPartyConfig loaded;
    // An old entry that loading must replace; with no owners saved, the list has to end up empty.
    loaded.keyOwnersIds = {99};
    loaded.fromJson(jw, "mp.");
    EXPECT_EQ(loaded, saved);
  }

  // Without a prefix the keys stand bare.
  JsonWrapper jw;
  jw.init();
  threeParties().toJson(jw);
  EXPECT_EQ(jw.getIntArray("key_owners_ids"), (std::vector<int>{1, 2, 7}));
}

TEST(MultiPartyConfigTest, JsonNeedsAnInitializedWrapper)
{
  JsonWrapper jw;
  MultiPartyConfig mp;
  // ThrowsMessage takes a callable, hence the lambdas. The wrapper was built without init(), and
  // both directions must refuse it.
  EXPECT_THAT([&] { mp.toJson(jw); },
              ThrowsMessage<assert_error>(EndsWith("toJson: Assertion failed: jw.isInitialized()")));
  EXPECT_THAT([&] { mp.fromJson(jw); },
              ThrowsMessage<assert_error>(EndsWith("fromJson: Assertion failed: jw.isInitialized()")));
}

TEST(MultiPartyConfigTest, JsonKeyOwnersAreAnArrayOfIntegers)
{
  const std::string refused =
      "MultiPartyConfig::fromJson: key_owners_ids must be an array of integers";
  struct Case
  {
    const char* owners; // JSON text
    std::vector<int> ids; // when accepted
    bool accepted;
  };
  // Items are judged by content: the numeric strings of a numbered object pass, while text,
  // fractions and nested values do not. A lone value is refused even when it is a number.
  const std::vector<Case> cases = {
      {"[1, 2, 7]", {1, 2, 7}, true},
      {"{\"0\": \"4\", \"1\": \"5\"}", {4, 5}, true}, // as toJson writes them
      {"[]", {}, true},
      {"\"5\"", {}, false},
      {"5", {}, false},
      {"[{}, {}]", {}, false},
      {"[1, \"x\"]", {}, false},
      {"[1, [2]]", {}, false},
      {"[1.5]", {}, false},
      {"{\"0\": \"4\", \"1\": {}}", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owners);
    JsonWrapper jw;
    // The other three fields are valid in every case, so a refusal can only come from the owners.
    jw.load(std::string("{\"key_owners_ids\": ") + c.owners +
            ", \"participant_id\": 2, \"aggregator_id\": 2, \"initiator_id\": 1}");
    MultiPartyConfig target = threeParties();
    if (c.accepted) {
      target.fromJson(jw);
      EXPECT_EQ(target.keyOwnersIds, c.ids);
      EXPECT_EQ(target.initiatorId, 1);
      continue;
    }
    // In [1, "x"] the first item is good, so ids must be gathered apart from the target for it to
    // stay unchanged.
    EXPECT_THAT([&] { target.fromJson(jw); }, ThrowsMessage<std::runtime_error>(refused));
    EXPECT_EQ(target, threeParties());
  }
}
