#include "hebase/mockup/MockupInitProtocol.h"

#include <stdexcept>

namespace vostrine {

MockupInitProtocol::MockupInitProtocol(HeContext& he) : AbstractInitProtocol(he)
{
  setTotalNumberOfRounds(6);
}

MockupInitProtocol::~MockupInitProtocol() = default;

ProtocolMessage MockupInitProtocol::newMessage(MultiPartyRole destination) const
{
  return ProtocolMessage(getHeContext(), getProtocolType(), destination, getCurrentRound() + 1);
}

int MockupInitProtocol::numOtherKeyOwners() const
{
  return getMultiPartyConfig().numKeyOwners() - (isRole(MP_KEY_OWNER) ? 1 : 0);
}

bool MockupInitProtocol::executeRound(int round,
                                      std::vector<ProtocolMessage>& out,
                                      const std::vector<ProtocolMessage>& in)
{
  out.clear();
  switch (round) {
  case 1:
    return executeRoundOne(out, in);
  case 2:
    return executeRoundTwo(out, in);
  case 3:
    return executeRoundThree(out, in);
  case 4:
    return executeRoundFour(out, in);
  case 5:
    return executeRoundFive(out, in);
  case 6:
    return executeRoundSix(out, in);
  default:
    throw std::runtime_error("MockupInitProtocol::executeRound - Invalid round number.");
  }
}

bool MockupInitProtocol::executeRoundOne(std::vector<ProtocolMessage>& out,
                                         const std::vector<ProtocolMessage>& in)
{
  validateNumMessages(0, in);
  if (!isRole(MP_INITIATOR))
    return true;
  ProtocolMessage message = newMessage(MP_KEY_OWNER);
  sendMessageToMyself(message);
  out.push_back(std::move(message));
  return true;
}

bool MockupInitProtocol::executeRoundTwo(std::vector<ProtocolMessage>& out,
                                         const std::vector<ProtocolMessage>& in)
{
  if (!isRole(MP_KEY_OWNER))
    return true;
  if (isRole(MP_INITIATOR))
    receiveMessageFromMyself(2);
  else if (!validateNumMessages(1, in))
    return false;
  ProtocolMessage message = newMessage(MP_AGGREGATOR);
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
  if (!validateNumMessages(numOtherKeyOwners(), in))
    return false;
  validateMessagesFromAllKeyOwners(in);
  ProtocolMessage message = newMessage(MP_KEY_OWNER);
  if (isRole(MP_KEY_OWNER))
    sendMessageToMyself(message);
  out.push_back(std::move(message));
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
  ProtocolMessage message = newMessage(MP_AGGREGATOR);
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(message);
  out.push_back(std::move(message));
  return true;
}

bool MockupInitProtocol::executeRoundFive(std::vector<ProtocolMessage>& out,
                                          const std::vector<ProtocolMessage>& in)
{
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!validateNumMessages(numOtherKeyOwners(), in))
    return false;
  validateMessagesFromAllKeyOwners(in);
  if (isRole(MP_KEY_OWNER))
    receiveMessageFromMyself(5);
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
