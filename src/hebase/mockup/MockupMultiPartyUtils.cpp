/*
 * Creates the mockup protocol objects and messages, each bound to the context these utilities were
 * made from. Every creation first checks that the pointer it needs is set, so a wrong getter form
 * ends in an exception, not a null dereference.
 */
#include "hebase/mockup/MockupMultiPartyUtils.h"

#include "hebase/mockup/MockupDecryptProtocol.h"
#include "hebase/mockup/MockupInitProtocol.h"
#include "hebase/mockup/MockupProtocolMessage.h"

#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

// A const void pointer lets one check serve both the modifiable and the constant context.
void requireContext(const void* he, const char* form)
{
  if (he == nullptr)
    throw std::runtime_error(std::string("MockupMultiPartyUtils: this protocol object needs "
                                         "utilities obtained from the ") +
                             form + " getMultiPartyUtils() of the context");
}

} // namespace

// Leaves constHe null, so utilities made this way create init protocols but throw for decrypt
// protocols and messages.
MockupMultiPartyUtils::MockupMultiPartyUtils(HeContext& he) : modifiableHe(&he) {}

MockupMultiPartyUtils::MockupMultiPartyUtils(const HeContext& he) : constHe(&he) {}

std::shared_ptr<AbstractInitProtocol> MockupMultiPartyUtils::createAbstractInitProtocol()
{
  requireContext(modifiableHe, "modifiable");
  return std::make_shared<MockupInitProtocol>(*modifiableHe);
}

std::shared_ptr<AbstractDecryptProtocol> MockupMultiPartyUtils::createAbstractDecryptProtocol()
  const
{
  requireContext(constHe, "constant");
  return std::make_shared<MockupDecryptProtocol>(*constHe);
}

std::shared_ptr<AbstractProtocolMessage> MockupMultiPartyUtils::createAbstractProtocolMessage()
  const
{
  requireContext(constHe, "constant");
  return std::make_shared<MockupProtocolMessage>(*constHe);
}

} // namespace vostrine
