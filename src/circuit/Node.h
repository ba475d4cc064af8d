#ifndef VOSTRINE_CIRCUIT_NODE_H
#define VOSTRINE_CIRCUIT_NODE_H

#include "hebase/DeviceType.h"
#include "hebase/utils/Saveable.h"

#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vostrine {
class CTile;
class PTile;
class Tile;
} // namespace vostrine

namespace vostrine::circuit {

class Circuit;
class Runner;

/// One recorded operation of a circuit (a gate), held by shared pointers.
///
/// A node has a description (id, order key, chain index, device, input ids,
/// groups, era, executing worker, expected window) that its record keeps, the
/// edges a circuit builds (input nodes and consumer entries, one per input slot
/// that names this node), and the run-time data flow: during a run it brings
/// the tiles its input nodes produced, operates in place on its first operand,
/// and hands its result to its consumers. The state and the two counters are
/// atomic; the thread whose decrement brings a counter to zero does the
/// follow-up (ripening a consumer, releasing the outputs). Node code takes no
/// lock; edges, metadata and records are not safe against concurrent use.
class Node : public Saveable
{
public:
  /// Run states.
  static constexpr int32_t WAITING = 1;
  static constexpr int32_t RIPE = 2;
  static constexpr int32_t EXECUTED = 4;
  static constexpr int32_t RETIRED = 5;

  /// Steady-clock readings in nanoseconds; 0 when not taken.
  struct Timestamps
  {
    int64_t ripened = 0;
    int64_t finishedFetchingPhase = 0;
    int64_t startedExecuting = 0;
    int64_t finishedExecuting = 0;
    int64_t retired = 0;

    /// The reading taken when the library was loaded.
    static const int64_t startTime;
    static int64_t now();
  };

  explicit Node(const uint64_t& id);
  /// The description without edges, run state, tiles or counters.
  Node(const Node& src);
  /// The same; the source loses its edges.
  Node(Node&& src) noexcept;
  Node& operator=(const Node&) = delete;
  Node& operator=(Node&&) = delete;
  ~Node() override;

  // ----- Saved object -----

  /// Nothing at VERBOSITY_NONE; otherwise the title and a tab, the gate-list
  /// text, then a line end (up to VERBOSITY_REGULAR) or the timestamps.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override { return -1; }
  void saveImpl(std::ostream& out) const final;
  /// Refused while the node holds run-time information; a failed load leaves
  /// the node as it was.
  void loadImpl(std::istream& in) final;

  // ----- Kind -----

  virtual const char* getGateName() const = 0;
  virtual bool isCommutative() const { return false; }
  /// 1 binary ciphertext, 2 binary with plaintext, 3 unary, 4 input,
  /// 5 two-output bootstrap, 6 barrier.
  virtual int getNodeType() const = 0;
  /// A new shared copy of the concrete kind (see the copy constructor).
  virtual std::shared_ptr<Node> clone() const = 0;

  // ----- Description -----

  uint64_t getId() const { return id; }
  int32_t getOrderKey() const { return orderKey; }
  void setOrderKey(int32_t key) { orderKey = key; }
  bool getKeepOutputs() const { return keepOutputs; }
  void setKeepOutputs(bool keep) { keepOutputs = keep; }
  int getChainIndex() const { return chainIndex; }
  void setChainIndex(int ci) { chainIndex = ci; }
  const Device& getDevice() const { return device; }
  void setDevice(const Device& d) { device = d; }
  const std::vector<uint64_t>& getInputIds() const { return inputIds; }
  const std::optional<Device>& getExecutingWorker() const { return executingWorker; }
  void setExecutingWorker(const std::optional<Device>& worker) { executingWorker = worker; }
  const std::pair<int64_t, int64_t>& getExpectedExecutionWindow() const
  {
    return expectedExecutionWindow;
  }
  void setExpectedExecutionWindow(const std::pair<int64_t, int64_t>& window)
  {
    expectedExecutionWindow = window;
  }
  const std::vector<std::string>& getGroups() const { return groups; }
  int getEra() const { return era; }

  // ----- Edges -----

  /// Refused once edges exist.
  void addInputId(const uint64_t& inputId);
  void addConsumer(const std::shared_ptr<Node>& consumer);
  /// Removes the first consumer entry of that id, if any.
  void removeConsumer(uint64_t consumerId);
  /// Rewires the last input slot of consumer that names oldInput to newInput,
  /// moving the consumer entry from oldInput to newInput.
  static void replaceInputs(const std::shared_ptr<Node>& consumer,
                            const std::shared_ptr<Node>& oldInput,
                            const std::shared_ptr<Node>& newInput);
  /// The checks of replaceInputs for uses rewirings of consumer away from
  /// oldInput, without changing anything.
  static void validateReplaceInputs(const Node& consumer, const Node& oldInput, int uses);
  void clearEdges();
  void validateNoEdgesInformation() const;
  void validateEdgesInformation() const;
  void validateNoRuntimeInformation() const;
  /// Takes the order key, groups, device and chain index of other.
  void copyMetadata(const std::shared_ptr<Node>& other);
  /// The input nodes, parallel to the input ids.
  const std::vector<std::shared_ptr<Node>>& getInputs() const { return inputNodes; }
  const std::vector<std::shared_ptr<Node>>& getConsumers() const { return consumers; }

  /// Gate name, " (", id, ")", then the kind's parameters; no line end.
  void writeGateListString(std::ostream& out) const;

  // ----- Run -----

  /// All waiting, input slots empty, one empty output slot, counters full.
  virtual void prepareForCircuitRun(const Runner& runner);
  /// As prepareForCircuitRun, except that a node keeping its outputs is left
  /// executed and input slots fed by such nodes count as available.
  virtual void clearAfterCircuitRun();
  /// Brings the inputs, operates, becomes executed and notifies the consumers.
  virtual void execute();

  void bringInputs();
  /// Input tile i for changing in place: the producer's own tile when this is
  /// its last use (and it does not keep its outputs), otherwise a deep copy;
  /// on this node's worker. Releases one use of the producer.
  std::shared_ptr<Tile> bringExclusiveInputCopy(int i) const;
  /// Input tile i for reading: shared on the same worker or as the last use,
  /// otherwise a deep copy; on this node's worker. The use is released later.
  std::shared_ptr<Tile> bringInputShareOrCopy(int i) const;
  /// Output k of the single multi-output input node, shared; releases one use.
  std::shared_ptr<Tile> bringInputFromOutputsVector(int k) const;
  /// The single output (empty for a barrier).
  std::shared_ptr<Tile> getOutput() const;
  /// The outputs of a node with at least two.
  std::vector<std::shared_ptr<Tile>> getOutputs() const;
  int getNumOutputSlots() const { return static_cast<int>(outputs.size()); }

  void setReady();
  void updateConsumers() const;
  void reduceConsumer();
  void reduceInputs();

  int32_t getState() const { return state.load(); }
  int32_t getPendingInputs() const { return pendingInputs.load(); }
  int32_t getNumRemainingConsumers() const { return remainingConsumers.load(); }
  /// The runner stamps startedExecuting and finishedExecuting.
  Timestamps& getTimestamps() { return timestamps; }
  const Timestamps& getTimestamps() const { return timestamps; }

  static std::string getProfilingCsvHeader();
  std::string getProfilingCsvData() const;

protected:
  /// The node of a loader, before its record is read.
  Node();

  /// Applies the kind's operation on the brought inputs.
  virtual void executeOp() = 0;
  /// " <id>" per input id; kinds append their parameter.
  virtual void printGateListParameters(std::ostream& out) const;

  /// Commits a loaded record tail once the whole record was read.
  using TailCommit = std::function<void()>;
  virtual void saveTail(std::ostream&) const {}
  virtual TailCommit loadTail(std::istream&) { return {}; }

  /// The executing worker (std::bad_optional_access when none).
  const Device& worker() const { return executingWorker.value(); }
  /// The producer of input slot i.
  Node& inputNode(int i) const { return *inputNodes.at(i); }
  void setOutputs(std::vector<std::shared_ptr<Tile>> tiles) { outputs = std::move(tiles); }
  void setRuntimeSlots();

  std::vector<std::shared_ptr<Tile>> inputs;
  std::vector<std::shared_ptr<Tile>> outputs;
  Timestamps timestamps;

private:
  friend class Circuit;

  uint64_t id = 0;
  int32_t orderKey = 0;
  bool keepOutputs = false;
  int32_t chainIndex = 0;
  Device device{DEVICE_CPU, 0};
  std::vector<uint64_t> inputIds;
  std::optional<Device> executingWorker;
  std::pair<int64_t, int64_t> expectedExecutionWindow{-1, -1};
  std::vector<std::shared_ptr<Node>> inputNodes;
  std::vector<std::shared_ptr<Node>> consumers;
  std::vector<std::string> groups;
  int32_t era = 0;
  std::atomic<int32_t> state{WAITING};
  std::atomic<int32_t> pendingInputs{0};
  std::atomic<int32_t> remainingConsumers{0};

  /// The producer's output tile for bringing, refusing an empty one.
  static std::shared_ptr<Tile> outputToBring(const Node& producer, const char* where);
};

/// A node computed from inputs.
class NonInputNode : public Node
{
public:
  using Node::Node;
};

/// Two ciphertext inputs.
class BinaryCtxtNode : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;
  int getNodeType() const override { return 1; }

protected:
  void executeOp() override;
  virtual void executeBinaryOp(CTile& a, const CTile& b) = 0;
};

class BinaryCommutativeCtxtNode : public BinaryCtxtNode
{
public:
  using BinaryCtxtNode::BinaryCtxtNode;
  bool isCommutative() const override { return true; }
};

/// A ciphertext input and a plaintext input.
class BinaryPtxtNode : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;
  int getNodeType() const override { return 2; }

protected:
  void executeOp() override;
  virtual void executeBinaryOp(CTile& a, const PTile& b) = 0;
};

/// One ciphertext input.
class UnaryNode : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;
  int getNodeType() const override { return 3; }

protected:
  void executeOp() override;
  virtual void executeUnaryOp(CTile& c) = 0;
};

/// A unary node with one parameter: int, double, complex double or a device.
template <typename T>
class GenericUnaryNode : public UnaryNode
{
public:
  GenericUnaryNode(const uint64_t& id, const T& param) : UnaryNode(id), param(param) {}
  const T& getParam() const { return param; }

protected:
  GenericUnaryNode() = default;
  void printGateListParameters(std::ostream& out) const override;
  void saveTail(std::ostream& out) const override;
  TailCommit loadTail(std::istream& in) override;

  T param{};
};

extern template class GenericUnaryNode<int>;
extern template class GenericUnaryNode<double>;
extern template class GenericUnaryNode<std::complex<double>>;
extern template class GenericUnaryNode<Device>;

} // namespace vostrine::circuit

#endif
