/*
 * Writes the flushed graph to a binary record and reads it back, and produces the topological
 * order, the text gate list and the input counts. Saving and loading walk the same sections in the
 * same order, from nodes to eras, so a change to one side needs the same change on the other.
 * Edges are not written as a section: loading clears them first and rebuilds them from the loaded
 * nodes. The gate list relies on the topological order, which in turn needs built edges.
 */
#include "circuit/Circuit.h"

#include "circuit/EraInfo.h"
#include "circuit/NodeKinds.h"
#include "circuit/TensorRepository.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"

#include <map>
#include <stdexcept>
#include <unordered_map>

namespace vostrine::circuit {

namespace {

// Initializing this constant performs the registration, so no explicit call is needed. The lambda
// receives a header that was already read, hence loadAfterLoadingHeader.
[[maybe_unused]] const bool loaderRegistered = Saveable::internalRegisterSaveableNoContext(
    "Circuit", [](const SaveableHeader& header, std::istream& in) -> std::shared_ptr<Saveable> {
      auto circuit = std::make_shared<Circuit>();
      circuit->loadAfterLoadingHeader(in, header);
      return circuit;
    });

/// A saved node of a kind: reads its header and refuses every other class
/// (a nested circuit among them) before anything is built from it.
std::shared_ptr<Node> readNode(std::istream& in)
{
  const SaveableHeader header(in);
  std::shared_ptr<Node> node = createNodeOfKind(header.className);
  if (node == nullptr)
    throw std::runtime_error(
        "Expected input to contain an object of type Node. Instead found " +
        header.printableClassName());
  node->loadAfterLoadingHeader(in, header);
  return node;
}

} // namespace

// ----- Record -----

void Circuit::saveImpl(std::ostream& out) const
{
  // Each shard lock is released before the next is taken, and the graph lock comes only after the
  // loop, which keeps to the lock ranks.
  for (const Shard& shard : shards) {
    std::lock_guard lock(shard.mutex);
    if (!shard.nodes.empty())
      throw std::runtime_error(
          "Circuit::saveImpl - can't save a circuit before calling CircuitContext::flush().");
  }
  std::lock_guard lock(graphMutex);
  BinIoUtils::writeSizeT(out, nodeById.size());
  for (const auto& [id, node] : nodeById)
    node->save(out);
  BinIoUtils::writeSizeT(out, unlabeledParameters.size());
  for (const auto& [id, values] : unlabeledParameters) {
    BinIoUtils::writeUint64(out, id);
    values.save(out);
  }
  BinIoUtils::writeSizeT(out, nodeIdByLabel.size());
  for (const auto& [label, id] : nodeIdByLabel) {
    BinIoUtils::writeString(out, label);
    BinIoUtils::writeUint64(out, id);
  }
  BinIoUtils::writeSizeT(out, tensorMetadata.size());
  for (const auto& [label, shape] : tensorMetadata) {
    BinIoUtils::writeString(out, label);
    shape.save(out);
  }
  requirement.save(out);
  tensorRepository->save(out);
  BinIoUtils::writeSizeT(out, groupsToNodes.size());
  for (const auto& [name, members] : groupsToNodes) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeSizeT(out, members.size());
    for (uint64_t member : members)
      BinIoUtils::writeUint64(out, member);
  }
  BinIoUtils::writeSizeT(out, eras.size());
  for (const auto& era : eras)
    era->save(out);
}

void Circuit::loadImpl(std::istream& in)
{
  // Read into a copy, so that a failure leaves this circuit as it was.
  Circuit loaded(*this);
  loaded.readRecord(in);
  *this = std::move(loaded);
}

void Circuit::readRecord(std::istream& in)
{
  // The circuit being filled is a copy that may already hold nodes and edges. Edges go first, or a
  // node replaced below would stay referenced by its old neighbours.
  clearEdges();

  const size_t numNodes = BinIoUtils::readSizeT(in);
  if (numNodes > static_cast<size_t>(MAX_NODE_ID))
    throw std::runtime_error("Circuit::loadImpl - " + std::to_string(numNodes) +
                             " nodes are more than a circuit can hold");
  // Tracks the ids of this record only. An id the circuit already had is simply replaced, but a
  // second 7 within the record makes insert return false and is refused.
  std::set<uint64_t> readIds;
  for (size_t i = 0; i < numNodes; ++i) {
    std::shared_ptr<Node> node = readNode(in);
    const uint64_t id = node->getId();
    if (id < 1 || id > static_cast<uint64_t>(MAX_NODE_ID))
      throw std::runtime_error("Circuit::loadImpl - node id " + std::to_string(id) +
                               " is outside [1, " + std::to_string(MAX_NODE_ID) + "]");
    if (!readIds.insert(id).second)
      throw std::runtime_error("Circuit::loadImpl - node id " + std::to_string(id) +
                               " appears twice");
    nodeById.insert_or_assign(id, std::move(node));
  }

  const size_t numParams = BinIoUtils::readSizeT(in);
  for (size_t i = 0; i < numParams; ++i) {
    const uint64_t id = BinIoUtils::readUint64(in);
    LeveledRawValues values;
    values.load(in);
    unlabeledParameters.insert_or_assign(id, std::move(values));
  }

  const size_t numLabels = BinIoUtils::readSizeT(in);
  for (size_t i = 0; i < numLabels; ++i) {
    // Read in its own statement because C++ does not fix the order in which arguments are
    // evaluated, and the label precedes the id in the stream.
    std::string label = BinIoUtils::readString(in, MAX_LABEL_STORED_SIZE);
    nodeIdByLabel.insert_or_assign(std::move(label), BinIoUtils::readUint64(in));
  }

  const size_t numShapes = BinIoUtils::readSizeT(in);
  for (size_t i = 0; i < numShapes; ++i) {
    std::string label = BinIoUtils::readString(in, MAX_LABEL_STORED_SIZE);
    TTShape shape;
    shape.load(in);
    tensorMetadata.insert_or_assign(std::move(label), std::move(shape));
  }

  HeConfigRequirement loadedRequirement;
  loadedRequirement.load(in);
  requirement = loadedRequirement;

  // A fresh repository is needed because copies of a circuit share theirs; loading into the shared
  // one would alter the original circuit even if the load failed later.
  tensorRepository = std::make_shared<TensorRepository>();
  tensorRepository->load(in);

  const size_t numGroups = BinIoUtils::readSizeTChecked(in, MAX_GROUPS);
  for (size_t g = 0; g < numGroups; ++g) {
    std::string name = BinIoUtils::readString(in, MAX_LABEL_STORED_SIZE);
    const size_t numMembers = BinIoUtils::readSizeTChecked(in, MAX_GROUP_MEMBERS);
    std::set<uint64_t> members;
    for (size_t m = 0; m < numMembers; ++m)
      members.insert(BinIoUtils::readUint64(in));
    // A group name already present keeps its members, unlike labels and shapes, where the later
    // entry wins.
    groupsToNodes.emplace(std::move(name), std::move(members));
  }

  const size_t numEras = BinIoUtils::readSizeTChecked(in, MAX_ERAS);
  eras.clear();
  for (size_t e = 0; e < numEras; ++e) {
    auto era = std::make_shared<EraInfo>();
    era->load(in);
    eras.push_back(std::move(era));
  }

  buildEdges();
  // New ids continue above the highest one: with ids 3 and 7 the next is 8. After the largest
  // permitted id the counter stands at 2^31, which takeNodeId refuses.
  nextNodeId.store(nodeById.empty() ? 1 : static_cast<int64_t>(nodeById.rbegin()->first) + 1);
  populateGroupsToNodes();
}

// ----- Order, gate list, statistics -----

std::vector<std::shared_ptr<Node>> Circuit::getNodesInTopologicalOrder() const
{
  if (!edgesBuilt.load())
    throw std::runtime_error("Expecting edges to be built when calling getNodesInTopologicalOrder");
  const std::vector<std::shared_ptr<Node>> nodes = getNodes();
  // Counted here, not in the nodes: ordering must not touch their run state.
  std::unordered_map<const Node*, size_t> pending;
  pending.reserve(nodes.size());
  // Holds nodes whose inputs are all placed, sorted by order key. With a (key 5), b (key 3) and c
  // (key 1, reading a), the order is b, a, c: c has the smallest key but must wait for a.
  std::multimap<int32_t, std::shared_ptr<Node>> ready;
  for (const auto& node : nodes) {
    // Counts input slots, not distinct nodes: a node that reads one input twice starts at 2 and
    // needs two entries in that input's consumer list.
    pending.emplace(node.get(), node->inputIds.size());
    if (node->inputIds.empty())
      ready.emplace(node->orderKey, node);
  }
  std::vector<std::shared_ptr<Node>> order;
  order.reserve(nodes.size());
  while (!ready.empty()) {
    std::shared_ptr<Node> node = std::move(ready.begin()->second);
    // Must happen before consumers are added, since one with a smaller key would become the new
    // begin() and be erased instead.
    ready.erase(ready.begin());
    for (const auto& consumer : node->consumers) {
      const auto found = pending.find(consumer.get());
      // The test for more than 0 keeps the unsigned count from wrapping, and a consumer that is
      // not among the flushed nodes is ignored.
      if (found != pending.end() && found->second > 0 && --found->second == 0)
        ready.emplace(consumer->orderKey, consumer);
    }
    order.push_back(std::move(node));
  }
  // Nodes on a cycle, and those that depend on them, never reach a count of 0, so the order comes
  // out short.
  if (order.size() < nodes.size())
    throw std::runtime_error("getNodesInTopologicalOrder: Not all nodes were ordered. Most "
                             "probably the circuit contains a circle.");
  return order;
}

void Circuit::writeGateList(std::ostream& out) const
{
  for (const auto& [id, values] : unlabeledParameters) {
    out << "PARAM " << id;
    values.print(out);
    out << std::endl;
  }
  for (const auto& [label, id] : nodeIdByLabel)
    out << "LABEL " << id << " " << label << std::endl;
  for (const auto& [label, shape] : tensorMetadata)
    out << "META_SHAPE " << label << " " << shape << std::endl;
  // Throws when edges are not built, by which time the lines above are already in the stream.
  for (const auto& node : getNodesInTopologicalOrder()) {
    node->writeGateListString(out);
    out << std::endl;
  }
  for (const auto& [name, members] : groupsToNodes) {
    out << "GROUP \"" << name << "\"";
    for (uint64_t member : members)
      out << " " << member;
    out << std::endl;
  }
}

void Circuit::printStats(std::ostream& out) const
{
  // Covers flushed nodes only; those still in shards are not counted.
  const std::vector<std::shared_ptr<Node>> nodes = getNodes();
  int32_t complexInputs = 0;
  int32_t realInputs = 0;
  int32_t packedInputs = 0;
  int32_t messageInputs = 0;
  for (const auto& node : nodes) {
    if (const auto* input = dynamic_cast<const InputPtxtNode*>(node.get())) {
      // Any type other than complex or packed is counted as real.
      const int type = input->getRawValues().getType();
      if (type == LeveledRawValues::TYPE_COMPLEX)
        ++complexInputs;
      else if (type == LeveledRawValues::TYPE_PACKED)
        ++packedInputs;
      else
        ++realInputs;
    } else if (dynamic_cast<const ExtractMTileNode*>(node.get()) != nullptr) {
      ++messageInputs;
    }
  }
  out << "Circuit stats: " << std::endl;
  out << "Number of nodes         : " << static_cast<uint64_t>(nodes.size()) << std::endl;
  out << "Input PTiles complex    : " << complexInputs << std::endl;
  out << "Input PTiles real       : " << realInputs << std::endl;
  out << "Input PTiles real 8dup64: " << packedInputs << std::endl;
  out << "Input MTiles            : " << messageInputs << std::endl;
}

} // namespace vostrine::circuit
