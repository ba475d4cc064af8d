/*
 * Checks how a circuit records nodes, turns them into a linked graph, orders them and survives
 * saving and loading. Nodes go in by id, and flush then merges the shards, resolves groups and
 * builds the edges on which ordering, saving and running rely. The later tests build one sample
 * circuit and compare its gate list and saved bytes across a round trip. The last test writes
 * records by hand, field by field, and expects the bad ones to fail either while loading or while
 * running.
 */
#include "CircuitTestSupport.h"

#include "../lib/support/TileTensorTestSupport.h"
#include "circuit/CtxtCache.h"
#include "circuit/EraInfo.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"

#include <omp.h>

#include <atomic>
#include <limits>

namespace vostrine::circuit {
namespace {

using circuittest::flush;
using circuittest::gateList;
using circuittest::loadedCircuit;
using circuittest::node;
using circuittest::record;
using circuittest::savedCircuit;
using testing::messageOf;

// The first id that is refused at the upper end: TWO_31 - 1 is still accepted as a node id, TWO_31
// itself is not.
constexpr uint64_t TWO_31 = 2147483648ULL;

// Keeps the order of the given vector, so comparing the result checks the order of the nodes as
// well as which ones are there.
std::vector<uint64_t> idsOf(const std::vector<std::shared_ptr<Node>>& nodes)
{
  std::vector<uint64_t> ids;
  for (const auto& n : nodes)
    ids.push_back(n->getId());
  return ids;
}

TEST(CircuitTest, FreshCircuit)
{
  Circuit circuit;
  ASSERT_EQ(circuit.getEras().size(), 1u);
  EXPECT_EQ(circuit.getEras()[0]->getName(), "prehistoric");
  EXPECT_FALSE(circuit.isEdgesBuilt());
  // Ids start at 1, since 0 is refused as a node id.
  EXPECT_EQ(circuit.takeNodeId(), 1u);
  EXPECT_EQ(circuit.takeNodeId(), 2u);

  Circuit empty;
  flush(empty);
  // The body in the field order craftedRecord also uses: node count, raw-value count, two further
  // counts, requirement, repository, group count, then the eras. Only the era count is 1, because
  // even an empty circuit owns "prehistoric".
  const std::string expectedBody = testing::bytesOf([](std::ostream& out) {
    for (int i = 0; i < 4; ++i)
      BinIoUtils::writeSizeT(out, 0);
    HeConfigRequirement().save(out);
    TensorRepository().save(out);
    BinIoUtils::writeSizeT(out, 0);
    BinIoUtils::writeSizeT(out, 1);
    BinIoUtils::writeString(out, "prehistoric");
  });
  const std::string bytes = savedCircuit(empty);
  // The header is checked by length only: the body must be the tail of the bytes, and what
  // precedes it must be as long as a "Circuit" header.
  EXPECT_TRUE(bytes.ends_with(expectedBody));
  EXPECT_EQ(bytes.size() - expectedBody.size(),
            testing::bytesOf([](std::ostream& out) { SaveableHeader("Circuit", -1).save(out); })
                .size());
}

TEST(CircuitTest, IdsOutsideTheValidRangeAreNeverLookedUp)
{
  Circuit circuit;
  // Not flushed on purpose, so the lookups below run while the node is still in its shard.
  record(circuit, {node<InputCtxtNode>(5, {})});
  // TWO_31 * 2 + 5 is 4294967301, which becomes 5 when cut to 32 bits. A lookup that narrowed the
  // id before checking its range would return node 5 instead of throwing.
  for (uint64_t id : {uint64_t{0}, TWO_31, TWO_31 * 2 + 5, std::numeric_limits<uint64_t>::max()})
    EXPECT_EQ(messageOf([&] { circuit.getNodeById(id); }),
              "Could not find node with id " + std::to_string(id));
  EXPECT_EQ(circuit.getNodeById(5)->getId(), 5u);
  for (uint64_t id : {uint64_t{0}, TWO_31})
    EXPECT_THROW(circuit.addNode(node<InputCtxtNode>(id, {})), std::runtime_error);
}

TEST(CircuitTest, NodeIdsNeverWrap)
{
  Circuit last;
  // Added with addNode and not with record, because record would first draw every id up to this
  // one from the counter, about two billion calls.
  last.addNode(node<InputCtxtNode>(TWO_31 - 2, {}));
  last.addNode(node<NegNode>(TWO_31 - 1, {TWO_31 - 2}));
  flush(last);
  const std::string bytes = savedCircuit(last);
  auto loaded = loadedCircuit(bytes);
  // Loading sets the counter one past the largest id, here 2147483647 + 1. The value no longer
  // fits a signed 32-bit integer, hence the 64-bit comparison.
  EXPECT_EQ(loaded->getNextNodeId(), static_cast<int64_t>(TWO_31));
  EXPECT_THROW(loaded->takeNodeId(), std::runtime_error);
  // Labelling a computed node creates an OUTPUT node, which needs an id of its own, so it fails
  // once the ids are used up.
  EXPECT_THROW(loaded->setLabelCtxt("x", 2147483647), std::runtime_error);
  // Neither failed attempt may move the counter, otherwise a later call could start handing out
  // ids beyond the limit.
  EXPECT_EQ(loaded->getNextNodeId(), static_cast<int64_t>(TWO_31));
}

TEST(CircuitTest, RecordingKeepsNodesInShardsUntilTheFlush)
{
  Circuit circuit;
  circuit.addInputNode(1234, {{1, 0}}, -1, Device(DEVICE_CPU, 0));
  circuit.addNode(node<NegNode>(1235, {1234}));
  // Lookup by id reaches into the shards, while getNumNodes and getNodes see only the united map
  // and so report nothing yet.
  EXPECT_EQ(circuit.getNodeById(1234)->getId(), 1234u);
  EXPECT_EQ(circuit.getNumNodes(), 0);
  EXPECT_TRUE(circuit.getNodes().empty());
  // Saving, reuseParams and ordering all need the united map and throw before the flush instead of
  // working on an empty circuit. Note that reuseParams throws a different exception type.
  EXPECT_THROW(savedCircuit(circuit), std::runtime_error);
  EXPECT_THROW(circuit.reuseParams(true), std::out_of_range);
  EXPECT_THROW(circuit.getNodesInTopologicalOrder(), std::runtime_error);

  auto grouped = node<InputCtxtNode>(7, {});
  circuit.startGroup("g", false);
  // Recorded while "g" is open, so the node itself now carries the group name. That is what makes
  // the second addNode of the same object fail below.
  circuit.addNode(grouped);
  circuit.endGroup("g");
  EXPECT_EQ(messageOf([&] { circuit.addNode(grouped); }),
            "Edges are not built but a node already has groups set.");

  flush(circuit);
  EXPECT_EQ(circuit.getNumNodes(), 3);
  // The result is sorted by id, not by time of recording: 7 was added last but comes first. The
  // count of 3 also shows that the refused second insertion left nothing behind.
  EXPECT_EQ(idsOf(circuit.getNodes()), (std::vector<uint64_t>{7, 1234, 1235}));
  EXPECT_EQ(circuit.getNodeById(1234)->getConsumers().size(), 1u);
  EXPECT_EQ(circuit.getNodeById(7)->getGroups(), (std::vector<std::string>{"g"}));
  EXPECT_EQ(circuit.getNodeById(7)->getEra(), 0);
}

TEST(CircuitTest, AddNodeAfterTheFlushRefusesAPresentIdBeforeAnyEdge)
{
  Circuit circuit;
  record(circuit, {node<InputCtxtNode>(1, {}), node<NegNode>(2, {1})});
  flush(circuit);
  // Once edges are built, addNode links the new node at once. The id has to be checked before
  // that, or node 1 would gain two consumers from a node that is then rejected.
  EXPECT_THROW(circuit.addNode(node<AddNode>(2, {1, 1})), std::runtime_error);
  EXPECT_EQ(circuit.getNodeById(1)->getConsumers().size(), 1u);
  // Input 1 exists and 9 does not. All inputs must be resolved before the first edge is made,
  // since linking them one by one would leave node 1 with a consumer that never entered the
  // circuit.
  EXPECT_THROW(circuit.addNode(node<AddNode>(3, {1, 9})), std::runtime_error);
  EXPECT_EQ(circuit.getNodeById(1)->getConsumers().size(), 1u);
  EXPECT_FALSE(circuit.hasNodeWithOutputId(3));

  // Id 3 is still free after the failed attempt, and this time both inputs exist, so the edges
  // appear without another flush.
  circuit.addNode(node<AddNode>(3, {1, 2}));
  EXPECT_EQ(circuit.getNodeById(1)->getConsumers().size(), 2u);
  EXPECT_EQ(circuit.getNodeById(3)->getInputs().size(), 2u);
  EXPECT_EQ(idsOf(circuit.getNodesInTopologicalOrder()), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(CircuitTest, GroupMessagesAndLocksReleasedAfterAFailure)
{
  Circuit circuit;
  circuit.startGroup("a", false);
  EXPECT_EQ(messageOf([&] { circuit.startGroup("a", false); }),
            "Trying to start group a but it is already open");
  EXPECT_EQ(messageOf([&] { circuit.startGroup("a", true); }),
            "Trying to start group a but it is already open");
  circuit.startGroup("n", true);
  // The wording depends on the kind of group being opened and not on the one already open, so the
  // text differs slightly from the one above.
  EXPECT_EQ(messageOf([&] { circuit.startGroup("n", false); }),
            "Trying to start group n but it already open");
  EXPECT_EQ(messageOf([&] { circuit.endGroup("b"); }), "Ending group b but it is not open");
  EXPECT_EQ(messageOf([&] { circuit.endGroup(""); }), "Ending group  but it is not open");

  // Every lock was released: another thread records, labels and changes groups.
  std::thread other([&] {
    // Runs on a second thread because a mutex left locked by one of the failed calls above would
    // block here, and the join would never return.
    circuit.addNode(node<InputCtxtNode>(1, {}));
    circuit.addNode(node<NegNode>(2, {1}));
    // addNode does not advance the counter. Without this the OUTPUT node made by the label would
    // be given id 1, which is already in use.
    circuittest::takeIdsUpTo(circuit, 2);
    circuit.setLabelCtxt("neg", 2);
    circuit.endGroup("n");
    circuit.endGroup("a");
  });
  other.join();
  flush(circuit);
  const auto& groups = circuit.getGroupsToNodes();
  ASSERT_EQ(groups.size(), 2u);
  // Id 3 is the OUTPUT node that labelling node 2 created. It joins the open groups just like a
  // node added directly.
  EXPECT_EQ(groups.at("a"), (std::set<uint64_t>{1, 2, 3}));
  // A group started with true is closed by its plain name but stored under that name plus " #" and
  // a suffix. It sorts after "a", so it is the last entry.
  EXPECT_TRUE(groups.rbegin()->first.starts_with("n #"));
}

TEST(CircuitTest, ConcurrentRecordingLosesNothing)
{
  constexpr int NODES = 10000;
  Circuit circuit;
  // Reserves id 1 for the shared input, so the ids drawn in the loop start at 2.
  circuittest::takeIdsUpTo(circuit, 1);
  circuit.addInputNode(1, {{1, 0}}, -1, Device(DEVICE_CPU, 0));
  circuit.startGroup("g", false);
  std::atomic<bool> recording{true};
  // Opens and closes another group for as long as nodes are recorded, so that changes to the open
  // groups compete with addNode and setLabelCtxt.
  std::thread groupChanger([&] {
    while (recording.load()) {
      circuit.startGroup("h", true);
      circuit.endGroup("h");
    }
  });
  std::atomic<int> labelled{0};
  std::atomic<int> failures{0};
#pragma omp parallel for num_threads(8) schedule(static, 16)
  for (int i = 0; i < NODES; ++i) {
    // An exception must not leave an OpenMP loop body, as that would end the program. Failures are
    // counted here and checked after the loop.
    try {
      const uint64_t id = circuit.takeNodeId();
      circuit.addNode(node<NegNode>(id, {1}));
      if (i % 10 == 0) {
        circuit.setLabelCtxt("l" + std::to_string(i), id);
        ++labelled;
      }
    } catch (...) {
      ++failures;
    }
  }
  // The parallel loop ends with a barrier, so every node has been recorded before the group thread
  // is told to stop.
  recording = false;
  groupChanger.join();
  circuit.endGroup("g");
  flush(circuit);
  EXPECT_EQ(failures.load(), 0);
  // With every tenth of 10000 iterations labelled there are 1000 OUTPUT nodes, giving 1 + 10000 +
  // 1000 = 11001 nodes and 11002 as the next id.
  EXPECT_EQ(circuit.getNumNodes(), 1 + NODES + labelled.load());
  // OUTPUT nodes hang on the labelled NegNodes, so they do not add to the consumers of node 1.
  EXPECT_EQ(circuit.getNodeById(1)->getConsumers().size(), static_cast<size_t>(NODES));
  // Node 1 was added before "g" was opened and is therefore not a member, while the OUTPUT nodes
  // are.
  EXPECT_EQ(circuit.getGroupsToNodes().at("g").size(), static_cast<size_t>(NODES + labelled));
  EXPECT_EQ(circuit.getNextNodeId(), 2 + NODES + labelled.load());
  EXPECT_EQ(circuit.getNodesInTopologicalOrder().size(), circuit.getNodes().size());
}

TEST(CircuitTest, LabelsAndTensorShapes)
{
  Circuit circuit;
  circuittest::takeIdsUpTo(circuit, 1);
  circuit.addInputNode(1, {{1, 0}}, 2, Device(DEVICE_CPU, 0));
  EXPECT_EQ(messageOf([&] { circuit.addInputNode(1, {{1, 0}}, 2, Device(DEVICE_CPU, 0)); }),
            "Inserting unlabeled ciphertext twice. Id = 1");
  record(circuit, {node<NegNode>(2, {1})});
  // Labelling an input names the node itself and takes it out of the unlabeled parameters. No
  // OUTPUT node is made, so "x" stays at id 1.
  circuit.setLabelCtxt("x", 1);
  EXPECT_TRUE(circuit.getUnlabeledParameters().empty());
  circuit.setLabelCtxt("y", 2);
  // The second call still creates an OUTPUT node, id 4, but the label keeps pointing to the first
  // one, id 3. Together with nodes 1 and 2 that makes four nodes.
  circuit.setLabelCtxt("y", 2);
  flush(circuit);
  EXPECT_EQ(circuit.getNodeIdByLabel("x"), 1u);
  EXPECT_EQ(circuit.getNodeIdByLabel("y"), 3u);
  EXPECT_EQ(circuit.getNumNodes(), 4);
  EXPECT_EQ(circuit.getNodeById(4)->getGateName(), std::string("OUTPUT"));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { circuit.getNodeIdByLabel("z"); }),
            "Unknown label z");

  const TTShape first = tttest::shapeOf({TTDim(4, 2)});
  circuit.setTensorMetadata("t", first);
  // The first shape registered under a label wins: the original size read back is 4, not 8.
  circuit.setTensorMetadata("t", tttest::shapeOf({TTDim(8, 4)}));
  EXPECT_EQ(circuit.getTensorMetadataShape("t").getDim(0).getOriginalSize(), 4);
  EXPECT_EQ(messageOf([&] { circuit.getTensorMetadataShape("u"); }),
            "No tensor-shape registered wit label u");
  // Tile labels count from one, so flat index 2 gives suffix 3.
  EXPECT_EQ(Circuit::getTileTensorTileLabel("t", 2), "t-tensor-3");
}

TEST(CircuitTest, CopiesCloneNodesAndShareTheRepository)
{
  Circuit source;
  record(source, {node<InputCtxtNode>(1, {}), node<NegNode>(2, {1})});
  flush(source);
  record(source, {});
  Circuit copy(source);
  EXPECT_TRUE(copy.isEdgesBuilt());
  // The nodes are cloned and the edges rebuilt among the clones. An input pointer left over from
  // the source would tie a run of the copy to the source's nodes.
  EXPECT_NE(copy.getNodeById(2), source.getNodeById(2));
  EXPECT_EQ(copy.getNodeById(2)->getInputs()[0], copy.getNodeById(1));
  // The repository is shared and not cloned, so a tensor added through the copy shows up in the
  // source. The era objects are shared as well.
  copy.getTensorRepository()->add(1, tttest::arange({2}), tttest::shapeOf({TTDim(2, 2)}));
  EXPECT_TRUE(source.getTensorRepository()->contains(1));
  EXPECT_EQ(copy.getEras()[0], source.getEras()[0]);

  Circuit target;
  record(target, {node<InputCtxtNode>(7, {})});
  flush(target);
  // Assignment merges into the target: node 7 remains next to 1 and 2.
  target = source;
  EXPECT_EQ(idsOf(target.getNodes()), (std::vector<uint64_t>{1, 2, 7}));
  EXPECT_TRUE(target.isEdgesBuilt());
  EXPECT_EQ(target.getNodeById(1)->getConsumers().size(), 1u);

  Circuit moved(std::move(copy));
  EXPECT_EQ(moved.getNumNodes(), 2);
  EXPECT_EQ(moved.getNodeById(1)->getConsumers()[0], moved.getNodeById(2));
  // The moved-from circuit has no nodes but still has one era, like a newly constructed one.
  EXPECT_EQ(copy.getNumNodes(), 0);
  EXPECT_EQ(copy.getEras().size(), 1u);
}

TEST(CircuitTest, ParametersGoToACache)
{
  Circuit circuit;
  // A null cache is refused even though this circuit has no parameters to save.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { circuit.saveUnlabeledInputs(nullptr, true); }),
            "Circuit::saveUnlabeledInputs - given cache is nullptr.");
}

class CircuitOrderTest : public ::testing::Test
{
protected:
  Circuit circuit;
};

TEST_F(CircuitOrderTest, SmallestOrderKeyFirstAndRunStateUntouched)
{
  record(circuit, {node<InputCtxtNode>(1, {}), node<InputCtxtNode>(2, {}), node<NegNode>(3, {2}),
                   node<MulNode>(4, {1, 1}), node<NegNode>(5, {1})});
  // After node 1, nodes 2, 4 and 5 are ready. Key 0 puts 5 first, then 2 follows, which makes 3
  // ready ahead of 4. Node 4 uses node 1 twice, so both uses must be counted off before it is
  // ready.
  circuit.getNodeById(5)->setOrderKey(0);
  flush(circuit);
  EXPECT_EQ(idsOf(circuit.getNodesInTopologicalOrder()), (std::vector<uint64_t>{1, 5, 2, 3, 4}));
  // Ordering has to count inputs in storage of its own. If it used the nodes' pending counters or
  // states, a run started afterwards would begin from wrong values.
  for (const auto& n : circuit.getNodes()) {
    EXPECT_EQ(n->getState(), Node::WAITING);
    EXPECT_EQ(n->getPendingInputs(), 0);
    EXPECT_EQ(n->getTimestamps().ripened, 0);
  }
}

TEST_F(CircuitOrderTest, CycleIsReported)
{
  // Nodes 2 and 3 need each other, so only node 1 can be ordered. Node 2 may name 3 before that
  // node exists, because inputs are resolved at the flush.
  record(circuit, {node<InputCtxtNode>(1, {}), node<AddNode>(2, {1, 3}), node<NegNode>(3, {2})});
  flush(circuit);
  const std::string message =
      "getNodesInTopologicalOrder: Not all nodes were ordered. Most probably the circuit "
      "contains a circle.";
  EXPECT_EQ(messageOf([&] { circuit.getNodesInTopologicalOrder(); }), message);
  std::ostringstream out;
  // The gate list is written in topological order, so it fails with the same message.
  EXPECT_EQ(messageOf([&] { circuit.writeGateList(out); }), message);
}

/// A circuit with every kind of gate-list line.
void buildSample(Circuit& circuit)
{
  circuittest::takeIdsUpTo(circuit, 1);
  // Stays without a label and therefore appears as the PARAM line, with its chain index 3. Node 2
  // is labelled below and appears as a LABEL line instead.
  circuit.addInputNode(1, {{0.5, 0}}, 3, Device(DEVICE_CPU, 0));
  record(circuit, {node<InputCtxtNode>(2, {})});
  circuit.startGroup("grp", false);
  record(circuit, {node<InputPtxtNode>(3, {}, LeveledRawValues({{1, 0}}, 2)),
                   node<ExtractMTileNode>(4, {}, 1, 1), std::make_shared<EncodeNode>(5, 4, 2),
                   node<MulPlainNode>(6, {2, 3}), node<AddPlainNode>(7, {6, 5}),
                   node<AddNode>(8, {7, 1})});
  circuit.endGroup("grp");
  circuit.setLabelCtxt("in", 2);
  // Creates OUTPUT node 9. The group was closed before, so its members remain 3 to 8.
  circuit.setLabelCtxt("out", 8);
  circuit.setTensorMetadata("t", tttest::shapeOf({TTDim(4, 2)}));
  // Four values in tiles of two give tiles 0 and 1. Node 4 extracts tile 1 of this tensor, which
  // holds 2 and 3.
  circuit.getTensorRepository()->add(1, tttest::arange({4}), tttest::shapeOf({TTDim(4, 2)}));
  flush(circuit);
}

TEST(CircuitRecordTest, GateListAndStats)
{
  Circuit circuit;
  buildSample(circuit);
  std::ostringstream shape;
  // The expected shape text comes from the stream operator, so this test does not pin down its
  // format.
  shape << tttest::shapeOf({TTDim(4, 2)});
  EXPECT_EQ(gateList(circuit),
            "PARAM 1 CI=3 ((0.5,0))\n"
            "LABEL 2 in\n"
            "LABEL 9 out\n"
            "META_SHAPE t " + shape.str() + "\n"
            "READ (1)\nREAD (2)\nSET (3)\nEXTRACT_MTILE (4) Tensor ID: 1, Tile flat index: 1\n"
            "ENCODE (5) 4\nPMUL (6) 2 3\nPADD (7) 6 5\nADD (8) 7 1\nOUTPUT (9) 8\n"
            "GROUP \"grp\" 3 4 5 6 7 8\n");
  std::ostringstream stats;
  circuit.printStats(stats);
  // Only node 3 is a plaintext input and it counts as real. The total of 9 includes the OUTPUT
  // node.
  EXPECT_EQ(stats.str(),
            "Circuit stats: \nNumber of nodes         : 9\nInput PTiles complex    : 0\n"
            "Input PTiles real       : 1\nInput PTiles real 8dup64: 0\n"
            "Input MTiles            : 1\n");
  EXPECT_EQ(circuit.getRawValues(3), (std::vector<std::complex<double>>{}));
  EXPECT_EQ(messageOf([&] { circuit.getRawValues(2); }), "Cannot find plaintext with id 2");
  auto extract = std::dynamic_pointer_cast<ExtractMTileNode>(circuit.getNodeById(4));
  // The signature is the hash of the tile's values, 2 and 3, with the second argument folded in as
  // a double.
  EXPECT_EQ(extract->getSignature(circuit, 2), [] {
    unsigned long s = LeveledRawValues::getSignature(std::vector<double>{2, 3});
    LeveledRawValues::updateHash(s, 2.0);
    return s;
  }());
}

TEST(CircuitRecordTest, RoundTripThroughTheRegistry)
{
  Circuit circuit;
  buildSample(circuit);
  const std::string bytes = savedCircuit(circuit);
  const auto loaded = loadedCircuit(bytes);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(gateList(*loaded), gateList(circuit));
  // Saving the loaded circuit must give identical bytes, which also catches fields that a gate
  // list does not show.
  EXPECT_EQ(savedCircuit(*loaded), bytes);
  EXPECT_EQ(loaded->getNextNodeId(), 10);
  EXPECT_EQ(loaded->getNodeById(6)->getGroups(), (std::vector<std::string>{"grp"}));
  // Unlike a copy, a loaded circuit has a repository of its own, filled from the record.
  EXPECT_NE(loaded->getTensorRepository(), circuit.getTensorRepository());
  EXPECT_TRUE(loaded->getTensorRepository()->contains(1));

  // Saving works after the edges were cleared again.
  circuit.clearEdges();
  EXPECT_EQ(savedCircuit(circuit), bytes);
}

/// The parts of a crafted circuit record.
struct Crafted
{
  // Shown in failure output, and also compared by the test: "valid" and "not a node" get special
  // handling.
  std::string name;
  std::vector<std::shared_ptr<Node>> nodes = {};
  std::function<void(std::ostream&)> params = [](std::ostream& out) {
    BinIoUtils::writeSizeT(out, 0);
  };
  std::function<void(std::ostream&)> groups = [](std::ostream& out) {
    BinIoUtils::writeSizeT(out, 0);
  };
  std::function<void(std::ostream&)> eras = [](std::ostream& out) {
    BinIoUtils::writeSizeT(out, 1);
    EraInfo("prehistoric").save(out);
  };
  // When true, loading must throw and leave an existing circuit unchanged. When false, the record
  // must load, and running it must throw unless the case is "valid".
  bool failsAtLoad = true;
  // If empty, any exception text is accepted.
  std::string message = "";
};

// Writes the fields in the order the loader reads them. The node count matches the nodes given,
// whereas params, groups and eras write their own counts and can therefore promise entries that
// never follow.
std::string craftedRecord(const Crafted& c)
{
  return testing::bytesOf([&](std::ostream& out) {
    SaveableHeader("Circuit", -1).save(out);
    BinIoUtils::writeSizeT(out, c.nodes.size());
    for (const auto& n : c.nodes)
      n->save(out);
    c.params(out);
    BinIoUtils::writeSizeT(out, 0);
    BinIoUtils::writeSizeT(out, 0);
    HeConfigRequirement().save(out);
    TensorRepository repo;
    // The repository holds only tensor 1, with tiles 0 and 1, so the cases asking for tile 2 or
    // for tensor 4 have nothing to extract.
    repo.add(1, tttest::arange({4}), tttest::shapeOf({TTDim(4, 2)}));
    repo.save(out);
    c.groups(out);
    c.eras(out);
  });
}

TEST(CircuitRecordTest, CraftedRecordsFailByException)
{
  // Writes a count with no entries after it, so the loader has to reject the number or run out of
  // input.
  const auto count = [](uint64_t n) {
    return [n](std::ostream& out) { BinIoUtils::writeSizeT(out, n); };
  };
  const std::vector<Crafted> cases = {
      {.name = "valid", .nodes = {node<InputCtxtNode>(1, {}), node<NegNode>(2, {1})},
       .failsAtLoad = false},
      {.name = "10001 groups", .groups = count(10001),
       .message = "BinIoUtils::readSizeTChecked() failed: the loaded value (10001) is larger than "
                  "the specified maximum (10000)."},
      {.name = "1000001 members", .groups = [](std::ostream& out) {
         BinIoUtils::writeSizeT(out, 1);
         BinIoUtils::writeString(out, "g");
         BinIoUtils::writeSizeT(out, 1000001);
       }},
      {.name = "era count 2^40", .eras = count(1ULL << 40)},
      {.name = "era records missing", .eras = count(3)},
      {.name = "node id 2^31", .nodes = {node<InputCtxtNode>(TWO_31, {})}},
      {.name = "node id 0", .nodes = {node<InputCtxtNode>(0, {})}},
      {.name = "duplicate ids", .nodes = {node<InputCtxtNode>(3, {}), node<NegNode>(3, {3})}},
      {.name = "dangling input", .nodes = {node<InputCtxtNode>(1, {}), node<AddNode>(2, {1, 5})},
       .message = "Could not find node with id 5"},
      {.name = "missing group member", .groups = [](std::ostream& out) {
         BinIoUtils::writeSizeT(out, 1);
         BinIoUtils::writeString(out, "g");
         BinIoUtils::writeSizeT(out, 1);
         // The record holds no nodes, so the group's member 9 cannot be found.
         BinIoUtils::writeUint64(out, 9);
       }, .message = "Could not find node with id 9"},
      {.name = "raw values type 7", .params = [](std::ostream& out) {
         BinIoUtils::writeSizeT(out, 1);
         BinIoUtils::writeUint64(out, 1);
         SaveableHeader("LeveledRawValues", -1).save(out);
         BinIoUtils::writeInt32(out, 7);
         BinIoUtils::writeDoubleVector(out, {1.0});
         BinIoUtils::writeInt32(out, 1);
       }},
      {.name = "not a node", .nodes = {std::make_shared<InputCtxtNode>(1)},
       .message = "Expected input to contain an object of type Node. Instead found "
                  "LeveledRawValues"},
      {.name = "barrier operand",
       .nodes = {node<InputCtxtNode>(1, {}), node<InputCtxtNode>(2, {}),
                 node<BarrierNode>(3, {1, 2}), node<NegNode>(4, {3})},
       .failsAtLoad = false},
      {.name = "tile index out of range",
       .nodes = {node<ExtractMTileNode>(1, {}, 1, 2), std::make_shared<EncodeNode>(2, 1, -1)},
       .failsAtLoad = false},
      {.name = "tensor id absent",
       .nodes = {node<ExtractMTileNode>(1, {}, 4, 0), std::make_shared<EncodeNode>(2, 1, -1)},
       .failsAtLoad = false, .message = "Tensor 4 does not exist in repository"},
  };
  const auto he = mocktest::makeMockup();
  for (const Crafted& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = craftedRecord(c);
    if (c.name == "not a node") {
      // The node's class name replaced by a registered class that is no node.
      const std::string from = testing::bytesOf([](std::ostream& out) {
        BinIoUtils::writeString(out, "InputCtxtNode");
      });
      // Both names go through writeString, so anything it stores along with the characters changes
      // with them and the fields that follow stay aligned.
      bytes.replace(bytes.find(from), from.size(), testing::bytesOf([](std::ostream& out) {
                      BinIoUtils::writeString(out, "LeveledRawValues");
                    }));
    }
    if (c.failsAtLoad) {
      Circuit target;
      // Gives the target content of its own, so that a load which fails halfway and has already
      // cleared or added something changes the saved bytes.
      record(target, {node<InputCtxtNode>(11, {})});
      flush(target);
      const std::string before = savedCircuit(target);
      // loadImpl starts behind the header, so exactly the header's length is cut off.
      std::istringstream in(bytes.substr(
          testing::bytesOf([](std::ostream& out) { SaveableHeader("Circuit", -1).save(out); })
              .size()));
      const std::string message = messageOf([&] { target.loadImpl(in); });
      EXPECT_NE(message, "<no exception>");
      if (!c.message.empty()) {
        EXPECT_EQ(message, c.message);
      }
      EXPECT_EQ(savedCircuit(target), before);
      EXPECT_THROW(loadedCircuit(bytes), std::exception);
      continue;
    }
    const auto loaded = loadedCircuit(bytes);
    ASSERT_NE(loaded, nullptr);
    if (c.name == "valid")
      continue;
    std::map<uint64_t, std::shared_ptr<CTile>> feeds;
    // Every READ node is fed, so a failure must come from the node under test and not from an
    // input without a tile.
    for (const auto& n : loaded->getNodes()) {
      if (n->getGateName() == std::string("READ"))
        feeds[n->getId()] = circuittest::encrypted(*he, {1});
    }
    circuittest::TestRunner runner(*loaded, *he, 2);
    // The runner rethrows the first failure of a node on this thread, where messageOf can catch
    // it.
    const std::string message = messageOf<std::runtime_error>([&] { runner.run(feeds); });
    EXPECT_NE(message, "<no exception>");
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
  }
}

} // namespace
} // namespace vostrine::circuit
