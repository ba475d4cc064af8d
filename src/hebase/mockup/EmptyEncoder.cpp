/*
 * Stands in for encoding and encryption by handing a chain index and a device from one object to
 * the next. Encoding starts the path with the requested chain index and the default device;
 * encrypting and decrypting take both from their source. Operations are counted on the context
 * under the chain index and device they work at, and the destination's own setChainIndex decides
 * whether the value is acceptable.
 */
#include "hebase/mockup/EmptyEncoder.h"

#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/impl/BackendOperand.h"
#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyContext.h"

namespace vostrine {

EmptyEncoder::EmptyEncoder(const EmptyContext& he) : he(he) {}

void EmptyEncoder::countAt(RunStats::OperationType type, int chainIndex, const Device& device) const
{
  // Only the first part of the device pair takes part in the statistics.
  he.increaseOpCounter(type, chainIndex, device.first);
}

void EmptyEncoder::encodeAt(AbstractPlaintext& dest, int chainIndex) const
{
  const Device device = getDefaultDevice();
  countAt(RunStats::encode, chainIndex, device);
  dest.setChainIndex(chainIndex);
  dest.toDevice(device.first, device.second);
}

void EmptyEncoder::encode(AbstractPlaintext& dest,
                          const std::vector<double>&,
                          int chainIndex) const
{
  encodeAt(dest, chainIndex);
}

void EmptyEncoder::encode(AbstractPlaintext& dest,
                          const std::vector<std::complex<double>>&,
                          int chainIndex) const
{
  encodeAt(dest, chainIndex);
}

std::vector<double> EmptyEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  countAt(RunStats::decodeDouble, src.getChainIndex(), src.getCurrentDevice());
  // Full slot length, so callers may index the result as they would real decoded values.
  return std::vector<double>(he.slotCount(), 0.0);
}

std::vector<std::complex<double>> EmptyEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  countAt(RunStats::decodeDouble, src.getChainIndex(), src.getCurrentDevice());
  return std::vector<std::complex<double>>(he.slotCount());
}

void EmptyEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  EmptyCiphertext& c = backendOperand<EmptyCiphertext>(he, dest);
  const Device device = src.getCurrentDevice();
  countAt(RunStats::encrypt, src.getChainIndex(), device);
  // A fresh encryption replaces whatever the ciphertext held, so it may land
  // above the chain index the ciphertext had; only a refused one keeps it.
  const int previous = c.getStoredChainIndex();
  // Without this reset, encrypting a plaintext at 7 into a ciphertext at 2 would be refused as a
  // raise. With -1 stored, setChainIndex tests only the range 0 to top, and it also marks the
  // ciphertext as having content.
  c.setStoredChainIndex(-1);
  try {
    c.setChainIndex(src.getChainIndex());
  } catch (...) {
    c.setStoredChainIndex(previous);
    throw;
  }
  c.toDevice(device.first, device.second);
}

void EmptyEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  const Device device = src.getCurrentDevice();
  countAt(RunStats::decrypt, src.getChainIndex(), device);
  // No reset as in encrypt is needed for an EmptyPlaintext, whose chain index may rise.
  dest.setChainIndex(src.getChainIndex());
  dest.toDevice(device.first, device.second);
}

const HeContext& EmptyEncoder::getHeContext() const { return he; }

} // namespace vostrine
