/*
 * Runs small hand-built circuits on a mockup backend and checks both the results and the life
 * cycle of the nodes. Nodes are recorded and flushed, then assigned a worker and prepared; input
 * nodes receive their tiles, and execution passes outputs on to the consumers. A node becomes RIPE
 * once its inputs are there, EXECUTED when it has its output, and RETIRED when the last consumer
 * has released it. Some tests drive these steps by hand to look at the states in between, the
 * others leave them to the test runner.
 */
#include "CircuitTestSupport.h"

#include "../lib/support/TileTensorTestSupport.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/HeContext.h"

namespace vostrine::circuit {
namespace {

using circuittest::decrypted;
using circuittest::encrypted;
using circuittest::node;
using testing::messageOf;

class CircuitRunTest : public ::testing::Test
{
protected:
  // Not const, because a test may replace it with a context that supports bootstrapping before it
  // builds its circuit.
  std::shared_ptr<MockupContext> he = mocktest::makeMockup();
  Circuit circuit;

  std::shared_ptr<Node> at(uint64_t id) { return circuit.getNodeById(id); }
  // Yields null when the output is no CTile or the node has none. A node with several outputs
  // throws in getOutput, so use getOutputs for those.
  std::shared_ptr<CTile> outputOf(uint64_t id)
  {
    return std::dynamic_pointer_cast<CTile>(at(id)->getOutput());
  }
  void build(const std::vector<std::shared_ptr<Node>>& nodes)
  {
    circuittest::record(circuit, nodes);
    circuittest::flush(circuit);
  }
};

TEST_F(CircuitRunTest, SquareOfOneValueCopiesTheSharedTileUntilItsLastUse)
{
  // The product names node 1 twice, which counts as two uses of one tile.
  build({node<InputCtxtNode>(1, {}), node<MulNode>(2, {1, 1})});
  const Runner runner(*he, *circuit.getTensorRepository());
  for (const auto& n : circuit.getNodes()) {
    n->setExecutingWorker(Device(DEVICE_CPU, 0));
    n->prepareForCircuitRun(runner);
  }
  const auto x = encrypted(*he, {1, 2, 3});
  auto read = std::dynamic_pointer_cast<InputCtxtNode>(at(1));
  read->initOutput(x);
  read->execute();
  EXPECT_EQ(at(2)->getState(), Node::RIPE);
  EXPECT_EQ(read->getNumRemainingConsumers(), 2);

  // Slot 1 is shared, slot 0 a copy: two uses remain when it is brought.
  auto mul = at(2);
  // Fetching does not release a use. A multiplication overwrites its slot 0, and as two uses are
  // still open, that slot must get a copy; otherwise the shared operand would change along with
  // it.
  EXPECT_EQ(mul->bringInputShareOrCopy(1), x);
  EXPECT_NE(mul->bringExclusiveInputCopy(0), x);
  EXPECT_EQ(read->getState(), Node::EXECUTED);
  EXPECT_EQ(read->getOutput(), x);

  // A full execution of the product releases the second use and retires it.
  mul->prepareForCircuitRun(runner);
  read->prepareForCircuitRun(runner);
  read->initOutput(x);
  read->execute();
  mul->execute();
  EXPECT_EQ(decrypted(*outputOf(2), 3), (std::vector<double>{1, 4, 9}));
  EXPECT_EQ(decrypted(*x, 3), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(read->getState(), Node::RETIRED);
  // Retiring drops the node's hold on its output; x survives because the test holds it too.
  EXPECT_EQ(read->getNumOutputSlots(), 0);
  EXPECT_NE(read->getTimestamps().retired, 0);
  EXPECT_NE(mul->getTimestamps().finishedFetchingPhase, 0);
}

TEST_F(CircuitRunTest, LastConsumerTakesTheTileItself)
{
  build({node<InputCtxtNode>(1, {}), node<NegNode>(2, {1}), node<OutputNode>(3, {2})});
  const auto x = encrypted(*he, {1, -2});
  circuittest::TestRunner(circuit, *he).run({{1, x}});
  // Each node has a single consumer, so no copy is made: the very tile fed in is negated in place
  // and handed on to the output node. A caller's tile may thus be changed by a run.
  EXPECT_EQ(outputOf(3), x);
  EXPECT_EQ(decrypted(*x, 2), (std::vector<double>{-1, 2}));
  EXPECT_EQ(at(2)->getState(), Node::RETIRED);
  // The output node has no consumer that could release it, so it keeps its tile for the caller.
  EXPECT_EQ(at(3)->getState(), Node::EXECUTED);
}

TEST_F(CircuitRunTest, KeptParametersServeLaterRunsUnchanged)
{
  // Node 1 is added with an explicit id, so that id has to be taken from the counter first.
  circuittest::takeIdsUpTo(circuit, 1);
  circuit.addInputNode(1, {{2, 0}, {3, 0}}, -1, Device(DEVICE_CPU, 0));
  // Computes p + in * p, with the parameter p used by both operations. It has to come through
  // unchanged in either position.
  circuittest::record(circuit, {node<InputCtxtNode>(2, {}), node<MulNode>(3, {2, 1}),
                                node<AddNode>(4, {1, 3})});
  circuit.setLabelCtxt("in", 2);
  circuit.setLabelCtxt("out", 4);
  circuittest::flush(circuit);
  // Keeps the parameter after its last use, so later runs need to feed only the labelled input.
  circuit.reuseParams(true);

  const auto param = encrypted(*he, {2, 3});
  circuittest::TestRunner runner(circuit, *he);
  runner.run({{1, param}, {2, encrypted(*he, {1, 1})}});
  EXPECT_EQ(decrypted(*circuit.getCTileByLabel("out"), 2), (std::vector<double>{4, 6}));
  EXPECT_EQ(at(1)->getState(), Node::EXECUTED);
  // For v = 5 the slots are 2 + 10 = 12 and 3 + 15 = 18; for v = -1 both are 0. A parameter
  // overwritten by an earlier run would show up here.
  for (double v : {5.0, -1.0}) {
    runner.run({}, {{"in", encrypted(*he, {v, v})}});
    EXPECT_EQ(decrypted(*circuit.getCTileByLabel("out"), 2),
              (std::vector<double>{2 + 2 * v, 3 + 3 * v}));
    EXPECT_EQ(at(1)->getOutput(), param);
    EXPECT_EQ(decrypted(*param, 2), (std::vector<double>{2, 3}));
  }
}

TEST_F(CircuitRunTest, SelectorsShareTheOutputsOfATwoOutputBootstrap)
{
  he = circuittest::makeBootstrappableMockup();
  // The selectors pick the outputs in reverse order, 1 and then 0, so a mix-up of index and order
  // is noticed. The addition is never executed; it only gives both inputs a second consumer.
  build({node<InputCtxtNode>(1, {}), node<InputCtxtNode>(2, {}),
         node<BootstrapRealNode>(3, {1, 2}), node<SelectorNode>(4, {3}, 1),
         node<SelectorNode>(5, {3}, 0), node<AddNode>(6, {1, 2})});
  const auto a = encrypted(*he, {1, 2}, 2);
  const auto b = encrypted(*he, {5, 7}, 2);
  const Runner runner(*he, *circuit.getTensorRepository());
  for (const auto& n : circuit.getNodes()) {
    n->setExecutingWorker(Device(DEVICE_CPU, 0));
    n->prepareForCircuitRun(runner);
  }
  std::dynamic_pointer_cast<InputCtxtNode>(at(1))->initOutput(a);
  std::dynamic_pointer_cast<InputCtxtNode>(at(2))->initOutput(b);
  at(1)->execute();
  at(2)->execute();
  at(3)->execute();
  // This vector keeps the tiles alive after the bootstrap node retires, so they can still be
  // checked at the end.
  const std::vector<std::shared_ptr<Tile>> outputs = at(3)->getOutputs();
  // The producers have another consumer: the bootstrap worked on copies.
  EXPECT_NE(outputs[0], a);
  EXPECT_EQ(a->getChainIndex(), 2);
  EXPECT_EQ(messageOf([&] { at(3)->getOutput(); }),
            "Node::getOutput - node has more than a single output.");

  at(4)->execute();
  // A selector passes on the same tile without a copy. The bootstrap node stays until both
  // selectors have taken theirs.
  EXPECT_EQ(at(4)->getOutput(), outputs[1]);
  EXPECT_EQ(at(3)->getState(), Node::EXECUTED);
  at(5)->execute();
  EXPECT_EQ(at(5)->getOutput(), outputs[0]);
  EXPECT_EQ(at(3)->getState(), Node::RETIRED);
  // The context's own evaluator, with its target chain index.
  const auto& first = dynamic_cast<const CTile&>(*outputs[0]);
  EXPECT_EQ(first.getChainIndex(), he->getChainIndexAfterBootstrapping());
  EXPECT_EQ(decrypted(first, 2), (std::vector<double>{1, 2}));
  EXPECT_EQ(decrypted(dynamic_cast<const CTile&>(*outputs[1]), 2), (std::vector<double>{5, 7}));
}

TEST_F(CircuitRunTest, BarrierReleasesItsInputsAndHasNoTileToGive)
{
  // Input 1 has a second consumer besides the barrier, inputs 2 and 3 have none. Node 6 wrongly
  // treats the barrier as the source of a tile.
  build({node<InputCtxtNode>(1, {}), node<InputCtxtNode>(2, {}), node<InputCtxtNode>(3, {}),
         node<BarrierNode>(4, {1, 2, 3}), node<NegNode>(5, {1}), node<NegNode>(6, {4})});
  const Runner runner(*he, *circuit.getTensorRepository());
  for (const auto& n : circuit.getNodes()) {
    n->setExecutingWorker(Device(DEVICE_CPU, 0));
    n->prepareForCircuitRun(runner);
  }
  EXPECT_EQ(messageOf([&] { at(4)->execute(); }), "BarrierNode::execute - input node not ready.");
  for (uint64_t id : {1, 2, 3}) {
    std::dynamic_pointer_cast<InputCtxtNode>(at(id))->initOutput(encrypted(*he, {1}));
    at(id)->prepareForCircuitRun(runner);
    std::dynamic_pointer_cast<InputCtxtNode>(at(id))->initOutput(encrypted(*he, {1}));
    at(id)->execute();
  }
  // Prepared again because the attempt before its inputs were ready has failed.
  at(4)->prepareForCircuitRun(runner);
  at(4)->execute();
  // The barrier released its use of input 1, leaving the one of node 5. Input 2 had no other
  // consumer and retired.
  EXPECT_EQ(at(1)->getNumRemainingConsumers(), 1);
  EXPECT_EQ(at(2)->getState(), Node::RETIRED);
  EXPECT_EQ(at(4)->getOutput(), nullptr);
  EXPECT_THROW(at(6)->execute(), std::runtime_error);
}

/// A circuit of ciphertext inputs, plaintext inputs, a tensor tile and
/// products, with enough independent work for several workers.
void buildWideCircuit(Circuit& circuit)
{
  std::vector<std::shared_ptr<Node>> nodes;
  for (uint64_t i = 1; i <= 8; ++i)
    nodes.push_back(node<InputCtxtNode>(i, {}));
  nodes.push_back(node<InputPtxtNode>(9, {}, LeveledRawValues({{2, 0}, {0.5, 0}}, -1)));
  nodes.push_back(node<ExtractMTileNode>(10, {}, 1, 0));
  nodes.push_back(std::make_shared<EncodeNode>(11, 10, -1));
  uint64_t next = 12;
  std::vector<uint64_t> level{1, 2, 3, 4, 5, 6, 7, 8};
  // Even positions are multiplied by plaintext 9 and odd ones by the encoded tile 11. Each input
  // is used by both the product and the sum, so tiles are shared between consumers. The new nodes
  // take ids 12 to 27.
  for (uint64_t i = 0; i < 8; ++i) {
    nodes.push_back(node<MulPlainNode>(next, {level[i], i % 2 == 0 ? 9u : 11u}));
    nodes.push_back(node<AddNode>(next + 1, {next, level[i]}));
    level[i] = next + 1;
    next += 2;
  }
  // Pairs neighbours until one value is left: 8, 4, 2, 1. The count must be a power of two, since
  // a leftover element would be dropped. The products take ids 28 to 34 and the negation 35.
  while (level.size() > 1) {
    std::vector<uint64_t> upper;
    for (size_t i = 0; i + 1 < level.size(); i += 2) {
      nodes.push_back(node<MulNode>(next, {level[i], level[i + 1]}));
      upper.push_back(next++);
    }
    level = upper;
  }
  nodes.push_back(node<NegNode>(next, {level[0]}));
  circuittest::record(circuit, nodes);
  circuit.setLabelCtxt("result", next);
  // Tensor 1 holds 3 and 4 in a single tile, which is what node 10 extracts.
  circuit.getTensorRepository()->add(1, tttest::arange({2}, 3), tttest::shapeOf({TTDim(2, 8)}));
  circuittest::flush(circuit);
}

TEST_F(CircuitRunTest, SameResultsOnOneAndFourWorkers)
{
  std::vector<std::vector<double>> results;
  for (int workers : {1, 4}) {
    // Each worker count gets its own circuit, which is then run three times with different inputs
    // to cover reuse as well.
    Circuit wide;
    buildWideCircuit(wide);
    circuittest::TestRunner runner(wide, *he, workers);
    for (int run = 0; run < 3; ++run) {
      std::map<uint64_t, std::shared_ptr<CTile>> feeds;
      for (uint64_t i = 1; i <= 8; ++i)
        feeds[i] = encrypted(*he, {0.5 + 0.1 * i + run, 1 - 0.05 * i});
      runner.run(feeds);
      results.push_back(decrypted(*wide.getCTileByLabel("result"), 2));
    }
  }
  ASSERT_EQ(results.size(), 6u);
  // Results 0 to 2 come from one worker and 3 to 5 from four. They are compared exactly, as
  // scheduling must not affect the arithmetic.
  for (int run = 0; run < 3; ++run)
    EXPECT_EQ(results[run], results[run + 3]);
  // x * 2 + x, x * 3 + x, ...: the product of (3x or 4x) over the 8 inputs, negated.
  double expected = -1;
  // Slot 0 of the first run. Input 1 sits at position 0 and meets the factor 2, so odd inputs give
  // 2x + x = 3x and even ones 3x + x = 4x.
  for (int i = 1; i <= 8; ++i)
    expected *= (i % 2 == 1 ? 3 : 4) * (0.5 + 0.1 * i);
  EXPECT_NEAR(results[0][0], expected, 1e-3);
}

TEST_F(CircuitRunTest, ExtractedTileOutsideTheShapeFailsTheRun)
{
  // Asks for tile 2, but four elements in tiles of two slots give only tiles 0 and 1.
  build({node<ExtractMTileNode>(1, {}, 1, 2), std::make_shared<EncodeNode>(2, 1, -1)});
  circuit.getTensorRepository()->add(1, tttest::arange({4}), tttest::shapeOf({TTDim(4, 2)}));
  circuittest::TestRunner runner(circuit, *he);
  EXPECT_THROW(runner.run(), std::runtime_error);
  // The error stops the run before the consumer gets its input, so the encoding never becomes
  // ripe.
  EXPECT_EQ(at(2)->getState(), Node::WAITING);
}

TEST_F(CircuitRunTest, EncodeNodeEncodesTheExtractedTile)
{
  build({node<ExtractMTileNode>(1, {}, 5, 1), std::make_shared<EncodeNode>(2, 1, 3), node<InputCtxtNode>(3, {}),
         node<AddPlainNode>(4, {3, 2})});
  // The tensor is 1, 2, 3, 4, so tile 1 is {3, 4} and the sums are 10 + 3 and 20 + 4.
  circuit.getTensorRepository()->add(5, tttest::arange({4}, 1), tttest::shapeOf({TTDim(4, 2)}));
  circuittest::TestRunner(circuit, *he).run({{3, encrypted(*he, {10, 20})}});
  EXPECT_EQ(decrypted(*outputOf(4), 3), (std::vector<double>{13, 24, 0}));
  EXPECT_EQ(at(1)->getState(), Node::RETIRED);
  // The values are read from the circuit's repository, so they remain available after the node has
  // retired.
  EXPECT_EQ(std::dynamic_pointer_cast<ExtractMTileNode>(at(1))->getRawValues(circuit),
            (std::vector<double>{3, 4}));
}

TEST_F(CircuitRunTest, InputPlaintextNeedsAKnownForm)
{
  // A record whose raw values claim a form that does not exist is refused when it is read.
  auto set = node<InputPtxtNode>(1, {}, LeveledRawValues({{1, 0}}, -1));
  EXPECT_EQ(set->getRawValues().getType(), LeveledRawValues::TYPE_REAL);
  std::ostringstream out;
  set->save(out);
  std::string bytes = out.str();
  // The raw values' type is the first field after their header, 20 bytes before the end.
  bytes[bytes.size() - 4 - 4 - 8 - 4] = 7;
  std::istringstream in(bytes);
  EXPECT_THROW(Saveable::loadWithoutContext(in), std::runtime_error);
}

} // namespace
} // namespace vostrine::circuit
