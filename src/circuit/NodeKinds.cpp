/*
 * Carries out the work of the circuit's node kinds and registers each kind under its class name,
 * so that a node can be made from that name. The arithmetic kinds forward to a single tile
 * operation, while the others fetch, encode or pass on tiles themselves. A kind that needs the
 * HeContext keeps its address in prepareForCircuitRun, which must come before execute; execute
 * then sets the outputs and calls setReady last. saveTail writes a kind's own fields, and loadTail
 * reads them into temporaries and returns a function that stores them. Registration runs during
 * static initialisation and fills the registry that createNodeOfKind searches.
 */
#include "circuit/NodeKinds.h"

#include "circuit/Circuit.h"
#include "circuit/Runner.h"
#include "circuit/TensorRepository.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "seal/util/forksafestatic.h"

#include <map>
#include <stdexcept>

namespace vostrine::circuit {

// ----- Plain kinds -----

void SubNode::executeBinaryOp(CTile& a, const CTile& b) { a.sub(b); }
// The first operand is changed in place and becomes the result, while the second is only read.
// Operand order therefore matters here: with 5 and 3 the result is 5 - 3, left in the tile that
// held 5.
void SubRawNode::executeBinaryOp(CTile& a, const CTile& b) { a.subRaw(b); }
void AddNode::executeBinaryOp(CTile& a, const CTile& b) { a.add(b); }
void AddRawNode::executeBinaryOp(CTile& a, const CTile& b) { a.addRaw(b); }
void MulNode::executeBinaryOp(CTile& a, const CTile& b) { a.multiply(b); }
void MulRawNode::executeBinaryOp(CTile& a, const CTile& b) { a.multiplyRaw(b); }

// The plaintext kinds follow the same pattern: the ciphertext is always the operand that is
// overwritten, so the PTile can be const.
void SubPlainNode::executeBinaryOp(CTile& a, const PTile& b) { a.subPlain(b); }
void SubPlainRawNode::executeBinaryOp(CTile& a, const PTile& b) { a.subPlainRaw(b); }
void AddPlainNode::executeBinaryOp(CTile& a, const PTile& b) { a.addPlain(b); }
void AddPlainRawNode::executeBinaryOp(CTile& a, const PTile& b) { a.addPlainRaw(b); }
void MulPlainNode::executeBinaryOp(CTile& a, const PTile& b) { a.multiplyPlain(b); }
void MulPlainRawNode::executeBinaryOp(CTile& a, const PTile& b) { a.multiplyPlainRaw(b); }

// Nothing is computed, so the tile in slot 0 passes through unchanged.
void OutputNode::executeUnaryOp(CTile&) {}
void SquareNode::executeUnaryOp(CTile& c) { c.square(); }
void SquareRawNode::executeUnaryOp(CTile& c) { c.squareRaw(); }
void RelinNode::executeUnaryOp(CTile& c) { c.relinearize(); }
void RescNode::executeUnaryOp(CTile& c) { c.rescale(); }
void RescRawNode::executeUnaryOp(CTile& c) { c.rescaleRaw(); }
void NegNode::executeUnaryOp(CTile& c) { c.negate(); }
void ConjNode::executeUnaryOp(CTile& c) { c.conjugate(); }
void ConjRawNode::executeUnaryOp(CTile& c) { c.conjugateRaw(); }
void BootstrapNode::executeUnaryOp(CTile& c) { c.bootstrap(); }
void MultiplyImaginaryUnitNode::executeUnaryOp(CTile& c) { c.multiplyImaginaryUnit(); }
void NullifyImaginaryPartNode::executeUnaryOp(CTile& c) { c.nullifyImaginaryPart(); }

void RotateNode::executeUnaryOp(CTile& c) { c.rotate(param); }
void SetCINode::executeUnaryOp(CTile& c) { c.setChainIndex(param); }
// The type of param (int here, double or complex in the sibling kinds) takes part in choosing the
// addScalar overload, so changing a kind's parameter type can change which operation runs.
void AddScalarIntNode::executeUnaryOp(CTile& c) { c.addScalar(param); }
void MultiplyScalarIntNode::executeUnaryOp(CTile& c) { c.multiplyScalar(param); }
void AddScalarDoubleNode::executeUnaryOp(CTile& c) { c.addScalar(param); }
void MultiplyScalarDoubleNode::executeUnaryOp(CTile& c) { c.multiplyScalar(param); }
void AddScalarComplexNode::executeUnaryOp(CTile& c) { c.addScalar(param); }
void MultiplyScalarComplexNode::executeUnaryOp(CTile& c) { c.multiplyScalar(param); }
void ToDeviceNode::executeUnaryOp(CTile& c) { c.toDevice(param.first, param.second); }

// ----- Input ciphertext -----

void InputCtxtNode::execute() { setReady(); }

// Has to be called before the node's output is used, because execute only marks the node ready and
// makes no tile of its own.
void InputCtxtNode::initOutput(std::shared_ptr<CTile> tile)
{
  setOutputs({std::shared_ptr<Tile>(std::move(tile))});
}

// ----- Shared by the kinds that make tiles -----

namespace {

// Turns a forgotten prepareForCircuitRun into a clear error instead of a null dereference. The
// kind argument serves only to name the node class in the message.
const HeContext& preparedContext(const HeContext* he, const char* kind)
{
  if (he == nullptr)
    throw std::runtime_error(std::string(kind) + "::execute - node was not prepared for a run.");
  return *he;
}

/// An encoder of the context on the given device.
Encoder encoderOn(const HeContext& he, const Device& device)
{
  Encoder encoder(he);
  // The device is set on an encoder local to this call, so nodes working on different devices do
  // not share a default device.
  encoder.setDefaultDevice(device.first, device.second);
  return encoder;
}

} // namespace

// ----- Input plaintext -----

InputPtxtNode::InputPtxtNode(const uint64_t& id, const LeveledRawValues& values)
    : NodeKind(id), rawValues(values)
{
  // Compression is applied to the member, which is why executeOp has to look at the stored type
  // before it can choose how to encode.
  rawValues.compress();
}

// The node keeps the address of the context, not of the runner, so the context has to stay alive
// until executeOp has finished.
void InputPtxtNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  heContext = &runner.getHeContext();
}

// The node is marked ready only after executeOp returns; if encoding throws, consumers that check
// for EXECUTED are not told that an output exists.
void InputPtxtNode::execute()
{
  executeOp();
  setReady();
}

void InputPtxtNode::executeOp()
{
  const HeContext& he = preparedContext(heContext, "InputPtxtNode");
  const Encoder encoder = encoderOn(he, worker());
  auto plain = std::make_shared<PTile>(he);
  // Each branch encodes at the chain index stored with the values and differs only in how the
  // values are obtained. An unknown type throws before setOutputs, so no half-made plaintext
  // becomes the output.
  switch (rawValues.getType()) {
  case LeveledRawValues::TYPE_COMPLEX:
    encoder.encode(*plain, rawValues.getComplexVals(), rawValues.getChainIndex());
    break;
  case LeveledRawValues::TYPE_REAL:
    encoder.encode(*plain, rawValues.getDoubleVals(), rawValues.getChainIndex());
    break;
  case LeveledRawValues::TYPE_PACKED:
    encoder.encode(*plain, rawValues.unpack8dup64(), rawValues.getChainIndex());
    break;
  default:
    throw std::runtime_error("Bad raw values type");
  }
  setOutputs({std::move(plain)});
}

void InputPtxtNode::saveTail(std::ostream& out) const { rawValues.save(out); }

Node::TailCommit InputPtxtNode::loadTail(std::istream& in)
{
  auto loaded = std::make_shared<LeveledRawValues>();
  loaded->load(in);
  // The shared pointer keeps the loaded values alive until this function is called. It moves them
  // out, so it is meant to run once, and it captures this, so the node must still exist then.
  return [this, loaded] { rawValues = std::move(*loaded); };
}

// ----- Tensor tile -----

ExtractMTileNode::ExtractMTileNode(const uint64_t& id, int tensorId, int tileFlatIndex)
    : NodeKind(id), tensorId(tensorId), tileFlatIndex(tileFlatIndex)
{}

void ExtractMTileNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  heContext = &runner.getHeContext();
  runTensorRepository = &runner.getTensorRepository();
}

void ExtractMTileNode::execute()
{
  executeOp();
  setReady();
}

void ExtractMTileNode::executeOp()
{
  // This check also covers runTensorRepository, since prepareForCircuitRun sets both pointers
  // together. It must stay ahead of the first use of the repository.
  const HeContext& he = preparedContext(heContext, "ExtractMTileNode");
  std::vector<double> reals;
  runTensorRepository->extractTileValues(reals, tensorId, tileFlatIndex);
  // Widens each real value to a complex one with a zero imaginary part: {1.5, 2} becomes {(1.5,
  // 0), (2, 0)}. With no reals the vector starts empty and is filled by the complex extraction
  // below.
  std::vector<std::complex<double>> values(reals.begin(), reals.end());
  // A complex tensor yields no real values.
  if (reals.empty())
    runTensorRepository->extractTileValues(values, tensorId, tileFlatIndex);
  auto message = std::make_shared<MTile>(he);
  message->set(std::move(values));
  setOutputs({std::move(message)});
}

// Reads from the circuit passed in rather than from the run's repository, so it works on a node
// that was not prepared. An empty result tells the caller to try getRawValuesComplex.
std::vector<double> ExtractMTileNode::getRawValues(Circuit& circuit) const
{
  std::vector<double> values;
  circuit.getTensorRepository()->extractTileValues(values, tensorId, tileFlatIndex);
  return values;
}

// The repository asserts that the tensor holds no real elements, so call this only after
// getRawValues came back empty.
std::vector<std::complex<double>> ExtractMTileNode::getRawValuesComplex(Circuit& circuit) const
{
  std::vector<std::complex<double>> values;
  circuit.getTensorRepository()->extractTileValues(values, tensorId, tileFlatIndex);
  return values;
}

uint64_t ExtractMTileNode::getSignature(Circuit& circuit, int chainIndex) const
{
  const std::vector<double> reals = getRawValues(circuit);
  // Real values are tried first because the complex extraction fails on a non-empty real tensor.
  // The conditional makes sure it is evaluated only when there are no reals.
  unsigned long signature = reals.empty()
                                ? LeveledRawValues::getSignature(getRawValuesComplex(circuit))
                                : LeveledRawValues::getSignature(reals);
  // Makes the signature depend on the level as well: the same tile values requested at chain
  // indices 2 and 5 are hashed with different final inputs.
  LeveledRawValues::updateHash(signature, static_cast<double>(chainIndex));
  return signature;
}

void ExtractMTileNode::printGateListParameters(std::ostream& out) const
{
  Node::printGateListParameters(out);
  out << " Tensor ID: " << tensorId << ", Tile flat index: " << tileFlatIndex;
}

void ExtractMTileNode::saveTail(std::ostream& out) const
{
  // The order of these two writes is part of the stored format and must match the reads in
  // loadTail.
  BinIoUtils::writeInt32(out, tensorId);
  BinIoUtils::writeInt32(out, tileFlatIndex);
}

Node::TailCommit ExtractMTileNode::loadTail(std::istream& in)
{
  const int32_t loadedTensorId = BinIoUtils::readInt32(in);
  const int32_t loadedTileIndex = BinIoUtils::readInt32(in);
  // Both fields are assigned together after both reads are done, so a stream that fails on the
  // second read leaves the node as it was.
  return [this, loadedTensorId, loadedTileIndex] {
    tensorId = loadedTensorId;
    tileFlatIndex = loadedTileIndex;
  };
}

// ----- Encoding -----

EncodeNode::EncodeNode(const uint64_t& id, const uint64_t& inputId, int chainIndex)
    : NodeKind(id), encodeChainIndex(chainIndex)
{
  // execute asserts that there is exactly one input, and this is the one.
  addInputId(inputId);
}

void EncodeNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  heContext = &runner.getHeContext();
}

void EncodeNode::execute()
{
  always_assert(getInputs().size() == 1);
  Node& producer = inputNode(0);
  if (producer.getState() != EXECUTED)
    throw std::runtime_error("EncodeNode::execute - input node not ready.");
  std::shared_ptr<Tile> message = producer.getOutput();
  if (message == nullptr)
    throw std::runtime_error("EncodeNode::execute - input node " +
                             std::to_string(producer.getId()) + " has no output tile.");
  // This node is still counted here, since reduceConsumer is called only after encoding. A count
  // of 1 in the next test therefore means that this node is the last user; with 2, the tile stays
  // where it is.
  always_assert(getInputs().at(0)->getNumRemainingConsumers() > 0);
  // Moved only when no other consumer can hold the tile.
  if (producer.getNumRemainingConsumers() == 1 && !producer.getKeepOutputs() &&
      message->getCurrentDevice() != worker())
    message->toDevice(worker().first, worker().second);
  // assign leaves exactly one slot, whatever inputs held before, which is what executeOp asserts.
  inputs.assign(1, std::move(message));
  executeOp();
  // Drops this node's hold on the message before the producer is told that one consumer is done,
  // so this node no longer keeps the tile alive.
  inputs.at(0) = nullptr;
  producer.reduceConsumer();
  setReady();
}

void EncodeNode::executeOp()
{
  always_assert(inputs.size() == 1);
  // The cast is to a reference, so an input tile of another type throws std::bad_cast rather than
  // giving null.
  const MTile& message = dynamic_cast<const MTile&>(*inputs.at(0));
  const HeContext& he = preparedContext(heContext, "EncodeNode");
  const Encoder encoder = encoderOn(he, worker());
  auto plain = std::make_shared<PTile>(he);
  encoder.encode(*plain, message, encodeChainIndex);
  setOutputs({std::move(plain)});
}

void EncodeNode::saveTail(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, encodeChainIndex);
}

Node::TailCommit EncodeNode::loadTail(std::istream& in)
{
  const int32_t loaded = BinIoUtils::readInt32(in);
  return [this, loaded] { encodeChainIndex = loaded; };
}

// ----- Selector -----

SelectorNode::SelectorNode(const uint64_t& id, int selectorIndex)
    : NodeKind(id), selectorIndex(selectorIndex)
{}

void SelectorNode::execute()
{
  // The chosen tile becomes the only output here: with selectorIndex 1 on a BootstrapRealNode, the
  // producer's outputs[1] becomes this node's outputs[0].
  setOutputs({bringInputFromOutputsVector(selectorIndex)});
  setReady();
}

void SelectorNode::saveTail(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, selectorIndex);
}

Node::TailCommit SelectorNode::loadTail(std::istream& in)
{
  const int32_t loaded = BinIoUtils::readInt32(in);
  return [this, loaded] { selectorIndex = loaded; };
}

// ----- Two-output bootstrap -----

void BootstrapRealNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  heContext = &runner.getHeContext();
}

void BootstrapRealNode::execute()
{
  outputs.resize(2);
  // bootstrapReal receives both tiles as mutable references, so each slot needs a tile that no
  // other consumer relies on. The results stay in these same slots, and input order decides output
  // order.
  outputs[0] = bringExclusiveInputCopy(0);
  outputs[1] = bringExclusiveInputCopy(1);
  executeOp();
  setReady();
}

void BootstrapRealNode::executeOp()
{
  CTile& a = dynamic_cast<CTile&>(*outputs.at(0));
  CTile& b = dynamic_cast<CTile&>(*outputs.at(1));
  preparedContext(heContext, "BootstrapRealNode").getBootstrapEvaluator().bootstrapReal(a, b);
}

// ----- Barrier -----

void BarrierNode::execute()
{
  inputs.clear();
  for (size_t i = 0; i < getInputs().size(); ++i) {
    Node& producer = inputNode(static_cast<int>(i));
    if (producer.getState() != EXECUTED)
      throw std::runtime_error("BarrierNode::execute - input node not ready.");
    // The barrier takes no tile, yet it was counted as a consumer. Without this call the
    // producer's count would never drop to zero.
    producer.reduceConsumer();
  }
  setReady();
}

// ----- Loaders -----

namespace {

using NodeFactory = std::shared_ptr<Node> (*)();

struct KindRegistry
{
  std::vector<std::string> names;
  std::map<std::string, NodeFactory> factories;
};

KindRegistry& kindRegistry()
{
  // constinit demands constant initialisation, so the holder is ready even when it is first
  // reached during the static initialisation of kindsRegistered.
  static constinit seal::util::ForkSafeStatic<KindRegistry> registry;
  return registry.get();
}

template <typename Kind>
void registerKind()
{
  const std::string name = Kind::CLASS_NAME;
  KindRegistry& registry = kindRegistry();
  registry.names.push_back(name);
  // The lambda captures nothing, so it converts to the plain function pointer NodeFactory. Each
  // kind needs a default constructor for this and for the loader below.
  registry.factories.emplace(name, []() -> std::shared_ptr<Node> { return std::make_shared<Kind>(); });
  Saveable::internalRegisterSaveableNoContext(
      name, [](const SaveableHeader& header, std::istream& in) -> std::shared_ptr<Saveable> {
        // The header has already been read from the stream by this point, so the new node
        // continues from just after it.
        auto node = std::make_shared<Kind>();
        node->loadAfterLoadingHeader(in, header);
        return node;
      });
}

template <typename... Kinds>
bool registerKinds()
{
  (registerKind<Kinds>(), ...);
  return true;
}

// The value itself is not needed; initialising it is what runs the registrations. The comma fold
// goes from left to right, so this list fixes the order of getNodeKindClassNames, starting with
// InputCtxtNode. A new kind must be added here to be found by name.
[[maybe_unused]] const bool kindsRegistered =
    registerKinds<InputCtxtNode, InputPtxtNode, ExtractMTileNode, EncodeNode, BarrierNode,
                  SubNode, SubRawNode, AddNode, AddRawNode, MulNode, MulRawNode, SubPlainNode,
                  SubPlainRawNode, AddPlainNode, AddPlainRawNode, MulPlainNode, MulPlainRawNode,
                  OutputNode, SquareNode, SquareRawNode, RelinNode, RescNode, RescRawNode,
                  NegNode, ConjNode, ConjRawNode, BootstrapNode, ToDeviceNode, SetCINode,
                  BootstrapRealNode, RotateNode, AddScalarIntNode, AddScalarDoubleNode,
                  AddScalarComplexNode, MultiplyScalarIntNode, MultiplyScalarDoubleNode,
                  MultiplyScalarComplexNode, MultiplyImaginaryUnitNode,
                  NullifyImaginaryPartNode, SelectorNode>();

} // namespace

const std::vector<std::string>& getNodeKindClassNames() { return kindRegistry().names; }

std::shared_ptr<Node> createNodeOfKind(const std::string& className)
{
  // Uses find rather than operator[], which would insert a null factory for an unknown name.
  const auto& factories = kindRegistry().factories;
  const auto found = factories.find(className);
  return found == factories.end() ? nullptr : found->second();
}

} // namespace vostrine::circuit
