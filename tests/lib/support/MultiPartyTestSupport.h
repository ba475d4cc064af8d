#ifndef VOSTRINE_TESTS_MULTIPARTYTESTSUPPORT_H
#define VOSTRINE_TESTS_MULTIPARTYTESTSUPPORT_H

// Participants of a multi-party setting on the mockup backend, and a driver
// that runs protocol rounds on all of them with every message carried in its
// saved form. Free of gtest, so the benchmarks use it too.

#include "hebase/HeConfigRequirement.h"
#include "hebase/Protocol.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/mockup/MockupContext.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vostrine::mptest {

/// Key owners 1, 2, 3, initiator 1, aggregator 4 (no key owner).
struct Setting
{
  std::vector<int> keyOwners{1, 2, 3};
  int initiator = 1;
  int aggregator = 4;
};

inline HeConfigRequirement partyRequirement(int participantId, const Setting& setting = {})
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 4);
  MultiPartyConfig mp;
  mp.participantId = participantId;
  mp.keyOwnersIds = setting.keyOwners;
  mp.initiatorId = setting.initiator;
  mp.aggregatorId = setting.aggregator;
  req.multiPartyConfig = mp;
  return req;
}

inline std::shared_ptr<MockupContext> makeParty(int participantId, const Setting& setting = {})
{
  auto he = std::make_shared<MockupContext>();
  he->init(partyRequirement(participantId, setting));
  return he;
}

inline std::string savedMessage(const ProtocolMessage& message)
{
  std::ostringstream out;
  message.save(out);
  return out.str();
}

/// The message in bytes, loaded on the receiver's context.
inline ProtocolMessage loadedOn(const HeContext& receiver, const std::string& bytes)
{
  ProtocolMessage message(receiver);
  std::istringstream in(bytes);
  message.load(in);
  return message;
}

struct Party
{
  int id = 0;
  std::shared_ptr<MockupContext> he;
  std::shared_ptr<Protocol> protocol;
  /// The messages for the party's next round.
  std::vector<ProtocolMessage> inbox;
  /// What the party's last round produced, as the sender holds it.
  std::vector<ProtocolMessage> outbox;
  bool lastResult = false;
};

inline std::vector<Party> makeParties(const std::vector<int>& ids, const Setting& setting = {})
{
  std::vector<Party> parties;
  for (int id : ids)
    parties.push_back(Party{id, makeParty(id, setting), nullptr, {}, {}, false});
  return parties;
}

inline void startInit(std::vector<Party>& parties)
{
  for (Party& p : parties) {
    p.protocol = std::make_shared<InitProtocol>(*p.he);
    p.inbox.clear();
  }
}

inline DecryptProtocol& decryptOf(Party& party)
{
  return static_cast<DecryptProtocol&>(*party.protocol);
}

/// Decrypt protocols on every party with the given plaintext aggregator.
inline void startDecrypt(std::vector<Party>& parties, int plaintextAggregator)
{
  for (Party& p : parties) {
    auto protocol = std::make_shared<DecryptProtocol>(*p.he);
    protocol->setPlaintextAggregatorId(plaintextAggregator);
    p.protocol = protocol;
    p.inbox.clear();
  }
}

/// Runs the current round on every party, then hands each output, saved by
/// its sender and loaded on the receiver's context, to every other party that
/// holds its destination role.
inline void runRound(std::vector<Party>& parties)
{
  for (Party& p : parties) {
    p.outbox.clear();
    p.lastResult = p.protocol->executeNextRound(p.outbox, p.inbox);
    p.inbox.clear();
  }
  for (const Party& sender : parties)
    for (const ProtocolMessage& message : sender.outbox) {
      const std::string bytes = savedMessage(message);
      for (Party& receiver : parties)
        if (receiver.id != sender.id && receiver.protocol->isRole(message.getDestinationRole()))
          receiver.inbox.push_back(loadedOn(*receiver.he, bytes));
    }
}

inline void runToEnd(std::vector<Party>& parties)
{
  while (parties.front().protocol->needsAnotherRound())
    runRound(parties);
}

} // namespace vostrine::mptest

#endif
