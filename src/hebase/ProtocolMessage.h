#ifndef VOSTRINE_HEBASE_PROTOCOLMESSAGE_H
#define VOSTRINE_HEBASE_PROTOCOLMESSAGE_H

#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/utils/Saveable.h"

#include <memory>
#include <string>

namespace vostrine {

/// A message of a multi-party protocol, saved and loaded as "ProtocolMessage"
/// (header, then the backend record; no metadata section). It owns a backend
/// message made by its context's multi-party utilities.
class ProtocolMessage : public Saveable
{
public:
  /// An empty message, to be loaded.
  explicit ProtocolMessage(const HeContext& he);
  /// A message from this participant (the configuration's participant id);
  /// refuses a context without a multi-party configuration.
  ProtocolMessage(const HeContext& he,
                  ProtocolType protocolType,
                  MultiPartyRole destinationRole,
                  int toBeReceivedOnRound);

  /// Copies hold a clone of the backend message.
  ProtocolMessage(const ProtocolMessage& src);
  ProtocolMessage& operator=(const ProtocolMessage& src);
  /// The moved-from handle holds no backend message.
  ProtocolMessage(ProtocolMessage&& src) noexcept;
  ProtocolMessage& operator=(ProtocolMessage&& src) noexcept;
  ~ProtocolMessage() override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The id of the message's context (the saved header's), not the message's
  /// context-id field.
  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "ProtocolMessage"; }

  ProtocolType getProtocolType() const { return getImpl().getProtocolType(); }
  int getSourceParticipantId() const { return getImpl().getSourceParticipantId(); }
  MultiPartyRole getDestinationRole() const { return getImpl().getDestinationRole(); }
  int getToBeReceivedOnRound() const { return getImpl().getToBeReceivedOnRound(); }
  std::string getMetadataAsString(bool singleLine) const
  {
    return getImpl().getMetadataAsString(singleLine);
  }
  const HeContext& getHeContext() const { return getImpl().getHeContext(); }

  /// The backend message, for the protocols (context id, payloads, shares).
  AbstractProtocolMessage& getImpl();
  const AbstractProtocolMessage& getImpl() const;

private:
  std::shared_ptr<AbstractProtocolMessage> impl;
};

} // namespace vostrine

#endif
