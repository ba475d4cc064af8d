#include "hebase/mockup/MockupMultiPartyUtils.h"

#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

[[noreturn]] void refuseUnavailable()
{
  throw std::runtime_error("Multi-party protocols are not available yet");
}

void requireContext(const void* he, const char* form)
{
  if (he == nullptr)
    throw std::runtime_error(std::string("MockupMultiPartyUtils: this protocol object needs "
                                         "utilities obtained from the ") +
                             form + " getMultiPartyUtils() of the context");
}

} // namespace

MockupMultiPartyUtils::MockupMultiPartyUtils(HeContext& he) : modifiableHe(&he) {}

MockupMultiPartyUtils::MockupMultiPartyUtils(const HeContext& he) : constHe(&he) {}

std::shared_ptr<AbstractInitProtocol> MockupMultiPartyUtils::createAbstractInitProtocol()
{
  requireContext(modifiableHe, "modifiable");
  refuseUnavailable();
}

std::shared_ptr<AbstractDecryptProtocol> MockupMultiPartyUtils::createAbstractDecryptProtocol()
  const
{
  requireContext(constHe, "constant");
  refuseUnavailable();
}

std::shared_ptr<AbstractProtocolMessage> MockupMultiPartyUtils::createAbstractProtocolMessage()
  const
{
  requireContext(constHe, "constant");
  refuseUnavailable();
}

} // namespace vostrine
