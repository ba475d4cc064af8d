/*
 * Copies slot values between vectors, mockup plaintexts and mockup ciphertexts, along with their
 * chain index and scale. Both encode overloads share one template, while encrypt and decrypt copy
 * the same three fields in opposite directions. Operands are first converted to their mockup
 * types, so one of another backend is refused before anything changes. Operations that fill an
 * object then move it to the encoder's default device, and each operation is counted on a
 * plaintext or ciphertext, even a const one.
 */
#include "hebase/mockup/MockupEncoder.h"

#include "hebase/impl/BackendOperand.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/Assert.h"

namespace vostrine {

// The context's default scale is read once, here; later encodes use this encoder's own copy.
MockupEncoder::MockupEncoder(const MockupContext& he) : he(he), defaultScale(he.getDefaultScale())
{}

const HeContext& MockupEncoder::getHeContext() const
{
  return he;
}

void MockupEncoder::setDefaultScale(double scale)
{
  defaultScale = scale;
}

double MockupEncoder::getDefaultScale(int) const
{
  return defaultScale;
}

void MockupEncoder::restoreDefaultScale()
{
  defaultScale = 1.0;
}

template <typename T>
void MockupEncoder::encodeValues(AbstractPlaintext& dest,
                                 const std::vector<T>& values,
                                 int chainIndex) const
{
  MockupPlaintext& p = backendOperand<MockupPlaintext>(he, dest);
  // Checked before the plaintext changes, so a refused encode leaves it as it was.
  if (values.size() > static_cast<size_t>(p.slotCount()))
    always_assert_fail("p.rawVals.size() == p.slotCount()", __FILE__, __LINE__, __func__);
  p.rawVals.clear();
  p.rawVals.reserve(p.slotCount());
  // std::real and std::imag also accept a plain double, whose imaginary part is 0, so one loop
  // serves both element types.
  for (const T& v : values)
    p.rawVals.emplace_back(std::complex<long double>(std::real(v), std::imag(v)));
  // Keeps one entry per slot: with four slots, the input {1.5, 2} becomes 1.5, 2, 0, 0, and an
  // empty input becomes four zeros.
  p.rawVals.resize(p.slotCount(), std::complex<long double>(0, 0));
  p.chainIndex = chainIndex;
  p.scale = defaultScale;
  const Device device = getDefaultDevice();
  p.toDevice(device.first, device.second);
  // Has to follow the assignments above, because the maxima are kept per chain index and must see
  // the new values at their new index.
  p.updateSeenValues();
  p.increaseOpCounter(RunStats::encode);
  he.addChainIndex(chainIndex);
}

void MockupEncoder::encode(AbstractPlaintext& dest,
                           const std::vector<double>& values,
                           int chainIndex) const
{
  encodeValues(dest, values, chainIndex);
}

void MockupEncoder::encode(AbstractPlaintext& dest,
                           const std::vector<std::complex<double>>& values,
                           int chainIndex) const
{
  encodeValues(dest, values, chainIndex);
}

std::vector<double> MockupEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  const MockupPlaintext& p = backendOperand<const MockupPlaintext>(he, src);
  p.increaseOpCounter(RunStats::decodeDouble);
  std::vector<double> result;
  result.reserve(p.rawVals.size());
  // Imaginary parts are dropped, so a slot holding 3+4i decodes to 3. The result has one entry per
  // stored value, padding zeros included.
  for (const std::complex<long double>& v : p.rawVals)
    result.push_back(static_cast<double>(v.real()));
  return result;
}

std::vector<std::complex<double>> MockupEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  const MockupPlaintext& p = backendOperand<const MockupPlaintext>(he, src);
  p.increaseOpCounter(RunStats::decodeDouble);
  std::vector<std::complex<double>> result;
  result.reserve(p.rawVals.size());
  for (const std::complex<long double>& v : p.rawVals)
    result.emplace_back(static_cast<double>(v.real()), static_cast<double>(v.imag()));
  return result;
}

void MockupEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  MockupCiphertext& c = backendOperand<MockupCiphertext>(he, dest);
  const MockupPlaintext& p = backendOperand<const MockupPlaintext>(he, src);
  // The ciphertext takes the values unchanged, and the plaintext's scale and chain index rather
  // than the encoder's current defaults.
  c.values = p.rawVals;
  c.chainIndex = p.chainIndex;
  c.scale = p.scale;
  const Device device = getDefaultDevice();
  c.toDevice(device.first, device.second);
  c.updateSeenValues();
  c.increaseOpCounter(RunStats::encrypt);
}

void MockupEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  MockupPlaintext& p = backendOperand<MockupPlaintext>(he, dest);
  const MockupCiphertext& c = backendOperand<const MockupCiphertext>(he, src);
  p.rawVals = c.values;
  p.chainIndex = c.chainIndex;
  p.scale = c.scale;
  const Device device = getDefaultDevice();
  p.toDevice(device.first, device.second);
  // Counted on the ciphertext, as encrypt does. The exact copy creates no new magnitude, and none
  // is reported here.
  c.increaseOpCounter(RunStats::decrypt);
}

} // namespace vostrine
