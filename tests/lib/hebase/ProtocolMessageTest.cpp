/*
 * Exercises ProtocolMessage end to end: its saved bytes, loading, copying, moving and texts.
 * Messages are built on the contexts of makeParty, whose participant id becomes the message's
 * source, and their fields and payloads are changed through getImpl(). savedMessage then turns a
 * message into bytes, and loadedOn or load() reads them back on the same or another party's
 * context. The tests that count bytes rest on one layout, a 32-byte header followed by a record
 * that takes 23 bytes when no payload is present, so a change of format must be carried into their
 * offsets.
 */
#include "MultiPartyTestSupport.h"
#include "SealCkksOpsTestSupport.h"
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/impl/AbstractProtocol.h"
#include "hebase/mockup/MockupProtocolMessage.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/EncryptedData.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vostrine {
namespace {

using mptest::loadedOn;
using mptest::makeParty;
using mptest::savedMessage;
using testing::contains;
using testing::messageOf;

CTile encryptedTile(const HeContext& he, const std::vector<double>& values)
{
  CTile tile(he);
  Encoder(he).encodeEncrypt(tile, values);
  return tile;
}

// Decrypts with the tile's own context, so for a loaded tile the result also shows that the
// context it was loaded on can read it.
std::vector<double> slotsOf(const CTile& tile)
{
  return Encoder(tile.getHeContext()).decryptDecodeDouble(tile);
}

/// Header fields and payload pointers of a message.
struct Snapshot
{
  ProtocolType type;
  int source;
  MultiPartyRole role;
  int round;
  int contextId;
  // Holding shared pointers keeps the old payloads alive while a snapshot exists. A replacement
  // object therefore cannot reuse an old address and pass for the old payload.
  std::shared_ptr<const EncryptedData> data;
  std::shared_ptr<const CTileTensor> tensor;
  std::shared_ptr<const CTile> tile;

  explicit Snapshot(const AbstractProtocolMessage& m)
      : type(m.getProtocolType()),
        source(m.getSourceParticipantId()),
        role(m.getDestinationRole()),
        round(m.getToBeReceivedOnRound()),
        contextId(m.getContextId()),
        data(m.getEncryptedData()),
        tensor(m.getCTileTensor()),
        tile(m.getCTile())
  {}
  // Compares member by member, and the payloads by address. A payload replaced by an equal copy
  // makes two snapshots differ.
  bool operator==(const Snapshot&) const = default;
};

class ProtocolMessageTest : public ::testing::Test
{
protected:
  // GoogleTest builds a new fixture object for each test, so a context id set on this context in
  // one test does not reach the next.
  std::shared_ptr<MockupContext> he = makeParty(2);

  /// Participant 2's message to the key owners of an init protocol for round 2.
  ProtocolMessage message() const { return ProtocolMessage(*he, PROTOCOL_INIT, MP_KEY_OWNER, 2); }
};

TEST_F(ProtocolMessageTest, RecordWithoutPayloadsIsFourIntsThreeFlagsAndTheContextId)
{
  ProtocolMessage m = message();
  m.getImpl().setContextId(-3);
  const std::string saved = savedMessage(m);
  // The 55 bytes are 32 of header and 23 of record, the record being four ints (16), three flags
  // (3) and the context id (4).
  ASSERT_EQ(saved.size(), 55u);
  const std::string body = saved.substr(saved.size() - 23);
  const std::string expected = testing::bytesOf([](std::ostream& out) {
    // In record order these are the protocol type, the source participant, the destination role
    // and the round.
    for (int32_t v : {0, 2, 0, 2})
      BinIoUtils::writeInt32(out, v);
    // One flag per payload kind. All are false here because no payload was set, and nothing
    // follows a false flag but the next field.
    for (int i = 0; i < 3; ++i)
      BinIoUtils::writeBool(out, false);
    BinIoUtils::writeInt32(out, -3);
  });
  EXPECT_EQ(body, expected);

  // The metadata texts leave out the context id, so the message's own field needs a check of its
  // own.
  const ProtocolMessage loaded = loadedOn(*he, saved);
  EXPECT_EQ(loaded.getMetadataAsString(true), m.getMetadataAsString(true));
  EXPECT_EQ(loaded.getImpl().getContextId(), -3);
}

// Two ids are in play: getContextId() on the message reports the context's id, while the backend
// message holds a field of its own. The values 5 and 7 keep them apart, so a mix-up in either
// place shows.
TEST_F(ProtocolMessageTest, HeaderCarriesTheContextsIdAndTheRecordTheMessagesField)
{
  he->setContextId(5);
  ProtocolMessage m = message();
  m.getImpl().setContextId(7);
  EXPECT_EQ(m.getContextId(), 5);
  const std::string saved = savedMessage(m);
  std::istringstream in(saved);
  const SaveableHeader header(in);
  EXPECT_EQ(header.className, "ProtocolMessage");
  EXPECT_EQ(header.contextId, 5);
  // The context id field closes the record, so it is read from the last four bytes. Copying them
  // out avoids reading an int through a pointer that may be misaligned.
  int32_t last = 0;
  std::memcpy(&last, saved.data() + saved.size() - 4, 4);
  EXPECT_EQ(last, 7);
}

// Saveable::load is not told the class and picks it from the saved data. The result must be bound
// to the receiver's context, yet still name participant 2, because the source comes from the
// record and not from the loading party, which is participant 3.
TEST_F(ProtocolMessageTest, LoaderRegistryMakesAMessageOnTheLoadingContext)
{
  const auto receiver = makeParty(3);
  std::istringstream in(savedMessage(message()));
  const auto loaded = std::dynamic_pointer_cast<ProtocolMessage>(Saveable::load(*receiver, in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(&loaded->getHeContext(), receiver.get());
  EXPECT_EQ(loaded->getSourceParticipantId(), 2);
}

// The tile and the tile tensor are part of the saved form, while the ciphertext shares of the
// mockup backend are not. Three shares are set before saving and none may be present after
// loading.
TEST_F(ProtocolMessageTest, PayloadsTravelAndSharesDoNot)
{
  ProtocolMessage m = message();
  const CTile tile = encryptedTile(*he, {1.5, -2});
  const CTileTensor tensor =
    tttest::encrypted(*he, tttest::shapeOf({TTDim(20, 16)}), tttest::arange({20}));
  m.getImpl().setCTile(std::make_shared<const CTile>(tile));
  m.getImpl().setCTileTensor(std::make_shared<const CTileTensor>(tensor));
  // Shares are reached through the mockup class. Casting to a reference throws std::bad_cast if
  // the context made another kind of backend message.
  dynamic_cast<MockupProtocolMessage&>(m.getImpl()).setCiphertextsShares({tile, tile, tile});

  const auto receiver = makeParty(3);
  const ProtocolMessage loaded = loadedOn(*receiver, savedMessage(m));
  EXPECT_TRUE(dynamic_cast<const MockupProtocolMessage&>(loaded.getImpl())
                .getCiphertextsShares()
                .empty());
  EXPECT_EQ(loaded.getMetadataAsString(false), m.getMetadataAsString(false));
  // This payload was never set, so it must come back as null and not as an empty object.
  EXPECT_EQ(loaded.getImpl().getEncryptedData(), nullptr);
  ASSERT_NE(loaded.getImpl().getCTile(), nullptr);
  EXPECT_EQ(&loaded.getImpl().getCTile()->getHeContext(), receiver.get());
  EXPECT_EQ(slotsOf(*loaded.getImpl().getCTile()), slotsOf(tile));
  tttest::expectNear(tttest::decrypted(*loaded.getImpl().getCTileTensor()), tttest::arange({20}));
}

// A false payload flag means that the record carries no such payload, and load() does not take it
// as an order to drop the one already held. The plain fields are still overwritten, so the target
// ends with its old tile and the new type and round.
TEST_F(ProtocolMessageTest, ClearFlagKeepsThePayloadHeldBefore)
{
  ProtocolMessage target = message();
  const auto held = std::make_shared<const CTile>(encryptedTile(*he, {4}));
  target.getImpl().setCTile(held);
  ProtocolMessage other(*he, PROTOCOL_DECRYPT, MP_AGGREGATOR, 3);
  std::istringstream in(savedMessage(other));
  target.load(in);
  EXPECT_EQ(target.getImpl().getCTile(), held);
  EXPECT_EQ(target.getProtocolType(), PROTOCOL_DECRYPT);
  EXPECT_EQ(target.getToBeReceivedOnRound(), 3);
}

// Copying makes new payload objects with equal contents, where copying the shared pointers would
// leave two messages holding one tile.
TEST_F(ProtocolMessageTest, CopiesOwnTheirPayloadsAndShares)
{
  ProtocolMessage first = message();
  first.getImpl().setCTile(std::make_shared<const CTile>(encryptedTile(*he, {1})));
  dynamic_cast<MockupProtocolMessage&>(first.getImpl())
    .setCiphertextsShares({encryptedTile(*he, {2})});

  ProtocolMessage copy(first);
  EXPECT_NE(copy.getImpl().getCTile(), first.getImpl().getCTile());
  EXPECT_EQ(slotsOf(*copy.getImpl().getCTile()), slotsOf(*first.getImpl().getCTile()));
  EXPECT_EQ(dynamic_cast<MockupProtocolMessage&>(copy.getImpl()).getCiphertextsShares().size(), 1u);
  // Replacing the copy's tile must not reach the original, whose first slot stays 1.
  copy.getImpl().setCTile(std::make_shared<const CTile>(encryptedTile(*he, {9})));
  EXPECT_EQ(slotsOf(*first.getImpl().getCTile())[0], 1);

  ProtocolMessage assigned = message();
  assigned = first;
  // Goes through a reference to the same object, so the next assignment has equal source and
  // target. The tile must still not be the one that the first message holds.
  const ProtocolMessage& itself = assigned;
  assigned = itself;
  EXPECT_NE(assigned.getImpl().getCTile(), first.getImpl().getCTile());

  auto& shares = dynamic_cast<MockupProtocolMessage&>(first.getImpl());
  // The argument comes from the message's own shares. If it refers to the stored list, a setter
  // that cleared the list before reading it would end with 0 shares instead of 1.
  shares.setCiphertextsShares(shares.getCiphertextsShares());
  EXPECT_EQ(shares.getCiphertextsShares().size(), 1u);
}

/// Each refused load leaves every field and payload as it was.
TEST_F(ProtocolMessageTest, RefusedLoadsLeaveTheMessageUnchanged)
{
  ProtocolMessage source = message();
  source.getImpl().setCTile(std::make_shared<const CTile>(encryptedTile(*he, {3})));
  const std::string good = savedMessage(source);

  // An EncryptedData payload whose batch count is far beyond any bound.
  ProtocolMessage withData = message();
  auto data = std::make_shared<EncryptedData>(*he);
  // The data object is saved as it was constructed, which puts the field to be overwritten at a
  // fixed distance from the end of its bytes.
  withData.getImpl().setEncryptedData(data);
  std::string oversized = savedMessage(withData);
  // Finds the batch count inside the message. The size of an empty message less 23 gives the 32
  // header bytes, then come 16 bytes of ints and 1 byte for the first flag, and the EncryptedData
  // payload starts right after it. The count begins 16 bytes before the end of that payload.
  const size_t countAt = savedMessage(message()).size() - 23 + 16 + 1 + (testing::savedBytes(*data).size() - 16);
  const uint64_t huge = uint64_t(1) << 40;
  std::memcpy(oversized.data() + countAt, &huge, sizeof(huge));

  // Same participant and same fields as a loadable message, with a context id one higher, which
  // leaves the id in the header as the ground for refusal.
  const auto otherId = makeParty(2);
  otherId->setContextId(he->getContextId() + 1);
  const std::string fromOtherContext = savedMessage(ProtocolMessage(*otherId, PROTOCOL_INIT, MP_KEY_OWNER, 2));
  const std::string otherClass = testing::savedBytes(encryptedTile(*he, {1}));

  struct Case
  {
    std::string name;
    std::string bytes;
  };
  // The first four cases fail on the header or on the oversized count. The loop below adds cuts
  // from byte 32, where the record begins: a cut at 32 leaves the header alone, and one at 39
  // leaves the type and three bytes of the source id. Later cuts fall into the tile payload, when
  // part of the fields has already been readable.
  std::vector<Case> cases{{"wrong class", otherClass},
                          {"other context id", fromOtherContext},
                          {"oversized count", oversized},
                          {"truncated header", good.substr(0, 10)}};
  // Every cut inside the record, the payload included.
  for (size_t cut = 32; cut < good.size(); cut += 7)
    cases.push_back({"truncated at " + std::to_string(cut), good.substr(0, cut)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Type, role, round, context id and tile all differ from those in the saved bytes, so a load
    // that stores fields before it has read the whole record changes the snapshot.
    ProtocolMessage target(*he, PROTOCOL_DECRYPT, MP_AGGREGATOR, 9);
    target.getImpl().setContextId(11);
    target.getImpl().setCTile(std::make_shared<const CTile>(encryptedTile(*he, {8})));
    const Snapshot before(target.getImpl());
    std::istringstream in(c.bytes);
    EXPECT_ANY_THROW(target.load(in));
    EXPECT_TRUE(Snapshot(target.getImpl()) == before);
  }
}

// Pins both text forms, one line for true and several lines for false, for a message as built and
// again after a round trip.
TEST_F(ProtocolMessageTest, MetadataTexts)
{
  struct Case
  {
    int type;
    int role;
    int source;
    int round;
    std::string singleLine;
    std::string lines;
  };
  // The first two rows use known numbers. Type 2 and role 9, and -1 for both, name no known value
  // and must give the invalid texts instead of throwing. A source of -1 is printed as it is.
  const std::vector<Case> cases{
    {0, 0, 2, 2, "source_id_2_dest_role_KEY-OWNER_protocol_type_INIT_for_round_2_",
     "\nMessage metadata:\nSource ID: 2\nDestination role: KEY-OWNER\nProtocol type: INIT\n"
     "To be received on round #: 2"},
    {1, 4, -1, 3,
     "source_id_-1_dest_role_PLAINTEXT-AGGREGATOR_protocol_type_DECRYPT_for_round_3_",
     "\nMessage metadata:\nSource ID: -1\nDestination role: PLAINTEXT-AGGREGATOR\nProtocol "
     "type: DECRYPT\nTo be received on round #: 3"},
    {2, 9, 4, 1, "source_id_4_dest_role_INVALID-ROLE-TYPE_protocol_type_INVALID-PROTOCOL-TYPE_for_round_1_",
     "\nMessage metadata:\nSource ID: 4\nDestination role: INVALID-ROLE-TYPE\nProtocol type: "
     "INVALID-PROTOCOL-TYPE\nTo be received on round #: 1"},
    {-1, -1, 0, 0, "source_id_0_dest_role_INVALID-ROLE-TYPE_protocol_type_INVALID-PROTOCOL-TYPE_for_round_0_",
     "\nMessage metadata:\nSource ID: 0\nDestination role: INVALID-ROLE-TYPE\nProtocol type: "
     "INVALID-PROTOCOL-TYPE\nTo be received on round #: 0"},
  };
  for (const Case& c : cases) {
    // Built from the context alone, so that the setters can supply each field, out-of-range
    // numbers included.
    ProtocolMessage m(*he);
    m.getImpl().setProtocolType(static_cast<ProtocolType>(c.type));
    m.getImpl().setDestinationRole(static_cast<MultiPartyRole>(c.role));
    m.getImpl().setSourceParticipantId(c.source);
    m.getImpl().setToBeReceivedOnRound(c.round);
    // Out-of-range numbers survive the saved form unchanged.
    const ProtocolMessage loaded = loadedOn(*he, savedMessage(m));
    for (const ProtocolMessage* msg : {static_cast<const ProtocolMessage*>(&m), &loaded}) {
      EXPECT_EQ(msg->getMetadataAsString(true), c.singleLine);
      EXPECT_EQ(msg->getMetadataAsString(false), c.lines);
    }
  }
}

// The tile value 123.25 and the context id 987654 are chosen to be easy to find, so their absence
// shows that neither payload nor context id is printed.
TEST_F(ProtocolMessageTest, DebugPrintShowsMetadataOnly)
{
  ProtocolMessage m = message();
  m.getImpl().setCTile(std::make_shared<const CTile>(encryptedTile(*he, {123.25})));
  m.getImpl().setContextId(987654);
  std::ostringstream none;
  m.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream titled;
  m.debugPrint("t", VERBOSITY_DETAILED, titled);
  EXPECT_EQ(titled.str(), "ProtocolMessage t:" + m.getMetadataAsString(false) + "\n");
  std::ostringstream untitled;
  // Without a title both the space and the colon go. The metadata begins with a line break, so it
  // still starts on its own line.
  m.debugPrint("", VERBOSITY_LOW, untitled);
  EXPECT_EQ(untitled.str(), "ProtocolMessage" + m.getMetadataAsString(false) + "\n");
  EXPECT_FALSE(contains(titled.str(), "123.25"));
  EXPECT_FALSE(contains(titled.str(), "987654"));
}

// Two refusals at different depths: the mockup context can make an empty message but has no party
// to act as source, while the SEAL context cannot make a backend message at all.
TEST_F(ProtocolMessageTest, ContextsThatCannotMakeMessages)
{
  auto plain = mocktest::makeMockup();
  EXPECT_EQ(messageOf<std::runtime_error>(
              [&] { ProtocolMessage{*plain, PROTOCOL_INIT, MP_KEY_OWNER, 2}; }),
            "This HE context is not multi-party");
  EXPECT_NO_THROW(ProtocolMessage{*plain});
  auto seal = sealtest::makeContext();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { ProtocolMessage{*seal}; }),
            "This HeContext cannot provide MultiPartyUtils");
}

// A move hands over the backend object itself, so its address stays the same through construction
// and assignment. References from getImpl() taken before the move now belong to the new owner.
TEST_F(ProtocolMessageTest, MoveTakesTheBackendMessage)
{
  ProtocolMessage first = message();
  const AbstractProtocolMessage* backend = &first.getImpl();
  ProtocolMessage moved(std::move(first));
  EXPECT_EQ(&moved.getImpl(), backend);
  ProtocolMessage target(*he);
  target = std::move(moved);
  EXPECT_EQ(&target.getImpl(), backend);
}

} // namespace
} // namespace vostrine
