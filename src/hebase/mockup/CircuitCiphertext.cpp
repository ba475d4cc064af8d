/*
 * Records homomorphic operations as nodes of a circuit instead of computing them. An operation
 * checks its operands, reads their node ids, takes a new id for the result, and logs a node that
 * links the two through the context. The ciphertext then stands for that new node, so a chain of
 * calls on one object becomes a path through the circuit. The stored values stay as they were
 * encrypted or loaded; operations change the id, the chain index and the device. A ciphertext
 * needs an id, from encryption, loading or assignment, before it can be an operand.
 */
#include "hebase/mockup/CircuitCiphertext.h"

#include "circuit/NodeKinds.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/WrittenBytes.h"

#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

using namespace circuit;

// Casts an operand to its circuit class and checks that it belongs to the same context. An operand
// of another class fails in the cast with std::bad_cast, before the contexts are compared.
template <typename T, typename Operand>
const T& circuitOperand(const CircuitContext& ctx, const Operand& operand)
{
  const T& cast = dynamic_cast<const T&>(operand);
  ctx.validateSameContext(operand.getHeContext());
  return cast;
}

} // namespace

CircuitCiphertext::CircuitCiphertext(const CircuitContext& ctx) : AbstractCiphertext(ctx), ctx(ctx)
{}

// The clone keeps the id, so both objects name the same node until one of them records an
// operation. Cloning itself adds nothing to the circuit.
std::shared_ptr<AbstractCiphertext> CircuitCiphertext::doClone() const
{
  TimerSection section("CircuitCiphertext::doClone");
  return std::make_shared<CircuitCiphertext>(*this);
}

// ----- Persistence -----

std::streamoff CircuitCiphertext::save(std::ostream& stream) const
{
  TimerSection section("CircuitCiphertext::save");
  // The node id is left out of the record, since it has meaning only within the circuit being
  // recorded; load takes a new one.
  return countWrittenBytes(stream, [&](std::ostream& out) {
    BinIoUtils::writeComplexValues(out, rawVals);
    BinIoUtils::writeInt32(out, chainIndex);
    BinIoUtils::writeInt32(out, static_cast<int32_t>(device.first));
    BinIoUtils::writeInt32(out, device.second);
  });
}

std::streamoff CircuitCiphertext::load(std::istream& in)
{
  TimerSection section("CircuitCiphertext::load");
  const std::streamoff start = inPosition(in);
  std::vector<std::complex<double>> vals = BinIoUtils::readComplexVector(in, MAX_VALUES);
  const int32_t ci = BinIoUtils::readInt32(in);
  const int32_t type = BinIoUtils::readInt32(in);
  const int32_t index = BinIoUtils::readInt32(in);
  // Checked as a plain number before the cast to DeviceType below, so no other value reaches the
  // enum.
  if (type != DEVICE_CPU && type != DEVICE_GPU)
    throw std::runtime_error("CircuitCiphertext::load - illegal device type " +
                             std::to_string(type));
  // Chain index -1 is accepted because it is what a newly constructed ciphertext holds, and save
  // writes it unchanged.
  if (ci < -1 || index < 0)
    throw std::runtime_error("CircuitCiphertext::load - illegal chain index or device index");
  // The record is assembled and logged through a separate object, so a failure in reading,
  // checking or logging leaves this ciphertext with its old values and id.
  CircuitCiphertext loaded(ctx);
  loaded.rawVals.assign(vals.begin(), vals.end());
  loaded.chainIndex = ci;
  loaded.device = Device(static_cast<DeviceType>(type), index);
  loaded.setNewId();
  ctx.logInputNode(loaded);
  rawVals = std::move(loaded.rawVals);
  chainIndex = loaded.chainIndex;
  device = loaded.device;
  id = loaded.id;
  return inPosition(in) - start;
}

// ----- Ids and checks -----

uint64_t& CircuitCiphertext::setNewId()
{
  // Overwrites the id of the previous value, so callers that need it as an input must read it
  // first.
  id = ctx.takeNodeId();
  return *id;
}

void CircuitCiphertext::validateHasId() const
{
  if (!id.has_value())
    throw std::runtime_error(
      "CircuitCiphertext - ciphertext was never encrypted, loaded or assigned");
}

uint64_t CircuitCiphertext::getId() const
{
  validateHasId();
  return *id;
}

// Sizes must match in any case. Chain indices must match too, unless the context manages them
// automatically; then the result's index still derives from this ciphertext and not from the
// other.
void CircuitCiphertext::validateCompatibility(const CircuitCiphertext& other) const
{
  if (rawVals.size() != other.rawVals.size())
    throw std::invalid_argument("mismatching sizes");
  if (he.getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (getChainIndex() != other.getChainIndex())
    throw std::invalid_argument("CircuitCiphertext: mismatching chain indexes. This ciphertext: " +
                                std::to_string(getChainIndex()) + ", other ciphertext: " +
                                std::to_string(other.getChainIndex()));
}

// Applies the same rules as for two ciphertexts, with the plaintext's value count and chain index.
void CircuitCiphertext::validateCompatibility(const CircuitPlaintext& other) const
{
  if (rawVals.size() != other.getRawValues().size())
    throw std::invalid_argument("mismatching sizes");
  if (he.getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (getChainIndex() != other.getChainIndex())
    throw std::invalid_argument("CircuitCiphertext: mismatching chain indexes. This ciphertext: " +
                                std::to_string(getChainIndex()) + ", other plaintext: " +
                                std::to_string(other.getChainIndex()));
}

// ----- Recording -----

void CircuitCiphertext::finishNode(Node& node, bool lowers)
{
  // Lowering comes before the node is filled in, so the node carries the result's index: a
  // multiply at chain index 3 logs a node with index 2.
  if (lowers)
    chainIndex = chainIndex - 1;
  node.setChainIndex(chainIndex);
  node.setDevice(device);
}

// Records a node of class Kind with two ciphertext inputs. The operand checks run before a new id
// is taken, so a refused operand leaves this ciphertext unchanged.
template <typename Kind>
void CircuitCiphertext::recordBinary(const char* section,
                                     const AbstractCiphertext& other,
                                     bool lowers)
{
  TimerSection timer(section);
  const auto& operand = circuitOperand<CircuitCiphertext>(ctx, other);
  // Both ids are read before setNewId because other may be this same object. Adding a ciphertext
  // with id 7 to itself, when the next id is 8, logs node 8 with inputs 7 and 7; reading b later
  // would make the node its own input.
  const uint64_t a = getId();
  const uint64_t b = operand.getId();
  validateCompatibility(operand);
  auto node = std::make_shared<Kind>(setNewId());
  node->addInputId(a);
  node->addInputId(b);
  finishNode(*node, lowers);
  ctx.logOperator(node);
}

// Works like recordBinary with a plaintext as second input. The plaintext is also handed to the
// context together with the node.
template <typename Kind>
void CircuitCiphertext::recordPlain(const char* section, const AbstractPlaintext& plain, bool lowers)
{
  TimerSection timer(section);
  const auto& operand = circuitOperand<CircuitPlaintext>(ctx, plain);
  const uint64_t a = getId();
  validateCompatibility(operand);
  auto node = std::make_shared<Kind>(setNewId());
  node->addInputId(a);
  node->addInputId(operand.getId());
  finishNode(*node, lowers);
  ctx.logPlaintextOperator(node, operand);
}

// Records a node with one ciphertext input. Extra parameters, such as a rotation offset or a
// scalar, go to the node's constructor after the id.
template <typename Kind, typename... Param>
void CircuitCiphertext::recordUnary(const char* section, bool lowers, const Param&... param)
{
  TimerSection timer(section);
  const uint64_t a = getId();
  auto node = std::make_shared<Kind>(setNewId(), param...);
  node->addInputId(a);
  finishNode(*node, lowers);
  ctx.logOperator(node);
}

void CircuitCiphertext::add(const AbstractCiphertext& other)
{
  recordBinary<AddNode>("CircuitCiphertext::add", other, false);
}

void CircuitCiphertext::addRaw(const AbstractCiphertext& other)
{
  recordBinary<AddRawNode>("CircuitCiphertext::addRaw", other, false);
}

void CircuitCiphertext::sub(const AbstractCiphertext& other)
{
  recordBinary<SubNode>("CircuitCiphertext::sub", other, false);
}

void CircuitCiphertext::subRaw(const AbstractCiphertext& other)
{
  recordBinary<SubRawNode>("CircuitCiphertext::subRaw", other, false);
}

// The full multiply lowers the chain index in one step. The raw form leaves it alone until a
// rescale: from index 3, multiply gives 2, while multiplyRaw stays at 3 and a following rescaleRaw
// gives 2.
void CircuitCiphertext::multiply(const AbstractCiphertext& other)
{
  recordBinary<MulNode>("CircuitCiphertext::multiply", other, true);
}

void CircuitCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  recordBinary<MulRawNode>("CircuitCiphertext::multiplyRaw", other, false);
}

void CircuitCiphertext::addPlain(const AbstractPlaintext& plain)
{
  recordPlain<AddPlainNode>("CircuitCiphertext::addPlain", plain, false);
}

void CircuitCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  recordPlain<AddPlainRawNode>("CircuitCiphertext::addPlainRaw", plain, false);
}

void CircuitCiphertext::subPlain(const AbstractPlaintext& plain)
{
  recordPlain<SubPlainNode>("CircuitCiphertext::subPlain", plain, false);
}

void CircuitCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  recordPlain<SubPlainRawNode>("CircuitCiphertext::subPlainRaw", plain, false);
}

void CircuitCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  recordPlain<MulPlainNode>("CircuitCiphertext::multiplyPlain", plain, true);
}

void CircuitCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  recordPlain<MulPlainRawNode>("CircuitCiphertext::multiplyPlainRaw", plain, false);
}

void CircuitCiphertext::square()
{
  recordUnary<SquareNode>("CircuitCiphertext::square", true);
}

void CircuitCiphertext::squareRaw()
{
  recordUnary<SquareRawNode>("CircuitCiphertext::squareRaw", false);
}

void CircuitCiphertext::addScalar(int scalar)
{
  recordUnary<AddScalarIntNode>("CircuitCiphertext::addScalar", false, scalar);
}

void CircuitCiphertext::addScalar(double scalar)
{
  recordUnary<AddScalarDoubleNode>("CircuitCiphertext::addScalar", false, scalar);
}

// An integer factor keeps the chain index, whereas the double overload below lowers it by one, so
// the choice of overload changes which operands fit the result later.
void CircuitCiphertext::multiplyScalar(int scalar)
{
  recordUnary<MultiplyScalarIntNode>("CircuitCiphertext::multiplyScalar", false, scalar);
}

void CircuitCiphertext::multiplyScalar(double scalar)
{
  recordUnary<MultiplyScalarDoubleNode>("CircuitCiphertext::multiplyScalar", true, scalar);
}

void CircuitCiphertext::multiplyImaginaryUnit()
{
  recordUnary<MultiplyImaginaryUnitNode>("CircuitCiphertext::multiplyImaginaryUnit", false);
}

// Lowers the chain index by one, unlike multiplyImaginaryUnit and the conjugations.
void CircuitCiphertext::nullifyImaginaryPart()
{
  recordUnary<NullifyImaginaryPartNode>("CircuitCiphertext::nullifyImaginaryPart", true);
}

void CircuitCiphertext::relinearize()
{
  recordUnary<RelinNode>("CircuitCiphertext::relinearize", false);
}

void CircuitCiphertext::rescale()
{
  recordUnary<RescNode>("CircuitCiphertext::rescale", true);
}

void CircuitCiphertext::rescaleRaw()
{
  recordUnary<RescRawNode>("CircuitCiphertext::rescaleRaw", true);
}

void CircuitCiphertext::conjugate()
{
  recordUnary<ConjNode>("CircuitCiphertext::conjugate", false);
}

void CircuitCiphertext::conjugateRaw()
{
  recordUnary<ConjRawNode>("CircuitCiphertext::conjugateRaw", false);
}

void CircuitCiphertext::negate()
{
  recordUnary<NegNode>("CircuitCiphertext::negate", false);
}

void CircuitCiphertext::rotate(int n)
{
  recordUnary<RotateNode>("CircuitCiphertext::rotate", false, n);
}

// Sums rotated copies by repeated doubling and records each step as ordinary rotate and add nodes.
// With rot1 = 1 and rot2 = 8 the offsets are 1, 2 and 4, so three rotations and three additions
// cover offsets 0 to 7. When rot1 is not below rot2, nothing is recorded and the ciphertext keeps
// its id.
void CircuitCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  TimerSection timer("CircuitCiphertext::innerSum");
  if (rot1 <= 0 || rot2 <= 0)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // Needed here because the loop may run zero times, in which case no recording call would check
  // the id.
  validateHasId();
  // The 64-bit counter lets the last doubling pass the int range without overflow; inside the loop
  // r is below rot2, so the casts to int keep its value.
  for (int64_t r = rot1; r < rot2; r *= 2) {
    // The clone is rotated so that this ciphertext keeps the partial sum and its id for the add
    // that follows.
    auto copy = doClone();
    copy->rotate(reverse ? -static_cast<int>(r) : static_cast<int>(r));
    add(*copy);
  }
}

void CircuitCiphertext::toDevice(DeviceType type, int index)
{
  // The node carries the device the value had before the move.
  recordUnary<ToDeviceNode>("CircuitCiphertext::toDevice", false, Device(type, index));
  device = Device(type, index);
}

void CircuitCiphertext::setChainIndex(int ci)
{
  TimerSection timer("CircuitCiphertext::setChainIndex");
  const uint64_t a = getId();
  auto node = std::make_shared<SetCINode>(setNewId(), ci);
  node->addInputId(a);
  // Set before finishNode, which copies the current index into the node; the node thus shows the
  // requested index, not the one before the call.
  chainIndex = ci;
  finishNode(*node, false);
  ctx.logOperator(node);
}

// Comes from the context, not from the number of stored values, so it is also available on an
// empty ciphertext.
int CircuitCiphertext::slotCount() const
{
  return ctx.slotCount();
}

void CircuitCiphertext::multiplyByChangingScale(double)
{
  TimerSection timer("CircuitCiphertext::multiplyByChangingScale");
  // Refused before the stored values are touched.
  throw std::runtime_error("Not implemented");
}

} // namespace vostrine
