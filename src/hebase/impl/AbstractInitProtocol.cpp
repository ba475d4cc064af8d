/*
 * Wraps the backend's executeRound with the agreement on one common context id. In round 1 the
 * initiator draws the id, stamps it on its output and keeps it in a message to itself; at the
 * start of round 2 each participant installs it before the backend's code runs. Sender checks tie
 * the later rounds to the participants that may speak in them.
 */
#include "hebase/impl/AbstractInitProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"

#include <stdexcept>

namespace vostrine {

AbstractInitProtocol::AbstractInitProtocol(HeContext& he) : AbstractProtocol(he), modifiableHe(he)
{
  setProtocolType(PROTOCOL_INIT);
  const MultiPartyConfig& config = getMultiPartyConfig();
  // The initiator itself would already fail in the base constructor's addRole; this check makes
  // the other participants refuse the same configuration.
  if (!config.isIdKeyOwner(config.initiatorId))
    throw std::invalid_argument(
      "AbstractInitProtocol::AbstractInitProtocol - Initiator must be a key-owner.");
  if (config.isAggregator())
    addRole(MP_AGGREGATOR);
}

AbstractInitProtocol::~AbstractInitProtocol() = default;

void AbstractInitProtocol::validateInputSenders(const std::vector<ProtocolMessage>& messages) const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  switch (getCurrentRound()) {
  case 2:
    validateAllFrom(messages, config.initiatorId, "initiator");
    break;
  case 3:
  case 5:
    validateFromDistinctKeyOwners(messages);
    break;
  case 4:
  case 6:
    validateAllFrom(messages, config.aggregatorId, "aggregator");
    break;
  default:
    break;
  }
}

bool AbstractInitProtocol::executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                            const std::vector<ProtocolMessage>& inputMessages)
{
  reportCurrentState(std::cout);
  validateRoundNumber();
  validateInputMessages(inputMessages);
  validateInputSenders(inputMessages);
  const int round = getCurrentRound();
  // Installed before executeRound, so the backend's round 2 code already runs under the common id.
  if (round == 2)
    installContextId(inputMessages);
  const bool result = executeRound(round, outputMessages, inputMessages);
  // Must follow executeRound, which produces the one output message that gets stamped.
  if (round == 1 && isRole(MP_INITIATOR))
    distributeContextId(outputMessages);
  advanceRound();
  return result;
}

void AbstractInitProtocol::installContextId(const std::vector<ProtocolMessage>& inputMessages)
{
  // validateInputMessage refuses a participant's own messages, so the initiator reads the id from
  // the message it kept for itself.
  if (isRole(MP_INITIATOR)) {
    modifiableHe.setContextId(receiveMessageFromMyself(2).getImpl().getContextId());
    return;
  }
  always_assert_msg(inputMessages.size() == 1,
                    "Init protocol first round output is not of the expected form. Number of "
                    "messages: " +
                      std::to_string(inputMessages.size()) + ". Expected: 1.");
  modifiableHe.setContextId(inputMessages.front().getImpl().getContextId());
}

void AbstractInitProtocol::distributeContextId(std::vector<ProtocolMessage>& outputMessages)
{
  const int id = drawRandomContextId();
  always_assert_msg(outputMessages.size() == 1,
                    "Init protocol first round output is not of the expected form.");
  outputMessages.front().getImpl().setContextId(id);
  // Only one message to oneself may exist per round, so one already left by the backend's round 1
  // is stamped in place.
  if (existsMessageFromMyself(2)) {
    receiveMessageFromMyself(2).getImpl().setContextId(id);
  } else {
    ProtocolMessage toMyself(getHeContext(), getProtocolType(), MP_AGGREGATOR, 2);
    toMyself.getImpl().setContextId(id);
    sendMessageToMyself(toMyself, 2);
  }
  const MultiPartyConfig& config = getMultiPartyConfig();
  // An aggregator without a key gets its own message, because receivers refuse messages addressed
  // to a role they do not hold.
  if (!config.isIdKeyOwner(config.aggregatorId)) {
    ProtocolMessage toAggregator(getHeContext(), getProtocolType(), MP_AGGREGATOR, 2);
    toAggregator.getImpl().setContextId(id);
    outputMessages.push_back(std::move(toAggregator));
  }
}

} // namespace vostrine
