/*
 * Carries decryption shares beside the base message and copies them in when they are set.
 */
#include "hebase/mockup/MockupProtocolMessage.h"

namespace vostrine {

MockupProtocolMessage::MockupProtocolMessage(const HeContext& he) : AbstractProtocolMessage(he) {}

MockupProtocolMessage::~MockupProtocolMessage() = default;

std::shared_ptr<AbstractProtocolMessage> MockupProtocolMessage::doClone() const
{
  return std::make_shared<MockupProtocolMessage>(*this);
}

void MockupProtocolMessage::setCiphertextsShares(const std::vector<CTile>& shares)
{
  // The getter returns a reference to this same vector, so it may come back as the argument.
  if (&shares != &ciphertextsShares)
    ciphertextsShares = shares;
}

} // namespace vostrine
