/*
 * Wraps a backend message made by the context's multi-party utilities and forwards printing,
 * saving and loading to it. A message is either filled by the four-argument constructor or created
 * empty and then loaded, as the registered loader does. Copies clone the backend message and moves
 * take it over, so forwarding and copying go through getImpl(), which refuses a handle emptied by
 * a move.
 */
#include "hebase/ProtocolMessage.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyUtils.h"
#include "hebase/utils/Assert.h"

#include <stdexcept>

namespace vostrine {

namespace {

std::shared_ptr<Saveable> loadMessage(const HeContext& he,
                                      const SaveableHeader& header,
                                      std::istream& in)
{
  // The header has already been consumed by the time a loader runs, so it is handed on and only
  // the rest of the record is read here.
  auto message = std::make_shared<ProtocolMessage>(he);
  message->loadAfterLoadingHeader(in, header);
  return message;
}

const bool registered = Saveable::internalRegisterSaveable("ProtocolMessage", &loadMessage);

} // namespace

ProtocolMessage::ProtocolMessage(const HeContext& he)
    : impl(he.getMultiPartyUtils()->createAbstractProtocolMessage())
{}

ProtocolMessage::ProtocolMessage(const HeContext& he,
                                 ProtocolType protocolType,
                                 MultiPartyRole destinationRole,
                                 int toBeReceivedOnRound)
    : ProtocolMessage(he)
{
  // Must precede the participant id lookup below, which dereferences multiPartyConfig.
  if (!he.isMultiParty())
    throw std::runtime_error("This HE context is not multi-party");
  impl->setProtocolType(protocolType);
  impl->setDestinationRole(destinationRole);
  impl->setToBeReceivedOnRound(toBeReceivedOnRound);
  impl->setSourceParticipantId(he.getHeConfigRequirement().multiPartyConfig->participantId);
}

ProtocolMessage::ProtocolMessage(const ProtocolMessage& src)
    : Saveable(src), impl(src.getImpl().doClone())
{}

ProtocolMessage& ProtocolMessage::operator=(const ProtocolMessage& src)
{
  if (this != &src) {
    Saveable::operator=(src);
    // Sharing the pointer instead of cloning would let a change through one handle show in the
    // other.
    impl = src.getImpl().doClone();
  }
  return *this;
}

// The base part is copied, since src is an lvalue here; only the shared_ptr is moved, which leaves
// src.impl null.
ProtocolMessage::ProtocolMessage(ProtocolMessage&& src) noexcept
    : Saveable(src), impl(std::move(src.impl))
{}

ProtocolMessage& ProtocolMessage::operator=(ProtocolMessage&& src) noexcept
{
  if (this != &src) {
    Saveable::operator=(src);
    impl = std::move(src.impl);
  }
  return *this;
}

ProtocolMessage::~ProtocolMessage() = default;

AbstractProtocolMessage& ProtocolMessage::getImpl()
{
  always_assert_msg(impl != nullptr, "the message was moved away");
  return *impl;
}

const AbstractProtocolMessage& ProtocolMessage::getImpl() const
{
  always_assert_msg(impl != nullptr, "the message was moved away");
  return *impl;
}

void ProtocolMessage::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out)
  const
{
  getImpl().debugPrint(title, verbosity, out);
}

int ProtocolMessage::getContextId() const { return getHeContext().getContextId(); }

void ProtocolMessage::saveImpl(std::ostream& out) const { getImpl().save(out); }

void ProtocolMessage::loadImpl(std::istream& in) { getImpl().load(in); }

} // namespace vostrine
