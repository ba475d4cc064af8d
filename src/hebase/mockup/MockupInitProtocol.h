/*
 * Declares a protocol object that each party runs for itself, with executeRound as the way into
 * six private round functions. Which of them do any work depends on the roles the party holds.
 */
#ifndef VOSTRINE_HEBASE_MOCKUP_MOCKUPINITPROTOCOL_H
#define VOSTRINE_HEBASE_MOCKUP_MOCKUPINITPROTOCOL_H

#include "hebase/impl/AbstractInitProtocol.h"

namespace vostrine {

/// The mockup init protocol: six rounds between the key owners and the
/// aggregator whose messages carry nothing but the common context id.
class MockupInitProtocol : public AbstractInitProtocol
{
public:
  // Takes a modifiable context, unlike the decrypt protocol, which works on a constant one.
  explicit MockupInitProtocol(HeContext& he);
  ~MockupInitProtocol() override;

protected:
  bool executeRound(int round,
                    std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

private:
  // In the round functions, false means that the messages a round waited for did not arrive as
  // expected; true also covers a party with no part in that round.
  bool executeRoundOne(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundTwo(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundThree(std::vector<ProtocolMessage>& out,
                         const std::vector<ProtocolMessage>& in);
  bool executeRoundFour(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundFive(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundSix(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);

  // Only builds the message; delivering it is left to the calling round.
  ProtocolMessage newMessage(MultiPartyRole destination) const;
};

} // namespace vostrine

#endif
