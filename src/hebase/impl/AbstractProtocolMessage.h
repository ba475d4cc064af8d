#ifndef VOSTRINE_HEBASE_IMPL_ABSTRACTPROTOCOLMESSAGE_H
#define VOSTRINE_HEBASE_IMPL_ABSTRACTPROTOCOLMESSAGE_H

#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

namespace vostrine {

class HeContext;
class EncryptedData;
class CTileTensor;
class CTile;

/// The multi-party protocols. Any 32-bit number can be loaded; numbers
/// outside the list print as "INVALID-PROTOCOL-TYPE" and fail the checks.
enum ProtocolType : int32_t
{
  PROTOCOL_INIT = 0,
  PROTOCOL_DECRYPT = 1
};

/// The backend form of a protocol message: who made it, which role receives
/// it in which round, up to three encrypted payloads and a context id.
/// Payloads are shared, never modified; the context is not owned.
class AbstractProtocolMessage : public Printable
{
public:
  explicit AbstractProtocolMessage(const HeContext& he);
  /// Each present payload is copied into a new object.
  AbstractProtocolMessage(const AbstractProtocolMessage& src);
  AbstractProtocolMessage& operator=(const AbstractProtocolMessage&) = delete;
  ~AbstractProtocolMessage() override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A new message of the same class with the same content.
  virtual std::shared_ptr<AbstractProtocolMessage> doClone() const = 0;

  /// The record: four int32 fields, each payload behind a presence flag, and
  /// the context id. Returns the number of bytes written.
  virtual std::streamoff save(std::ostream& out) const;
  /// Reads a record; payloads are created on this message's context, and a
  /// payload whose flag is 0 keeps the one held before. A failed load leaves
  /// the message as it was.
  virtual std::streamoff load(std::istream& in);

  const HeContext& getHeContext() const { return he; }

  ProtocolType getProtocolType() const { return protocolType; }
  void setProtocolType(ProtocolType t) { protocolType = t; }
  int getSourceParticipantId() const { return sourceParticipantId; }
  void setSourceParticipantId(int id) { sourceParticipantId = id; }
  MultiPartyRole getDestinationRole() const { return destinationRole; }
  void setDestinationRole(MultiPartyRole role) { destinationRole = role; }
  int getToBeReceivedOnRound() const { return toBeReceivedOnRound; }
  void setToBeReceivedOnRound(int round) { toBeReceivedOnRound = round; }
  int getContextId() const { return contextId; }
  void setContextId(int id) { contextId = id; }

  std::shared_ptr<const EncryptedData> getEncryptedData() const { return encryptedData; }
  void setEncryptedData(std::shared_ptr<const EncryptedData> data);
  std::shared_ptr<const CTileTensor> getCTileTensor() const { return tileTensor; }
  void setCTileTensor(std::shared_ptr<const CTileTensor> tensor);
  std::shared_ptr<const CTile> getCTile() const { return tile; }
  void setCTile(std::shared_ptr<const CTile> t);

  /// The metadata on one line (for file names) or as a block of lines that
  /// starts with a line break.
  std::string getMetadataAsString(bool singleLine) const;

private:
  const HeContext& he;
  ProtocolType protocolType = PROTOCOL_INIT;
  int sourceParticipantId = 0;
  MultiPartyRole destinationRole = MP_KEY_OWNER;
  int toBeReceivedOnRound = 0;
  std::shared_ptr<const EncryptedData> encryptedData;
  std::shared_ptr<const CTileTensor> tileTensor;
  std::shared_ptr<const CTile> tile;
  int contextId = 0;
};

} // namespace vostrine

#endif
