/*
 * Runs the decrypt protocol from a table of three round functions, the first of them inherited. In
 * round two a key owner packs its input tiles into a message for the plaintext aggregator. In
 * round three the aggregator decrypts the shares it sent to itself. A share is already a full copy
 * of the tiles, so one set gives the result and nothing has to be combined; the other owners'
 * messages are only checked for presence.
 */
#include "hebase/mockup/MockupDecryptProtocol.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupProtocolMessage.h"
#include "seal/util/forksafestatic.h"

namespace vostrine {

MockupDecryptProtocol::MockupDecryptProtocol(const HeContext& he) : AbstractDecryptProtocol(he)
{
  setTotalNumberOfRounds(3);
}

MockupDecryptProtocol::~MockupDecryptProtocol() = default;

bool MockupDecryptProtocol::executeRound(int round,
                                         std::vector<ProtocolMessage>& out,
                                         const std::vector<ProtocolMessage>& in)
{
  // constinit rules out run-time initialisation at the declaration, so the table is built by the
  // function passed to get. Its entries stand in round order.
  static constinit seal::util::ForkSafeStatic<RoundFunctions<MockupDecryptProtocol>> rounds;
  const auto& functions = rounds.get([] {
    return RoundFunctions<MockupDecryptProtocol>{&MockupDecryptProtocol::executeRoundOne,
                                                 &MockupDecryptProtocol::executeRoundTwo,
                                                 &MockupDecryptProtocol::executeRoundThree};
  });
  return executeRoundFunction(*this, functions, "MockupDecryptProtocol", round, out, in);
}

bool MockupDecryptProtocol::executeRoundTwo(std::vector<ProtocolMessage>& out,
                                            const std::vector<ProtocolMessage>& in)
{
  if (!isRole(MP_KEY_OWNER))
    return true;
  // An owner that also holds the ciphertext has the input already and expects no message.
  if (!isRole(MP_CIPHERTEXT_HOLDER)) {
    if (!validateNumMessages(1, in))
      return false;
    loadInputFromMessages(in);
  }
  std::vector<CTile> shares;
  transformInputToCTileVector(shares);
  // The message carries the number of the round that reads it: made in round two, it is fetched in
  // round three under the number 3.
  ProtocolMessage message(
    getHeContext(), PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, getCurrentRound() + 1);
  dynamic_cast<MockupProtocolMessage&>(message.getImpl()).setCiphertextsShares(shares);
  sendMessage(std::move(message), out);
  return true;
}

bool MockupDecryptProtocol::executeRoundThree(std::vector<ProtocolMessage>&,
                                              const std::vector<ProtocolMessage>& in)
{
  if (!isRole(MP_PLAINTEXT_AGGREGATOR))
    return true;
  if (!validateOneMessagePerOtherKeyOwner(in))
    return false;
  const ProtocolMessage& own = receiveMessageFromMyself(3);
  const auto& shares =
    dynamic_cast<const MockupProtocolMessage&>(own.getImpl()).getCiphertextsShares();
  const Encoder encoder(getHeContext());
  std::vector<PTile> plaintexts;
  plaintexts.reserve(shares.size());
  for (const CTile& share : shares) {
    PTile plain(getHeContext());
    encoder.decrypt(plain, share);
    plaintexts.push_back(std::move(plain));
  }
  transformPTileVectorToOutput(plaintexts);
  return true;
}

} // namespace vostrine
