/*
 * Runs each encoding, encryption and decryption step twice, with encoder1 on the first halves and
 * encoder2 on the second halves of paired plaintexts and ciphertexts. Abstract arguments first
 * pass through backendOperand, which yields the paired type whose halves are then handed out.
 * Decoding returns the first half's values, so ordinary results do not reveal a divergence. The
 * two diff methods do: they decrypt and decode both halves and combine them slot by slot through
 * one shared helper.
 */
#include "hebase/mockup/DebugEncoder.h"

#include "hebase/impl/BackendOperand.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugPlaintext.h"

#include <cmath>
#include <stdexcept>

namespace vostrine {

namespace {

/// Slot by slot of two equally long vectors.
template <typename T, typename F>
std::vector<double> diffOf(const std::vector<T>& first, const std::vector<T>& second, F diff)
{
  // The loop below is bounded by the first vector alone, so a shorter second one would be read
  // past its end and a longer one silently cut. Two empty vectors pass and give an empty result.
  if (first.size() != second.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  std::vector<double> res(first.size());
  for (size_t i = 0; i < first.size(); ++i)
    res[i] = diff(first[i], second[i]);
  return res;
}

} // namespace

// The two encoders are fetched once and kept alive by shared pointers, but he is held by reference
// and must outlive this object.
DebugEncoder::DebugEncoder(const DebugContext& he)
    : he(he), encoder1(he.getH1().getEncoder()), encoder2(he.getH2().getEncoder())
{}

// Both encoders are set, and later restored, together, so that the halves of a plaintext are not
// encoded with different default scales.
void DebugEncoder::setDefaultScale(double scale)
{
  encoder1->setDefaultScale(scale);
  encoder2->setDefaultScale(scale);
}

double DebugEncoder::getDefaultScale(int chainIndex) const
{
  return encoder1->getDefaultScale(chainIndex);
}

void DebugEncoder::restoreDefaultScale()
{
  encoder1->restoreDefaultScale();
  encoder2->restoreDefaultScale();
}

void DebugEncoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  encoder1->setDecryptAddedNoiseEnabled(enabled);
}

bool DebugEncoder::getDecryptAddedNoiseEnabled() const
{
  return encoder1->getDecryptAddedNoiseEnabled();
}

// Goes to the same single encoder as the enabled flag, so the flag and its precision stay
// together, and the getters read them back from there.
void DebugEncoder::setDecryptAddedNoisePrecision(int precision)
{
  encoder1->setDecryptAddedNoisePrecision(precision);
}

int DebugEncoder::getDecryptAddedNoisePrecision() const
{
  return encoder1->getDecryptAddedNoisePrecision();
}

// Both halves are built from the same values and chainIndex, which is what makes them comparable
// later.
void DebugEncoder::encode(AbstractPlaintext& dest,
                          const std::vector<double>& values,
                          int chainIndex) const
{
  DebugPlaintext& p = backendOperand<DebugPlaintext>(he, dest);
  encoder1->encode(*p.getP1(), values, chainIndex);
  encoder2->encode(*p.getP2(), values, chainIndex);
}

void DebugEncoder::encode(AbstractPlaintext& dest,
                          const std::vector<std::complex<double>>& values,
                          int chainIndex) const
{
  DebugPlaintext& p = backendOperand<DebugPlaintext>(he, dest);
  encoder1->encode(*p.getP1(), values, chainIndex);
  encoder2->encode(*p.getP2(), values, chainIndex);
}

std::vector<double> DebugEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  return encoder1->decodeDouble(*backendOperand<const DebugPlaintext>(he, src).getP1());
}

std::vector<std::complex<double>> DebugEncoder::decodeComplex(
    const AbstractPlaintext& src) const
{
  return encoder1->decodeComplex(*backendOperand<const DebugPlaintext>(he, src).getP1());
}

// Each plaintext half is encrypted by its own context's encoder. Nothing is compared or logged at
// this point.
void DebugEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  DebugCiphertext& c = backendOperand<DebugCiphertext>(he, dest);
  const DebugPlaintext& p = backendOperand<const DebugPlaintext>(he, src);
  encoder1->encrypt(*c.getC1(), *p.getP1());
  encoder2->encrypt(*c.getC2(), *p.getP2());
}

// Fills both halves of dest, although a following decodeDouble or decodeComplex looks only at the
// first.
void DebugEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  DebugPlaintext& p = backendOperand<DebugPlaintext>(he, dest);
  const DebugCiphertext& c = backendOperand<const DebugCiphertext>(he, src);
  encoder1->decrypt(*p.getP1(), *c.getC1());
  encoder2->decrypt(*p.getP2(), *c.getC2());
}

// Returns the paired context rather than h1, matching the one that operands are checked out
// against above.
const HeContext& DebugEncoder::getHeContext() const { return he; }

// Needs both contexts to be able to decrypt. The sign is kept: slots of 1.5 and 1.25 give 0.25,
// and the reverse gives -0.25, so a caller interested in size must take the absolute value.
std::vector<double> DebugEncoder::diffDouble(const DebugCiphertext& c) const
{
  return diffOf(encoder1->decryptDecodeDouble(*c.getC1()),
                encoder2->decryptDecodeDouble(*c.getC2()),
                [](double a, double b) { return a - b; });
}

std::vector<double> DebugEncoder::diffComplex(const DebugCiphertext& c) const
{
  return diffOf(encoder1->decryptDecodeComplex(*c.getC1()),
                encoder2->decryptDecodeComplex(*c.getC2()),
                [](std::complex<double> a, std::complex<double> b) {
                  // Real and imaginary errors merge into one non-negative number: 4+5i against
                  // 1+1i differs by 3+4i, which gives 5.
                  const std::complex<double> d = a - b;
                  return std::hypot(d.real(), d.imag());
                });
}

} // namespace vostrine
