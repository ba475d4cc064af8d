/*
 * Exercises the round handling, input checks, role rules and printed state of multi-party
 * protocols through a small protocol whose rounds only count their inputs. The fixture builds one
 * such protocol for a participant with two roles and one for a participant with none, and the
 * tests drive them with messages made by hand. A protocol keeps its round number, its roles and
 * the messages sent to itself between calls, so the order of statements within a test matters.
 * Refusals are compared by exception type and full text, so a change of wording in the library
 * fails here as well.
 */
#include "MockupTestSupport.h"
#include "MultiPartyTestSupport.h"
#include "TestUtils.h"

#include "hebase/impl/AbstractInitProtocol.h"
#include "hebase/impl/AbstractProtocol.h"

#include <gtest/gtest.h>

namespace vostrine {
namespace {

using mptest::makeParty;
using testing::messageOf;

/// A three-round decrypt-type protocol whose rounds count their inputs
/// against the expected numbers given.
class CountingProtocol : public AbstractProtocol
{
public:
  explicit CountingProtocol(const HeContext& he) : AbstractProtocol(he)
  {
    // Input checks compare this type with the one each message carries, so it has to agree with
    // the default type in messageFrom.
    setProtocolType(PROTOCOL_DECRYPT);
    // Rounds run from 1 to 3, which makes 4 the round number of a finished protocol.
    setTotalNumberOfRounds(3);
  }

  // How many messages the next round needs to be complete. Tests set it before running a round;
  // the default of zero suits rounds that are run without input.
  int expected = 0;
  // Rounds whose body was entered, in order. It stays empty when an input is refused beforehand,
  // which tells a refusal from a round that ran and returned false.
  std::vector<int> roundsRun;

protected:
  bool executeRound(int round,
                    std::vector<ProtocolMessage>& out,
                    const std::vector<ProtocolMessage>& in) override
  {
    // The round produces no messages. A caller's list that still has its old content after a
    // failed call therefore shows that this body was never reached.
    out.clear();
    roundsRun.push_back(round);
    // Too few messages give false, while too many throw. In both cases the round has already been
    // recorded above.
    return validateNumMessages(expected, in);
  }
};

/// A message as participant source would make it, held on he.
ProtocolMessage messageFrom(const HeContext& he,
                            int source,
                            int type = PROTOCOL_DECRYPT,
                            int role = MP_KEY_OWNER,
                            int round = 1)
{
  ProtocolMessage m(he);
  // The type and role arrive as plain ints so that a case can pass numbers such as 7 or 9, which
  // the library prints as invalid.
  m.getImpl().setProtocolType(static_cast<ProtocolType>(type));
  // The source is set apart from the context that holds the message, so he1 can hold a message
  // from participant 2 as well as one that seems to come from itself.
  m.getImpl().setSourceParticipantId(source);
  m.getImpl().setDestinationRole(static_cast<MultiPartyRole>(role));
  m.getImpl().setToBeReceivedOnRound(round);
  return m;
}

// Makes one default message per entry and keeps repeats, so {3, 3} gives two messages from
// participant 3.
std::vector<ProtocolMessage> fromSources(const HeContext& he, const std::vector<int>& sources)
{
  std::vector<ProtocolMessage> messages;
  for (int s : sources)
    messages.push_back(messageFrom(he, s));
  return messages;
}

// In the setting that makeParty uses by default, participants 1, 2 and 3 are the key owners, which
// the completeness test below relies on.
class AbstractProtocolTest : public ::testing::Test
{
protected:
  // Participant 1: key owner and initiator; participant 4: neither.
  std::shared_ptr<MockupContext> he1 = makeParty(1);
  std::shared_ptr<MockupContext> he4 = makeParty(4);
  // The protocols are built from the contexts above. Members are initialised in declaration order
  // and destroyed in reverse, so the contexts have to stay declared first.
  CountingProtocol p1{*he1};
  CountingProtocol p4{*he4};
};

// Each failing row differs from the valid one in a single property, so its error can come from one
// check only.
TEST_F(AbstractProtocolTest, FiveChecksOfAnInputMessage)
{
  const std::string meta = "\nMessage metadata:\nSource ID: ";
  struct Case
  {
    std::string name;
    int source, type, role, round;
    std::string error; // empty: valid
  };
  // The rows with type 7 and role 9 show that unknown values are refused like any other mismatch
  // and still print a readable name.
  const std::vector<Case> cases{
    {"valid", 2, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1, ""},
    {"own message", 1, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1,
     "AbstractProtocol::validateMessageMetadata - The message was created by the participant of "
     "this protocol. It should not receive it."},
    {"other protocol", 2, PROTOCOL_INIT, MP_KEY_OWNER, 1,
     "AbstractProtocol::validateMessageMetadata - The protocol type of the message does not match "
     "the protocol type of the protocol. Protocol type of message: INIT, protocol type of the "
     "protocol: DECRYPT"},
    {"unknown protocol", 2, 7, MP_KEY_OWNER, 1,
     "AbstractProtocol::validateMessageMetadata - The protocol type of the message does not match "
     "the protocol type of the protocol. Protocol type of message: INVALID-PROTOCOL-TYPE, protocol "
     "type of the protocol: DECRYPT"},
    {"role not held", 2, PROTOCOL_DECRYPT, MP_AGGREGATOR, 1,
     "The destination role of the message does not match the roles of the current participant. "
     "Message destination role: AGGREGATOR, roles of the current participant: KEY-OWNER; "
     "INITIATOR"},
    {"unknown role", 2, PROTOCOL_DECRYPT, 9, 1,
     "The destination role of the message does not match the roles of the current participant. "
     "Message destination role: INVALID-ROLE-TYPE, roles of the current participant: KEY-OWNER; "
     "INITIATOR"},
    {"other round", 2, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2,
     "The round number in which this message is to be received by the destination does not match "
     "the current round number. The message should be received on round: 2, the current round "
     "number:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProtocolMessage m = messageFrom(*he1, c.source, c.type, c.role, c.round);
    // The query and the throwing validator have to agree: a row without an error gives true and no
    // exception, any other row gives false and an exception.
    EXPECT_EQ(p1.isInputMessageValidForCurrentRound(m), c.error.empty());
    if (c.error.empty()) {
      EXPECT_NO_THROW(p1.validateInputMessage(m));
      // The valid row stops here because running a round would move p1 to round 2, while the
      // remaining rows are written for round 1.
      continue;
    }
    // The text is a fixed prefix, the reason and the message's metadata. The metadata comes from
    // the message itself, so its layout is not fixed by this test.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { p1.validateInputMessage(m); }),
              "The given message is invalid.\n Error message: " + c.error +
                m.getMetadataAsString(false));
    // A refused input leaves the round and the caller's outputs alone.
    std::vector<ProtocolMessage> out{messageFrom(*he1, 3)};
    // A valid message comes first, so the refusal of m shows that later inputs are checked too,
    // before the round's body starts.
    EXPECT_THROW(p1.executeNextRound(out, {messageFrom(*he1, 3), m}), std::invalid_argument);
    EXPECT_EQ(p1.getCurrentRound(), 1);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(p1.roundsRun.empty());
  }
  // With an empty reason the "Error message" part is dropped altogether, not printed with nothing
  // after it.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p1.invalidMessage(messageFrom(*he1, 2), ""); }),
            "The given message is invalid." + messageFrom(*he1, 2).getMetadataAsString(false));
}

TEST_F(AbstractProtocolTest, CountingMessages)
{
  // Every message comes from participant 2, so two of them satisfy an expected count of 2: this
  // check looks at the number and not at who sent them.
  for (size_t n : {0u, 1u, 2u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(p1.validateNumMessages(2, fromSources(*he1, std::vector<int>(n, 2))), n == 2);
  }
  // One message too many is an exception, unlike the plain false for zero or one message above.
  EXPECT_EQ(messageOf<std::invalid_argument>(
              [&] { p1.validateNumMessages(2, fromSources(*he1, {2, 3, 4})); }),
            "AbstractProtocol::validateNumMessages - too many input messages received. Expected: "
            "2, received: 3");
  // A negative expectation does not count as exceeded: two messages against -1 give false and not
  // the exception.
  EXPECT_FALSE(p1.validateNumMessages(-1, fromSources(*he1, {2, 3})));
}

TEST_F(AbstractProtocolTest, CompletenessOfTheKeyOwners)
{
  const std::string head =
    "AbstractProtocol::validateMessagesFromAllKeyOwners - The input messages does not contain "
    "messages from all";
  struct Case
  {
    std::string name;
    const CountingProtocol* protocol;
    std::vector<int> sources;
    std::string error;
  };
  // A key owner is not asked for a message from itself, so p1 needs 2 and 3, while p4 needs 1, 2
  // and 3. In the row with {3, 3, 5, 4} only 3 is a key owner, which leaves 1 and 2 missing. The
  // order of the sources plays no part, but missing ones are listed in ascending order.
  const std::vector<Case> cases{
    {"key owner", &p1, {3}, head + " other key-owners. Missing key-owners: 2"},
    {"non key owner", &p4, {3}, head + " key-owners. Missing key-owners: 1, 2"},
    {"duplicates and strangers count for nothing", &p4, {3, 3, 5, 4},
     head + " key-owners. Missing key-owners: 1, 2"},
    {"all others", &p1, {3, 2}, ""},
    {"everyone", &p4, {2, 1, 3}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All messages are held on he1, even those given to p4, as the check depends on their source
    // ids.
    const auto messages = fromSources(*he1, c.sources);
    if (c.error.empty())
      EXPECT_NO_THROW(c.protocol->validateMessagesFromAllKeyOwners(messages));
    else
      EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { c.protocol->validateMessagesFromAllKeyOwners(messages); }),
                c.error);
  }
}

TEST_F(AbstractProtocolTest, RoleRules)
{
  EXPECT_EQ(p1.getRoles(), (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_INITIATOR}));
  EXPECT_TRUE(p4.getRoles().empty());
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p4.addRole(MP_PLAINTEXT_AGGREGATOR); }),
            "AbstractProtocol::addRole - plaintext-aggregator which is a non-key-owner is not "
            "supported.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p4.addRole(MP_INITIATOR); }),
            "AbstractProtocol::addRole - the participant is not a key-owner and therefore cannot "
            "be the initiator.");
  // Removing a role that is not held does nothing, even for the key-owner role, which p1 holds and
  // therefore cannot drop.
  EXPECT_NO_THROW(p4.removeRole(MP_KEY_OWNER));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p1.removeRole(MP_KEY_OWNER); }),
            "AbstractProtocol::removeRole - cannot remove key-owner role.");

  // The aggregator appears twice to show that adding a held role is harmless. Two starting roles
  // plus three new ones make 5.
  for (MultiPartyRole r : {MP_AGGREGATOR, MP_CIPHERTEXT_HOLDER, MP_PLAINTEXT_AGGREGATOR, MP_AGGREGATOR})
    p1.addRole(r);
  EXPECT_EQ(p1.getRoles().size(), 5u);
  // Drops the three roles added above but keeps key owner and initiator. The initiator role can
  // still be removed by name, as the last step shows.
  p1.removeAllTempRoles();
  EXPECT_EQ(p1.getRoles(), (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_INITIATOR}));
  p1.removeRole(MP_INITIATOR);
  EXPECT_FALSE(p1.isRole(MP_INITIATOR));
}

TEST_F(AbstractProtocolTest, MessagesToMyself)
{
  const ProtocolMessage forRound3 = messageFrom(*he1, 1, PROTOCOL_DECRYPT, MP_KEY_OWNER, 3);
  // Without a round argument the message is filed under the round it carries, here 3, although the
  // protocol is still in round 1.
  p1.sendMessageToMyself(forRound3);
  EXPECT_TRUE(p1.existsMessageFromMyself(3));
  EXPECT_FALSE(p1.existsMessageFromMyself(1));
  // There is room for one message per round, so an explicit 3 collides with the one already
  // stored.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p1.sendMessageToMyself(forRound3, 3); }),
            "AbstractProtocol::sendMessageToMyself - there is already exist a message from the "
            "participant to itself for the given round.");
  // The valid rounds are 1 to 3, so these two values lie just outside either end.
  for (int round : {0, 4})
    EXPECT_EQ(messageOf<std::runtime_error>([&] { p1.sendMessageToMyself(forRound3, round); }),
              "AbstractProtocol::sendMessageToMyself - round number is invalid.");

  // The stored message is a copy, changed through the returned reference.
  p1.receiveMessageFromMyself(3).getImpl().setContextId(42);
  EXPECT_EQ(forRound3.getImpl().getContextId(), 0);
  EXPECT_EQ(p1.receiveMessageFromMyself(3).getImpl().getContextId(), 42);

  const std::string missing = "AbstractProtocol::receiveMessageFromMyself - there doesn't exist a "
                              "message from the participant to itself for the current round.";
  // Without an argument the current round is looked up. That is round 1, and nothing was stored
  // for it.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p1.receiveMessageFromMyself(); }), missing);
  p1.expected = 0;
  std::vector<ProtocolMessage> out;
  // Two rounds without input bring the protocol to round 3, where the stored message is found
  // without naming a round.
  p1.executeNextRound(out, {});
  p1.executeNextRound(out, {});
  EXPECT_EQ(p1.receiveMessageFromMyself().getImpl().getContextId(), 42);
  // Round 4 is reported as a missing message here, whereas sending to it is an invalid round. The
  // earlier reads did not remove the message for round 3.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p1.receiveMessageFromMyself(4); }), missing);

  // A reset drops them, so the same sends work again.
  p1.resetProtocol();
  EXPECT_EQ(p1.getCurrentRound(), 1);
  EXPECT_FALSE(p1.existsMessageFromMyself(3));
  EXPECT_NO_THROW(p1.sendMessageToMyself(forRound3));
}

TEST_F(AbstractProtocolTest, RoundsAdvanceUntilTheEnd)
{
  p1.expected = 1;
  std::vector<ProtocolMessage> out;
  EXPECT_FALSE(p1.executeNextRound(out, {})); // lacks its message, uses up the round
  EXPECT_EQ(p1.getCurrentRound(), 2);
  // The message has to name round 2, since the incomplete first round has already advanced the
  // counter.
  EXPECT_TRUE(p1.executeNextRound(out, {messageFrom(*he1, 2, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2)}));
  EXPECT_FALSE(p1.executeNextRound(out, {}));
  EXPECT_FALSE(p1.needsAnotherRound());
  // Rounds 1 and 3 returned false yet are listed, so an incomplete round is run once and not
  // repeated.
  EXPECT_EQ(p1.roundsRun, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p1.executeNextRound(out, {}); }),
            "The current round number is out of range. The protocol has already finished or an "
            "unexpected error occurred. Current round number: 4, total number of rounds in the "
            "protocol: 3");
  // The refused call does not advance the counter any further.
  EXPECT_EQ(p1.getCurrentRound(), 4);
}

TEST_F(AbstractProtocolTest, PrintedState)
{
  struct Case
  {
    Verbosity verbosity;
    bool finished;
    std::string title;
    std::string text;
  };
  // An empty title is replaced by "Protocol:". The low level prints the round alone, the regular
  // level adds type, roles and participant, and the silent level prints nothing at all.
  const std::vector<Case> cases{
    {VERBOSITY_NONE, false, "", ""},
    {VERBOSITY_LOW, false, "", "Protocol:\nCurrent round: 1 out of 3\n\n"},
    {VERBOSITY_REGULAR, false, "Mine",
     "Mine\nCurrent round: 1 out of 3\nProtocol type: DECRYPT\nParticipant roles: KEY-OWNER, "
     "INITIATOR\nParticipant ID: 1\n\n"},
    {VERBOSITY_LOW, true, "", "Protocol:\nCurrent round: the protocol already finished\n\n"},
  };
  for (const Case& c : cases) {
    // Each row gets its own protocol, so the rounds run for a finished one cannot affect the
    // others.
    CountingProtocol p(*he1);
    std::vector<ProtocolMessage> out;
    if (c.finished)
      for (int i = 0; i < 3; ++i)
        p.executeNextRound(out, {});
    std::ostringstream text;
    p.debugPrint(c.title, c.verbosity, text);
    EXPECT_EQ(text.str(), c.text);
  }

  // A round reports the state at the protocol's own verbosity on standard output.
  p4.setVerbosity(VERBOSITY_REGULAR);
  testing::CoutCapture cout;
  std::vector<ProtocolMessage> out;
  // The text names round 1, so the report is written before the counter advances. With no roles,
  // the list after its label is empty.
  p4.executeNextRound(out, {});
  EXPECT_EQ(cout.text(), "Protocol:\nCurrent round: 1 out of 3\nProtocol type: DECRYPT\n"
                         "Participant roles: \nParticipant ID: 4\n\n");
}

TEST_F(AbstractProtocolTest, ConstructionNeedsAMultiPartyContext)
{
  auto plain = mocktest::makeMockup();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { CountingProtocol p(*plain); }),
            "This HE context is not multi-party");

  // Participant 4 is not a key owner, so naming it initiator makes the setting invalid for
  // everyone. Participant 4 fails when it tries to take the role, and participant 2 fails in the
  // init protocol's own check of the initiator.
  mptest::Setting badInitiator;
  badInitiator.initiator = 4;
  auto initiator = makeParty(4, badInitiator);
  auto other = makeParty(2, badInitiator);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { InitProtocol p(*initiator); }),
            "AbstractProtocol::addRole - the participant is not a key-owner and therefore cannot "
            "be the initiator.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { InitProtocol p(*other); }),
            "AbstractInitProtocol::AbstractInitProtocol - Initiator must be a key-owner.");
}

} // namespace
} // namespace vostrine
