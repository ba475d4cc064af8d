/*
 * Runs the multi-party init and decrypt protocols among simulated parties in one process, a round
 * at a time, so that tests can look at inboxes and outboxes between rounds. Decryption starts from
 * parties that have finished init, since the two protocols share each party's context. The holder
 * supplies the encrypted input, the key owners send shares, and the plaintext aggregator alone
 * ends up with values. Other tests hand in forged, repeated or early messages and check that a
 * refused round leaves the party as it was.
 */
#include "MultiPartyTestSupport.h"
#include "SealCkksOpsTestSupport.h"
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupProtocolMessage.h"
#include "math/EncryptedData.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace vostrine {
namespace {

using mptest::Party;
using mptest::decryptOf;
using mptest::loadedOn;
using mptest::makeParties;
using mptest::runRound;
using mptest::savedMessage;
using testing::contains;
using testing::messageOf;

// With the default setting, 1 to 3 are the key owners, 1 is also the initiator, and 4 is the
// aggregator without a key.
const std::vector<int> ALL{1, 2, 3, 4};

// Looks up by id because ids start at 1 and are not positions. The reference points into the
// vector, so it lasts only as long as the vector is neither resized nor replaced; an unknown id
// throws.
Party& party(std::vector<Party>& parties, int id)
{
  for (Party& p : parties)
    if (p.id == id)
      return p;
  throw std::out_of_range("no such party");
}

/// Four parties that ran the whole init protocol.
std::vector<Party> initializedParties()
{
  // The order matters: startInit gives each party its protocol, which runToEnd then drives to its
  // last round.
  auto parties = makeParties(ALL);
  mptest::startInit(parties);
  mptest::runToEnd(parties);
  return parties;
}

/// A message that participant `from` makes, as the receiver loads it.
ProtocolMessage forged(const HeContext& sender,
                       const HeContext& receiver,
                       ProtocolType type,
                       MultiPartyRole role,
                       int round,
                       int contextId = 0)
{
  // The source id comes from the sender's context, so choosing another party's context is what
  // makes the forgery. The round is the one in which the receiver is meant to take the message.
  ProtocolMessage m(sender, type, role, round);
  m.getImpl().setContextId(contextId);
  return loadedOn(receiver, savedMessage(m));
}

CTile encryptedTile(const HeContext& he, const std::vector<double>& values)
{
  CTile tile(he);
  Encoder(he).encodeEncrypt(tile, values);
  return tile;
}

TEST(MultiPartyProtocolTest, InitAgreesOnOneContextId)
{
  auto parties = makeParties(ALL);
  mptest::startInit(parties);
  for (Party& p : parties) {
    EXPECT_EQ(p.protocol->getProtocolType(), PROTOCOL_INIT);
    EXPECT_EQ(p.protocol->getTotalNumberOfRounds(), 6);
  }
  EXPECT_TRUE(party(parties, 4).protocol->isRole(MP_AGGREGATOR));

  runRound(parties);
  // Only the initiator speaks in round 1. It needs two messages because the aggregator owns no key
  // here and is not reached by the one for key owners.
  const auto& first = party(parties, 1).outbox;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].getDestinationRole(), MP_KEY_OWNER);
  EXPECT_EQ(first[1].getDestinationRole(), MP_AGGREGATOR);
  const int common = first[0].getImpl().getContextId();
  EXPECT_GE(common, 0);
  for (const ProtocolMessage& m : first) {
    EXPECT_EQ(m.getToBeReceivedOnRound(), 2);
    EXPECT_EQ(m.getImpl().getContextId(), common);
  }
  for (int id : {2, 3, 4})
    EXPECT_TRUE(party(parties, id).outbox.empty()) << id;
  // Round-1 messages are saved under the id all configurations share.
  for (Party& p : parties)
    EXPECT_EQ(p.he->getContextId(), 1 ^ 2 ^ 3);

  // The contexts started from the xor of the key owners' ids, 1 ^ 2 ^ 3 = 0. By the end of round 2
  // each one holds the id that the initiator chose.
  runRound(parties);
  for (Party& p : parties)
    EXPECT_EQ(p.he->getContextId(), common) << p.id;

  // Round 3: the aggregator hears from all three key owners.
  EXPECT_EQ(party(parties, 4).inbox.size(), 3u);
  mptest::runToEnd(parties);
  for (Party& p : parties) {
    EXPECT_TRUE(p.lastResult) << p.id;
    EXPECT_FALSE(p.protocol->needsAnotherRound());
    EXPECT_EQ(p.he->getContextId(), common);
  }
  // All six rounds are done and the counter stands at 7, so one more call must throw instead of
  // starting over.
  std::vector<ProtocolMessage> out;
  EXPECT_TRUE(messageOf<std::runtime_error>([&] {
                party(parties, 1).protocol->executeNextRound(out, {});
              }).ends_with("occurred. Current round number: 7, total number of rounds in the protocol: 6"));
}

TEST(MultiPartyProtocolTest, AggregatorThatIsAKeyOwner)
{
  mptest::Setting setting;
  setting.aggregator = 3;
  auto parties = makeParties({1, 2, 3}, setting);
  mptest::startInit(parties);
  runRound(parties);
  // One message is enough here: the aggregator is a key owner and gets the id with the others.
  ASSERT_EQ(party(parties, 1).outbox.size(), 1u);
  runRound(parties);
  // Participant 3 keeps its own round-2 message; the others send theirs.
  EXPECT_TRUE(party(parties, 3).outbox.empty());
  // Messages from 1 and 2 only, against three when the aggregator owns no key.
  EXPECT_EQ(party(parties, 3).inbox.size(), 2u);
  mptest::runToEnd(parties);
  for (Party& p : parties) {
    EXPECT_TRUE(p.lastResult);
    EXPECT_EQ(p.he->getContextId(), party(parties, 1).he->getContextId());
  }
}

TEST(MultiPartyProtocolTest, DecryptATileForEachHolderAndAggregator)
{
  struct Case
  {
    int holder;
    int plaintextAggregator;
  };
  // The cases cover a holder without a key, a key owner that is not the plaintext aggregator, one
  // that is both, and a different aggregator.
  for (const Case& c : std::vector<Case>{{4, 2}, {1, 2}, {2, 2}, {3, 1}}) {
    SCOPED_TRACE("holder " + std::to_string(c.holder) + ", aggregator " +
                 std::to_string(c.plaintextAggregator));
    auto parties = initializedParties();
    mptest::startDecrypt(parties, c.plaintextAggregator);
    Party& holder = party(parties, c.holder);
    // Only the holder sets an input; the others must learn its kind from messages.
    decryptOf(holder).setInput(encryptedTile(*holder.he, {1.5, -2, 3}));
    runRound(parties);
    EXPECT_EQ(holder.outbox.size(), 1u);
    runRound(parties);
    // Three key owners take part, but the aggregator does not send its own share to itself, which
    // leaves two.
    EXPECT_EQ(party(parties, c.plaintextAggregator).inbox.size(), 2u);
    runRound(parties);
    for (Party& p : parties) {
      EXPECT_TRUE(p.lastResult);
      if (p.id == 4 && c.holder != 4) {
        // Neither key owner nor holder: it never learnt the kind of input.
        EXPECT_THROW(decryptOf(p).getOutputVectorDouble(), std::runtime_error);
        continue;
      }
      // Stays empty for everyone but the plaintext aggregator: a key owner or holder may ask for
      // the output and gets no values. The aggregator sees the whole tile, here 3 values followed
      // by 13 zeros to fill 16 slots.
      std::vector<double> expected;
      if (p.id == c.plaintextAggregator) {
        expected = {1.5, -2, 3};
        expected.resize(16, 0);
      }
      EXPECT_EQ(decryptOf(p).getOutputVectorDouble(), expected) << p.id;
    }
  }
}

TEST(MultiPartyProtocolTest, DecryptATileTensor)
{
  auto parties = initializedParties();
  mptest::startDecrypt(parties, 2);
  Party& holder = party(parties, 4);
  // 35 values in tiles of 4 x 4 take 2 x 2 tiles, so the result must be put together from several
  // tiles. The aggregator never saw the input, so the shape has to reach it through the messages.
  const DoubleTensor values = tttest::arange({5, 7}, -10);
  decryptOf(holder).setInput(
    tttest::encrypted(*holder.he, tttest::shapeOf({TTDim(5, 4), TTDim(7, 4)}), values));
  mptest::runToEnd(parties);
  tttest::expectNear(decryptOf(party(parties, 2)).getOutputDoubleTensor(), values, 0);
  // A key owner that is not the aggregator knows the input was a tensor, so it gets an empty one
  // and no exception.
  EXPECT_EQ(decryptOf(party(parties, 3)).getOutputDoubleTensor().size(), 0);
  // The kind of input decides which getter works; asking for a tile's values after a tensor went
  // in is refused.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { decryptOf(party(parties, 2)).getOutputVectorDouble(); }),
            "AbstractDecryptProtocol::getOutputVectorDouble - protocol was not initialized with "
            "CTile");
}

TEST(MultiPartyProtocolTest, DecryptEncryptedDataInItemOrder)
{
  auto parties = initializedParties();
  mptest::startDecrypt(parties, 2);
  Party& holder = party(parties, 4);
  // Batch 0: items of 3 and 1 used tiles; batch 1: one item of 2 tiles.
  const std::vector<std::vector<int>> sizes{{40, 10}, {20}};
  EncryptedData data(*holder.he);
  std::vector<DoubleTensor> expected;
  std::vector<std::vector<double>> expectedShares;
  double start = 0;
  for (const auto& batchSizes : sizes) {
    EncryptedBatch batch(*holder.he);
    for (int n : batchSizes) {
      // Items start at 0, 100 and 200, so a swapped pair cannot pass as correct.
      expected.push_back(tttest::arange({n}, start));
      start += 100;
      auto item = std::make_shared<CTileTensor>(
        tttest::encrypted(*holder.he, tttest::shapeOf({TTDim(n, 16)}), expected.back()));
      // Collected by batch, then item, then flat tile index, which is the order the shares must
      // follow.
      for (int t = 0; t < item->getNumUsedTiles(); ++t)
        expectedShares.push_back(Encoder(*holder.he).decryptDecodeDouble(item->getTileByFlatIndex(t)));
      batch.addItem(item);
    }
    data.addBatch(batch);
  }
  decryptOf(holder).setInput(data);
  runRound(parties);
  runRound(parties);
  // Participant 1's shares, read before they are saved.
  const auto& shares = dynamic_cast<const MockupProtocolMessage&>(party(parties, 1).outbox.at(0).getImpl())
                         .getCiphertextsShares();
  ASSERT_EQ(shares.size(), 6u);
  // A mock share decodes to the values of its own tile, which lets the shares be matched one by
  // one.
  for (size_t i = 0; i < shares.size(); ++i)
    EXPECT_EQ(Encoder(shares[i].getHeContext()).decryptDecodeDouble(shares[i]), expectedShares[i]) << i;
  runRound(parties);

  // The output is one flat list across batches: three tensors, with nothing marking where a batch
  // ends.
  const auto output = decryptOf(party(parties, 2)).getOutputVectorDoubleTensorCPtr();
  ASSERT_EQ(output.size(), expected.size());
  for (size_t i = 0; i < output.size(); ++i)
    tttest::expectNear(*output[i], expected[i], 0);
  EXPECT_TRUE(decryptOf(party(parties, 1)).getOutputVectorDoubleTensorCPtr().empty());
}

TEST(MultiPartyProtocolTest, MessageForAnotherRoundIsRefusedAndChangesNothing)
{
  auto parties = makeParties(ALL);
  mptest::startInit(parties);
  std::vector<ProtocolMessage> firstOut;
  // Only participant 1 moves on. Participant 2 is still in round 1 when it is handed a message
  // meant for round 2.
  party(parties, 1).protocol->executeNextRound(firstOut, {});
  Party& two = party(parties, 2);
  const ProtocolMessage received = loadedOn(*two.he, savedMessage(firstOut.at(0)));
  // Starts with one entry, so that a refused call can be seen neither to clear the list nor to add
  // to it.
  std::vector<ProtocolMessage> out{received};
  EXPECT_FALSE(two.protocol->isInputMessageValidForCurrentRound(received));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { two.protocol->executeNextRound(out, {received}); }),
            "The given message is invalid.\n Error message: The round number in which this "
            "message is to be received by the destination does not match the current round "
            "number. The message should be received on round: 2, the current round number:1"
            "\nMessage metadata:\nSource ID: 1\nDestination role: KEY-OWNER\nProtocol type: "
            "INIT\nTo be received on round #: 2");
  EXPECT_EQ(two.protocol->getCurrentRound(), 1);
  EXPECT_EQ(out.size(), 1u);
}

/// Messages from a sender that cannot have sent them are refused before the
/// round does anything.
TEST(MultiPartyProtocolTest, SendersAreChecked)
{
  mptest::Setting setting;
  const auto stranger = mptest::makeParty(5, setting); // neither key owner nor aggregator
  const std::string fromInitiator = "The message should come from the initiator (participant 1).";
  const std::string fromAggregator = "The message should come from the aggregator (participant 4).";
  const std::string fromKeyOwner = "The message should come from a key-owner.";
  const std::string twice = "A message from this key-owner was already received in this round.";

  using Inbox = std::function<std::vector<ProtocolMessage>(std::vector<Party>&, Party& receiver)>;
  // Builds an inbox maker for a forged sender. The inner lambda captures by value because it
  // outlives this call and its parameters.
  auto from = [&](int sender, ProtocolType type, MultiPartyRole role, int round) {
    return [=](std::vector<Party>& parties, Party& receiver) {
      const HeContext& he = sender == 5 ? *stranger : *party(parties, sender).he;
      std::vector<ProtocolMessage> inbox = receiver.inbox;
      // Placed ahead of the real messages, with context id 77, which must not end up in the
      // receiver's context.
      inbox.insert(inbox.begin(), forged(he, *receiver.he, type, role, round, 77));
      return inbox;
    };
  };
  // Repeats a genuine message, so the sender itself is right and only the repetition is wrong. The
  // receiver's inbox must not be empty.
  auto first = [&](std::vector<Party>&, Party& receiver) {
    std::vector<ProtocolMessage> inbox = receiver.inbox;
    inbox.push_back(inbox.at(0));
    return inbox;
  };
  struct Case
  {
    std::string name;
    ProtocolType protocol;
    int round;
    int receiver;
    Inbox inbox;
    std::string error;
  };
  // Each name gives the protocol and the round under test; the forged messages carry that same
  // round, so the round check does not stop them first.
  const std::vector<Case> cases{
    {"init 2: key owner from a peer", PROTOCOL_INIT, 2, 3, from(2, PROTOCOL_INIT, MP_KEY_OWNER, 2), fromInitiator},
    {"init 2: aggregator from a key owner", PROTOCOL_INIT, 2, 4, from(3, PROTOCOL_INIT, MP_AGGREGATOR, 2), fromInitiator},
    {"init 3: a stranger", PROTOCOL_INIT, 3, 4, from(5, PROTOCOL_INIT, MP_AGGREGATOR, 3), fromKeyOwner},
    {"init 3: a key owner twice", PROTOCOL_INIT, 3, 4, first, twice},
    {"init 4: from a key owner", PROTOCOL_INIT, 4, 2, from(3, PROTOCOL_INIT, MP_KEY_OWNER, 4), fromAggregator},
    {"init 5: a key owner twice", PROTOCOL_INIT, 5, 4, first, twice},
    {"init 6: from the initiator", PROTOCOL_INIT, 6, 3, from(1, PROTOCOL_INIT, MP_KEY_OWNER, 6), fromAggregator},
    {"decrypt 3: the holder", PROTOCOL_DECRYPT, 3, 2, from(4, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3), fromKeyOwner},
    {"decrypt 3: a key owner twice", PROTOCOL_DECRYPT, 3, 2, first, twice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parties = makeParties(ALL, setting);
    mptest::startInit(parties);
    // Decryption needs a finished init, so these cases run the whole init protocol before starting
    // the second one.
    if (c.protocol == PROTOCOL_DECRYPT) {
      mptest::runToEnd(parties);
      stranger->setContextId(parties.front().he->getContextId());
      mptest::startDecrypt(parties, 2);
      decryptOf(party(parties, 4)).setInput(encryptedTile(*party(parties, 4).he, {1}));
    }
    // Stops just before the round under test, with its messages delivered but not yet used. For
    // round 4 this runs rounds 1 to 3.
    for (int r = 1; r < c.round; ++r)
      runRound(parties);
    // From round 3 on, the parties share the id chosen by the initiator. The stranger gets it too,
    // so that a differing context id is not the reason for the refusal.
    if (c.round > 2 && c.protocol == PROTOCOL_INIT)
      stranger->setContextId(parties.front().he->getContextId());
    Party& receiver = party(parties, c.receiver);
    const int contextId = receiver.he->getContextId();
    const std::vector<ProtocolMessage> inbox = c.inbox(parties, receiver);
    std::vector<ProtocolMessage> out;
    const std::string error = messageOf<std::invalid_argument>(
      [&] { receiver.protocol->executeNextRound(out, inbox); });
    // Only the start is compared, because the metadata that follows differs from case to case.
    EXPECT_TRUE(error.starts_with("The given message is invalid.\n Error message: " + c.error +
                                  "\nMessage metadata:"))
      << error;
    // A refused round must not count: neither the round number nor the context id may move.
    EXPECT_EQ(receiver.protocol->getCurrentRound(), c.round);
    EXPECT_EQ(receiver.he->getContextId(), contextId);
    // The real messages alone still run the round.
    EXPECT_TRUE(receiver.protocol->executeNextRound(out, receiver.inbox));
  }
}

TEST(MultiPartyProtocolTest, ForgedContextIdIsNotInstalled)
{
  auto parties = makeParties(ALL);
  mptest::startInit(parties);
  runRound(parties);
  Party& three = party(parties, 3);
  const int before = three.he->getContextId();
  std::vector<ProtocolMessage> out;
  const ProtocolMessage forgedMessage =
    forged(*party(parties, 2).he, *three.he, PROTOCOL_INIT, MP_KEY_OWNER, 2, 12345);
  // Round, type and destination fit, so this check lets the message through. That it comes from
  // key owner 2 and not from the initiator is found only when the round is executed, before 12345
  // is installed.
  EXPECT_TRUE(three.protocol->isInputMessageValidForCurrentRound(forgedMessage));
  EXPECT_THROW(three.protocol->executeNextRound(out, {forgedMessage}), std::invalid_argument);
  EXPECT_EQ(three.he->getContextId(), before);
  EXPECT_TRUE(out.empty());
}

TEST(MultiPartyProtocolTest, HandlesOnContextsWithoutMultiPartyUtilities)
{
  auto seal = sealtest::makeContext();
  const std::string refusal = "This HeContext cannot provide MultiPartyUtils";
  EXPECT_EQ(messageOf<std::runtime_error>([&] { InitProtocol p(*seal); }), refusal);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { DecryptProtocol p(*seal); }), refusal);
  // A mockup context is refused for another reason than the one above: here it is the
  // configuration that is not multi-party.
  auto plain = mocktest::makeMockup();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { DecryptProtocol p(*plain); }),
            "This HE context is not multi-party");
  auto he = mptest::makeParty(2);
  DecryptProtocol decrypt(*he);
  EXPECT_EQ(decrypt.getProtocolType(), PROTOCOL_DECRYPT);
  EXPECT_EQ(decrypt.getTotalNumberOfRounds(), 3);
}

TEST(MultiPartyProtocolTest, ResetProtocolsRunAgain)
{
  auto parties = initializedParties();
  for (Party& p : parties) {
    p.protocol->resetProtocol();
    EXPECT_EQ(p.protocol->getCurrentRound(), 1);
  }
  mptest::runToEnd(parties);
  // The second run may settle on a different id, so the contexts are compared with one another and
  // not with the id of the first run.
  for (Party& p : parties) {
    EXPECT_TRUE(p.lastResult);
    EXPECT_EQ(p.he->getContextId(), parties.front().he->getContextId());
  }

  mptest::startDecrypt(parties, 2);
  Party& holder = party(parties, 4);
  // Two different values, so that a result left over from the first pass would fail the second.
  for (double value : {5.0, 6.0}) {
    for (Party& p : parties) {
      // The call goes through the base type, so the state of the decrypt protocol is cleared only
      // if the reset is dispatched virtually. The plaintext aggregator is then named again for
      // each party.
      Protocol& base = *p.protocol; // resets through the base handle
      base.resetProtocol();
      decryptOf(p).setPlaintextAggregatorId(2);
    }
    // On the second pass this shows that the reset dropped the earlier input: the holder answers
    // as if none had ever been set.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { decryptOf(holder).getOutputVectorDouble(); }),
              "AbstractDecryptProtocol::getOutputVectorDouble - protocol was not initialized "
              "with CTile");
    decryptOf(holder).setInput(encryptedTile(*holder.he, {value}));
    mptest::runToEnd(parties);
    EXPECT_EQ(decryptOf(party(parties, 2)).getOutputVectorDouble().at(0), value);
  }
}

TEST(MultiPartyProtocolTest, DecryptInputRules)
{
  // Participant 5 owns no key, so it may hold a ciphertext but cannot be the plaintext aggregator,
  // not even by naming itself.
  auto he = mptest::makeParty(5);
  DecryptProtocol p(*he);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p.setPlaintextAggregatorId(5); }),
            "AbstractProtocol::addRole - plaintext-aggregator which is a non-key-owner is not "
            "supported.");
  EXPECT_EQ(p.getPlaintextAggregatorId(), 5);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p.setInput(CTile(*he)); }),
            "AbstractDecryptProtocol::setInput - input is empty");
  EXPECT_TRUE(p.isRole(MP_CIPHERTEXT_HOLDER));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p.setInput(EncryptedData(*he)); }),
            "AbstractDecryptProtocol::setInput - input is empty");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p.setInput(CTileTensor(*he)); }),
            "AbstractDecryptProtocol::setInput - input is empty");
  // The three empty inputs before this did not count as set, so a real one is still accepted;
  // after it, a second is refused.
  p.setInput(encryptedTile(*he, {1}));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p.setInput(encryptedTile(*he, {2})); }),
            "AbstractDecryptProtocol::validateNotInit - input is already set.");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p.getOutputDoubleTensor(); }),
            "AbstractDecryptProtocol::getOutputDoubleTensor - protocol was not initialized with "
            "CTileTensor");
  // A tile went in, so this getter is the matching one; it is empty because no round has run.
  EXPECT_TRUE(p.getOutputVectorDouble().empty());

  // Every participant must name the plaintext aggregator before round 1.
  auto other = mptest::makeParty(1);
  DecryptProtocol unset(*other);
  std::vector<ProtocolMessage> out;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { unset.executeNextRound(out, {}); }),
            "AbstractDecryptProtocol::executeRoundOne - Plaintext aggregator ID is not set.");
}

TEST(MultiPartyProtocolTest, KeyOwnerRefusesARoundTwoMessageWithoutInput)
{
  auto parties = initializedParties();
  mptest::startDecrypt(parties, 2);
  Party& holder = party(parties, 4);
  decryptOf(holder).setInput(encryptedTile(*holder.he, {1}));
  runRound(parties);
  Party& one = party(parties, 1);
  // The sender is the real holder and the round is right, so the message passes those checks and
  // fails only for its missing input.
  const ProtocolMessage empty =
    forged(*holder.he, *one.he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  std::vector<ProtocolMessage> out;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { one.protocol->executeNextRound(out, {empty}); }),
            "The given message is invalid.\n Error message: The message does not contain "
            "encrypted input." +
              empty.getMetadataAsString(false));
}

TEST(MultiPartyProtocolTest, PrintsShowNoValues)
{
  auto parties = initializedParties();
  mptest::startDecrypt(parties, 2);
  Party& holder = party(parties, 4);
  // An unusual value, easy to search for in the printed text.
  decryptOf(holder).setInput(encryptedTile(*holder.he, {4321.5}));
  std::string printed;
  for (int r = 0; r < 3; ++r) {
    for (Party& p : parties)
      p.protocol->setVerbosity(VERBOSITY_EXTRA_DETAILED);
    // Catches what the protocols print by themselves while the round runs; the explicit prints of
    // parties and messages are added below.
    testing::CoutCapture cout;
    runRound(parties);
    printed += cout.text();
    for (Party& p : parties) {
      std::ostringstream text;
      p.protocol->debugPrint("", VERBOSITY_EXTRA_DETAILED, text);
      for (const ProtocolMessage& m : p.outbox)
        m.debugPrint("", VERBOSITY_EXTRA_DETAILED, text);
      printed += text.str();
    }
  }
  // A positive check first: it shows that text was really collected, without which the absence of
  // the value would prove nothing.
  EXPECT_TRUE(contains(printed, "Participant roles: KEY-OWNER, PLAINTEXT-AGGREGATOR"));
  // Searches for the whole part only, so the value is found however its decimals are printed.
  EXPECT_FALSE(contains(printed, "4321"));
  // The aggregator did decrypt the value, so it was there to be printed.
  EXPECT_EQ(decryptOf(party(parties, 2)).getOutputVectorDouble().at(0), 4321.5);
}

} // namespace
} // namespace vostrine
