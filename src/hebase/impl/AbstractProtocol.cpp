/*
 * Drives a multi-party protocol one round at a time and checks the messages that pass between
 * participants. executeNextRound validates the round number, the messages and their senders, runs
 * the subclass's executeRound and then advances. Roles decide which messages a participant
 * accepts. Because its own messages are refused as input, a participant keeps those meant for
 * itself in messagesToMyself, keyed by round. The round counter, the role set and that map are the
 * state the methods share.
 */
#include "hebase/impl/AbstractProtocol.h"

#include "hebase/HeContext.h"

#include <stdexcept>

namespace vostrine {

namespace {

const char* const NOT_MULTI_PARTY = "This HE context is not multi-party";

std::string joinRoles(const std::set<MultiPartyRole>& roles, const std::string& separator)
{
  std::string text;
  // The set is ordered, so the text does not depend on the order in which roles were added.
  for (MultiPartyRole role : roles) {
    if (!text.empty())
      text += separator;
    text += AbstractProtocol::protocolRoleToString(role);
  }
  return text;
}

} // namespace

AbstractProtocol::AbstractProtocol(const HeContext& he) : he(he)
{
  // Throws for a context that is not multi-party, so no protocol object can be built on one.
  const MultiPartyConfig& config = getMultiPartyConfig();
  // The key-owner role has to come first, since addRole refuses the initiator role to a
  // participant without it.
  if (config.isKeyOwner())
    addRole(MP_KEY_OWNER);
  if (config.isInitiator())
    addRole(MP_INITIATOR);
}

AbstractProtocol::~AbstractProtocol() = default;

const MultiPartyConfig& AbstractProtocol::getMultiPartyConfig() const
{
  if (!he.isMultiParty())
    throw std::runtime_error(NOT_MULTI_PARTY);
  return *he.getHeConfigRequirement().multiPartyConfig;
}

std::string AbstractProtocol::protocolTypeToString(ProtocolType type)
{
  switch (type) {
  case PROTOCOL_INIT:
    return "INIT";
  case PROTOCOL_DECRYPT:
    return "DECRYPT";
  }
  // Reached only for a value outside the cases above. With no default label, compilers can warn
  // when a new enumerator is not handled.
  return "INVALID-PROTOCOL-TYPE";
}

std::string AbstractProtocol::protocolRoleToString(MultiPartyRole role)
{
  switch (role) {
  case MP_KEY_OWNER:
    return "KEY-OWNER";
  case MP_INITIATOR:
    return "INITIATOR";
  case MP_AGGREGATOR:
    return "AGGREGATOR";
  case MP_CIPHERTEXT_HOLDER:
    return "CIPHERTEXT-HOLDER";
  case MP_PLAINTEXT_AGGREGATOR:
    return "PLAINTEXT-AGGREGATOR";
  }
  return "INVALID-ROLE-TYPE";
}

// ----- Rounds -----

bool AbstractProtocol::executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                        const std::vector<ProtocolMessage>& inputMessages)
{
  // Printed before the checks, so a round that is then refused still shows its state.
  reportCurrentState(std::cout);
  validateRoundNumber();
  validateInputMessages(inputMessages);
  validateInputSenders(inputMessages);
  const bool result = executeRound(currentRound, outputMessages, inputMessages);
  // Skipped when a check or executeRound throws, which leaves the round number alone. A false
  // result does not hold the round back.
  advanceRound();
  return result;
}

void AbstractProtocol::resetProtocol()
{
  // Rounds count from 1. Roles are kept, including temporary ones, which removeAllTempRoles drops.
  currentRound = 1;
  messagesToMyself.clear();
}

void AbstractProtocol::validateRoundNumber() const
{
  // In a protocol of 6 rounds a counter of 7 means finished, and further calls throw until
  // resetProtocol.
  if (currentRound < 1 || currentRound > totalNumberOfRounds)
    throw std::runtime_error(
      "The current round number is out of range. The protocol has already finished or an "
      "unexpected error occurred. Current round number: " +
      std::to_string(currentRound) +
      ", total number of rounds in the protocol: " + std::to_string(totalNumberOfRounds));
}

// ----- Message checks -----

void AbstractProtocol::invalidMessage(const ProtocolMessage& message, const std::string& error) const
{
  std::string text = "The given message is invalid.";
  if (!error.empty())
    text += "\n Error message: " + error;
  text += message.getMetadataAsString(false);
  // The callers have no return after calling this function and rely on it always throwing.
  throw std::invalid_argument(text);
}

// Throws on the first failed test, so the order of the tests decides which error is reported. Who
// may send in a given round is left to validateInputSenders.
void AbstractProtocol::validateInputMessage(const ProtocolMessage& message) const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  if (message.getSourceParticipantId() == config.participantId)
    invalidMessage(message,
                   "AbstractProtocol::validateMessageMetadata - The message was created by the "
                   "participant of this protocol. It should not receive it.");
  if (message.getProtocolType() != protocolType)
    invalidMessage(message,
                   "AbstractProtocol::validateMessageMetadata - The protocol type of the message "
                   "does not match the protocol type of the protocol. Protocol type of message: " +
                     protocolTypeToString(message.getProtocolType()) +
                     ", protocol type of the protocol: " + protocolTypeToString(protocolType));
  // Messages are addressed to a role, not to a participant id, so several participants can accept
  // the same message.
  if (!isRole(message.getDestinationRole()))
    invalidMessage(message,
                   "The destination role of the message does not match the roles of the current "
                   "participant. Message destination role: " +
                     protocolRoleToString(message.getDestinationRole()) +
                     ", roles of the current participant: " + joinRoles(roles, "; "));
  // The match is exact: a message for round 3 is refused in round 2 and in round 4 alike.
  if (message.getToBeReceivedOnRound() != currentRound)
    invalidMessage(message,
                   "The round number in which this message is to be received by the destination "
                   "does not match the current round number. The message should be received on "
                   "round: " +
                     std::to_string(message.getToBeReceivedOnRound()) +
                     ", the current round number:" + std::to_string(currentRound));
}

// Turns any exception into false, including the one for a context that is not multi-party. Neither
// the sender rules nor the number of messages is covered.
bool AbstractProtocol::isInputMessageValidForCurrentRound(const ProtocolMessage& message) const
{
  try {
    validateInputMessage(message);
  } catch (...) {
    return false;
  }
  return true;
}

void AbstractProtocol::validateInputMessages(const std::vector<ProtocolMessage>& messages) const
{
  for (const ProtocolMessage& message : messages)
    validateInputMessage(message);
}

// Accepts any sender by default; protocols with sender rules override it, as AbstractInitProtocol
// does.
void AbstractProtocol::validateInputSenders(const std::vector<ProtocolMessage>&) const {}

void AbstractProtocol::validateAllFrom(const std::vector<ProtocolMessage>& messages,
                                       int senderId,
                                       const std::string& senderName) const
{
  // An empty list passes, so callers that need a message must check the count themselves.
  for (const ProtocolMessage& message : messages)
    if (message.getSourceParticipantId() != senderId)
      invalidMessage(message,
                     "The message should come from the " + senderName + " (participant " +
                       std::to_string(senderId) + ").");
}

void AbstractProtocol::validateFromDistinctKeyOwners(
  const std::vector<ProtocolMessage>& messages) const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  std::set<int> seen;
  for (const ProtocolMessage& message : messages) {
    const int source = message.getSourceParticipantId();
    if (!config.isIdKeyOwner(source))
      invalidMessage(message, "The message should come from a key-owner.");
    // insert reports false for an id already present: with sources 0, 1, 0 the third message is
    // refused. Absent key owners go unnoticed here; validateMessagesFromAllKeyOwners looks for
    // them.
    if (!seen.insert(source).second)
      invalidMessage(message, "A message from this key-owner was already received in this round.");
  }
}

// Separates too few from too many. With 2 expected, 1 message returns false, 2 return true and 3
// throw.
bool AbstractProtocol::validateNumMessages(int expected,
                                           const std::vector<ProtocolMessage>& messages) const
{
  const size_t received = messages.size();
  const auto expectedSize = static_cast<size_t>(expected);
  if (received > expectedSize)
    throw std::invalid_argument(
      "AbstractProtocol::validateNumMessages - too many input messages received. Expected: " +
      std::to_string(expected) + ", received: " + std::to_string(received));
  return received == expectedSize;
}

void AbstractProtocol::validateMessagesFromAllKeyOwners(
  const std::vector<ProtocolMessage>& messages) const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  // Starts from all key owners and strikes out those heard from; erasing an id that is not in the
  // set has no effect. With owners 0, 1, 2, this participant being 0 and one message from 1, only
  // 2 is left as missing.
  std::set<int> missing(config.keyOwnersIds.begin(), config.keyOwnersIds.end());
  for (const ProtocolMessage& message : messages)
    missing.erase(message.getSourceParticipantId());
  const bool keyOwner = config.isKeyOwner();
  // A key owner never receives its own message as input, so it must not count itself as missing.
  if (keyOwner)
    missing.erase(config.participantId);
  if (missing.empty())
    return;
  std::string ids;
  for (int id : missing) {
    if (!ids.empty())
      ids += ", ";
    ids += std::to_string(id);
  }
  throw std::invalid_argument(
    std::string("AbstractProtocol::validateMessagesFromAllKeyOwners - The input messages does "
                "not contain messages from all") +
    (keyOwner ? " other" : "") + " key-owners. Missing key-owners: " + ids);
}

int AbstractProtocol::numOtherKeyOwners() const
{
  // With 3 key owners, a key owner expects 2 messages, while a participant without a key expects
  // 3.
  return getMultiPartyConfig().numKeyOwners() - (isRole(MP_KEY_OWNER) ? 1 : 0);
}

bool AbstractProtocol::validateOneMessagePerOtherKeyOwner(
  const std::vector<ProtocolMessage>& messages) const
{
  // The count comes first, so that too few messages give false instead of the missing-owner
  // exception below.
  if (!validateNumMessages(numOtherKeyOwners(), messages))
    return false;
  // With the count exact, covering every other key owner leaves no room for a duplicate or an
  // outside sender.
  validateMessagesFromAllKeyOwners(messages);
  return true;
}

void AbstractProtocol::sendMessage(ProtocolMessage message,
                                   std::vector<ProtocolMessage>& outputMessages)
{
  // The own copy is stored before the move below, which leaves the message in an unspecified
  // state. The message still goes to the output, as other participants may hold the same role.
  if (isRole(message.getDestinationRole()))
    sendMessageToMyself(message);
  outputMessages.push_back(std::move(message));
}

// ----- Roles -----

void AbstractProtocol::addRole(MultiPartyRole role)
{
  // Adding a role twice is harmless and skips the checks below.
  if (isRole(role))
    return;
  // This check and the next keep the rule that a plaintext aggregator or an initiator is also a
  // key owner, which is why removeRole refuses to take the key-owner role away.
  if (role == MP_PLAINTEXT_AGGREGATOR && !isRole(MP_KEY_OWNER))
    throw std::invalid_argument("AbstractProtocol::addRole - plaintext-aggregator which is a "
                                "non-key-owner is not supported.");
  if (role == MP_INITIATOR && !isRole(MP_KEY_OWNER))
    throw std::invalid_argument("AbstractProtocol::addRole - the participant is not a key-owner "
                                "and therefore cannot be the initiator.");
  roles.insert(role);
}

void AbstractProtocol::removeRole(MultiPartyRole role)
{
  if (!isRole(role))
    return;
  if (role == MP_KEY_OWNER)
    throw std::invalid_argument("AbstractProtocol::removeRole - cannot remove key-owner role.");
  roles.erase(role);
}

void AbstractProtocol::removeAllTempRoles()
{
  // The key-owner and initiator roles come from the configuration and stay. Roles not held are
  // ignored by removeRole, so this may be called at any time.
  removeRole(MP_AGGREGATOR);
  removeRole(MP_CIPHERTEXT_HOLDER);
  removeRole(MP_PLAINTEXT_AGGREGATOR);
}

// ----- Messages to myself -----

void AbstractProtocol::sendMessageToMyself(const ProtocolMessage& message, int round)
{
  // Here -1 stands for the round named in the message itself, whereas in receiveMessageFromMyself
  // it stands for the current round.
  if (round == -1)
    round = message.getToBeReceivedOnRound();
  if (round < 1 || round > totalNumberOfRounds)
    throw std::runtime_error("AbstractProtocol::sendMessageToMyself - round number is invalid.");
  // At most one message per round; a second one is refused rather than replacing the first.
  if (existsMessageFromMyself(round))
    throw std::runtime_error("AbstractProtocol::sendMessageToMyself - there is already exist a "
                             "message from the participant to itself for the given round.");
  messagesToMyself[round] = std::make_shared<ProtocolMessage>(message);
}

bool AbstractProtocol::existsMessageFromMyself(int round) const
{
  return messagesToMyself.count(round) > 0;
}

ProtocolMessage& AbstractProtocol::receiveMessageFromMyself(int round) const
{
  if (round == -1)
    round = currentRound;
  const auto it = messagesToMyself.find(round);
  if (it == messagesToMyself.end())
    throw std::runtime_error("AbstractProtocol::receiveMessageFromMyself - there doesn't exist a "
                             "message from the participant to itself for the current round.");
  // The message stays stored after reading, and it is returned by non-const reference so that
  // callers can change it in place, as distributeContextId does with the context id.
  return *it->second;
}

// ----- Printing -----

void AbstractProtocol::reportCurrentState(std::ostream& out) const { debugPrint("", verbosity, out); }

void AbstractProtocol::debugPrint(const std::string& title, Verbosity v, std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  out << (title.empty() ? "Protocol:" : title) << std::endl;
  out << "Current round: ";
  // The counter passes the total once the last round is done.
  if (currentRound > totalNumberOfRounds)
    out << "the protocol already finished";
  else
    out << currentRound << " out of " << totalNumberOfRounds;
  out << std::endl;
  // Lower levels stop after the title and the round.
  if (v >= VERBOSITY_REGULAR) {
    out << "Protocol type: " << protocolTypeToString(protocolType) << std::endl;
    out << "Participant roles: " << joinRoles(roles, ", ") << std::endl;
    out << "Participant ID: " << getParticipantId() << std::endl;
  }
  out << std::endl;
}

} // namespace vostrine
