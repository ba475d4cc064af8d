/*
 * Stores, prints, saves and compares the roles of a multi-party setup. Role questions are answered
 * by comparing ids, with key owners found by searching the list. The record has two external
 * forms, binary and JSON, and both readers fill a temporary object that replaces the current one
 * only as the last step on the fields. The binary form depends on field order, while the JSON form
 * depends on key names.
 */
#include "hebase/MultiPartyConfig.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/WrittenBytes.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace vostrine {

namespace {

// Upper bound on the owner count for both readers, so a damaged or hostile count is refused
// instead of being read in full.
const int MAX_SAVED_KEY_OWNERS = 100000;

/// The ids of a JSON array (or of the object of indexed keys that toJson
/// writes) at key, its count bounded as the binary form bounds it. A single
/// value, or an element that is no integer, is refused: skipping it would
/// read as fewer owners.
std::vector<int> readKeyOwnersIds(const JsonWrapper& jw, const std::string& key)
{
  const JsonSubtree root = jw.getRoot();
  const std::vector<JsonSubtree> elements = root.getArrayChild(key);
  const auto notAnArray = [&] {
    return std::runtime_error("MultiPartyConfig::fromJson: " + key +
                              " must be an array of integers");
  };
  // A lone value such as 7 yields no array elements but does have text, which tells it apart from
  // an empty array.
  if (elements.empty() && !root.getString(key).empty())
    throw notAnArray();
  // Clamping comes before the narrowing cast so that a huge count cannot wrap into range:
  // 4294967297 elements would cast to 1, but are clamped to 2147483647 and fail the check against
  // 100000.
  const size_t numOwners = std::min<size_t>(elements.size(), INT32_MAX);
  BinIoUtils::checkInt32Range(static_cast<int32_t>(numOwners), 0, MAX_SAVED_KEY_OWNERS);
  std::vector<int> ids;
  ids.reserve(elements.size());
  for (const JsonSubtree& element : elements) {
    // The empty key addresses the element itself, not a child of it.
    if (!element.doesIntExist(""))
      throw notAnArray();
    ids.push_back(element.getInt(""));
  }
  return ids;
}

} // namespace

// A linear search in which duplicates make no difference, whereas numKeyOwners() counts them: {3,
// 3} counts as 2. The default participantId of -1 is an owner only if -1 is listed.
bool MultiPartyConfig::isIdKeyOwner(int id) const
{
  return std::find(keyOwnersIds.begin(), keyOwnersIds.end(), id) != keyOwnersIds.end();
}

void MultiPartyConfig::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  // This level suppresses the title too; the other levels all print the same text.
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  out << "Participant Id: " << participantId << std::endl;
  out << "Is key-owner: " << PrintUtils::boolToString(isKeyOwner()) << std::endl;
  out << "Is initiator: " << PrintUtils::boolToString(isInitiator()) << std::endl;
  out << "Is aggregator: " << PrintUtils::boolToString(isAggregator()) << std::endl;
  out << "Number of key-owners: " << numKeyOwners() << std::endl;
  out << "Key-owners IDs: ";
  PrintUtils::printVectorFull(out, keyOwnersIds, false);
  out << std::endl;
  out << "Initiator ID: " << initiatorId << std::endl;
  out << "Aggregator ID: " << aggregatorId << std::endl;
}

std::streamoff MultiPartyConfig::save(std::ostream& stream) const
{
  return countWrittenBytes(stream, [&](std::ostream& out) {
    // load() reads in exactly this order, with the aggregator before the initiator, unlike the
    // field declarations. A change here must be matched there.
    BinIoUtils::writeInt32(out, participantId);
    BinIoUtils::writeInt32Vector(out, keyOwnersIds);
    BinIoUtils::writeInt32(out, aggregatorId);
    BinIoUtils::writeInt32(out, initiatorId);
  });
}

std::streamoff MultiPartyConfig::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  MultiPartyConfig loaded;
  loaded.participantId = BinIoUtils::readInt32(in);
  loaded.keyOwnersIds = BinIoUtils::readInt32Vector(in, MAX_SAVED_KEY_OWNERS);
  loaded.aggregatorId = BinIoUtils::readInt32(in);
  loaded.initiatorId = BinIoUtils::readInt32(in);
  *this = std::move(loaded);
  // The result is the number of bytes consumed, taken as the difference of two stream positions.
  return std::streamoff(in.tellg()) - start;
}

void MultiPartyConfig::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  // The prefix is joined as it stands, with no separator added: "mp_" gives "mp_key_owners_ids".
  // fromJson() must be given the same prefix.
  jw.setIntArray(prefix + "key_owners_ids", keyOwnersIds);
  jw.setInt(prefix + "participant_id", participantId);
  jw.setInt(prefix + "aggregator_id", aggregatorId);
  jw.setInt(prefix + "initiator_id", initiatorId);
}

void MultiPartyConfig::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  MultiPartyConfig read;
  // An empty list is written as no key at all, so a missing key reads as empty.
  const std::string ownersKey = prefix + "key_owners_ids";
  if (jw.doesKeyExist(ownersKey))
    read.keyOwnersIds = readKeyOwnersIds(jw, ownersKey);
  // Unlike the owners list, these three are requested without first testing that the key exists.
  read.participantId = jw.getInt(prefix + "participant_id");
  read.aggregatorId = jw.getInt(prefix + "aggregator_id");
  read.initiatorId = jw.getInt(prefix + "initiator_id");
  *this = std::move(read);
}

bool MultiPartyConfig::operator==(const MultiPartyConfig& other) const
{
  return keyOwnersIds == other.keyOwnersIds && initiatorId == other.initiatorId &&
         aggregatorId == other.aggregatorId && participantId == other.participantId;
}

} // namespace vostrine
