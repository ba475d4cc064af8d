/*
 * Holds slot values with a chain index, a device and a node id, and writes and reads them as a
 * binary record. CircuitEncoder fills the fields directly as a friend, while the context reads
 * them when an operator first needs the plaintext as a circuit input.
 */
#include "hebase/mockup/CircuitPlaintext.h"

#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/WrittenBytes.h"

#include <stdexcept>
#include <string>

namespace vostrine {

CircuitPlaintext::CircuitPlaintext(const CircuitContext& ctx)
    : AbstractPlaintext(ctx), id(ctx.takeNodeId()), ctx(ctx)
{}

std::shared_ptr<AbstractPlaintext> CircuitPlaintext::doClone() const
{
  // The copy keeps id and logged flag, so the clone stands for the same circuit node.
  return std::make_shared<CircuitPlaintext>(*this);
}

std::streamoff CircuitPlaintext::save(std::ostream& stream) const
{
  // The field order is the format and must match load. The id and the device are not written.
  return countWrittenBytes(stream, [&](std::ostream& out) {
    BinIoUtils::writeUint64(out, rawVals.size());
    for (const std::complex<double>& v : rawVals) {
      BinIoUtils::writeDouble(out, v.real());
      BinIoUtils::writeDouble(out, v.imag());
    }
    BinIoUtils::writeInt32(out, chainIndex);
    BinIoUtils::writeBool(out, logged);
  });
}

std::streamoff CircuitPlaintext::load(std::istream& in)
{
  const std::streamoff start = inPosition(in);
  const uint64_t n = BinIoUtils::readUint64(in);
  // Checked before the allocation, so a damaged count cannot request a huge vector.
  if (n > MAX_VALUES)
    throw std::runtime_error("CircuitPlaintext::load - too many values: " + std::to_string(n) +
                             " (at most " + std::to_string(MAX_VALUES) + ")");
  CircuitValues vals(n);
  for (std::complex<double>& v : vals) {
    const double re = BinIoUtils::readDouble(in);
    const double im = BinIoUtils::readDouble(in);
    v = {re, im};
  }
  const int32_t ci = BinIoUtils::readInt32(in);
  const bool loadedLogged = BinIoUtils::readBool(in);
  // All reads are done by now, so a read that throws leaves the members untouched.
  const uint64_t newId = ctx.takeNodeId();
  rawVals = std::move(vals);
  chainIndex = ci;
  logged = loadedLogged;
  id = newId;
  return inPosition(in) - start;
}

void CircuitPlaintext::setChainIndex(int ci)
{
  if (!ctx.getTraits().getSupportsExplicitChainIndices())
    return;
  // The index can only go down: from 5, 3 is accepted and 6 is refused.
  if (ci < 0 || ci > ctx.getTopChainIndex() || ci > chainIndex)
    throw std::invalid_argument("Given chain index is out of range or higher than current");
  chainIndex = ci;
}

int CircuitPlaintext::getChainIndex() const
{
  return ctx.getTraits().getSupportsExplicitChainIndices() ? chainIndex : -1;
}

int CircuitPlaintext::slotCount() const
{
  return ctx.slotCount();
}

} // namespace vostrine
