/*
 * Records homomorphic operations as a graph of numbered nodes and checks the printed gate list,
 * the chain indexes and the ids that result. Each operation on a tile takes the next id from the
 * context's circuit and leaves that id on the tile, so later operations name it as their input;
 * the tests call flush before they inspect the recorded gates. The recorded values are not
 * computed: real results appear only when a runner replays the circuit on a mockup or SEAL
 * context, as the end-to-end tests do. Many tests also compare the next id before and after a
 * refused call, to show that it recorded nothing.
 */
#include "CircuitRecordingSupport.h"
#include "CircuitTestSupport.h"

#include "../lib/support/SealCkksOpsTestSupport.h"
#include "../lib/support/TileTensorTestSupport.h"
#include "circuit/TensorRepository.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/PTile.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitEncoder.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/bootstrap/mockup/CircuitBootstrapEvaluator.h"
#include "math/tiletensor/PTileTensor.h"

#include <omp.h>

#include <typeinfo>

namespace vostrine {
namespace {

using circuit::Circuit;
using circuittest::decrypted;
using recordtest::gateList;
using recordtest::makeCircuitContext;
using testing::contains;
using testing::messageOf;

// The cast is made on a reference, so a tile of another backend throws std::bad_cast instead of
// yielding null. The result refers to the tile's own implementation and must not outlive it.
CircuitCiphertext& cipherOf(const CTile& tile)
{
  return dynamic_cast<CircuitCiphertext&>(*tile.getImpl());
}

/// a = [1, 2] (ids 1-3) and b = [3, 4] (ids 4-6) on a fresh 8-slot context.
class CircuitRecordingTest : public ::testing::Test
{
protected:
  // Declared first because the encoder and both tiles are constructed from it; members are built
  // in declaration order and destroyed in reverse.
  std::shared_ptr<CircuitContext> he = makeCircuitContext();
  Encoder encoder{*he};
  CTile a{*he};
  CTile b{*he};

  void SetUp() override
  {
    // Order matters: a is encrypted first and ends with id 3, b second with id 6, so the first
    // operation in a test gets id 7. The literal gate strings in the tests rely on this.
    encoder.encodeEncrypt(a, std::vector<double>{1, 2});
    encoder.encodeEncrypt(b, std::vector<double>{3, 4});
  }
  Circuit& circuit() { return he->getCircuit(); }
  // Ids are handed out while operations are recorded, not at the flush, so this may be read before
  // flushing and does not take an id itself.
  int64_t nextId() const { return he->getCircuit().getNextNodeId(); }
};

// Expected gates for a * b. Each encryption uses up three ids but only the last one shows as a
// node, hence 3 and 6. The two given values are padded with zeros to the 8 slots, and CI=5 is the
// top chain index of a fresh ciphertext.
const std::string PRODUCT_GATES = "PARAM 3 CI=5 ((1,0), (2,0), (0,0), (0,0), (0,0), (0,0), (0,0), (0,0))\n"
                                  "PARAM 6 CI=5 ((3,0), (4,0), (0,0), (0,0), (0,0), (0,0), (0,0), (0,0))\n"
                                  "READ (3)\n"
                                  "READ (6)\n"
                                  "MUL (7) 3 6\n";

TEST_F(CircuitRecordingTest, ProductIsRecordedPrintedSavedAndLoaded)
{
  a.multiply(b);
  he->flush();
  EXPECT_EQ(gateList(circuit()), PRODUCT_GATES);
  // The product drops from chain index 5 to 4, while the operand b is only read and stays at 5.
  EXPECT_EQ(a.getChainIndex(), 4);
  EXPECT_EQ(b.getChainIndex(), 5);
  EXPECT_EQ(cipherOf(a).getId(), 7u);
  std::ostringstream stats;
  circuit().printStats(stats);
  // Nodes are counted, not ids: seven ids have been used, yet only the inputs 3 and 6 and the
  // product 7 are nodes.
  EXPECT_TRUE(contains(stats.str(), "Number of nodes         : 3\n")) << stats.str();
  EXPECT_EQ(he->getSignature(), "Circuit_DEG16");

  std::stringstream saved;
  circuit().save(saved);
  Circuit loaded;
  loaded.load(saved);
  EXPECT_EQ(gateList(loaded), PRODUCT_GATES);
  // The id counter is restored along with the nodes. Starting again from a low number would let
  // new operations collide with loaded ids.
  EXPECT_EQ(loaded.takeNodeId(), 8u);
  // A second flush builds nothing again.
  he->flush();
  EXPECT_EQ(gateList(circuit()), PRODUCT_GATES);
}

TEST_F(CircuitRecordingTest, LabelNamesTheValueATileHoldsNow)
{
  a.multiply(b);
  he->flush();
  // Labelling takes an id of its own for an output node that reads the tile's current value:
  // output 8 reads 7. The gates are visible here without another flush.
  he->labelCtxt(a, "out");
  std::string gates = gateList(circuit());
  EXPECT_TRUE(contains(gates, "LABEL 8 out\n")) << gates;
  EXPECT_TRUE(contains(gates, "OUTPUT (8) 7\n")) << gates;
  he->labelCtxt(a, "out");
  gates = gateList(circuit());
  // The tile still carries id 7 after the first labelling, so the second output reads 7 again and
  // not 8.
  EXPECT_TRUE(contains(gates, "OUTPUT (9) 7\n")) << gates;
  // Repeating a label adds another output node, but the lookup by name keeps answering with the
  // first one, 8 and not 9.
  EXPECT_EQ(circuit().getNodeIdByLabel("out"), 8u);

  auto other = makeCircuitContext();
  CTile foreign(*other);
  Encoder(*other).encodeEncrypt(foreign, std::vector<double>{1});
  EXPECT_EQ(messageOf([&] { he->labelCtxt(foreign, "x"); }),
            "Can't label a CTile of a different context");
  auto mockup = mocktest::makeMockup();
  // A tile of a different backend fails at the cast, whereas a circuit tile of another context
  // passes the cast and gets the readable message above.
  EXPECT_THROW(he->labelCtxt(*circuittest::encrypted(*mockup, {1}), "x"), std::bad_cast);
}

TEST(CircuitOperationsTest, OperationsRecordTheirKindsInputsAndChainIndexes)
{
  // One operation with its expected outcome. The gate is searched for as a substring, so entries
  // without a trailing newline leave room for parameters printed after the input id. chainIndex is
  // what the first tile must report afterwards.
  struct Case
  {
    std::string name;
    std::function<void(CTile&, const CTile&)> op;
    std::string gate;
    int chainIndex;
  };
  // The chain indexes start from 5. multiplyRaw stays there because it does not rescale, while
  // square and the scalar product end at 4, and setChainIndex goes straight to the requested 2.
  const std::vector<Case> cases = {
    {"add", [](CTile& t, const CTile& o) { t.add(o); }, "ADD (7) 3 6\n", 5},
    {"sub", [](CTile& t, const CTile& o) { t.sub(o); }, "SUB (7) 3 6\n", 5},
    {"multiplyRaw", [](CTile& t, const CTile& o) { t.multiplyRaw(o); }, "MUL_RAW (7) 3 6\n", 5},
    {"square", [](CTile& t, const CTile&) { t.square(); }, "SQ (7) 3\n", 4},
    {"rotate", [](CTile& t, const CTile&) { t.rotate(-3); }, "ROTATE (7) 3", 5},
    {"negate", [](CTile& t, const CTile&) { t.negate(); }, "NEG (7) 3\n", 5},
    {"rescale", [](CTile& t, const CTile&) { t.rescale(); }, "RESC (7) 3\n", 4},
    {"scalar", [](CTile& t, const CTile&) { t.multiplyScalar(2.5); }, "MUL_SCALAR_DOUBLE (7) 3", 4},
    {"setChainIndex", [](CTile& t, const CTile&) { t.setChainIndex(2); }, "SET_CI (7) 3", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case restarts the ids, so that the inputs are 3 and 6 and the
    // operation is 7 every time.
    auto he = makeCircuitContext();
    const Encoder encoder(*he);
    CTile a(*he);
    CTile b(*he);
    encoder.encodeEncrypt(a, std::vector<double>{1, 2});
    encoder.encodeEncrypt(b, std::vector<double>{3, 4});
    c.op(a, b);
    he->flush();
    const std::string gates = gateList(he->getCircuit());
    EXPECT_TRUE(contains(gates, c.gate)) << gates;
    EXPECT_EQ(a.getChainIndex(), c.chainIndex);
    // Only the tile operated on moves to the new id; the other one keeps 6 even where it served as
    // an operand.
    EXPECT_EQ(cipherOf(a).getId(), 7u);
    EXPECT_EQ(cipherOf(b).getId(), 6u);
  }
}

TEST_F(CircuitRecordingTest, InnerSumCopiesAndMovesDevices)
{
  // The copy must be taken before the sum, since it shows that a later operation on the original
  // gives only the original a new id.
  const CTile copy = a;
  // The offset doubles from 1 while it is below 4, giving rounds for 1 and 2. Each round records a
  // rotation and an addition, so four ids are used, 7 to 10. The last argument being true makes
  // the recorded rotations negative, -1 and -2.
  a.innerSum(1, 4, true);
  // rotate copy, add: ids 7-8 and 9-10; the copy keeps the input id.
  EXPECT_EQ(cipherOf(a).getId(), 10u);
  EXPECT_EQ(cipherOf(copy).getId(), 3u);
  // With the start equal to the end there is no offset to rotate by, so nothing is recorded and
  // the next id remains 11.
  a.innerSum(4, 4, false);
  EXPECT_EQ(nextId(), 11);
  EXPECT_EQ(messageOf([&] { a.innerSum(0, 4, false); }), "Rotation offsets should be positive.");
  // The refused sum above took no id, so this move becomes node 11. The tile reports the new
  // device at once, before any flush.
  a.toDevice(DEVICE_GPU, 1);
  EXPECT_EQ(a.getCurrentDevice(), Device(DEVICE_GPU, 1));
  he->flush();
  const std::string gates = gateList(circuit());
  EXPECT_TRUE(contains(gates, "ROTATE (7) 3 -1\nADD (8) 3 7\nROTATE (9) 8 -2\nADD (10) 8 9\n"))
    << gates;
  // The node recorded for the move carries CPU 0, although the tile already reports the GPU. A
  // node's device is therefore not to be read as the tile's device after the operation.
  EXPECT_EQ(circuit().getNodeById(11)->getDevice(), Device(DEVICE_CPU, 0));
}

TEST_F(CircuitRecordingTest, PlainOperandIsAnInputOnceUnlessEncodedFromATensor)
{
  PTile p(*he);
  encoder.encode(p, std::vector<double>{5});
  // Using the plaintext in an operation makes it an input of the circuit: the addition 9 reads
  // ciphertext 3 and plaintext 8.
  a.addPlain(p);
  he->flush();
  // Two inputs, the addition and the plaintext's values.
  EXPECT_EQ(circuit().getNumNodes(), 2 + 2);
  EXPECT_TRUE(contains(gateList(circuit()), "PADD (9) 3 8\n")) << gateList(circuit());

  // Through the tensor repository: one node per operation.
  PTile q(*he);
  const CircuitEncoder circuitEncoder(*he);
  const uint64_t k = static_cast<uint64_t>(nextId());
  // Encodes tile 3 of tensor 7 at chain index 2. A vector of 32 elements in tiles of 8 slots has
  // tiles 0 to 3, so this is the last one. Two nodes are recorded at once: the extraction takes id
  // k and the encoding k + 1, which becomes the plaintext's id.
  circuitEncoder.encodeWithMTile(*q.getImpl(), 7, tttest::arange({32}),
                                 tttest::shapeOf({TTDim(32, 8)}), 3, 2);
  const auto& plain = dynamic_cast<const CircuitPlaintext&>(*q.getImpl());
  EXPECT_EQ(plain.getId(), k + 1);
  EXPECT_TRUE(plain.isLogged());
  EXPECT_EQ(plain.getChainIndex(), 2);
  // The plaintext holds just eight default values. The numbers stay in the tensor repository and
  // are fetched when the circuit runs.
  EXPECT_EQ(plain.getRawValues(), CircuitValues(8));
  // Brings b to the plaintext's chain index. It is flushed before the nodes are counted, so that
  // the difference below covers the multiplication alone.
  b.setChainIndex(2);
  he->flush();
  const int nodes = circuit().getNumNodes();
  b.multiplyPlain(q);
  he->flush();
  // The plaintext already stands for a recorded node, so the multiplication adds itself and no
  // input node for the plaintext.
  EXPECT_EQ(circuit().getNumNodes(), nodes + 1);
  const std::string gates = gateList(circuit());
  EXPECT_TRUE(contains(gates, "EXTRACT_MTILE (" + std::to_string(k) + ") Tensor ID: 7, Tile flat index: 3\n")) << gates;
  EXPECT_TRUE(contains(gates, "ENCODE (" + std::to_string(k + 1) + ") " + std::to_string(k) + "\n"))
    << gates;
  EXPECT_TRUE(he->getCircuit().getTensorRepository()->contains(7));
}

TEST_F(CircuitRecordingTest, EncoderStoresValuesAndDecryptsTheEncryptedOnes)
{
  PTile p(*he);
  encoder.encode(p, std::vector<double>{1.5, 2.5});
  EXPECT_EQ(encoder.decodeDouble(p), (std::vector<double>{1.5, 2.5, 0, 0, 0, 0, 0, 0}));
  a.multiply(b);
  a.rotate(1);
  // Neither the product nor the rotation touched the stored numbers: decryption returns the 1 and
  // 2 that were encrypted, not 3 and 8.
  EXPECT_EQ(decrypted(a, 3), (std::vector<double>{1, 2, 0}));
  auto backend = he->getEncoder();
  // The override applies whatever chain index is asked for here, and restoring it brings back the
  // scale of 1.0.
  backend->setDefaultScale(2.0);
  EXPECT_EQ(backend->getDefaultScale(5), 2.0);
  backend->restoreDefaultScale();
  EXPECT_EQ(backend->getDefaultScale(5), 1.0);
}

TEST_F(CircuitRecordingTest, ErrorsAndOtherBackends)
{
  CTile shortTile(*he);
  // A ciphertext of another length (a record of 1 value).
  std::stringstream record;
  // The record holds one value although the context has 8 slots. Loading accepts it, so the
  // mismatch comes to light only when the tile meets another one.
  BinIoUtils::writeComplexVector(record, {{1, 0}});
  BinIoUtils::writeInt32(record, 5);
  BinIoUtils::writeInt32(record, 0);
  BinIoUtils::writeInt32(record, 0);
  shortTile.getImpl()->load(record);
  // Read after the load, so that ids used in preparing the short tile do not count against the
  // refused addition.
  const int64_t next = nextId();
  // Called on the implementation directly to reach its own size check. The check comes before any
  // id is taken, so the circuit and a are left as they were.
  EXPECT_EQ(messageOf([&] { a.getImpl()->add(*shortTile.getImpl()); }), "mismatching sizes");
  EXPECT_EQ(nextId(), next);
  EXPECT_EQ(cipherOf(a).getId(), 3u);

  auto mockup = mocktest::makeMockup();
  const auto foreign = circuittest::encrypted(*mockup, {1, 2});
  EXPECT_THROW(a.getImpl()->add(*foreign->getImpl()), std::bad_cast);
  PTile foreignPlain(*mockup);
  Encoder(*mockup).encode(foreignPlain, std::vector<double>{1});
  EXPECT_THROW(a.getImpl()->addPlain(*foreignPlain.getImpl()), std::bad_cast);
  EXPECT_THROW(encoder.getHeContext().getEncoder()->encrypt(*foreign->getImpl(),
                                                             *foreignPlain.getImpl()),
               std::bad_cast);

  // A plaintext node may only come with its plaintext.
  auto node = std::make_shared<circuit::AddPlainNode>(100);
  // The node type alone decides the refusal. Logging it this way would leave the circuit with an
  // addition whose plaintext operand is not known to it.
  EXPECT_EQ(messageOf([&] { he->logOperator(node); }), "logOperator: Adding a plaintext node.");
  EXPECT_EQ(nextId(), next);
}

TEST(CircuitContextTest, InitFeasibilityAndBootstrapTargets)
{
  CircuitContext he;
  EXPECT_FALSE(he.isInitialized());
  EXPECT_EQ(he.getSchemeName(), "Circuit");
  std::ostringstream sig;
  he.printSignature(sig);
  EXPECT_FALSE(contains(sig.str(), "Slots = "));
  HeConfigRequirement secure = HeConfigRequirement::insecure(8, 5);
  // The requirement starts with no security demanded; asking for level 128 with the same 8 slots
  // and depth 5 is refused.
  secure.securityLevel = 128;
  EXPECT_EQ(messageOf([&] { he.init(secure); }), "Given configuration requirement is not feasible");

  // Without a target the context stays uninitialised and can be initialised later.
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 5);
  req.bootstrappable = true;
  // The second argument is the target chain index, and -1 leaves it unset. A bootstrappable
  // circuit needs it, as the recorded bootstrap has to state the index its result will have.
  req.bootstrapConfig = mocktest::bootstrapConfigWith(-1, -1);
  EXPECT_EQ(messageOf([&] { he.init(req); }), "targetChainIndex must be specified");
  EXPECT_FALSE(he.isInitialized());
  // The failed attempt must not leave the bootstrappable flag behind, otherwise the context would
  // claim an ability it has no target for.
  EXPECT_FALSE(he.getBootstrappable());
  req.bootstrapConfig = mocktest::bootstrapConfigWith(-1, 3);
  he.init(req);
  EXPECT_EQ(he.getChainIndexAfterBootstrapping(), 3);
  // The minimum was left at -1 in the configuration and ends up as 0.
  EXPECT_EQ(he.getMinChainIndexForBootstrapping(), 0);
  EXPECT_TRUE(he.getCircuit().getRequirement().bootstrappable);
  EXPECT_EQ(messageOf([&] { he.init(req); }), "HE context has already been initialized");

  // The evaluator's own target must agree with the context's.
  EXPECT_EQ(messageOf([&] { CircuitBootstrapEvaluator(he, mocktest::bootstrapConfigWith(-1, 4)); }),
            "The given BootstrapConfig specifies a target chain index of 4, while the target "
            "chain index of the given CircuitContext is 3");

  // clone is a fresh context.
  auto fresh = he.clone();
  EXPECT_FALSE(fresh->isInitialized());
}

TEST(CircuitContextTest, ImitationTakesTraitsRequirementAndDevice)
{
  auto mockup = mocktest::makeMockup({.slots = 8, .depth = 4});
  CircuitContext he;
  // Takes over the slot count, depth, security level and traits of the other context, but marks
  // itself as a circuit, since it records and does not compute.
  he.imitate(*mockup);
  EXPECT_TRUE(he.getTraits().getIsCircuit());
  EXPECT_EQ(he.getTraits().getSupportsCKKSBootstrapping(),
            mockup->getTraits().getSupportsCKKSBootstrapping());
  EXPECT_EQ(he.slotCount(), 8);
  EXPECT_EQ(he.getTopChainIndex(), 4);
  EXPECT_EQ(he.getSecurityLevel(), 0);

  // A failing imitation (already initialised) leaves the traits as they were.
  auto seal = sealtest::makeContext();
  const bool before = he.getTraits().getAutomaticallyManagesChainIndices();
  // An initialised context cannot imitate again. The traits are compared before and after because
  // a partial copy would mix the settings of two backends.
  EXPECT_THROW(he.imitate(*seal), std::runtime_error);
  EXPECT_EQ(he.getTraits().getAutomaticallyManagesChainIndices(), before);
  EXPECT_EQ(he.getTraits().getIsMockup(), mockup->getTraits().getIsMockup());

  // Different chain indexes meet directly on a SEAL imitation without chain-index management.
  CircuitContext onSeal;
  onSeal.imitate(*seal);
  ASSERT_FALSE(onSeal.getTraits().getAutomaticallyManagesChainIndices());
  Encoder enc(onSeal);
  CTile x(onSeal);
  CTile y(onSeal);
  // The explicit chain indexes 3 and 2 set up the mismatch. Adding through the implementation does
  // not level them out, and the error comes before an id is used.
  enc.encodeEncrypt(x, std::vector<double>{1}, 3);
  enc.encodeEncrypt(y, std::vector<double>{1}, 2);
  const int64_t next = onSeal.getCircuit().getNextNodeId();
  EXPECT_EQ(messageOf([&] { x.getImpl()->add(*y.getImpl()); }),
            "CircuitCiphertext: mismatching chain indexes. This ciphertext: 3, other ciphertext: 2");
  EXPECT_EQ(onSeal.getCircuit().getNextNodeId(), next);
}

TEST(CircuitFaultsTest, FailingCallsChangeNothing)
{
  auto he = makeCircuitContext();
  CTile a(*he);
  Encoder(*he).encodeEncrypt(a, std::vector<double>{1, 2});
  EXPECT_EQ(messageOf([&] { a.getImpl()->multiplyByChangingScale(3); }), "Not implemented");
  EXPECT_EQ(decrypted(a, 2), (std::vector<double>{1, 2}));

  PTile p(*he);
  Encoder(*he).encode(p, std::vector<double>{7});
  const uint64_t id = dynamic_cast<const CircuitPlaintext&>(*p.getImpl()).getId();
  // Nine values do not fit 8 slots. The assertion must strike before the plaintext is altered:
  // afterwards it still decodes to 7 and keeps its old id.
  circuittest::expectAssertion(
    [&] { he->getEncoder()->encode(*p.getImpl(), std::vector<double>(9, 1.0), 5); },
    "storeValues", "p.rawVals.size() == p.slotCount()");
  EXPECT_EQ(Encoder(*he).decodeDouble(p)[0], 7);
  EXPECT_EQ(dynamic_cast<const CircuitPlaintext&>(*p.getImpl()).getId(), id);
}

TEST(CircuitFaultsTest, PlaintextRecordsAreBoundedAndRoundTrip)
{
  auto he = makeCircuitContext();
  CircuitPlaintext p(*he);
  he->getEncoder()->encode(p, std::vector<double>{1, 2}, 3);
  std::stringstream saved;
  // The size is 8 bytes for the count, eight complex values of 16 bytes each, and then 4 and 1
  // bytes, 141 in all. A change to the record's layout has to be matched here and in the load
  // below.
  EXPECT_EQ(p.save(saved), 8 + 8 * 16 + 4 + 1);
  CircuitPlaintext q(*he);
  EXPECT_EQ(q.load(saved), 8 + 8 * 16 + 4 + 1);
  EXPECT_EQ(q.getRawValues(), p.getRawValues());
  EXPECT_EQ(q.getChainIndex(), 3);
  // Ids are not carried over by the record: the loaded plaintext counts as a value of its own in
  // the circuit.
  EXPECT_NE(q.getId(), p.getId());

  std::stringstream huge;
  // The record consists of a count alone. Refusing it has to leave q with the values and chain
  // index of the earlier load.
  BinIoUtils::writeUint64(huge, 100001);
  EXPECT_THROW(q.load(huge), std::runtime_error);
  EXPECT_EQ(q.getChainIndex(), 3);
  EXPECT_EQ(q.getRawValues(), p.getRawValues());

  // Ciphertexts keep the bound of their record, too.
  std::stringstream hugeCipher;
  BinIoUtils::writeInt32(hugeCipher, 100001);
  CircuitCiphertext c(*he);
  EXPECT_ANY_THROW(c.load(hugeCipher));
  // A failed load must not give the ciphertext an id, as having one means that it holds a value.
  EXPECT_FALSE(c.hasId());
}

TEST(CircuitFaultsTest, CiphertextWithoutIdIsRefusedBeforeRecording)
{
  // The arguments are slots, depth and the chain index after bootstrapping.
  auto he = makeCircuitContext(8, 5, 3);
  CTile a(*he);
  Encoder(*he).encodeEncrypt(a, std::vector<double>{1});
  CTile none(*he);
  const int64_t next = he->getCircuit().getNextNodeId();
  const std::string message = "CircuitCiphertext - ciphertext was never encrypted, loaded or assigned";
  // Covers an empty ciphertext as the target, as the operand and as the tile to label. All calls
  // must fail with the same message, before an id is taken.
  const std::vector<std::function<void()>> calls = {
    [&] { none.getImpl()->negate(); },
    [&] { none.getImpl()->rotate(1); },
    [&] { none.getImpl()->setChainIndex(1); },
    [&] { none.getImpl()->toDevice(DEVICE_GPU, 0); },
    [&] { none.getImpl()->innerSum(1, 4, false); },
    [&] { a.getImpl()->add(*none.getImpl()); },
    [&] { none.getImpl()->add(*a.getImpl()); },
    [&] { he->labelCtxt(none, "x"); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messageOf(calls[i]), message);
  }
  EXPECT_EQ(he->getCircuit().getNextNodeId(), next);
  he->flush();
  // Only the input node of a is there, so none of the eight refused calls left anything waiting to
  // be flushed.
  EXPECT_EQ(he->getCircuit().getNumNodes(), 1);
}

TEST(CircuitBootstrapTest, PairsAndSinglesJumpToTheTarget)
{
  auto he = makeCircuitContext(8, 5, 3);
  Encoder enc(*he);
  CTile a1(*he);
  CTile a2(*he);
  // The inputs start at different chain indexes, 1 and 2, so that ending at 3 can only come from
  // the target.
  enc.encodeEncrypt(a1, std::vector<double>{1}, 1);
  enc.encodeEncrypt(a2, std::vector<double>{2}, 2);
  const BootstrapEvaluator& bs = he->getBootstrapEvaluator();
  const uint64_t k = static_cast<uint64_t>(he->getCircuit().getNextNodeId());
  // One node takes both tiles but a tile can name only one value, so a selector follows for each.
  // With k as the joint bootstrap, a1 becomes k + 1 and a2 becomes k + 2.
  bs.bootstrapReal(a1, a2);
  EXPECT_EQ(a1.getChainIndex(), 3);
  EXPECT_EQ(a2.getChainIndex(), 3);
  EXPECT_EQ(cipherOf(a1).getId(), k + 1);
  EXPECT_EQ(cipherOf(a2).getId(), k + 2);
  bs.bootstrap(a1);
  EXPECT_EQ(cipherOf(a1).getId(), k + 3);

  CTile empty(*he);
  const int64_t next = he->getCircuit().getNextNodeId();
  // The first tile is valid and the second is empty: both must be checked before recording starts,
  // or half a pair would remain in the circuit.
  EXPECT_EQ(messageOf([&] { bs.bootstrapReal(a1, empty); }),
            "CircuitBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  EXPECT_EQ(messageOf([&] { bs.bootstrap(empty); }),
            "CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.");
  EXPECT_EQ(he->getCircuit().getNextNodeId(), next);
  he->flush();
  const std::string gates = gateList(he->getCircuit());
  const std::string ids = std::to_string(k);
  EXPECT_TRUE(contains(gates, "BOOTSTRAPREAL (" + ids + ") 3 6\n")) << gates;
  EXPECT_TRUE(contains(gates, "SELECTOR (" + std::to_string(k + 1) + ") " + ids + "\n")) << gates;
  EXPECT_TRUE(contains(gates, "SELECTOR (" + std::to_string(k + 2) + ") " + ids + "\n")) << gates;
  EXPECT_TRUE(contains(gates, "BOOTSTRAP (" + std::to_string(k + 3) + ") " + std::to_string(k + 1)))
    << gates;
  // The selectors carry the target chain index themselves, so later operations can rely on it
  // without looking at the bootstrap node.
  EXPECT_EQ(he->getCircuit().getNodeById(k + 2)->getChainIndex(), 3);
}

// ----- Tile tensors -----

TEST(CircuitTileTensorTest, TensorsBootstrapInPairsImitateAndLabelEveryTile)
{
  auto he = makeCircuitContext(16, 6, 5);
  const recordtest::MatrixProduct product;
  CTileTensor m(*he);
  TTEncoder(*he).encodeEncrypt(m, product.matrixShape, product.m, 2);
  const int64_t before = he->getCircuit().getNextNodeId();
  // The matrix fills two tiles, which are bootstrapped together as one pair. That takes three ids,
  // and the chain index rises from 2 to 5.
  m.bootstrap();
  // Two tiles: one BOOTSTRAPREAL with two selectors.
  EXPECT_EQ(he->getCircuit().getNextNodeId(), before + 3);
  EXPECT_EQ(m.getChainIndex(), 5);

  CTileTensor ones(*he);
  CircuitContext::imitate(ones, m);
  EXPECT_EQ(ones.getShape(), m.getShape());
  // Labelling a tile tensor labels each tile under a name derived from the label and the tile's
  // index, and stores the shape under the plain label. Both are needed to put the tensor together
  // again.
  he->labelCtxt(ones, "ones");
  he->flush();
  for (int p = 0; p < 2; ++p)
    EXPECT_NO_THROW(he->getCircuit().getNodeIdByLabel(Circuit::getTileTensorTileLabel("ones", p)));
  EXPECT_EQ(he->getCircuit().getTensorMetadataShape("ones"), m.getShape());
}

TEST(CircuitTileTensorTest, LazyPlainTensorsTakeIdsAndEncodeThroughTheRepository)
{
  auto he = makeCircuitContext(16, 6);
  const recordtest::MatrixProduct product;
  PTileTensor p(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(p, product.matrixShape, product.m);
  EXPECT_EQ(p.getValsId(), 1);
  PTileTensor q(*he);
  // The same matrix encoded a second time gets an id of its own, so equal contents are not merged.
  TTEncoder(*he, LAZY_ENCODING).encode(q, product.matrixShape, product.m);
  EXPECT_EQ(q.getValsId(), 2);

  InternalFlags& flags = vostrineInternalFlags();
  // The flag is shared beyond this test, so its old value is kept and put back once the product
  // has been recorded.
  const bool saved = flags.encodeThroughCircuit;
  flags.encodeThroughCircuit = true;
  CTileTensor c(*he);
  TTEncoder(*he).encodeEncrypt(c, product.matrixShape, product.m);
  // The lazy tensor is encoded only when it is needed here. With the flag set, that is recorded as
  // tile extraction from the repository, where the values are stored under the tensor's id, 1.
  c.multiplyPlain(p);
  flags.encodeThroughCircuit = saved;
  he->flush();
  const std::string gates = gateList(he->getCircuit());
  EXPECT_TRUE(contains(gates, "EXTRACT_MTILE")) << gates;
  EXPECT_TRUE(he->getCircuit().getTensorRepository()->contains(1));
}

// ----- End to end -----

TEST_F(CircuitRecordingTest, RecordedProductRunsOnTheMockup)
{
  a.multiply(b);
  he->flush();
  auto mockup = mocktest::makeMockup({.slots = 8, .depth = 5});
  auto x = circuittest::encrypted(*mockup, {1, 2});
  auto y = circuittest::encrypted(*mockup, {3, 4});
  // The inputs are fed by the ids of their read nodes, 3 and 6. The slots multiply to 1 * 3 = 3
  // and 2 * 4 = 8, and the untouched slots stay zero.
  circuittest::TestRunner(circuit(), *mockup).run({{3, x}, {6, y}});
  auto result = std::dynamic_pointer_cast<CTile>(circuit().getNodeById(7)->getOutput());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(decrypted(*result, 8), (std::vector<double>{3, 8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(result->getChainIndex(), 4);
}

TEST(CircuitEndToEndTest, RecordingOnASealImitationRunsOnSeal)
{
  auto seal = sealtest::makeContext();
  CircuitContext he;
  he.imitate(*seal);
  Encoder enc(he);
  CTile x(he);
  CTile y(he);
  enc.encodeEncrypt(x, std::vector<double>{0.5, -1.5});
  enc.encodeEncrypt(y, std::vector<double>{2, 0.25});
  // Labels on the inputs let the run feed them by name, so the test needs no knowledge of the ids.
  he.labelCtxt(x, "x");
  he.labelCtxt(y, "y");
  // A copy, so that x still names the input when it is added after the multiplication.
  CTile r = x;
  r.multiply(y);
  r.add(x);
  r.addScalar(1.0);
  he.labelCtxt(r, "r");
  he.flush();

  auto sx = circuittest::encrypted(*seal, {0.5, -1.5});
  auto sy = circuittest::encrypted(*seal, {2, 0.25});
  circuittest::TestRunner(he.getCircuit(), *seal).run({}, {{"x", sx}, {"y", sy}});
  const std::vector<double> got =
    Encoder(*seal).decryptDecodeDouble(*he.getCircuit().getCTileByLabel("r"));
  // Slot 0 gives 2.5 and slot 1 gives -0.875. CKKS arithmetic is approximate, hence the tolerance.
  EXPECT_NEAR(got[0], 0.5 * 2 + 0.5 + 1, 1e-3);
  EXPECT_NEAR(got[1], -1.5 * 0.25 - 1.5 + 1, 1e-3);
}

TEST(CircuitEndToEndTest, TileTensorProductRecordedOnOneAndFourThreadsRunsOnTheMockup)
{
  const recordtest::MatrixProduct product;
  auto mockup = tttest::makeMockup16();
  CTileTensor cm(*mockup);
  CTileTensor cv(*mockup);
  // The direct run supplies the reference result and also fills cm and cv, the encrypted inputs
  // that the recorded circuit is fed later.
  const DoubleTensor direct = tttest::decrypted(product.run(*mockup, &cm, &cv));
  const int threads = omp_get_max_threads();
  for (int n : {1, 4}) {
    SCOPED_TRACE(n);
    // Set before recording, so that the product is recorded by n threads. Inputs and result are
    // addressed by label, which keeps the test independent of the order in which ids were handed
    // out.
    omp_set_num_threads(n);
    auto he = std::make_shared<CircuitContext>();
    he->imitate(*mockup);
    CTileTensor rm(*he);
    CTileTensor rv(*he);
    const CTileTensor res = product.run(*he, &rm, &rv);
    he->labelCtxt(rm, "m");
    he->labelCtxt(rv, "v");
    he->labelCtxt(res, "res");
    he->flush();
    // The thread count is put back before the replay, whose number of workers is passed to the
    // runner separately.
    omp_set_num_threads(threads);
    Circuit& circuit = he->getCircuit();
    // The inputs are set through a callback because they are whole tensors, not single tiles.
    // Copies are handed in, so cm and cv serve the second round as well.
    circuittest::TestRunner(circuit, *mockup, n).run({}, {}, [&] {
      circuit.setByLabelCopy("m", cm);
      circuit.setByLabelCopy("v", cv);
    });
    CTileTensor out(*mockup);
    circuit.getCTileTensorByLabel("res", out);
    tttest::expectNear(tttest::decrypted(out), direct, 1e-9);
  }
  omp_set_num_threads(threads);
}

} // namespace
} // namespace vostrine
