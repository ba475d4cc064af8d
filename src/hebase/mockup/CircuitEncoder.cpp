/*
 * Moves slot values between vectors, plaintexts and ciphertexts by plain copying, with no
 * cryptography. Encoding values adds no node: they reach the circuit later, when an operator uses
 * the plaintext and the context logs it. Encrypting adds an input node at once, and encoding a
 * repository tile adds an extraction node followed by an encode node. Ids come from the context's
 * circuit, so the encoder must not outlive the context it refers to.
 */
#include "hebase/mockup/CircuitEncoder.h"

#include "circuit/NodeKinds.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/utils/Assert.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"

#include <algorithm>

namespace vostrine {

CircuitEncoder::CircuitEncoder(const CircuitContext& ctx) : ctx(ctx) {}

const HeContext& CircuitEncoder::getHeContext() const
{
  return ctx;
}

template <typename T>
void CircuitEncoder::storeValues(AbstractPlaintext& dest,
                                 const std::vector<T>& values,
                                 int chainIndex) const
{
  auto& p = dynamic_cast<CircuitPlaintext&>(dest);
  const size_t slots = static_cast<size_t>(p.slotCount());
  // Checked before the plaintext changes.
  if (values.size() > slots)
    always_assert_fail("p.rawVals.size() == p.slotCount()", __FILE__, __LINE__, __func__);
  // Slots beyond the given values stay zero: 3 values in 8 slots leave 5 zeros. An empty vector
  // gives all zeros.
  CircuitValues stored(slots);
  std::copy(values.begin(), values.end(), stored.begin());
  // The new values get a new id, so nodes that already refer to the old id do not appear to use
  // them. It is taken before the first write to p.
  const uint64_t newId = ctx.takeNodeId();
  p.rawVals = std::move(stored);
  p.chainIndex = chainIndex;
  p.device = getDefaultDevice();
  p.id = newId;
}

void CircuitEncoder::encode(AbstractPlaintext& dest,
                            const std::vector<double>& values,
                            int chainIndex) const
{
  storeValues(dest, values, chainIndex);
}

void CircuitEncoder::encode(AbstractPlaintext& dest,
                            const std::vector<std::complex<double>>& values,
                            int chainIndex) const
{
  storeValues(dest, values, chainIndex);
}

std::vector<double> CircuitEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  const auto& p = dynamic_cast<const CircuitPlaintext&>(src);
  std::vector<double> out;
  out.reserve(p.rawVals.size());
  // Imaginary parts are dropped; decodeComplex keeps them.
  for (const auto& v : p.rawVals)
    out.push_back(v.real());
  return out;
}

std::vector<std::complex<double>> CircuitEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  const CircuitValues& values = dynamic_cast<const CircuitPlaintext&>(src).rawVals;
  return std::vector<std::complex<double>>(values.begin(), values.end());
}

void CircuitEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  auto& c = dynamic_cast<CircuitCiphertext&>(dest);
  const auto& p = dynamic_cast<const CircuitPlaintext&>(src);
  c.rawVals = p.rawVals;
  c.chainIndex = p.chainIndex;
  c.device = p.device;
  // Must precede logInputNode, which would otherwise record the input under the id c had before
  // this encryption.
  c.setNewId();
  ctx.logInputNode(c);
}

void CircuitEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  auto& p = dynamic_cast<CircuitPlaintext&>(dest);
  const auto& c = dynamic_cast<const CircuitCiphertext&>(src);
  // Copies the values straight from the ciphertext and adds no node to the circuit.
  p.rawVals = c.rawVals;
  p.chainIndex = c.chainIndex;
  p.device = c.device;
}

void CircuitEncoder::encodeEncrypt(AbstractCiphertext& dest,
                                   const std::vector<double>& values,
                                   int chainIndex) const
{
  (void)dynamic_cast<CircuitCiphertext&>(dest);
  AbstractEncoder::encodeEncrypt(dest, values, chainIndex);
}

void CircuitEncoder::encodeEncrypt(AbstractCiphertext& dest,
                                   const std::vector<std::complex<double>>& values,
                                   int chainIndex) const
{
  (void)dynamic_cast<CircuitCiphertext&>(dest);
  AbstractEncoder::encodeEncrypt(dest, values, chainIndex);
}

// ----- Tiles of repository tensors -----

void CircuitEncoder::recordMTile(AbstractPlaintext& dest,
                                 int tensorId,
                                 int tileIndex,
                                 int chainIndex) const
{
  auto& p = dynamic_cast<CircuitPlaintext&>(dest);
  p.chainIndex = chainIndex;
  p.device = getDefaultDevice();
  // The slots are zeroed because the tile's data stays in the tensor repository, found by tensorId
  // and tileIndex. Decoding this plaintext therefore gives zeros, not the tile's values.
  p.rawVals.assign(static_cast<size_t>(p.slotCount()), {0, 0});
  // Keeps logPlaintextOperator from adding an input node for an id that the encode node below
  // already defines.
  p.logged = true;
  const uint64_t e = ctx.takeNodeId();
  p.id = e;
  // Two ids are needed, one per node. If the calls return 40 and 41, the extraction is node 40,
  // the encoding is node 41 with input 40, and p ends with 41, so later operators refer to the
  // encoded tile.
  const uint64_t n = ctx.takeNodeId();
  p.id = n;
  auto extract = std::make_shared<circuit::ExtractMTileNode>(e, tensorId, tileIndex);
  // Recorded before the encode node that takes e as its input.
  ctx.logOperator(extract);
  auto encodeNode = std::make_shared<circuit::EncodeNode>(n, e, chainIndex);
  encodeNode->setChainIndex(chainIndex);
  encodeNode->setDevice(getDefaultDevice());
  ctx.logOperator(encodeNode);
}

void CircuitEncoder::encodeWithMTile(AbstractPlaintext& p,
                                     int tensorId,
                                     const DoubleTensor& tensor,
                                     const TTShape& shape,
                                     int tileIndex,
                                     int chainIndex) const
{
  (void)dynamic_cast<CircuitPlaintext&>(p);
  // The tensor goes into the repository first, so the extraction node refers to an entry that is
  // already there.
  ctx.addToTensorRepository(tensorId, tensor, shape);
  recordMTile(p, tensorId, tileIndex, chainIndex);
}

void CircuitEncoder::encodeWithMTile(AbstractPlaintext& p,
                                     int tensorId,
                                     const ComplexTensor& tensor,
                                     const TTShape& shape,
                                     int tileIndex,
                                     int chainIndex) const
{
  (void)dynamic_cast<CircuitPlaintext&>(p);
  ctx.addToTensorRepository(tensorId, tensor, shape);
  recordMTile(p, tensorId, tileIndex, chainIndex);
}

} // namespace vostrine
