/*
 * Passes empty messages through six rounds: initiator to key owners, owners to aggregator,
 * aggregator to owners, owners back to the aggregator, aggregator to owners, and a last check of
 * arrival. A party without the role a round asks for returns true and sends nothing. One that
 * holds both the sending and the receiving role hands the message to itself instead of finding it
 * among the incoming ones, so the expected counts depend on its roles.
 */
#include "hebase/mockup/MockupInitProtocol.h"
#include "seal/util/forksafestatic.h"

namespace vostrine {

MockupInitProtocol::MockupInitProtocol(HeContext& he) : AbstractInitProtocol(he)
{
  setTotalNumberOfRounds(6);
}

MockupInitProtocol::~MockupInitProtocol() = default;

ProtocolMessage MockupInitProtocol::newMessage(MultiPartyRole destination) const
{
  // Adding 1 gives the message the number of the round that reads it: one made in round one is
  // fetched with receiveMessageFromMyself(2).
  return ProtocolMessage(getHeContext(), getProtocolType(), destination, getCurrentRound() + 1);
}

bool MockupInitProtocol::executeRound(int round,
                                      std::vector<ProtocolMessage>& out,
                                      const std::vector<ProtocolMessage>& in)
{
  static constinit seal::util::ForkSafeStatic<RoundFunctions<MockupInitProtocol>> rounds;
  const auto& functions = rounds.get([] {
    return RoundFunctions<MockupInitProtocol>{
        &MockupInitProtocol::executeRoundOne,   &MockupInitProtocol::executeRoundTwo,
        &MockupInitProtocol::executeRoundThree, &MockupInitProtocol::executeRoundFour,
        &MockupInitProtocol::executeRoundFive,  &MockupInitProtocol::executeRoundSix};
  });
  return executeRoundFunction(*this, functions, "MockupInitProtocol", round, out, in);
}

bool MockupInitProtocol::executeRoundOne(std::vector<ProtocolMessage>& out,
                                         const std::vector<ProtocolMessage>& in)
{
  validateNumMessages(0, in);
  if (!isRole(MP_INITIATOR))
    return true;
  ProtocolMessage message = newMessage(MP_KEY_OWNER);
  // Must come before the move below, which leaves message without its content.
  sendMessageToMyself(message);
  out.push_back(std::move(message));
  return true;
}

bool MockupInitProtocol::executeRoundTwo(std::vector<ProtocolMessage>& out,
                                         const std::vector<ProtocolMessage>& in)
{
  if (!isRole(MP_KEY_OWNER))
    return true;
  // An initiator that is also a key owner takes its own message from round one; any other owner
  // needs exactly one incoming message.
  if (isRole(MP_INITIATOR))
    receiveMessageFromMyself(2);
  else if (!validateNumMessages(1, in))
    return false;
  ProtocolMessage message = newMessage(MP_AGGREGATOR);
  // There is a single destination, so the message goes either to this party itself or out, not
  // both.
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(message);
  else
    out.push_back(std::move(message));
  return true;
}

bool MockupInitProtocol::executeRoundThree(std::vector<ProtocolMessage>& out,
                                           const std::vector<ProtocolMessage>& in)
{
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!validateOneMessagePerOtherKeyOwner(in))
    return false;
  sendMessage(newMessage(MP_KEY_OWNER), out);
  return true;
}

bool MockupInitProtocol::executeRoundFour(std::vector<ProtocolMessage>& out,
                                          const std::vector<ProtocolMessage>& in)
{
  if (!isRole(MP_KEY_OWNER))
    return true;
  if (isRole(MP_AGGREGATOR)) {
    receiveMessageFromMyself(4);
  } else if (!validateNumMessages(1, in)) {
    return false;
  }
  // The aggregator's message carries nothing the mockup needs.
  sendMessage(newMessage(MP_AGGREGATOR), out);
  return true;
}

bool MockupInitProtocol::executeRoundFive(std::vector<ProtocolMessage>& out,
                                          const std::vector<ProtocolMessage>& in)
{
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!validateOneMessagePerOtherKeyOwner(in))
    return false;
  // The check above covers the other owners only, so an aggregator that is also an owner collects
  // its own round-four message separately.
  if (isRole(MP_KEY_OWNER))
    receiveMessageFromMyself(5);
  // Goes out without a copy for this party, which is why round six expects nothing from a key
  // owner that is also the aggregator.
  out.push_back(newMessage(MP_KEY_OWNER));
  return true;
}

bool MockupInitProtocol::executeRoundSix(std::vector<ProtocolMessage>&,
                                         const std::vector<ProtocolMessage>& in)
{
  if (isRole(MP_KEY_OWNER) && !isRole(MP_AGGREGATOR))
    return validateNumMessages(1, in);
  return true;
}

} // namespace vostrine
