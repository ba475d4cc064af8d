/*
 * Holds the metadata and up to three encrypted payloads of a protocol message, and converts them
 * to and from a binary record. Saving and loading go through the same field order, with a presence
 * flag ahead of each payload, so a change to one side needs the same change to the other. The
 * setters share the caller's payload object, while copying a message duplicates each payload.
 * Loading builds new payloads on the message's own context and takes them over once the whole
 * record has been read.
 */
#include "hebase/impl/AbstractProtocolMessage.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/impl/AbstractProtocol.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/WrittenBytes.h"
#include "math/EncryptedData.h"
#include "math/tiletensor/CTileTensor.h"

namespace vostrine {

namespace {

// A null payload stays null; otherwise T's copy constructor makes a new object, so the two
// messages share no payload object.
template <typename T>
std::shared_ptr<const T> copyOf(const std::shared_ptr<const T>& src)
{
  return src ? std::make_shared<const T>(*src) : nullptr;
}

template <typename T>
void savePayload(std::ostream& out, const std::shared_ptr<const T>& payload)
{
  // The flag is written for a null payload too, because loadPayload reads one before deciding
  // whether payload bytes follow.
  BinIoUtils::writeBool(out, payload != nullptr);
  if (payload)
    payload->save(out);
}

/// Reads a presence flag and, when set, a payload created on he; otherwise
/// returns current.
template <typename T>
std::shared_ptr<const T> loadPayload(std::istream& in,
                                     const HeContext& he,
                                     const std::shared_ptr<const T>& current)
{
  if (!BinIoUtils::readBool(in))
    return current;
  // Created non-const because load fills it in; it becomes a pointer to const on return, after
  // which holders can only read it.
  auto loaded = std::make_shared<T>(he);
  loaded->load(in);
  return loaded;
}

} // namespace

AbstractProtocolMessage::AbstractProtocolMessage(const HeContext& he) : he(he) {}

AbstractProtocolMessage::AbstractProtocolMessage(const AbstractProtocolMessage& src)
    : Printable(src),
      he(src.he),
      protocolType(src.protocolType),
      sourceParticipantId(src.sourceParticipantId),
      destinationRole(src.destinationRole),
      toBeReceivedOnRound(src.toBeReceivedOnRound),
      encryptedData(copyOf(src.encryptedData)),
      tileTensor(copyOf(src.tileTensor)),
      tile(copyOf(src.tile)),
      contextId(src.contextId)
{}

AbstractProtocolMessage::~AbstractProtocolMessage() = default;

// Takes shared ownership without copying the data; a null pointer removes the payload.
void AbstractProtocolMessage::setEncryptedData(std::shared_ptr<const EncryptedData> data)
{
  encryptedData = std::move(data);
}

void AbstractProtocolMessage::setCTileTensor(std::shared_ptr<const CTileTensor> tensor)
{
  tileTensor = std::move(tensor);
}

void AbstractProtocolMessage::setCTile(std::shared_ptr<const CTile> t) { tile = std::move(t); }

std::streamoff AbstractProtocolMessage::save(std::ostream& stream) const
{
  return countWrittenBytes(stream, [&](std::ostream& out) {
    BinIoUtils::writeInt32(out, protocolType);
    BinIoUtils::writeInt32(out, sourceParticipantId);
    BinIoUtils::writeInt32(out, destinationRole);
    BinIoUtils::writeInt32(out, toBeReceivedOnRound);
    // The payloads carry no type tag, so their order alone tells load which class to create for
    // each.
    savePayload(out, encryptedData);
    savePayload(out, tileTensor);
    savePayload(out, tile);
    BinIoUtils::writeInt32(out, contextId);
  });
}

std::streamoff AbstractProtocolMessage::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // Everything is read into locals first, so a failure changes nothing.
  const auto type = static_cast<ProtocolType>(BinIoUtils::readInt32(in));
  const int source = BinIoUtils::readInt32(in);
  const auto role = static_cast<MultiPartyRole>(BinIoUtils::readInt32(in));
  const int round = BinIoUtils::readInt32(in);
  auto data = loadPayload(in, he, encryptedData);
  auto tensor = loadPayload(in, he, tileTensor);
  auto t = loadPayload(in, he, tile);
  const int id = BinIoUtils::readInt32(in);

  // Nothing from here to the last assignment can throw: numbers are copied and shared pointers are
  // moved. The message therefore never mixes old and new fields.
  protocolType = type;
  sourceParticipantId = source;
  destinationRole = role;
  toBeReceivedOnRound = round;
  encryptedData = std::move(data);
  tileTensor = std::move(tensor);
  tile = std::move(t);
  contextId = id;
  return std::streamoff(in.tellg()) - start;
}

std::string AbstractProtocolMessage::getMetadataAsString(bool singleLine) const
{
  const std::string source = std::to_string(sourceParticipantId);
  const std::string role = AbstractProtocol::protocolRoleToString(destinationRole);
  const std::string type = AbstractProtocol::protocolTypeToString(protocolType);
  const std::string round = std::to_string(toBeReceivedOnRound);
  // For source 2 and round 3 this line starts with "source_id_2_dest_role_" and ends with
  // "_for_round_3_"; the closing underscore separates it from whatever a caller appends.
  if (singleLine)
    return "source_id_" + source + "_dest_role_" + role + "_protocol_type_" + type +
           "_for_round_" + round + "_";
  return "\nMessage metadata:\nSource ID: " + source + "\nDestination role: " + role +
         "\nProtocol type: " + type + "\nTo be received on round #: " + round;
}

void AbstractProtocolMessage::debugPrint(const std::string& title,
                                         Verbosity verbosity,
                                         std::ostream& out) const
{
  // Any other verbosity prints the same metadata block; the payloads are not printed.
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ProtocolMessage", title);
  out << getMetadataAsString(false) << std::endl;
}

} // namespace vostrine
