/*
 * Edits a flushed graph by removing or bypassing nodes, and feeds or reads ciphertext tiles
 * through labels. Both bypasses follow one sequence: check that the nodes may go and that their
 * consumers can be rewired, rewire, then call removeNode, which must by then find no consumers.
 * The checks come first because rewiring has no undo. The tile functions resolve a label to an id
 * and then to a node; the tensor versions repeat this per tile.
 */
#include "circuit/Circuit.h"

#include "circuit/NodeKinds.h"
#include "hebase/CTile.h"
#include "math/TensorIterator.h"
#include "math/tiletensor/CTileTensor.h"

#include <map>
#include <stdexcept>

namespace vostrine::circuit {

// ----- Removal and bypasses -----

void Circuit::validateRemovable(const std::shared_ptr<Node>& node, bool withConsumers) const
{
  // Without edges the consumer list says nothing, so the check below could pass for a node that
  // others still read.
  if (!edgesBuilt.load())
    throw std::runtime_error("Can't remove a node before edges are built");
  if (unlabeledParameters.count(node->id) != 0)
    throw std::runtime_error("Removing an unlabeled parameter leaks information");
  if (std::string(node->getGateName()) == OutputNode::GATE_NAME)
    throw std::runtime_error("Cannot remove an output node");
  if (!withConsumers && !node->consumers.empty())
    throw std::runtime_error("Can't remove a node with consumers");
  {
    // Comparing pointers as well as ids refuses a clone that carries the same id. The lock ends
    // with this block because removeNode takes the same mutex afterwards.
    std::lock_guard lock(graphMutex);
    const auto found = nodeById.find(node->id);
    if (found == nodeById.end() || found->second != node)
      throw std::runtime_error("Circuit::removeNode - node " + std::to_string(node->id) +
                               " is not a node of this circuit");
  }
}

void Circuit::removeNode(const std::shared_ptr<Node>& node)
{
  validateRemovable(node, false);
  // Runs while inputNodes is still filled. A leftover consumer entry would keep the removed node
  // alive and block a later removal of that input.
  for (const auto& input : node->inputNodes)
    input->removeConsumer(node->id);
  for (const std::string& group : node->groups)
    groupsToNodes[group].erase(node->id);
  node->clearEdges();
  std::lock_guard lock(graphMutex);
  nodeById.erase(node->id);
}

void Circuit::validateRedirect(const Node& from)
{
  // A consumer listed twice is checked once with count 2, so the check sees the full number of
  // replacements.
  std::map<const Node*, int> uses;
  for (const auto& consumer : from.consumers)
    ++uses[consumer.get()];
  for (const auto& [consumer, count] : uses)
    Node::validateReplaceInputs(*consumer, from, count);
}

void Circuit::redirectConsumers(const std::shared_ptr<Node>& from, const std::shared_ptr<Node>& to)
{
  // Iterates over a copy, because rewiring takes consumers off the live list.
  const std::vector<std::shared_ptr<Node>> consumers = from->consumers;
  for (const auto& consumer : consumers)
    Node::replaceInputs(consumer, from, to);
}

void Circuit::deleteUnaryNodeAndReconnectInputToOutputs(const std::shared_ptr<Node>& node)
{
  if (node->inputNodes.size() != 1)
    throw std::runtime_error("Expecting unary node");
  validateRemovable(node, true);
  validateRedirect(*node);
  const std::shared_ptr<Node> input = node->inputNodes[0];
  // With a -> n -> {b, c}, b and c now read a, which leaves n without consumers; only then does
  // removeNode accept n.
  redirectConsumers(node, input);
  removeNode(node);
}

void Circuit::deleteBootstrapRealNodeAndReconnectInputsToOutputs(const std::shared_ptr<Node>& node)
{
  if (std::string(node->getGateName()) != BootstrapRealNode::GATE_NAME)
    throw std::runtime_error("Expecting BootstrapReal Node");
  if (node->inputNodes.size() != 2 || node->consumers.size() != 2)
    throw std::runtime_error("Expecting two inputs and two consumers for BOOTSTRAPREAL node");
  auto first = std::dynamic_pointer_cast<SelectorNode>(node->consumers[0]);
  auto second = std::dynamic_pointer_cast<SelectorNode>(node->consumers[1]);
  if (first == nullptr || second == nullptr)
    throw std::runtime_error("Expecting selector consumers for BOOTSTRAPREAL node");
  // The selectors may be listed in either order: indices (1, 0) become (0, 1), while (0, 0) and
  // (1, 1) still fail the test below.
  if (first->getSelectorIndex() != 0)
    std::swap(first, second);
  // One selector per output: anything else would be rewired wrongly.
  if (first == second || first->getSelectorIndex() != 0 || second->getSelectorIndex() != 1 ||
      first->inputNodes.size() != 1 || second->inputNodes.size() != 1)
    throw std::runtime_error("Expecting selector consumers for BOOTSTRAPREAL node");
  validateRemovable(node, true);
  validateRemovable(first, true);
  validateRemovable(second, true);
  validateRedirect(*first);
  validateRedirect(*second);

  const std::shared_ptr<Node> input0 = node->inputNodes[0];
  const std::shared_ptr<Node> input1 = node->inputNodes[1];
  redirectConsumers(first, input0);
  redirectConsumers(second, input1);
  // The selectors go first: they are the node's consumers, and removeNode refuses a node that
  // still has any.
  removeNode(first);
  removeNode(second);
  removeNode(node);
}

// ----- Tiles by label -----

void Circuit::setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile)
{
  const std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(label));
  dynamic_cast<InputCtxtNode&>(*node).initOutput(std::move(tile));
}

void Circuit::setByLabelCopy(const std::string& label, const CTile& tile)
{
  auto copy = std::make_shared<CTile>(tile);
  const Device& worker = getNodeById(getNodeIdByLabel(label))->getExecutingWorker().value();
  copy->toDevice(worker.first, worker.second);
  setByLabelShare(label, std::move(copy));
}

void Circuit::setByLabelCopy(const std::string& label, const CTileTensor& tensor)
{
  // Flat position i maps to tile number i + 1, so for label "x" position 0 goes to "x-tensor-1".
  TensorIterator it = tensor.getExternalIterator();
  do {
    const int i = it.getPos();
    setByLabelCopy(getTileTensorTileLabel(label, i), tensor.getTileByFlatIndex(i));
  } while (it.next());
}

std::shared_ptr<CTile> Circuit::getCTileByLabel(const std::string& label) const
{
  return std::dynamic_pointer_cast<CTile>(getNodeById(getNodeIdByLabel(label))->getOutput());
}

void Circuit::getCTileTensorByLabel(const std::string& label, CTileTensor& out) const
{
  const TTShape shape = getTensorMetadataShape(label);
  // The shape may come from a loaded circuit: it sizes the tile grid below.
  const std::string misfit = TileTensor::describeLoadedShapeMisfit(out.getHeContext(), shape);
  if (!misfit.empty())
    throw std::runtime_error("Circuit::getCTileTensorByLabel - the recorded shape " +
                             shape.toString() + " does not fit the context: " + misfit);
  // Tiles are gathered in a local tensor and moved into out last, so a throw midway cannot leave
  // out half filled.
  CTileTensor result(out.getHeContext(), shape);
  TensorIterator it = result.getExternalIterator();
  do {
    const int i = it.getPos();
    const std::string tileLabel = getTileTensorTileLabel(label, i);
    const std::shared_ptr<CTile> tile = getCTileByLabel(tileLabel);
    if (tile == nullptr)
      throw std::runtime_error("Circuit::getCTileTensorByLabel - label " + tileLabel +
                               " holds no ciphertext tile");
    result.getTileByFlatIndexImpl(i) = *tile;
  } while (it.next());
  result.internalSetPacked();
  out = std::move(result);
}

} // namespace vostrine::circuit
