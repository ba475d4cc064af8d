/*
 * Tests edits of a recorded circuit (removing nodes, bypassing unary and bootstrap nodes) and the
 * passing of tile tensors in and out by label. The fixtures record small graphs with fixed ids and
 * flush them before a test looks nodes up by id. Successful edits are checked through input ids,
 * consumer ids and node counts. Refused edits are checked by message and by comparing the gate
 * list taken before the call with the one after it, since a refusal has to leave the graph as it
 * was.
 */
#include "CircuitTestSupport.h"

#include "../lib/support/TileTensorTestSupport.h"

namespace vostrine::circuit {
namespace {

using circuittest::flush;
using circuittest::gateList;
using circuittest::node;
using circuittest::record;
using testing::messageOf;

class CircuitEditingTest : public ::testing::Test
{
protected:
  /// 1 parameter, 2 input; 3 = 2 * 2; 4 = -3 read three times; labelled 5.
  void SetUp() override
  {
    circuittest::takeIdsUpTo(circuit, 1);
    circuit.addInputNode(1, {{1, 0}}, -1, Device(DEVICE_CPU, 0));
    circuit.startGroup("g", false);
    // Node 7 squares node 4 and so reads it twice; the consumers of 4 start out as 6, 7, 7, 8.
    record(circuit, {node<InputCtxtNode>(2, {}), node<MulNode>(3, {2, 2}), node<NegNode>(4, {3}),
                     node<AddNode>(6, {4, 1}), node<MulNode>(7, {4, 4}), node<SubNode>(8, {2, 4})});
    circuit.endGroup("g");
    circuit.setLabelCtxt("in", 2);
    flush(circuit);
  }
  std::shared_ptr<Node> at(uint64_t id) { return circuit.getNodeById(id); }
  // Gives one entry per read, not per consuming node, in the stored order. The expected lists
  // below depend on both.
  std::vector<uint64_t> consumerIds(uint64_t id)
  {
    std::vector<uint64_t> ids;
    for (const auto& c : at(id)->getConsumers())
      ids.push_back(c->getId());
    return ids;
  }

  Circuit circuit;
};

TEST_F(CircuitEditingTest, RemovalChecksComeFirst)
{
  // Labelling the computed node 8 adds an output node, which gets id 9 and is the one refused
  // below.
  circuit.setLabelCtxt("out", 8);
  const std::string before = gateList(circuit);
  EXPECT_EQ(messageOf([&] { circuit.removeNode(at(1)); }),
            "Removing an unlabeled parameter leaks information");
  EXPECT_EQ(messageOf([&] { circuit.removeNode(at(9)); }), "Cannot remove an output node");
  EXPECT_EQ(messageOf([&] { circuit.removeNode(at(3)); }), "Can't remove a node with consumers");
  // A node of the same id that is not the circuit's own.
  EXPECT_THROW(circuit.removeNode(node<NegNode>(7, {4})), std::runtime_error);
  EXPECT_EQ(gateList(circuit), before);

  // Node 7 has no consumers and could otherwise be removed, as the next test does. Without edges
  // that cannot be known, so the call has to refuse.
  circuit.clearEdges();
  EXPECT_EQ(messageOf([&] { circuit.removeNode(at(7)); }),
            "Can't remove a node before edges are built");
}

TEST_F(CircuitEditingTest, RemovingASquareLeavesNoConsumerEntryBehind)
{
  // Both entries of 7 must leave the consumer list of 4, turning 6, 7, 7, 8 into 6, 8. Erasing
  // just one would leave a reader that no longer exists.
  circuit.removeNode(at(7));
  EXPECT_EQ(consumerIds(4), (std::vector<uint64_t>{6, 8}));
  EXPECT_FALSE(circuit.hasNodeWithOutputId(7));
  EXPECT_EQ(circuit.getGroupsToNodes().at("g").count(7), 0u);
  EXPECT_EQ(circuit.getNodeIdByLabel("in"), 2u);
}

TEST_F(CircuitEditingTest, UnaryBypassHandsEveryConsumerToTheInput)
{
  // Node 3 was read only by 4 and takes over all four of its consumer entries. The square 7 must
  // have both operands replaced, and 8 = 2 - 4 must become 2 - 3 with the operand order kept.
  circuit.deleteUnaryNodeAndReconnectInputToOutputs(at(4));
  EXPECT_FALSE(circuit.hasNodeWithOutputId(4));
  EXPECT_EQ(consumerIds(3), (std::vector<uint64_t>{6, 7, 7, 8}));
  EXPECT_EQ(at(7)->getInputIds(), (std::vector<uint64_t>{3, 3}));
  EXPECT_EQ(at(8)->getInputIds(), (std::vector<uint64_t>{2, 3}));
  // The ids and the node pointers of the inputs must agree, so the pointer is compared too.
  EXPECT_EQ(at(8)->getInputs()[1], at(3));
  // Of the seven nodes 1, 2, 3, 4, 6, 7 and 8, only 4 is gone.
  EXPECT_EQ(circuit.getNodesInTopologicalOrder().size(), 6u);
}

TEST_F(CircuitEditingTest, RefusedBypassesLeaveTheGraphUnchanged)
{
  circuit.setLabelCtxt("out", 4);
  const std::string before = gateList(circuit);
  EXPECT_EQ(messageOf([&] { circuit.deleteUnaryNodeAndReconnectInputToOutputs(at(3)); }),
            "Expecting unary node");
  EXPECT_EQ(messageOf([&] { circuit.deleteUnaryNodeAndReconnectInputToOutputs(at(9)); }),
            "Cannot remove an output node");
  EXPECT_EQ(messageOf([&] { circuit.deleteBootstrapRealNodeAndReconnectInputsToOutputs(at(4)); }),
            "Expecting BootstrapReal Node");
  EXPECT_EQ(gateList(circuit), before);
  // The consumer list is checked besides the gate list; the output node 9 that the label added is
  // now the last reader of 4.
  EXPECT_EQ(consumerIds(4), (std::vector<uint64_t>{6, 7, 7, 8, 9}));
}

class BootstrapBypassTest : public ::testing::Test
{
protected:
  std::shared_ptr<Node> at(uint64_t id) { return circuit.getNodeById(id); }
  /// Two inputs, their bootstrap and two selectors (in the given order of
  /// indexes), each selector read by a negation.
  void build(int firstIndex, int secondIndex, bool third = false)
  {
    // Node 8 reads selector 5 before selector 4, so a bypass that mixes up operand order shows in
    // its input ids.
    std::vector<std::shared_ptr<Node>> nodes{
        node<InputCtxtNode>(1, {}), node<InputCtxtNode>(2, {}), node<BootstrapRealNode>(3, {1, 2}),
        node<SelectorNode>(4, {3}, firstIndex), node<SelectorNode>(5, {3}, secondIndex),
        node<NegNode>(6, {4}), node<NegNode>(7, {5}), node<AddNode>(8, {5, 4})};
    // This gives the bootstrap a third consumer, which is not a selector.
    if (third)
      nodes.push_back(node<NegNode>(9, {3}));
    record(circuit, nodes);
    flush(circuit);
  }
  Circuit circuit;
};

TEST_F(BootstrapBypassTest, SelectorOfIndexOneFirst)
{
  // Selector 4 gets index 1 and selector 5 index 0, the reverse of their ids. The bypass must pair
  // them with inputs by index: 4 stands for input 2 and 5 for input 1.
  build(1, 0);
  circuit.deleteBootstrapRealNodeAndReconnectInputsToOutputs(at(3));
  for (uint64_t id : {3, 4, 5})
    EXPECT_FALSE(circuit.hasNodeWithOutputId(id));
  // Selector 5 (index 0) fed 7 and 8's first slot: they read input 1 now.
  EXPECT_EQ(at(7)->getInputIds(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(at(6)->getInputIds(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(at(8)->getInputIds(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(at(1)->getConsumers().size(), 2u);
  // Eight nodes were recorded, and the bootstrap and its two selectors are gone.
  EXPECT_EQ(circuit.getNodesInTopologicalOrder().size(), 5u);
}

TEST_F(BootstrapBypassTest, RefusedWhenItsConsumersAreNotOneSelectorPerOutput)
{
  struct Case
  {
    int first, second;
    bool third;
    std::string message;
  };
  // The first case has two selectors of the same index, so one output is never selected; the
  // second has a proper pair plus the extra negation.
  for (const Case& c : {Case{0, 0, false, "Expecting selector consumers for BOOTSTRAPREAL node"},
                        Case{0, 1, true,
                             "Expecting two inputs and two consumers for BOOTSTRAPREAL node"}}) {
    // Each case needs an empty circuit because build records the same ids again.
    circuit = Circuit();
    build(c.first, c.second, c.third);
    const std::string before = gateList(circuit);
    EXPECT_EQ(messageOf([&] { circuit.deleteBootstrapRealNodeAndReconnectInputsToOutputs(at(3)); }),
              c.message);
    EXPECT_EQ(gateList(circuit), before);
  }
}

TEST(CircuitLabelTilesTest, TilesGoInAndComeOutByLabel)
{
  const auto he = mocktest::makeMockup();
  // Tiles of 1 x 8 slots over a 6 x 8 tensor make six tiles, one per row.
  const TTShape shape = tttest::shapeOf({TTDim(6, 1), TTDim(8, 8)});
  Circuit circuit;
  circuit.setTensorMetadata("r", shape);
  // Round i records input 2i - 1 and its negation 2i, so tile 0 of "t" enters at node 1 and leaves
  // negated at node 2, and tile 5 uses nodes 11 and 12.
  for (uint64_t i = 1; i <= 6; ++i) {
    record(circuit, {node<InputCtxtNode>(2 * i - 1, {}), node<NegNode>(2 * i, {2 * i - 1})});
    circuit.setLabelCtxt(Circuit::getTileTensorTileLabel("t", static_cast<int>(i - 1)), 2 * i - 1);
  }
  // Labelling a computed node adds an output node with a new id, so this waits until ids 1 to 12
  // are recorded.
  for (uint64_t i = 1; i <= 6; ++i)
    circuit.setLabelCtxt(Circuit::getTileTensorTileLabel("r", static_cast<int>(i - 1)), 2 * i);
  circuittest::record(circuit, {node<InputPtxtNode>(20, {}, LeveledRawValues({{1, 0}}, -1))});
  circuit.setLabelCtxt("plain", 20);
  flush(circuit);

  DoubleTensor values({6, 8});
  for (int i = 0; i < values.size(); ++i)
    values.at(i) = i;
  const CTileTensor input = tttest::encrypted(*he, shape, values);
  // The same call succeeds below, where it is made from the callback passed to the runner.
  EXPECT_THROW(circuit.setByLabelCopy("t", input), std::bad_optional_access);
  EXPECT_THROW(circuit.setByLabelShare("r-tensor-1", circuittest::encrypted(*he, {1})),
               std::bad_cast);

  circuittest::TestRunner runner(circuit, *he, 3);
  runner.run({}, {}, [&] { circuit.setByLabelCopy("t", input); });
  CTileTensor result(*he);
  circuit.getCTileTensorByLabel("r", result);
  const DoubleTensor out = tttest::decrypted(result);
  for (int i = 0; i < values.size(); ++i)
    EXPECT_EQ(out.at(i), -values.at(i)) << i;
  // The input tiles were copies.
  EXPECT_EQ(tttest::decrypted(input).at(9), 9);
  EXPECT_EQ(circuit.getCTileByLabel("plain"), nullptr);
}

TEST(CircuitLabelTilesTest, RecordedShapesThatDoNotFitTheContextAreRefused)
{
  const auto he = mocktest::makeMockup();
  Circuit recorded;
  recorded.setTensorMetadata("slots", tttest::shapeOf({TTDim(6, 1), TTDim(8, 4)}));
  // Tiles of 1 x 8 slots suit the context, so this shape can fail only on its tile count, 1 << 21
  // = 2097152. The shape above has just 1 * 4 = 4 slots per tile.
  recorded.setTensorMetadata("tiles", tttest::shapeOf({TTDim(1 << 21, 1), TTDim(1, 8)}));
  std::stringstream saved;
  recorded.save(saved);
  Circuit circuit;
  circuit.load(saved);

  const std::string prefix = "Circuit::getCTileTensorByLabel - the recorded shape ";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"slots", prefix + "[6, 8/4] does not fit the context: Tile Tensor shape defines tiles "
                         "with incompatible number of slots (4 slots, while 8 were expected)"},
      {"tiles", prefix + "[2097152, 1/8] does not fit the context: a tile tensor of 2097152 "
                         "tiles exceeds the maximum of 1048576"},
  };
  // The target already holds a valid tensor, so comparing its saved bytes shows whether a refused
  // call touched it.
  CTileTensor out = tttest::encrypted(*he, tttest::shapeOf({TTDim(8, 8)}), tttest::arange({8}));
  const std::string before = testing::savedBytes(out);
  for (const auto& [label, message] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&, &label = label] { circuit.getCTileTensorByLabel(label, out); }),
              message);
    EXPECT_EQ(testing::savedBytes(out), before);
  }
}

} // namespace
} // namespace vostrine::circuit
