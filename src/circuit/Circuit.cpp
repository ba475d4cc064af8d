/*
 * Records a computation as a graph of nodes and later links it. While edgesBuilt is false, addNode
 * files nodes in sharded maps under per-shard mutexes and stamps them with the open groups and
 * current era; uniteNodeMaps then moves them into nodeById, and buildEdges turns their input ids
 * into input and consumer links. Once the edges exist, addNode links a new node at once, and
 * clearEdges returns to recording. Where locks nest, the order is groupsMutex, then a shard mutex,
 * then graphMutex, and keeping it prevents deadlock. Labels, tensor shapes and unlabeled input
 * values are kept beside the graph.
 */
#include "circuit/Circuit.h"

#include "circuit/CtxtCache.h"
#include "circuit/EraInfo.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "circuit/NodeKinds.h"
#include "circuit/TensorRepository.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "hebase/utils/TimerSection.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vostrine::circuit {

namespace {

/// Numbers the groups started as numbered, across all circuits.
std::atomic<int> numberedGroupCounter{1};

[[noreturn]] void nodeNotFound(uint64_t id)
{
  throw std::runtime_error("Could not find node with id " + std::to_string(id));
}

// Ids start at 1. A negative number cast to uint64_t becomes huge and fails the upper bound, so
// takeNodeId can pass its signed counter through here.
bool validNodeId(uint64_t id) { return id >= 1 && id <= static_cast<uint64_t>(Circuit::MAX_NODE_ID); }

/// Whether open names the group name, unnumbered or numbered.
bool namesGroup(const std::string& open, const std::string& name)
{
  // For the name conv this accepts conv and conv #7 but not conv2, because the separator is part
  // of the prefix.
  return open == name || open.starts_with(name + " #");
}

} // namespace

// ----- Construction and value semantics -----

Circuit::Circuit()
    : tensorRepository(std::make_shared<TensorRepository>()),
      eras{std::make_shared<EraInfo>("prehistoric")}
{}

// Nodes are cloned, while the tensor repository and era objects are shared with the source. Edges
// are rebuilt from input ids rather than copied, so that they join the clones and not the source's
// nodes.
Circuit::Circuit(const Circuit& src)
    : Saveable(),
      nextNodeId(src.nextNodeId.load()),
      requirement(src.requirement),
      tensorRepository(src.tensorRepository),
      eras(src.eras)
{
  // Each task touches one shard only, and nobody else can see this circuit yet, so only the source
  // needs locking.
  parallelFor(NUM_SHARDS, [&](int s) {
    std::lock_guard lock(src.shards[s].mutex);
    for (const auto& [id, node] : src.shards[s].nodes)
      shards[s].nodes.emplace(id, node->clone());
  });
  {
    std::lock_guard lock(src.graphMutex);
    for (const auto& [id, node] : src.nodeById)
      nodeById.emplace(id, node->clone());
    unlabeledParameters = src.unlabeledParameters;
    nodeIdByLabel = src.nodeIdByLabel;
    tensorMetadata = src.tensorMetadata;
  }
  groupsToNodes = src.groupsToNodes;
  if (src.edgesBuilt.load())
    buildEdgesUnchecked();
}

Circuit::Circuit(Circuit&& src) : Saveable(), nextNodeId(src.nextNodeId.load())
{
  // The nodes move with their edges.
  for (int s = 0; s < NUM_SHARDS; ++s) {
    std::lock_guard lock(src.shards[s].mutex);
    shards[s].nodes = std::move(src.shards[s].nodes);
  }
  {
    std::lock_guard lock(src.graphMutex);
    nodeById = std::move(src.nodeById);
    unlabeledParameters = std::move(src.unlabeledParameters);
    nodeIdByLabel = std::move(src.nodeIdByLabel);
    tensorMetadata = std::move(src.tensorMetadata);
  }
  groupsToNodes = std::move(src.groupsToNodes);
  requirement = std::move(src.requirement);
  tensorRepository = std::move(src.tensorRepository);
  eras = std::move(src.eras);
  edgesBuilt.store(src.edgesBuilt.exchange(false));
  // A moved-from circuit would have a null tensor repository and no era, and addNode takes the era
  // index from the era count, so the source gets fresh ones and stays usable.
  src.resetToEmpty();
}

Circuit& Circuit::operator=(const Circuit& src)
{
  if (this == &src)
    return *this;
  // Nodes about to be replaced must not keep references to each other.
  clearEdges();
  nextNodeId.store(src.nextNodeId.load());
  parallelFor(NUM_SHARDS, [&](int s) {
    std::scoped_lock lock(shards[s].mutex, src.shards[s].mutex);
    for (const auto& [id, node] : src.shards[s].nodes)
      shards[s].nodes.insert_or_assign(id, node->clone());
  });
  {
    std::scoped_lock lock(graphMutex, src.graphMutex);
    for (const auto& [id, node] : src.nodeById)
      nodeById.insert_or_assign(id, node->clone());
    unlabeledParameters = src.unlabeledParameters;
    nodeIdByLabel = src.nodeIdByLabel;
    tensorMetadata = src.tensorMetadata;
  }
  requirement = src.requirement;
  groupsToNodes = src.groupsToNodes;
  eras = src.eras;
  tensorRepository = src.tensorRepository;
  if (src.edgesBuilt.load())
    buildEdges();
  return *this;
}

Circuit& Circuit::operator=(Circuit&& src)
{
  if (this == &src)
    return *this;
  clearEdges();
  nextNodeId.store(src.nextNodeId.load());
  for (int s = 0; s < NUM_SHARDS; ++s) {
    std::scoped_lock lock(shards[s].mutex, src.shards[s].mutex);
    shards[s].nodes = std::move(src.shards[s].nodes);
  }
  {
    std::scoped_lock lock(graphMutex, src.graphMutex);
    nodeById = std::move(src.nodeById);
    unlabeledParameters = std::move(src.unlabeledParameters);
    nodeIdByLabel = std::move(src.nodeIdByLabel);
    tensorMetadata = std::move(src.tensorMetadata);
  }
  groupsToNodes = std::move(src.groupsToNodes);
  requirement = std::move(src.requirement);
  tensorRepository = std::move(src.tensorRepository);
  eras = std::move(src.eras);
  edgesBuilt.store(src.edgesBuilt.exchange(false));
  src.resetToEmpty();
  return *this;
}

// Nodes refer to each other both as inputs and as consumers, so those links are cut before the
// maps release them.
Circuit::~Circuit() { clearEdges(); }

ForkLockHandlers Circuit::groupsForkHandlers()
{
  ForkLockHandlers handlers;
  handlers.lock = [](void* circuit) { static_cast<Circuit*>(circuit)->groupsMutex.raw().lock(); };
  handlers.unlock = [](void* circuit) { static_cast<Circuit*>(circuit)->groupsMutex.raw().unlock(); };
  // fork copies only the calling thread, so the child builds a new unlocked mutex over the held
  // one instead of carrying over state about threads it does not have.
  handlers.unlockInChild = [](void* circuit) {
    std::construct_at(&static_cast<Circuit*>(circuit)->groupsMutex.raw());
  };
  handlers.rank = ForkLockRank::circuitGroups;
  return handlers;
}

ForkLockHandlers Circuit::shardsForkHandlers()
{
  ForkLockHandlers handlers;
  handlers.lock = [](void* circuit) {
    for (Shard& shard : static_cast<Circuit*>(circuit)->shards)
      shard.mutex.raw().lock();
  };
  handlers.unlock = [](void* circuit) {
    for (Shard& shard : static_cast<Circuit*>(circuit)->shards)
      shard.mutex.raw().unlock();
  };
  handlers.rank = ForkLockRank::circuitShards;
  return handlers;
}

ForkLockHandlers Circuit::graphForkHandlers()
{
  ForkLockHandlers handlers;
  handlers.lock = [](void* circuit) { static_cast<Circuit*>(circuit)->graphMutex.raw().lock(); };
  handlers.unlock = [](void* circuit) { static_cast<Circuit*>(circuit)->graphMutex.raw().unlock(); };
  handlers.rank = ForkLockRank::circuitGraph;
  return handlers;
}

void Circuit::resetToEmpty()
{
  clearEdges();
  nextNodeId.store(1);
  for (Shard& shard : shards) {
    std::lock_guard lock(shard.mutex);
    shard.nodes.clear();
  }
  {
    std::lock_guard lock(graphMutex);
    nodeById.clear();
    unlabeledParameters.clear();
    nodeIdByLabel.clear();
    tensorMetadata.clear();
  }
  groupsToNodes.clear();
  requirement = HeConfigRequirement();
  tensorRepository = std::make_shared<TensorRepository>();
  eras = {std::make_shared<EraInfo>("prehistoric")};
}

// ----- Ids -----

uint64_t Circuit::takeNodeId()
{
  // A failed exchange reloads id with the current counter, and the range test then runs again
  // before the next try. A plain increment could push the counter ever further past its end; here
  // it stops at MAX_NODE_ID + 1 after the last valid id is handed out.
  int64_t id = nextNodeId.load();
  do {
    if (!validNodeId(static_cast<uint64_t>(id)))
      throw std::runtime_error("Circuit::takeNodeId - node ids are exhausted (the largest is " +
                               std::to_string(MAX_NODE_ID) + ")");
  } while (!nextNodeId.compare_exchange_weak(id, id + 1));
  return static_cast<uint64_t>(id);
}

// Both callers check the id's range first. A value up to 2^31 - 1 survives the casts unchanged and
// gives an index from 0 to NUM_SHARDS - 1; with 16 shards, id 35 would go to shard 3.
int Circuit::shardOf(uint64_t id)
{
  return static_cast<int32_t>(static_cast<uint32_t>(id)) % NUM_SHARDS;
}

// ----- Recording -----

std::shared_ptr<Node> Circuit::addNode(const std::shared_ptr<Node>& node)
{
  const uint64_t id = node->id;
  if (!validNodeId(id))
    throw std::runtime_error("Circuit::addNode - node id " + std::to_string(id) +
                             " is outside [1, " + std::to_string(MAX_NODE_ID) + "]");
  // Recording mode: inputs are not looked up, so nodes may arrive in any order; a missing input
  // shows up only when the edges are built.
  if (!edgesBuilt.load()) {
    if (!node->groups.empty())
      throw std::runtime_error("Edges are not built but a node already has groups set.");
    // Group changes wait for every recording addition and the reverse, so the
    // open groups are stable here.
    std::shared_lock groupsLock(groupsMutex);
    Shard& shard = shards[shardOf(id)];
    std::lock_guard lock(shard.mutex);
    node->groups.insert(node->groups.end(), openGroups.begin(), openGroups.end());
    node->era = static_cast<int32_t>(eras.size()) - 1;
    shard.nodes.emplace(id, node);
    return node;
  }

  // After the flush: every check and lookup before the first change.
  node->validateNoEdgesInformation();
  if (hasNodeWithOutputId(id))
    throw std::runtime_error("Circuit::addNode - a node with id " + std::to_string(id) +
                             " is already in the circuit");
  // Resolved before the node is inserted, so an unknown input throws with the circuit unchanged.
  // getNodeById takes graphMutex itself, so this must stay outside the block below.
  std::vector<std::shared_ptr<Node>> inputs;
  inputs.reserve(node->inputIds.size());
  for (uint64_t inputId : node->inputIds)
    inputs.push_back(getNodeById(inputId));
  {
    std::lock_guard lock(graphMutex);
    nodeById.emplace(id, node);
  }
  for (const auto& input : inputs) {
    node->inputNodes.push_back(input);
    input->addConsumer(node);
    for (const std::string& group : node->groups)
      groupsToNodes[group].insert(id);
  }
  return node;
}

std::shared_ptr<Node> Circuit::addInputNode(const uint64_t& id,
                                            std::vector<std::complex<double>> vals,
                                            int chainIndex,
                                            const Device& device)
{
  auto node = std::make_shared<InputCtxtNode>(id);
  node->setChainIndex(chainIndex);
  node->setDevice(device);
  {
    // Refuses a duplicate before the node enters the circuit. The mutex is released for addNode,
    // which may take it too, so setUnlabeledInput tests again under the second lock.
    std::lock_guard lock(graphMutex);
    if (unlabeledParameters.count(id) != 0)
      throw std::runtime_error("Inserting unlabeled ciphertext twice. Id = " + std::to_string(id));
  }
  addNode(node);
  std::lock_guard lock(graphMutex);
  setUnlabeledInput(id, std::move(vals), chainIndex);
  return node;
}

std::shared_ptr<Node> Circuit::addInputNode(const CircuitCiphertext& c)
{
  const CircuitValues& vals = c.getRawValues();
  return addInputNode(c.getId(), std::vector<std::complex<double>>(vals.begin(), vals.end()),
                      c.getChainIndex(), c.getCurrentDevice());
}

// The caller must hold graphMutex, as addInputNode does; no lock is taken here.
void Circuit::setUnlabeledInput(const uint64_t& id,
                                std::vector<std::complex<double>> vals,
                                int chainIndex)
{
  if (unlabeledParameters.count(id) != 0)
    throw std::runtime_error("Inserting unlabeled ciphertext twice. Id = " + std::to_string(id));
  unlabeledParameters.emplace(id, LeveledRawValues(std::move(vals), chainIndex));
}

void Circuit::unsetUnlabeledInput(const uint64_t& id) { unlabeledParameters.erase(id); }

void Circuit::startGroup(const std::string& name, bool numbered)
{
  const std::string fullName =
      numbered ? name + " #" + std::to_string(numberedGroupCounter.fetch_add(1)) : name;
  // Released on every path, a failing one included.
  std::unique_lock groupsLock(groupsMutex);
  std::lock_guard graphLock(graphMutex);
  // One name can be open only once, in either form: conv is refused while conv or conv #3 is open,
  // since endGroup could not tell them apart by the bare name.
  for (const std::string& open : openGroups) {
    if (open == name)
      throw std::runtime_error("Trying to start group " + name + " but it is already open");
    if (open.starts_with(name + " #"))
      throw std::runtime_error("Trying to start group " + name + " but it already open");
  }
  openGroups.insert(fullName);
}

void Circuit::endGroup(const std::string& name)
{
  std::unique_lock groupsLock(groupsMutex);
  std::lock_guard graphLock(graphMutex);
  // The caller passes the bare name even for a numbered group: conv closes conv #3.
  const auto found = std::find_if(openGroups.begin(), openGroups.end(),
                                  [&](const std::string& open) { return namesGroup(open, name); });
  if (found == openGroups.end() || found->empty())
    throw std::runtime_error("Ending group " + name + " but it is not open");
  openGroups.erase(found);
}

// ----- Flush steps -----

void Circuit::uniteNodeMaps()
{
  for (int i = 0; i < NUM_SHARDS; ++i) {
    std::lock_guard shardLock(shards[i].mutex);
    NodeMap& shard = shards[i].nodes;
    {
      std::lock_guard graphLock(graphMutex);
      for (auto it = shard.begin(); it != shard.end();) {
        // emplace never overwrites, so an id already in nodeById keeps its node and the entry here
        // is skipped. erase returns the next iterator, as the erased one is no longer valid.
        if (nodeById.emplace(it->first, it->second).second)
          it = shard.erase(it);
        else
          ++it;
      }
    }
    // A node whose id was flushed before stays behind.
    if (!shard.empty())
      always_assert_fail("nodeByIdWhenBuilding[i].size() == 0", __FILE__, __LINE__, __func__);
  }
}

void Circuit::populateNodesToGroups()
{
  for (const auto& [id, node] : nodeById)
    for (const std::string& group : node->groups)
      groupsToNodes[group].insert(id);
}

void Circuit::populateGroupsToNodes()
{
  // Goes the opposite way to populateNodesToGroups, from the index back to the nodes. The search
  // before push_back keeps a group from being listed twice, so a repeated call adds nothing.
  for (const auto& [group, members] : groupsToNodes)
    for (uint64_t member : members) {
      const std::shared_ptr<Node> node = getNodeById(member);
      if (std::find(node->groups.begin(), node->groups.end(), group) == node->groups.end())
        node->groups.push_back(group);
    }
}

void Circuit::buildEdges() const
{
  TimerSection section("Circuit::buildEdges");
  // Linking appends to each node's lists, so a rebuild first drops the old edges, which would
  // otherwise be doubled.
  if (edgesBuilt.load())
    clearEdges();
  buildEdgesUnchecked();
}

void Circuit::buildEdgesUnchecked() const
{
  for (const auto& [id, node] : nodeById)
    node->validateNoEdgesInformation();
  try {
    for (const auto& [id, node] : nodeById) {
      for (uint64_t inputId : node->inputIds) {
        std::shared_ptr<Node> input = getNodeById(inputId);
        node->inputNodes.push_back(input);
        input->addConsumer(node);
      }
    }
  } catch (...) {
    // An unknown input id throws midway; the half-made links are removed so that the circuit is
    // left with no edges rather than some.
    clearEdges();
    throw;
  }
  // Set last, as it switches addNode to linking new nodes directly.
  edgesBuilt.store(true);
}

void Circuit::clearEdges() const
{
  // Nodes not yet flushed sit in the shards, so both places are visited.
  for (const Shard& shard : shards) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [id, node] : shard.nodes)
      node->clearEdges();
  }
  std::lock_guard lock(graphMutex);
  for (const auto& [id, node] : nodeById)
    node->clearEdges();
  edgesBuilt.store(false);
}

// ----- Lookup -----

std::shared_ptr<Node> Circuit::getNodeById(const uint64_t& id) const
{
  if (!validNodeId(id))
    nodeNotFound(id);
  {
    // graphMutex is released before the shard mutex is taken. uniteNodeMaps locks them the other
    // way round, so holding both here could deadlock.
    std::lock_guard lock(graphMutex);
    const auto found = nodeById.find(id);
    if (found != nodeById.end())
      return found->second;
  }
  const Shard& shard = shards[shardOf(id)];
  std::lock_guard lock(shard.mutex);
  const auto found = shard.nodes.find(id);
  if (found == shard.nodes.end())
    nodeNotFound(id);
  return found->second;
}

// Sees flushed nodes only; one still in a shard gives false.
bool Circuit::hasNodeWithOutputId(const uint64_t& id) const
{
  std::lock_guard lock(graphMutex);
  return nodeById.count(id) != 0;
}

int Circuit::getNumNodes() const
{
  std::lock_guard lock(graphMutex);
  return static_cast<int>(nodeById.size());
}

// Copies the pointers under the lock, so the caller can walk the result while nodes are added.
std::vector<std::shared_ptr<Node>> Circuit::getNodes() const
{
  std::lock_guard lock(graphMutex);
  std::vector<std::shared_ptr<Node>> nodes;
  nodes.reserve(nodeById.size());
  for (const auto& [id, node] : nodeById)
    nodes.push_back(node);
  return nodes;
}

bool Circuit::isUnlabeledParameters(const std::shared_ptr<Node>& node) const
{
  return unlabeledParameters.count(node->id) != 0;
}

const std::vector<std::complex<double>>& Circuit::getRawValues(const uint64_t& id) const
{
  std::lock_guard lock(graphMutex);
  const auto found = nodeById.find(id);
  const auto* input =
      found == nodeById.end() ? nullptr : dynamic_cast<const InputPtxtNode*>(found->second.get());
  if (input == nullptr)
    throw std::runtime_error("Cannot find plaintext with id " + std::to_string(id));
  return input->getRawValues().getComplexVals();
}

// ----- Labels and tensor shapes -----

void Circuit::setLabelCtxt(const std::string& label, const uint64_t& id)
{
  const std::shared_ptr<Node> node = getNodeById(id);
  // A node without inputs takes the label itself, while a computed one gets an output node to
  // carry it. If node 7 has inputs and the next free id is 12, output node 12 takes 7 as its input
  // and the label maps to 12.
  const bool isInput = node->inputIds.empty();
  uint64_t labelled = id;
  if (!isInput) {
    // Added before graphMutex is taken: addNode takes a shard mutex, or after
    // the flush looks its input up under graphMutex.
    labelled = takeNodeId();
    auto output = std::make_shared<OutputNode>(labelled);
    output->addInputId(id);
    output->setChainIndex(node->chainIndex);
    output->setDevice(node->device);
    addNode(output);
  }
  std::lock_guard lock(graphMutex);
  if (isInput)
    unlabeledParameters.erase(id);
  nodeIdByLabel.emplace(label, labelled);
}

uint64_t Circuit::getNodeIdByLabel(const std::string& label) const
{
  std::lock_guard lock(graphMutex);
  const auto found = nodeIdByLabel.find(label);
  if (found == nodeIdByLabel.end())
    throw std::invalid_argument("Unknown label " + label);
  return found->second;
}

void Circuit::setTensorMetadata(const std::string& label, const TTShape& shape)
{
  std::lock_guard lock(graphMutex);
  tensorMetadata.emplace(label, shape);
}

// The reference points into the map, so it outlives the lock and is good only while the entry
// stays.
const TTShape& Circuit::getTensorMetadataShape(const std::string& label) const
{
  std::lock_guard lock(graphMutex);
  const auto found = tensorMetadata.find(label);
  if (found == tensorMetadata.end())
    throw std::runtime_error("No tensor-shape registered wit label " + label);
  return found->second;
}

// Tile indices count from 0 but labels from 1: tile 0 of x becomes x-tensor-1.
std::string Circuit::getTileTensorTileLabel(const std::string& label, int i)
{
  return label + "-tensor-" + std::to_string(i + 1);
}

// ----- Parameters -----

void Circuit::reuseParams(bool flag)
{
  std::vector<std::shared_ptr<Node>> params;
  // Collected before any flag changes: at() throws for an input still waiting in a shard, and then
  // no node has been altered.
  for (const auto& [id, values] : unlabeledParameters)
    params.push_back(nodeById.at(id));
  for (const auto& node : params)
    node->keepOutputs = flag;
}

void Circuit::saveUnlabeledInputs(CtxtCache* cache, bool clear)
{
  TimerSection section("Circuit::saveUnlabeledInputs");
  if (cache == nullptr)
    throw std::invalid_argument("Circuit::saveUnlabeledInputs - given cache is nullptr.");
  for (const auto& [id, values] : unlabeledParameters)
    cache->setById(id, values.getValuesAsComplex(), values.getChainIndex());
  // Reached only when every value went into the cache, so a throwing setById leaves the inputs in
  // place.
  if (clear)
    unlabeledParameters.clear();
}

} // namespace vostrine::circuit
