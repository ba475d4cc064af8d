#ifndef VOSTRINE_HEBASE_IMPL_ABSTRACTPROTOCOL_H
#define VOSTRINE_HEBASE_IMPL_ABSTRACTPROTOCOL_H

#include "hebase/MultiPartyConfig.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/utils/Printable.h"

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {

class HeContext;

/// The round engine every multi-party protocol shares: round counter, the
/// roles of this participant, messages to itself for later rounds, and the
/// checks applied to messages from peers (which are untrusted input).
class AbstractProtocol : public Printable
{
public:
  /// Refuses a context without a multi-party configuration; takes the
  /// key-owner and initiator roles from the configuration.
  explicit AbstractProtocol(const HeContext& he);
  ~AbstractProtocol() override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Checks the round and the inputs, runs the current round and moves on to
  /// the next one (also when the round lacked messages and returned false).
  /// A failed check leaves the round unchanged.
  virtual bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages);

  /// Whether validateInputMessage accepts the message; never throws.
  virtual bool isInputMessageValidForCurrentRound(const ProtocolMessage& message) const;

  /// Back to round 1; the messages to myself are dropped so the protocol can
  /// run again.
  virtual void resetProtocol();

  void setVerbosity(Verbosity v) { verbosity = v; }
  int getCurrentRound() const { return currentRound; }
  int getTotalNumberOfRounds() const { return totalNumberOfRounds; }
  ProtocolType getProtocolType() const { return protocolType; }
  const HeContext& getHeContext() const { return he; }
  bool needsAnotherRound() const { return currentRound <= totalNumberOfRounds; }

  std::set<MultiPartyRole> getRoles() const { return roles; }
  bool isRole(MultiPartyRole role) const { return roles.count(role) > 0; }

  const MultiPartyConfig& getMultiPartyConfig() const;

  void addRole(MultiPartyRole role);
  void removeRole(MultiPartyRole role);
  /// Removes the aggregator, ciphertext-holder and plaintext-aggregator roles.
  void removeAllTempRoles();

  void validateRoundNumber() const;
  void validateInputMessage(const ProtocolMessage& message) const;
  void validateInputMessages(const std::vector<ProtocolMessage>& messages) const;
  /// False for fewer messages than expected; throws for more.
  bool validateNumMessages(int expected, const std::vector<ProtocolMessage>& messages) const;
  void validateMessagesFromAllKeyOwners(const std::vector<ProtocolMessage>& messages) const;
  [[noreturn]] void invalidMessage(const ProtocolMessage& message, const std::string& error) const;

  /// round -1: the message's own round to be received on.
  void sendMessageToMyself(const ProtocolMessage& message, int round = -1);
  bool existsMessageFromMyself(int round) const;
  /// round -1: the current round. The stored message itself.
  ProtocolMessage& receiveMessageFromMyself(int round = -1) const;

  void reportCurrentState(std::ostream& out) const;

  static std::string protocolTypeToString(ProtocolType type);
  static std::string protocolRoleToString(MultiPartyRole role);

protected:
  virtual bool executeRound(int round,
                            std::vector<ProtocolMessage>& outputMessages,
                            const std::vector<ProtocolMessage>& inputMessages) = 0;

  /// Refuses (through invalidMessage) inputs of the current round whose
  /// sender cannot have sent them. Runs after the checks of every message and
  /// before the round does anything.
  virtual void validateInputSenders(const std::vector<ProtocolMessage>& messages) const;

  /// Every message must come from senderId.
  void validateAllFrom(const std::vector<ProtocolMessage>& messages,
                       int senderId,
                       const std::string& senderName) const;
  /// Every message must come from a key owner, at most one from each.
  void validateFromDistinctKeyOwners(const std::vector<ProtocolMessage>& messages) const;

  /// The member functions running rounds 1, 2, ... of protocol class P.
  template <typename P>
  using RoundFunctions = std::vector<bool (P::*)(std::vector<ProtocolMessage>&,
                                                 const std::vector<ProtocolMessage>&)>;

  /// Clears the outputs and runs the function of the round on the protocol;
  /// another round throws "<className>::executeRound - Invalid round number.".
  template <typename P>
  static bool executeRoundFunction(P& protocol,
                                   const RoundFunctions<P>& functions,
                                   const std::string& className,
                                   int round,
                                   std::vector<ProtocolMessage>& outputMessages,
                                   const std::vector<ProtocolMessage>& inputMessages)
  {
    outputMessages.clear();
    if (round < 1 || round > static_cast<int>(functions.size()))
      throw std::runtime_error(className + "::executeRound - Invalid round number.");
    return (protocol.*functions[round - 1])(outputMessages, inputMessages);
  }

  /// The number of key owners other than this participant.
  int numOtherKeyOwners() const;
  /// One message from each other key owner: false while some are missing
  /// (validateNumMessages), then validateMessagesFromAllKeyOwners.
  bool validateOneMessagePerOtherKeyOwner(const std::vector<ProtocolMessage>& messages) const;
  /// Adds the message to the outputs, keeping it also for myself when this
  /// participant has the message's destination role.
  void sendMessage(ProtocolMessage message, std::vector<ProtocolMessage>& outputMessages);
  void setProtocolType(ProtocolType t) { protocolType = t; }
  void setTotalNumberOfRounds(int n) { totalNumberOfRounds = n; }
  void advanceRound() { ++currentRound; }
  int getParticipantId() const { return getMultiPartyConfig().participantId; }

private:
  const HeContext& he;
  Verbosity verbosity = VERBOSITY_NONE;
  ProtocolType protocolType = PROTOCOL_INIT;
  int totalNumberOfRounds = 0;
  int currentRound = 1;
  std::set<MultiPartyRole> roles;
  std::map<int, std::shared_ptr<ProtocolMessage>> messagesToMyself;
};

} // namespace vostrine

#endif
