#ifndef VOSTRINE_CIRCUIT_CIRCUIT_H
#define VOSTRINE_CIRCUIT_CIRCUIT_H

#include "circuit/Types.h"
#include "hebase/DeviceType.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/ForkSafety.h"
#include "hebase/utils/Saveable.h"
#include "math/shape/TTShape.h"

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vostrine {
class CTile;
class CTileTensor;
class CircuitCiphertext;
class TensorRepository;
} // namespace vostrine

namespace vostrine::circuit {

class CtxtCache;
class EraInfo;
class Node;

/// The computation graph a circuit-recording context fills: nodes by id, the
/// raw values of unlabeled input ciphertexts, labels, the shapes of labelled
/// tile tensors, groups, eras, the recording's requirement and the tensor
/// repository.
///
/// While recording, nodes go into one of 100 shards (id mod 100), each behind
/// its own mutex, and receive the names of the open groups and the current
/// era; ids come from an atomic counter (1 up to 2^31 - 1, never wrapping).
/// The flush merges the shards into one map, fills the group tables and
/// builds the edges; the flushed graph can then be ordered, printed, saved,
/// edited and fed or read by label.
///
/// Locks are taken in the order of their ranks: the group lock (exclusive for
/// group changes, shared for recording additions), then a shard mutex, then
/// the graph mutex; no operation holds two shard mutexes of one circuit
/// (copies take a pair of the two circuits' at once, by std::scoped_lock,
/// which never waits while it holds one). fork() takes them all, so that a
/// child may go on recording. Nodes hold shared
/// references to each other while edges are built, so the circuit clears every
/// edge before it lets nodes go.
class Circuit : public Saveable
{
public:
  static constexpr int NUM_SHARDS = 100;
  /// The largest node id.
  static constexpr int64_t MAX_NODE_ID = 2147483647;
  /// Limits of a loaded record.
  static constexpr long long MAX_LABEL_STORED_SIZE = 10240;
  static constexpr size_t MAX_GROUPS = 10000;
  static constexpr size_t MAX_GROUP_MEMBERS = 1000000;
  static constexpr size_t MAX_ERAS = 10000;

  /// Empty, with one era "prehistoric"; the first id handed out is 1.
  Circuit();
  /// Clones every node; shares the tensor repository and the eras; no open
  /// groups; edges built when the source's are.
  Circuit(const Circuit& src);
  Circuit(Circuit&& src);
  /// Clones the source's nodes over this circuit's (nodes the source lacks
  /// stay) and takes its tables; open groups stay.
  Circuit& operator=(const Circuit& src);
  Circuit& operator=(Circuit&& src);
  ~Circuit() override;

  // ----- Ids -----

  /// A new node id; refused once 2^31 - 1 was handed out.
  uint64_t takeNodeId();
  int64_t getNextNodeId() const { return nextNodeId.load(); }

  // ----- Recording -----

  /// While recording: into its shard (an id present keeps its node), with the
  /// open groups and the current era. After the flush: into the flushed map
  /// with its edges; an id present there is refused before any edge is made.
  /// Ids outside [1, 2^31) are refused.
  std::shared_ptr<Node> addNode(const std::shared_ptr<Node>& node);
  /// An input ciphertext: a READ node and its raw values as an unlabeled
  /// parameter.
  std::shared_ptr<Node> addInputNode(const uint64_t& id,
                                     std::vector<std::complex<double>> vals,
                                     int chainIndex,
                                     const Device& device);
  /// The same for a recorded ciphertext: its id, values, chain index and device.
  std::shared_ptr<Node> addInputNode(const CircuitCiphertext& c);
  void setUnlabeledInput(const uint64_t& id,
                         std::vector<std::complex<double>> vals,
                         int chainIndex);
  void unsetUnlabeledInput(const uint64_t& id);
  /// Opens the group name, or "name #<n>" with a process-wide counter n.
  void startGroup(const std::string& name, bool numbered);
  /// Closes the first open group (in name order) that is name or "name #...".
  void endGroup(const std::string& name);

  // ----- Flush steps -----

  void uniteNodeMaps();
  void populateNodesToGroups();
  void populateGroupsToNodes();
  /// Either every flushed node has its edges or, after a failure, none has.
  void buildEdges() const;
  void clearEdges() const;
  bool isEdgesBuilt() const { return edgesBuilt.load(); }

  // ----- Lookup -----

  /// From the flushed map, else from the id's shard.
  std::shared_ptr<Node> getNodeById(const uint64_t& id) const;
  bool hasNodeWithOutputId(const uint64_t& id) const;
  int getNumNodes() const;
  /// The flushed nodes in ascending id order.
  std::vector<std::shared_ptr<Node>> getNodes() const;
  bool isUnlabeledParameters(const std::shared_ptr<Node>& node) const;
  const std::map<uint64_t, LeveledRawValues>& getUnlabeledParameters() const
  {
    return unlabeledParameters;
  }
  /// The complex values of the flushed InputPtxtNode id.
  const std::vector<std::complex<double>>& getRawValues(const uint64_t& id) const;

  // ----- Labels and tensor shapes -----

  /// Names node id, through a new OUTPUT node when it is computed; an input
  /// node stops being an unlabeled parameter. A label keeps its first id.
  void setLabelCtxt(const std::string& label, const uint64_t& id);
  uint64_t getNodeIdByLabel(const std::string& label) const;
  /// A label keeps its first shape.
  void setTensorMetadata(const std::string& label, const TTShape& shape);
  const TTShape& getTensorMetadataShape(const std::string& label) const;
  /// label + "-tensor-" + (i + 1).
  static std::string getTileTensorTileLabel(const std::string& label, int i);

  // ----- Parameters -----

  /// Sets keepOutputs of every parameter node; all must be flushed.
  void reuseParams(bool flag);
  /// Stores each parameter's values in the cache; clear drops them here after.
  void saveUnlabeledInputs(CtxtCache* cache, bool clear);

  // ----- Other members -----

  const HeConfigRequirement& getRequirement() const { return requirement; }
  void setRequirement(const HeConfigRequirement& req) { requirement = req; }
  std::shared_ptr<TensorRepository> getTensorRepository() const { return tensorRepository; }
  const std::vector<std::shared_ptr<EraInfo>>& getEras() const { return eras; }
  const std::map<std::string, std::set<uint64_t>>& getGroupsToNodes() const
  {
    return groupsToNodes;
  }

  // ----- Record, order, gate list, statistics -----

  int getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "Circuit"; }
  /// Refused before the flush (a shard holds nodes).
  void saveImpl(std::ostream& out) const override;
  /// The record is untrusted: counts and sizes are bounded, node ids must be
  /// distinct and in [1, 2^31), every input and group member must exist. A
  /// failed load leaves the circuit as it was.
  void loadImpl(std::istream& in) override;
  /// Kahn's order, smallest order key first (first inserted among equals).
  /// Leaves the nodes' run state untouched.
  std::vector<std::shared_ptr<Node>> getNodesInTopologicalOrder() const;
  /// PARAM, LABEL and META_SHAPE lines, the nodes in topological order, then
  /// GROUP lines.
  void writeGateList(std::ostream& out) const;
  void printStats(std::ostream& out) const;

  // ----- Editing (flushed circuit) -----

  /// Refused, changing nothing, before the flush, for an unlabeled parameter,
  /// an OUTPUT node, a node with consumers or a node of another circuit.
  void removeNode(const std::shared_ptr<Node>& node);
  /// Its consumers read its one input instead, then it is removed. Every check
  /// runs before anything changes.
  void deleteUnaryNodeAndReconnectInputToOutputs(const std::shared_ptr<Node>& node);
  /// The consumers of its two selectors read its two inputs instead; the
  /// selectors and the node are removed. Every check runs before anything
  /// changes.
  void deleteBootstrapRealNodeAndReconnectInputsToOutputs(const std::shared_ptr<Node>& node);

  // ----- Tiles by label -----

  /// The labelled node must be an InputCtxtNode (std::bad_cast otherwise).
  void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile);
  /// A copy moved to the labelled node's executing worker.
  void setByLabelCopy(const std::string& label, const CTile& tile);
  void setByLabelCopy(const std::string& label, const CTileTensor& tensor);
  /// The labelled node's single output; empty when it is no ciphertext tile.
  std::shared_ptr<CTile> getCTileByLabel(const std::string& label) const;
  /// out becomes a packed tensor of the label's shape from its tile labels;
  /// unchanged when a tile is missing or the shape does not fit out's context
  /// (std::runtime_error).
  void getCTileTensorByLabel(const std::string& label, CTileTensor& out) const;

private:
  using NodeMap = std::map<uint64_t, std::shared_ptr<Node>>;

  struct Shard
  {
    mutable RankedMutex<std::mutex> mutex{ForkLockRank::circuitShards};
    NodeMap nodes;
  };

  std::atomic<int64_t> nextNodeId{1};
  std::array<Shard, NUM_SHARDS> shards;
  NodeMap nodeById;
  std::map<uint64_t, LeveledRawValues> unlabeledParameters;
  std::map<std::string, uint64_t> nodeIdByLabel;
  std::map<std::string, TTShape> tensorMetadata;
  mutable RankedMutex<std::mutex> graphMutex{ForkLockRank::circuitGraph};
  mutable std::atomic<bool> edgesBuilt{false};
  /// Held exclusively by group changes, shared by recording additions.
  mutable RankedMutex<std::shared_mutex> groupsMutex{ForkLockRank::circuitGroups};
  // Covers the locks above, one set of handlers per rank.
  ForkLockRegistration forkRegistration{{groupsForkHandlers(), shardsForkHandlers(), graphForkHandlers()},
                                        this};
  static ForkLockHandlers groupsForkHandlers();
  static ForkLockHandlers shardsForkHandlers();
  static ForkLockHandlers graphForkHandlers();
  /// Changed under groupsMutex (exclusive) and graphMutex; read under
  /// groupsMutex (shared).
  std::set<std::string> openGroups;
  std::map<std::string, std::set<uint64_t>> groupsToNodes;
  HeConfigRequirement requirement;
  std::shared_ptr<TensorRepository> tensorRepository;
  std::vector<std::shared_ptr<EraInfo>> eras;

  static int shardOf(uint64_t id);
  /// The state of a new circuit, for a moved-from one.
  void resetToEmpty();
  void buildEdgesUnchecked() const;
  /// The checks of removeNode; withConsumers skips the consumer check.
  void validateRemovable(const std::shared_ptr<Node>& node, bool withConsumers) const;
  /// Checks that every consumer of from can be rewired away from it.
  static void validateRedirect(const Node& from);
  static void redirectConsumers(const std::shared_ptr<Node>& from,
                                const std::shared_ptr<Node>& to);
  void readRecord(std::istream& in);
};

} // namespace vostrine::circuit

#endif
