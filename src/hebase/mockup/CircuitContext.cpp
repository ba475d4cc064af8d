/*
 * Turns operations into nodes of one circuit object instead of computing them. The factory methods
 * hand out ciphertexts, plaintexts, encoders and bootstrap evaluators tied to this context, and
 * those objects call back into the log methods with ids drawn from the same circuit. The log
 * methods are const because the recording objects hold a const context, so the mutable circuit is
 * the state they share. init must succeed before the bootstrap index queries work, and imitate
 * runs init itself, so it needs a context that is not yet initialised. flush comes after
 * recording, to group the nodes and build the edges.
 */
#include "hebase/mockup/CircuitContext.h"

#include "circuit/Node.h"
#include "circuit/NodeKinds.h"
#include "circuit/TensorRepository.h"
#include "hebase/CTile.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitEncoder.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"
#include "math/TensorIterator.h"
#include "math/bootstrap/mockup/CircuitBootstrapEvaluator.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <stdexcept>

namespace vostrine {

HeTraits CircuitContext::circuitTraits()
{
  // These flags steer behaviour elsewhere: CircuitPlaintext reports its chain index only while
  // explicit chain indices are supported, and returns -1 otherwise.
  HeTraits t;
  t.setSupportsCKKSBootstrapping(true);
  t.setAutomaticallyManagesChainIndices(true);
  t.setRequiresEqualChainIndexes(true);
  t.setSupportsExplicitChainIndices(true);
  t.setSupportsComplexNumbers(true);
  t.setIsCircuit(true);
  t.setSupportsTwoCiphertextsBootstrap(true);
  return t;
}

CircuitContext::CircuitContext()
{
  traits = circuitTraits();
}

bool CircuitContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  // Only level 0 passes, which is why imitate zeroes the level of the requirement it copies.
  return req.securityLevel == 0;
}

void CircuitContext::init(const HeConfigRequirement& req)
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
  validateNotInit();
  // Refused up front, so that the context stays uninitialised and reusable.
  if (req.bootstrappable &&
      (!req.bootstrapConfig.has_value() || req.bootstrapConfig->targetChainIndex == -1))
    throw std::runtime_error("targetChainIndex must be specified");
  // Taken after the checks and before the first call that alters base state. If initBootstrap
  // throws, HeContext::init has already finished, so without the restore a half-prepared context
  // would remain.
  BaseState before = captureBaseState();
  try {
    HeContext::init(req);
    initBootstrap();
  } catch (...) {
    restoreBaseState(std::move(before));
    throw;
  }
  // Reached only when both steps above succeeded, so a failed init does not hand its requirement
  // to the circuit.
  circuit.setRequirement(req);
}

std::shared_ptr<HeContext> CircuitContext::clone() const
{
  // The result is a new, uninitialised context with the default traits; requirement, modulus chain
  // and recorded circuit are not carried over.
  return std::make_shared<CircuitContext>();
}

void CircuitContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  HeContext::saveImpl(out, pf);
}

void CircuitContext::loadImpl(std::istream& in)
{
  HeContext::loadImpl(in);
  initBootstrapEvaluator();
}

std::shared_ptr<AbstractCiphertext> CircuitContext::createAbstractCipher() const
{
  return std::make_shared<CircuitCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> CircuitContext::createAbstractPlain() const
{
  return std::make_shared<CircuitPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> CircuitContext::getEncoder() const
{
  return std::make_shared<CircuitEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator> CircuitContext::createAbstractBootstrapEvaluator(
  const BootstrapConfig& config) const
{
  return std::make_shared<CircuitBootstrapEvaluator>(*this, config);
}

std::string CircuitContext::getSignature() const
{
  // The cast comes before the doubling so that a large slot count cannot overflow int. With 8192
  // slots the result is "Circuit_DEG16384".
  return getSchemeName() + "_DEG" + std::to_string(2 * static_cast<int64_t>(slotCount()));
}

void CircuitContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << "Slots = " << slotCount() << std::endl;
}

std::shared_ptr<std::vector<uint64_t>> CircuitContext::getModulusChain() const
{
  // Hands out a copy, so edits by the caller reach this context only through setModulusChain.
  return std::make_shared<std::vector<uint64_t>>(modulusChain);
}

void CircuitContext::setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain)
{
  if (!chain)
    throw std::invalid_argument("CircuitContext::setModulusChain: null modulus chain");
  // The values are copied and the pointer is not kept. A pointer to the member itself needs no
  // copy.
  if (chain.get() != &modulusChain)
    modulusChain = *chain;
}

double CircuitContext::getAccurateScale(int) const
{
  // The chain index is ignored: every level has the default scale.
  return getDefaultScale();
}

int CircuitContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  // -1 means that no minimum was configured and is read as 0, the lowest index; a configured 3 is
  // returned as 3.
  const int configured = getBootstrapConfig().minChainIndexForBootstrapping;
  return configured == -1 ? 0 : configured;
}

int CircuitContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  // init refuses a bootstrappable requirement whose target is -1, so after init this is an
  // explicitly chosen index.
  return getBootstrapConfig().targetChainIndex;
}

// ----- Imitation -----

void CircuitContext::imitate(const HeContext& other)
{
  // init takes its own snapshot only after the traits are replaced below, so its rollback cannot
  // bring these back; the catch block does.
  const HeTraits previous = traits;
  traits = other.getTraits();
  // Set after the copy, because other may be a context that is not a circuit.
  traits.setIsCircuit(true);
  HeConfigRequirement req = other.getHeConfigRequirement();
  req.securityLevel = 0;
  try {
    init(req);
    const Device device = other.getDefaultDevice();
    setDefaultDevice(device.first, device.second, false);
  } catch (...) {
    traits = previous;
    throw;
  }
}

void CircuitContext::imitate(CTileTensor& dst, const CTileTensor& src)
{
  const TTShape shape = src.getShape();
  const TTEncoder encoder(dst.getHeContext(), NONE);
  DoubleTensor ones;
  // Only the shape of src is used; its encrypted values are not read.
  ones.init(shape.getOriginalSizes(false), 1.0);
  encoder.encodeEncrypt(dst, shape, ones, -1);
}

// ----- Labels and tensors -----

void CircuitContext::labelCtxt(const CTile& tile, const std::string& label)
{
  // The reference casts throw std::bad_cast for a tile of another backend. The address comparison
  // then rejects a tile of another CircuitContext, whose id could match an unrelated node in this
  // circuit.
  const auto& c = dynamic_cast<const CircuitCiphertext&>(*tile.getImpl());
  const auto& owner = dynamic_cast<const CircuitContext&>(c.getHeContext());
  if (&owner != this)
    throw std::runtime_error("Can't label a CTile of a different context");
  c.validateHasId();
  circuit.setLabelCtxt(label, c.getId());
}

void CircuitContext::labelCtxt(const CTileTensor& tensor, const std::string& label)
{
  circuit.setTensorMetadata(label, tensor.getShape());
  TensorIterator it = tensor.getExternalIterator();
  // Each tile gets a label derived from the tensor's label and its flat position. The body runs
  // before the first next(), so the starting position is labelled too.
  do {
    const int p = it.getPos();
    labelCtxt(tensor.getTileByFlatIndex(p), circuit::Circuit::getTileTensorTileLabel(label, p));
  } while (it.next());
}

void CircuitContext::addToTensorRepository(int tensorId,
                                           const DoubleTensor& tensor,
                                           const TTShape& shape) const
{
  circuit.getTensorRepository()->add(tensorId, tensor, shape);
}

void CircuitContext::addToTensorRepository(int tensorId,
                                           const ComplexTensor& tensor,
                                           const TTShape& shape) const
{
  circuit.getTensorRepository()->add(tensorId, tensor, shape);
}

// ----- Recording -----

void CircuitContext::logInputNode(const CircuitCiphertext& c) const
{
  circuit.addInputNode(c);
}

void CircuitContext::logOperator(const std::shared_ptr<circuit::Node>& node) const
{
  // Operators with a plaintext operand go through logPlaintextOperator, which also records that
  // operand.
  if (node->getNodeType() == 2)
    throw std::runtime_error("logOperator: Adding a plaintext node.");
  circuit.addNode(node);
}

void CircuitContext::logPlaintextOperator(const std::shared_ptr<circuit::BinaryPtxtNode>& node,
                                          const CircuitPlaintext& p) const
{
  circuit.addNode(node);
  // A logged plaintext was produced by recordMTile, whose encode node already carries its id, so a
  // second node for that id is not wanted. Otherwise the operand enters the circuit here as an
  // input.
  if (p.isLogged())
    return;
  const int chainIndex = p.getChainIndex();
  const CircuitValues& vals = p.getRawValues();
  // Holds its own copy of the slots, so encoding new values into p later leaves the recorded input
  // unchanged.
  circuit::LeveledRawValues raw(std::vector<std::complex<double>>(vals.begin(), vals.end()),
                                chainIndex);
  auto input = std::make_shared<circuit::InputPtxtNode>(p.getId(), raw);
  input->setChainIndex(chainIndex);
  input->setDevice(p.getCurrentDevice());
  circuit.addNode(input);
}

void CircuitContext::logMultiOutputsOperator(const std::shared_ptr<circuit::Node>& node,
                                             const std::vector<uint64_t>& outputIds) const
{
  circuit.addNode(node);
  for (size_t i = 0; i < outputIds.size(); ++i) {
    // Each output is a node of its own that picks one result of the operator. Output ids {7, 9}
    // give selector 7 for result 0 and selector 9 for result 1, both fed by node's id and sharing
    // its chain index and device.
    auto selector = std::make_shared<circuit::SelectorNode>(outputIds[i], static_cast<int>(i));
    selector->addInputId(node->getId());
    selector->setChainIndex(node->getChainIndex());
    selector->setDevice(node->getDevice());
    circuit.addNode(selector);
  }
}

void CircuitContext::flush()
{
  circuit.uniteNodeMaps();
  circuit.populateNodesToGroups();
  circuit.populateGroupsToNodes();
  // The check keeps a repeated flush from building existing edges again.
  if (!circuit.isEdgesBuilt())
    circuit.buildEdges();
}

} // namespace vostrine
