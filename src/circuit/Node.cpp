/*
 * Carries a gate from description through edges to execution. Before a run the slots and two
 * counters are set from the edges; execute then brings the producers' tiles, operates in place on
 * input 0, stores the result and counts down each consumer's pending inputs. A consumer reaching
 * zero becomes ripe, and a producer whose last use is released drops its outputs and retires,
 * unless it keeps them. Edges and counters work per input slot, so a node that reads one producer
 * twice counts twice throughout. Records hold the description plus a tail written by parameterised
 * kinds.
 */
#include "circuit/Node.h"

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace vostrine::circuit {

namespace {

/// The largest number of input ids a node record may hold.
constexpr int MAX_LOADED_INPUT_IDS = 100000;

/// Moves the tile to the device unless it is there already, so that a tile
/// shared by readers is never written.
void moveToDevice(Tile& tile, const Device& device)
{
  if (tile.getCurrentDevice() != device)
    tile.toDevice(device.first, device.second);
}

// Keeps the low 32 bits, so 4294967298 (2^32 + 2) gives 2. It also undoes the sign extension of a
// stored negative value: -3 is written as 0xFFFFFFFFFFFFFFFD and reads back as -3.
int32_t low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

} // namespace

int64_t Node::Timestamps::now()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const int64_t Node::Timestamps::startTime = Node::Timestamps::now();

Node::Node() = default;

// The order key starts as the low 32 bits of the id, so ids 2^32 apart start with equal keys.
Node::Node(const uint64_t& id) : id(id), orderKey(low32(id)) {}

// Written out because the atomic members can't be copied. Whatever is missing from the list takes
// its member initialiser: state WAITING, counters 0, no edges and no tiles.
Node::Node(const Node& src)
    : Saveable(),
      id(src.id),
      orderKey(src.orderKey),
      keepOutputs(src.keepOutputs),
      chainIndex(src.chainIndex),
      device(src.device),
      inputIds(src.inputIds),
      executingWorker(src.executingWorker),
      expectedExecutionWindow(src.expectedExecutionWindow),
      groups(src.groups),
      era(src.era)
{}

Node::Node(Node&& src) noexcept
    : Saveable(),
      id(src.id),
      orderKey(src.orderKey),
      keepOutputs(src.keepOutputs),
      chainIndex(src.chainIndex),
      device(src.device),
      inputIds(std::move(src.inputIds)),
      executingWorker(src.executingWorker),
      expectedExecutionWindow(src.expectedExecutionWindow),
      groups(std::move(src.groups)),
      era(src.era)
{
  // The input ids have been moved away, so input nodes left behind would no longer match them.
  src.clearEdges();
}

Node::~Node() = default;

// ----- Record -----

void Node::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeUint64(out, id);
  // Widened through int64_t so that a negative key is sign-extended; loadImpl takes the low 32
  // bits back. The order of all these writes must match the reads in loadImpl.
  BinIoUtils::writeUint64(out, static_cast<uint64_t>(static_cast<int64_t>(orderKey)));
  BinIoUtils::writeBool(out, keepOutputs);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeInt32(out, device.first);
  BinIoUtils::writeInt32(out, device.second);
  // The element-wise copy is needed because uint64_t may be unsigned long, which is a different
  // type from unsigned long long.
  BinIoUtils::writeUint64Vector(
      out, std::vector<unsigned long long>(inputIds.begin(), inputIds.end()));
  // A presence flag comes first: without a worker the record holds just the 0, and with one the
  // type and index follow.
  BinIoUtils::writeInt32(out, executingWorker ? 1 : 0);
  if (executingWorker) {
    BinIoUtils::writeInt32(out, executingWorker->first);
    BinIoUtils::writeInt32(out, executingWorker->second);
  }
  BinIoUtils::writeInt64(out, expectedExecutionWindow.first);
  BinIoUtils::writeInt64(out, expectedExecutionWindow.second);
  BinIoUtils::writeInt64(out, era);
  saveTail(out);
}

void Node::loadImpl(std::istream& in)
{
  // Edges would point to nodes that match the old input ids, so both checks come before anything
  // is read.
  validateNoRuntimeInformation();
  validateNoEdgesInformation();
  const uint64_t loadedId = BinIoUtils::readUint64(in);
  const int32_t loadedOrderKey = low32(BinIoUtils::readUint64(in));
  const bool loadedKeepOutputs = BinIoUtils::readBool(in);
  const int32_t loadedChainIndex = BinIoUtils::readInt32(in);
  const auto deviceType = static_cast<DeviceType>(BinIoUtils::readInt32(in));
  const int32_t deviceIndex = BinIoUtils::readInt32(in);
  const std::vector<unsigned long long> ids =
      BinIoUtils::readUint64Vector(in, MAX_LOADED_INPUT_IDS);
  std::optional<Device> loadedWorker;
  if (BinIoUtils::readInt32(in) != 0) {
    // Read in a statement of its own, since the evaluation order of two reads inside one argument
    // list is unspecified and could swap type and index.
    const auto workerType = static_cast<DeviceType>(BinIoUtils::readInt32(in));
    loadedWorker = Device(workerType, BinIoUtils::readInt32(in));
  }
  const int64_t windowStart = BinIoUtils::readInt64(in);
  const int64_t windowEnd = BinIoUtils::readInt64(in);
  const int32_t loadedEra = low32(static_cast<uint64_t>(BinIoUtils::readInt64(in)));
  // The tail is read here but not applied. No member changes until every read has succeeded, so an
  // exception from a truncated record leaves the node untouched.
  const TailCommit commitTail = loadTail(in);

  id = loadedId;
  orderKey = loadedOrderKey;
  keepOutputs = loadedKeepOutputs;
  chainIndex = loadedChainIndex;
  device = Device(deviceType, deviceIndex);
  inputIds.assign(ids.begin(), ids.end());
  executingWorker = loadedWorker;
  expectedExecutionWindow = {windowStart, windowEnd};
  era = loadedEra;
  // Kinds without a tail return an empty function, and calling that would throw
  // std::bad_function_call.
  if (commitTail)
    commitTail();
}

// ----- Edges -----

void Node::addInputId(const uint64_t& inputId)
{
  // Input nodes run parallel to input ids, so an id added after linking would have no node beside
  // it.
  validateNoEdgesInformation();
  inputIds.push_back(inputId);
}

// Duplicates are intended: a consumer that reads this node in two slots is entered twice, and the
// list size becomes the count of uses in a run.
void Node::addConsumer(const std::shared_ptr<Node>& consumer) { consumers.push_back(consumer); }

// Erases a single entry, so a consumer that uses this node in two slots stays listed for the other
// one.
void Node::removeConsumer(uint64_t consumerId)
{
  const auto found = std::find_if(consumers.begin(), consumers.end(),
                                  [&](const auto& c) { return c->id == consumerId; });
  if (found != consumers.end())
    consumers.erase(found);
}

// Counts the slots naming oldInput. With input ids 7, 9, 7 and oldInput 7 there are two, so uses
// of 2 passes and 3 throws. Each matching slot must also point to this very object, not just to a
// node of equal id.
void Node::validateReplaceInputs(const Node& consumer, const Node& oldInput, int uses)
{
  consumer.validateEdgesInformation();
  int slots = 0;
  for (size_t i = 0; i < consumer.inputIds.size(); ++i) {
    if (consumer.inputIds[i] != oldInput.id)
      continue;
    always_assert(consumer.inputNodes[i].get() == &oldInput);
    ++slots;
  }
  if (slots < uses)
    throw std::runtime_error(
        "Node::replaceInputs - given oldInputId is not an input of this node.");
}

void Node::replaceInputs(const std::shared_ptr<Node>& consumer,
                         const std::shared_ptr<Node>& oldInput,
                         const std::shared_ptr<Node>& newInput)
{
  consumer->validateEdgesInformation();
  int slot = -1;
  // Runs on without a break, so the last match wins: ids 7, 7 with 7 replaced by 9 become 7, 9.
  // One call rewires one slot; further slots need further calls.
  for (size_t i = 0; i < consumer->inputIds.size(); ++i) {
    if (consumer->inputIds[i] != oldInput->id)
      continue;
    always_assert(consumer->inputNodes[i] == oldInput);
    slot = static_cast<int>(i);
  }
  if (slot < 0)
    throw std::runtime_error(
        "Node::replaceInputs - given oldInputId is not an input of this node.");
  // Id and node change together to stay parallel, and exactly one consumer entry moves, so the use
  // counts of both producers still equal their slots.
  consumer->inputIds[slot] = newInput->id;
  consumer->inputNodes[slot] = newInput;
  oldInput->removeConsumer(consumer->id);
  newInput->addConsumer(consumer);
}

// Linked nodes own each other through shared pointers, a cycle that would keep them alive, so
// clearing edges is what lets them be freed. Entries that other nodes hold for this one stay.
void Node::clearEdges()
{
  inputNodes.clear();
  consumers.clear();
}

void Node::validateNoEdgesInformation() const
{
  if (!inputNodes.empty() || !consumers.empty())
    throw std::runtime_error("Node::validateNoEdgesInformation failed");
}

void Node::validateEdgesInformation() const
{
  // A node without inputs passes even when it has consumers; consumer entries are not checked
  // here.
  if (inputIds.empty())
    return;
  if (inputNodes.empty())
    throw std::runtime_error(
        "This node has no edges information. Edges information is expected at this step.");
  if (inputNodes.size() != inputIds.size())
    throw std::runtime_error("Inconsistent edge information");
  for (size_t i = 0; i < inputIds.size(); ++i)
    if (inputNodes[i] == nullptr || inputNodes[i]->id != inputIds[i])
      throw std::runtime_error("Inconsistent edge information");
}

void Node::validateNoRuntimeInformation() const
{
  // The slot vectors themselves count, even when their pointers are empty: after setRuntimeSlots
  // the one output slot is enough to make this throw.
  if (state.load() != WAITING || !inputs.empty() || !outputs.empty())
    throw std::runtime_error("Node::validateNoRuntimeInformation failed");
}

void Node::copyMetadata(const std::shared_ptr<Node>& other)
{
  // Era, keepOutputs, executing worker and expected window are not taken over.
  orderKey = other->orderKey;
  if (other.get() != this)
    groups = other->groups;
  device = other->device;
  chainIndex = other->chainIndex;
}

// ----- Text -----

void Node::writeGateListString(std::ostream& out) const
{
  out << getGateName() << " (" << id << ")";
  printGateListParameters(out);
}

void Node::printGateListParameters(std::ostream& out) const
{
  for (uint64_t inputId : inputIds)
    out << " " << inputId;
}

void Node::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << "\t";
  writeGateListString(out);
  if (verbosity <= VERBOSITY_REGULAR) {
    out << std::endl;
    return;
  }
  out << " ";
  const std::pair<const char*, int64_t> stamps[] = {
      {"ripened", timestamps.ripened},
      {"startedExecuting", timestamps.startedExecuting},
      {"finishedFetchingPhase", timestamps.finishedFetchingPhase},
      {"finishedExecuting", timestamps.finishedExecuting},
      {"retired", timestamps.retired}};
  // Prints whole microseconds of the raw clock, not relative to startTime as in the CSV; 2500
  // gives 2. Values below 1000 ns, including stamps not taken, are left out.
  for (const auto& [name, value] : stamps)
    if (value >= 1000)
      out << name << ":" << value / 1000 << " ";
}

std::string Node::getProfilingCsvHeader()
{
  // The columns must stay in the order in which getProfilingCsvData writes them.
  return "Node id,Gate Name,Ripened,Started Executing,Finished Fetching Phase,Finished "
         "Executing,Retired,Executing Worker,(optional) Expected Execution Window";
}

std::string Node::getProfilingCsvData() const
{
  std::ostringstream row;
  row << id << "," << getGateName() << ",";
  for (int64_t stamp : {timestamps.ripened, timestamps.startedExecuting,
                        timestamps.finishedFetchingPhase, timestamps.finishedExecuting,
                        timestamps.retired}) {
    // A stamp not taken stays 0 instead of becoming a large negative offset. Others become
    // microseconds since startTime: a stamp 2,500,000 ns after it gives 2500.
    if (stamp == 0)
      row << "0,";
    else
      row << (stamp - Timestamps::startTime) / 1000 << ",";
  }
  // Throws std::bad_optional_access when no worker was assigned.
  const Device& w = executingWorker.value();
  if (w.first == DEVICE_CPU)
    row << "CPU";
  else if (w.first == DEVICE_GPU)
    row << "GPU";
  else
    throw std::runtime_error("unknown device type");
  row << w.second << ",";
  // A negative start, the default of -1, marks an unset window and prints "-"; the window {10, 20}
  // prints "10-20".
  if (expectedExecutionWindow.first < 0)
    row << "-";
  else
    row << expectedExecutionWindow.first << "-" << expectedExecutionWindow.second;
  return row.str();
}

// ----- Run -----

void Node::setRuntimeSlots()
{
  // Reassigning also drops this node's hold on tiles left from an earlier run.
  inputs.assign(inputIds.size(), nullptr);
  outputs.assign(1, nullptr);
}

void Node::prepareForCircuitRun(const Runner&)
{
  state.exchange(WAITING);
  setRuntimeSlots();
  // Counted per slot to match updateConsumers: a node reading one producer in both slots starts at
  // 2 and is counted down twice by it.
  pendingInputs.exchange(static_cast<int32_t>(inputIds.size()));
  remainingConsumers.exchange(static_cast<int32_t>(consumers.size()));
}

void Node::clearAfterCircuitRun()
{
  // Leaves state and tiles in place, so consumers can still fetch this node's result in a later
  // run.
  if (keepOutputs)
    return;
  state.exchange(WAITING);
  setRuntimeSlots();
  remainingConsumers.exchange(static_cast<int32_t>(consumers.size()));
  // A producer that keeps its outputs stays executed and is not expected to notify again, so its
  // slots are not waited for. With one such input and one ordinary input, pending is 1.
  const auto pending = std::count_if(inputNodes.begin(), inputNodes.end(),
                                     [](const auto& input) { return !input->keepOutputs; });
  pendingInputs.exchange(static_cast<int32_t>(pending));
}

void Node::execute()
{
  // Needs at least one input. The operation changes the tile in slot 0, which then moves on as the
  // output.
  bringInputs();
  timestamps.finishedFetchingPhase = Timestamps::now();
  executeOp();
  outputs.assign(1, std::move(inputs.at(0)));
  inputs.at(0) = nullptr;
  for (size_t i = 1; i < inputIds.size(); ++i) {
    // The pointer is dropped before the use is released. Once the count falls to 1, another
    // consumer may take the tile and change it, so no reader may still hold it then.
    inputs.at(i) = nullptr;
    inputNode(static_cast<int>(i)).reduceConsumer();
  }
  // Must come last: it can ripen consumers that fetch the output at once on another thread.
  setReady();
}

void Node::bringInputs()
{
  // Uses of slots 1 and up stay counted until execute has finished operating. If both slots name
  // one producer with 2 uses left, slot 1 shares its tile, then slot 0 sees 2 and clones, so the
  // operand being read is not the one being changed.
  for (size_t i = 1; i < inputNodes.size(); ++i)
    inputs.at(i) = bringInputShareOrCopy(static_cast<int>(i));
  inputs.at(0) = bringExclusiveInputCopy(0);
}

std::shared_ptr<Tile> Node::outputToBring(const Node& producer, const char* where)
{
  std::shared_ptr<Tile> tile = producer.getOutput();
  if (tile == nullptr)
    throw std::runtime_error(std::string(where) + " - input node " + std::to_string(producer.id) +
                             " has no output tile.");
  return tile;
}

std::shared_ptr<Tile> Node::bringExclusiveInputCopy(int i) const
{
  Node& producer = inputNode(i);
  // A retired producer is refused as well, because its outputs are gone.
  if (producer.state.load() != EXECUTED)
    throw std::runtime_error("Node::bringExclusiveInputCopy - input node is not ready.");
  const Device& target = worker();
  std::shared_ptr<Tile> own = outputToBring(producer, "Node::bringExclusiveInputCopy");
  // A producer that keeps its outputs never hands its own tile over for changing.
  const bool lastUse = producer.remainingConsumers.load() == 1 && !producer.keepOutputs;
  // With one use left, that use is this node's own, so no other consumer can still be reading the
  // tile. Otherwise a clone protects the remaining readers.
  std::shared_ptr<Tile> result = lastUse ? std::move(own) : own->cloneShared();
  moveToDevice(*result, target);
  // Released only after cloning and moving; earlier, another consumer could see itself as the last
  // use and change the tile during the copy. If this was the last use, the producer drops its
  // pointer and the result belongs to this node alone.
  producer.reduceConsumer();
  return result;
}

std::shared_ptr<Tile> Node::bringInputShareOrCopy(int i) const
{
  Node& producer = inputNode(i);
  if (producer.state.load() != EXECUTED)
    throw std::runtime_error("Node::bringInputShareOrCopy - input node is not ready.");
  const Device& target = worker();
  const Device& producerWorker = producer.executingWorker.value();
  std::shared_ptr<Tile> own = outputToBring(producer, "Node::bringInputShareOrCopy");
  const bool lastUse = producer.remainingConsumers.load() == 1;
  const bool inPlace = own->getCurrentDevice() == target;
  // Shared without a move, or moved only when no other reader can hold it.
  const bool share = inPlace ? (producerWorker == target || lastUse)
                             : (lastUse && !producer.keepOutputs);
  // For example, a tile on GPU 0 wanted on GPU 1 with two uses left is cloned and the clone is
  // moved, while the other reader keeps the original on GPU 0.
  std::shared_ptr<Tile> result = share ? std::move(own) : own->cloneShared();
  moveToDevice(*result, target);
  return result;
}

std::shared_ptr<Tile> Node::bringInputFromOutputsVector(int k) const
{
  if (inputNodes.size() != 1)
    throw std::runtime_error(
        "Node::bringInputFromOutputsVector - the node has multiple input nodes.");
  Node& producer = inputNode(0);
  if (producer.state.load() != EXECUTED)
    throw std::runtime_error("Node::bringInputFromOutputsVector - input node is not ready.");
  const Device& target = worker();
  // Throws std::out_of_range for a k beyond the outputs. No clone is made: the producer's own tile
  // object is moved to the worker and returned.
  std::shared_ptr<Tile> tile = producer.getOutputs().at(k);
  if (tile == nullptr)
    throw std::runtime_error("Node::bringInputFromOutputsVector - input node " +
                             std::to_string(producer.id) + " has no output tile.");
  moveToDevice(*tile, target);
  producer.reduceConsumer();
  return tile;
}

std::shared_ptr<Tile> Node::getOutput() const
{
  // An empty list is refused too, as after reduceConsumer has retired the node.
  if (outputs.size() != 1)
    throw std::runtime_error("Node::getOutput - node has more than a single output.");
  return outputs[0];
}

std::vector<std::shared_ptr<Tile>> Node::getOutputs() const
{
  if (outputs.size() < 2)
    throw std::runtime_error("Node::getOutputs - node has " + std::to_string(outputs.size()) +
                             " output.");
  return outputs;
}

void Node::setReady()
{
  // The state is set before consumers hear of it, because the bring methods refuse a producer that
  // is not EXECUTED.
  state.exchange(EXECUTED);
  updateConsumers();
}

void Node::updateConsumers() const
{
  // A consumer entered twice is counted down twice, matching its two pending slots.
  for (const auto& consumer : consumers)
    consumer->reduceInputs();
}

void Node::reduceInputs()
{
  // fetch_sub returns the value before the subtraction, so exactly one caller sees 1: with two
  // pending, the calls get 2 and then 1, and the second ripens the node. The stamp is written
  // before the state so that whoever sees RIPE finds it set.
  if (pendingInputs.fetch_sub(1) == 1) {
    timestamps.ripened = Timestamps::now();
    state.exchange(RIPE);
  }
}

void Node::reduceConsumer()
{
  // The count falls even when outputs are kept; keepOutputs only prevents the release. A tile
  // already handed to a consumer survives the clear through that consumer's pointer.
  if (remainingConsumers.fetch_sub(1) == 1 && !keepOutputs) {
    outputs.clear();
    timestamps.retired = Timestamps::now();
    state.exchange(RETIRED);
  }
}

// ----- Kinds of node type 1, 2 and 3 -----

void BinaryCtxtNode::executeOp()
{
  always_assert(inputs.size() == 2);
  // The reference casts throw std::bad_cast when a tile is of another kind. The second operand is
  // const because its tile may be shared with other readers.
  executeBinaryOp(dynamic_cast<CTile&>(*inputs.at(0)), dynamic_cast<const CTile&>(*inputs.at(1)));
}

void BinaryPtxtNode::executeOp()
{
  always_assert(inputs.size() == 2);
  // As for two ciphertexts, but slot 1 must hold a PTile, so the order of the input ids matters.
  executeBinaryOp(dynamic_cast<CTile&>(*inputs.at(0)), dynamic_cast<const PTile&>(*inputs.at(1)));
}

void UnaryNode::executeOp()
{
  always_assert(inputs.size() == 1);
  executeUnaryOp(dynamic_cast<CTile&>(*inputs.at(0)));
}

// ----- Parameters of unary kinds -----

namespace {

void writeParamText(std::ostream& out, int value) { out << " " << value; }
void writeParamText(std::ostream& out, double value) { out << " " << value; }
// A complex parameter is left out of the gate list text, though the record does keep it; the
// overload must exist for the template to compile.
void writeParamText(std::ostream&, const std::complex<double>&) {}
void writeParamText(std::ostream& out, const Device& value)
{
  // A GPU device of index 1 gives " GPU1".
  out << " " << (value.first == DEVICE_CPU ? "CPU" : "GPU") << value.second;
}

// The writeParam and readParam overloads are chosen by the parameter type and must agree in field
// order for each type.
void writeParam(std::ostream& out, int value) { BinIoUtils::writeInt32(out, value); }
void writeParam(std::ostream& out, double value) { BinIoUtils::writeDouble(out, value); }
void writeParam(std::ostream& out, const std::complex<double>& value)
{
  BinIoUtils::writeComplex(out, value);
}
void writeParam(std::ostream& out, const Device& value)
{
  BinIoUtils::writeInt32(out, value.first);
  BinIoUtils::writeInt32(out, value.second);
}

void readParam(std::istream& in, int& value) { value = BinIoUtils::readInt32(in); }
void readParam(std::istream& in, double& value) { value = BinIoUtils::readDouble(in); }
void readParam(std::istream& in, std::complex<double>& value)
{
  value = BinIoUtils::readComplex(in);
}
void readParam(std::istream& in, Device& value)
{
  // Type first, in its own statement, to fix the order of the two reads.
  const auto type = static_cast<DeviceType>(BinIoUtils::readInt32(in));
  value = Device(type, BinIoUtils::readInt32(in));
}

} // namespace

template <typename T>
void GenericUnaryNode<T>::printGateListParameters(std::ostream& out) const
{
  // The parameter follows the input ids, so a node with input 5 and int parameter 3 ends in " 5
  // 3".
  UnaryNode::printGateListParameters(out);
  writeParamText(out, param);
}

template <typename T>
void GenericUnaryNode<T>::saveTail(std::ostream& out) const
{
  writeParam(out, param);
}

template <typename T>
Node::TailCommit GenericUnaryNode<T>::loadTail(std::istream& in)
{
  T loaded{};
  readParam(in, loaded);
  // Captures the value by copy and assigns it only when loadImpl runs the function, after the
  // whole record was read.
  return [this, loaded] { param = loaded; };
}

// The header declares these instantiations extern, so the template bodies can stay here. Another
// parameter type needs a line in both places and its own writeParamText, writeParam and readParam
// overloads.
template class GenericUnaryNode<int>;
template class GenericUnaryNode<double>;
template class GenericUnaryNode<std::complex<double>>;
template class GenericUnaryNode<Device>;

} // namespace vostrine::circuit
