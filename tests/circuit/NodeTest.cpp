/*
 * Checks circuit nodes on their own and linked into a circuit. A table with one sample of each
 * kind drives the checks of names, gate text, saving, loading and cloning, mostly by comparing
 * saved bytes. Nodes built alone know their inputs just by id, so the edge tests first record and
 * flush a small circuit, after which inputs and consumers can be followed as pointers. Other tests
 * cover which calls a node refuses once it holds outputs or edges, and the rows it writes for
 * profiling and debugging.
 */
#include "CircuitTestSupport.h"

#include "hebase/utils/SaveableHeader.h"

#include <cstring>
#include <functional>
#include <optional>

namespace vostrine::circuit {
namespace {

using circuittest::node;
using testing::messageOf;

std::string saved(const Node& n)
{
  std::ostringstream out;
  n.save(out);
  return out.str();
}

// The result is null if the bytes load as something other than a Node, so a caller has to check it
// before use when that is in doubt.
std::shared_ptr<Node> reloaded(const std::string& bytes)
{
  std::istringstream in(bytes);
  return std::dynamic_pointer_cast<Node>(Saveable::loadWithoutContext(in));
}

std::string gateText(const Node& n)
{
  std::ostringstream out;
  n.writeGateListString(out);
  return out.str();
}

struct KindSample
{
  // A factory and not a finished node, so each sample is built only when the loop reaches it.
  std::function<std::shared_ptr<Node>()> make;
  int nodeType;
  std::string gateText;
};

/// One node of every kind, in the order their loaders are registered.
std::vector<KindSample> kindSamples()
{
  // The lambda that uses this captures it by copy, since the lambdas are called after this
  // function has returned.
  const LeveledRawValues values({{1, 0}, {2, 0}}, 3);
  return {
      {[] { return node<InputCtxtNode>(1, {}); }, 4, "READ (1)"},
      {[=] { return node<InputPtxtNode>(2, {}, values); }, 4, "SET (2)"},
      {[] { return node<ExtractMTileNode>(12, {}, 3, 7); }, 4,
       "EXTRACT_MTILE (12) Tensor ID: 3, Tile flat index: 7"},
      {[] { return node<EncodeNode>(4, {}, 12, 2); }, 3, "ENCODE (4) 12"},
      {[] { return node<BarrierNode>(5, {1, 2, 3}); }, 6, "BARRIER (5) 1 2 3"},
      {[] { return node<SubNode>(6, {1, 2}); }, 1, "SUB (6) 1 2"},
      {[] { return node<SubRawNode>(6, {1, 2}); }, 1, "SUB_RAW (6) 1 2"},
      {[] { return node<AddNode>(7, {3, 5}); }, 1, "ADD (7) 3 5"},
      {[] { return node<AddRawNode>(7, {3, 5}); }, 1, "ADD_RAW (7) 3 5"},
      {[] { return node<MulNode>(8, {3, 3}); }, 1, "MUL (8) 3 3"},
      {[] { return node<MulRawNode>(8, {3, 4}); }, 1, "MUL_RAW (8) 3 4"},
      {[] { return node<SubPlainNode>(9, {1, 2}); }, 2, "PSUB (9) 1 2"},
      {[] { return node<SubPlainRawNode>(9, {1, 2}); }, 2, "PSUB_RAW (9) 1 2"},
      {[] { return node<AddPlainNode>(9, {1, 2}); }, 2, "PADD (9) 1 2"},
      {[] { return node<AddPlainRawNode>(9, {1, 2}); }, 2, "PADD_RAW (9) 1 2"},
      {[] { return node<MulPlainNode>(9, {1, 2}); }, 2, "PMUL (9) 1 2"},
      {[] { return node<MulPlainRawNode>(9, {1, 2}); }, 2, "PMUL_RAW (9) 1 2"},
      {[] { return node<OutputNode>(10, {9}); }, 3, "OUTPUT (10) 9"},
      {[] { return node<SquareNode>(10, {9}); }, 3, "SQ (10) 9"},
      {[] { return node<SquareRawNode>(10, {9}); }, 3, "SQ_RAW (10) 9"},
      {[] { return node<RelinNode>(10, {9}); }, 3, "RELIN (10) 9"},
      {[] { return node<RescNode>(10, {9}); }, 3, "RESC (10) 9"},
      {[] { return node<RescRawNode>(10, {9}); }, 3, "RESC_RAW (10) 9"},
      {[] { return node<NegNode>(10, {9}); }, 3, "NEG (10) 9"},
      {[] { return node<ConjNode>(10, {9}); }, 3, "CONJ (10) 9"},
      {[] { return node<ConjRawNode>(10, {9}); }, 3, "CONJ_RAW (10) 9"},
      {[] { return node<BootstrapNode>(10, {9}); }, 3, "BOOTSTRAP (10) 9"},
      {[] { return node<ToDeviceNode>(4, {2}, Device(DEVICE_GPU, 1)); }, 3,
       "TO_DEVICE (4) 2 GPU1"},
      {[] { return node<SetCINode>(11, {9}, 2); }, 3, "SET_CI (11) 9 2"},
      {[] { return node<BootstrapRealNode>(13, {1, 2}); }, 5, "BOOTSTRAPREAL (13) 1 2"},
      {[] { return node<RotateNode>(5, {1}, 0); }, 3, "ROTATE (5) 1 0"},
      {[] { return node<AddScalarIntNode>(11, {9}, -3); }, 3, "ADD_SCALAR_INT (11) 9 -3"},
      {[] { return node<AddScalarDoubleNode>(11, {9}, 2.5); }, 3,
       "ADD_SCALAR_DOUBLE (11) 9 2.5"},
      {[] { return node<AddScalarComplexNode>(9, {4}, std::complex<double>(1, 2)); }, 3,
       "ADD_SCALAR_COMPLEX (9) 4"},
      {[] { return node<MultiplyScalarIntNode>(11, {9}, 7); }, 3, "MUL_SCALAR_INT (11) 9 7"},
      {[] { return node<MultiplyScalarDoubleNode>(11, {9}, 0.125); }, 3,
       "MUL_SCALAR_DOUBLE (11) 9 0.125"},
      {[] { return node<MultiplyScalarComplexNode>(11, {9}, std::complex<double>(0, -1)); }, 3,
       "MUL_SCALAR_COMPLEX (11) 9"},
      {[] { return node<MultiplyImaginaryUnitNode>(10, {9}); }, 3, "MUL_IMAGINARY_UNIT (10) 9"},
      {[] { return node<NullifyImaginaryPartNode>(10, {9}); }, 3,
       "NULLIFY_IMAGINARY_PART (10) 9"},
      {[] { return node<SelectorNode>(14, {13}, 1); }, 3, "SELECTOR (14) 13"},
  };
}

TEST(NodeKindsTest, EveryKindRoundTripsUnderItsRegisteredName)
{
  const std::vector<KindSample> samples = kindSamples();
  const std::vector<std::string>& names = getNodeKindClassNames();
  ASSERT_EQ(names.size(), 40u);
  // Samples and names are paired by index, so a new kind needs its sample at the matching place in
  // the table. The size check has to stop the test before the loop reads past the shorter list.
  ASSERT_EQ(samples.size(), names.size());
  // The plaintext additions and multiplications are not in this set: their two inputs are of
  // different sorts and may not be swapped.
  const std::set<std::string> commutative{"AddNode", "AddRawNode", "MulNode", "MulRawNode"};
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::shared_ptr<Node> original = samples[i].make();
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(original->getClassNameImpl(), names[i]);
    EXPECT_EQ(Saveable::getRegisteredSaveableNoContextMap().count(names[i]), 1u);
    EXPECT_EQ(original->getNodeType(), samples[i].nodeType);
    EXPECT_EQ(original->isCommutative(), commutative.count(names[i]) == 1);
    EXPECT_EQ(gateText(*original), samples[i].gateText);

    // The three setters run before saving, so that the record carries values chosen here for chain
    // index, device and kept outputs.
    original->setChainIndex(3);
    original->setDevice(Device(DEVICE_GPU, 2));
    original->setKeepOutputs(true);
    const std::string bytes = saved(*original);
    const std::shared_ptr<Node> loaded = reloaded(bytes);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getClassNameImpl(), names[i]);
    EXPECT_EQ(gateText(*loaded), samples[i].gateText);
    // The gate text leaves out some parameters, such as the complex scalars and the selector's
    // index. Comparing bytes covers those as well, for the loaded node and for the clone.
    EXPECT_EQ(saved(*loaded), bytes);
    EXPECT_EQ(saved(*original->clone()), bytes);
  }
}

TEST(NodeKindsTest, DeviceParameterOfAnyOtherTypeIsWrittenGpu)
{
  // Type 5 is no named device type and still prints as GPU. The profiling row is stricter and
  // throws for an unknown type.
  EXPECT_EQ(gateText(*node<ToDeviceNode>(4, {2}, Device(static_cast<DeviceType>(5), 3))),
            "TO_DEVICE (4) 2 GPU3");
  EXPECT_EQ(gateText(*node<ToDeviceNode>(4, {2}, Device(DEVICE_CPU, 0))), "TO_DEVICE (4) 2 CPU0");
}

TEST(NodeTest, RecordKeepsWorkerWindowAndLowBitsOfKeyAndEra)
{
  auto add = node<AddNode>(7, {3, 5});
  add->setExecutingWorker(Device(DEVICE_GPU, 1));
  add->setExpectedExecutionWindow({100, 250});
  auto loaded = reloaded(saved(*add));
  EXPECT_EQ(loaded->getExecutingWorker(), std::optional<Device>(Device(DEVICE_GPU, 1)));
  // The window and the worker are part of the record, so they survive although they describe how a
  // node is run and not what it computes.
  EXPECT_EQ(loaded->getExpectedExecutionWindow(), (std::pair<int64_t, int64_t>(100, 250)));
  EXPECT_EQ(loaded->getInputIds(), (std::vector<uint64_t>{3, 5}));

  // The order key (after the id) and the era (the last 8 bytes) wider than 32 bits.
  std::string bytes = saved(*node<AddNode>(7, {3, 5}));
  // The header is written alone just to learn its length. The 8-byte id starts at that offset, so
  // the order key lies at body + 8.
  const size_t body = testing::bytesOf([](std::ostream& out) {
                        SaveableHeader("AddNode", -1).save(out);
                      }).size();
  const uint64_t wideKey = 0x100000005ULL;
  const int64_t wideEra = 0x200000003LL;
  // The values are patched into the saved bytes. Loading keeps the low 32 bits: 0x100000005
  // becomes 5 and 0x200000003 becomes 3.
  std::memcpy(&bytes[body + 8], &wideKey, 8);
  std::memcpy(&bytes[bytes.size() - 8], &wideEra, 8);
  loaded = reloaded(bytes);
  EXPECT_EQ(loaded->getOrderKey(), 5);
  EXPECT_EQ(loaded->getEra(), 3);
  // A worker that was never set loads as absent, not as some default device.
  EXPECT_FALSE(loaded->getExecutingWorker().has_value());
}

TEST(NodeTest, LoadIsRefusedWhileTheNodeHoldsRunTimeInformation)
{
  auto read = node<InputCtxtNode>(1, {});
  // Even a null output counts as run-time information and blocks load().
  read->initOutput(nullptr);
  std::istringstream in(saved(*node<InputCtxtNode>(2, {})));
  EXPECT_EQ(messageOf([&] { read->load(in); }), "Node::validateNoRuntimeInformation failed");
  // The refusal comes before any field is read into the node: the record has id 2, yet the node
  // keeps id 1.
  EXPECT_EQ(read->getId(), 1u);
}

TEST(NodeTest, InputIdCountOfARecordIsBounded)
{
  // Building and saving 100001 ids works; the bound applies on loading.
  auto big = node<BarrierNode>(5, std::vector<uint64_t>(100001, 1));
  EXPECT_THROW(reloaded(saved(*big)), std::runtime_error);
}

TEST(NodeTest, ProfilingRow)
{
  EXPECT_EQ(Node::getProfilingCsvHeader(),
            "Node id,Gate Name,Ripened,Started Executing,Finished Fetching Phase,Finished "
            "Executing,Retired,Executing Worker,(optional) Expected Execution Window");
  auto add = node<AddNode>(12, {3, 5});
  // The row needs an executing worker. Without one the empty optional throws, so the worker must
  // be set before asking for the row.
  EXPECT_THROW(add->getProfilingCsvData(), std::bad_optional_access);
  add->setExecutingWorker(Device(DEVICE_CPU, 0));
  // Timestamps that were never set print as 0 and not as a negative distance from the start time,
  // and a missing window prints as a dash.
  EXPECT_EQ(add->getProfilingCsvData(), "12,ADD,0,0,0,0,0,CPU0,-");

  // The row shows the time since this start, divided by 1000 and cut off: start + 1500 * 1000 +
  // 999 gives 1500.
  const int64_t start = Node::Timestamps::startTime;
  Node::Timestamps& t = add->getTimestamps();
  t.ripened = start + 1200 * 1000;
  t.startedExecuting = start + 1500 * 1000 + 999;
  t.finishedFetchingPhase = start + 1520 * 1000;
  t.finishedExecuting = start + 1700 * 1000;
  t.retired = start + 1900 * 1000;
  EXPECT_EQ(add->getProfilingCsvData(), "12,ADD,1200,1500,1520,1700,1900,CPU0,-");
  add->setExecutingWorker(Device(DEVICE_GPU, 3));
  add->setExpectedExecutionWindow({100, 250});
  EXPECT_EQ(add->getProfilingCsvData(), "12,ADD,1200,1500,1520,1700,1900,GPU3,100-250");
  // Unlike the gate text, the row does not treat an unnamed type as GPU.
  add->setExecutingWorker(Device(static_cast<DeviceType>(2), 0));
  EXPECT_EQ(messageOf([&] { add->getProfilingCsvData(); }), "unknown device type");
}

TEST(NodeTest, DebugPrint)
{
  auto add = node<AddNode>(7, {3, 5});
  std::ostringstream none, regular, titled, detailed;
  add->debugPrint("x", VERBOSITY_NONE, none);
  add->debugPrint("", VERBOSITY_REGULAR, regular);
  add->debugPrint("x", VERBOSITY_LOW, titled);
  // The debug text divides the stored value itself by 1000, so 5000 shows as 5. The 999 below
  // becomes 0, and a zero time is left out of the line.
  add->getTimestamps().ripened = 5000;
  add->getTimestamps().retired = 999;
  add->debugPrint("", VERBOSITY_DETAILED, detailed);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(regular.str(), "ADD (7) 3 5\n");
  EXPECT_EQ(titled.str(), "x\tADD (7) 3 5\n");
  EXPECT_EQ(detailed.str(), "ADD (7) 3 5 ripened:5 ");
}

TEST(NodeTest, OutputsOfTheWrongCount)
{
  auto add = node<AddNode>(7, {3, 5});
  EXPECT_EQ(messageOf([&] { add->getOutput(); }),
            "Node::getOutput - node has more than a single output.");
  auto read = node<InputCtxtNode>(1, {});
  read->initOutput(nullptr);
  // With exactly one output the caller must use getOutput(); getOutputs() refuses, even though
  // that output is null.
  EXPECT_EQ(messageOf([&] { read->getOutputs(); }), "Node::getOutputs - node has 1 output.");
}

class NodeEdgesTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Node 3 multiplies 1 by itself, node 4 adds 1 and 3, and node 5 adds 3 to itself. The doubled
    // inputs give the tests below repeated edges to work on.
    circuittest::record(circuit, {node<InputCtxtNode>(1, {}), node<InputCtxtNode>(2, {}),
                                  node<MulNode>(3, {1, 1}), node<AddNode>(4, {1, 3}),
                                  node<AddNode>(5, {3, 3})});
    // The edges the tests read are in place only after this flush.
    circuittest::flush(circuit);
  }
  std::shared_ptr<Node> at(uint64_t id) { return circuit.getNodeById(id); }
  std::vector<uint64_t> consumerIds(uint64_t id)
  {
    std::vector<uint64_t> ids;
    for (const auto& c : at(id)->getConsumers())
      ids.push_back(c->getId());
    return ids;
  }
  Circuit circuit;
};

TEST_F(NodeEdgesTest, RemoveConsumerRemovesOnlyTheFirstEntry)
{
  // A consumer is listed once for each input slot it fills, so node 3 appears twice.
  EXPECT_EQ(consumerIds(1), (std::vector<uint64_t>{3, 3, 4}));
  // Removing an id that is not a consumer changes nothing.
  at(1)->removeConsumer(9);
  EXPECT_EQ(consumerIds(1), (std::vector<uint64_t>{3, 3, 4}));
  // Takes away one edge and not the consumer as a whole: the second entry for 3 stays.
  at(1)->removeConsumer(3);
  EXPECT_EQ(consumerIds(1), (std::vector<uint64_t>{3, 4}));
}

TEST_F(NodeEdgesTest, ReplaceInputsRewiresTheLastMatchingSlot)
{
  // Node 5 has inputs 3 and 3. Only the last slot changes, giving 3 and 2, and one of its two
  // entries leaves the consumers of 3 while one is added to those of 2.
  Node::replaceInputs(at(5), at(3), at(2));
  EXPECT_EQ(at(5)->getInputIds(), (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(at(5)->getInputs()[1], at(2));
  EXPECT_EQ(consumerIds(3), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(consumerIds(2), (std::vector<uint64_t>{5}));
  // Node 4 takes 1 and 3, so 2 cannot be replaced there.
  EXPECT_EQ(messageOf([&] { Node::replaceInputs(at(4), at(2), at(1)); }),
            "Node::replaceInputs - given oldInputId is not an input of this node.");
  // Input ids may be added only while a node has no edges; later on the ids and the linked nodes
  // would no longer match.
  EXPECT_EQ(messageOf([&] { at(4)->addInputId(2); }), "Node::validateNoEdgesInformation failed");
}

TEST_F(NodeEdgesTest, CopyMetadataAndCopiesOfNodesThatRan)
{
  auto mul = at(3);
  // The copy starts without edges and in the waiting state, whatever the original has been
  // through. That is also why load() below accepts it.
  auto copy = mul->clone();
  EXPECT_TRUE(copy->getInputs().empty());
  EXPECT_TRUE(copy->getConsumers().empty());
  EXPECT_EQ(copy->getState(), Node::WAITING);
  std::istringstream in(saved(*node<MulNode>(6, {2, 2})));
  copy->load(in);
  EXPECT_EQ(copy->getId(), 6u);

  auto other = node<NegNode>(40, {1});
  other->setChainIndex(2);
  // Copies from the argument into the node it is called on. The order key of a node built here is
  // its id, hence 40.
  mul->copyMetadata(other);
  EXPECT_EQ(mul->getOrderKey(), 40);
  EXPECT_EQ(mul->getChainIndex(), 2);
}

} // namespace
} // namespace vostrine::circuit
