/*
 * Turns numbers into SEAL CKKS plaintexts and back, and encrypts and decrypts with the context's
 * keys. The four encode overloads funnel into encodeAtChainIndex, which refuses non-finite input,
 * looks up the level's parameters and scale, tries the constant form first and falls back to a
 * full polynomial. Decoding and encryption read through withPolynomial, so they work on either
 * form of plaintext. The encoder's only changeable state is the explicit scale, which affects
 * later encodings but not plaintexts already made.
 */
#include "hebase/seal/SealCkksEncoder.h"

#include "hebase/impl/BackendOperand.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/VostrineTimer.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace vostrine {

namespace {

// Both isFinite overloads must stand before requireFinite: argument-dependent lookup finds nothing
// for double and searches only std for std::complex, so the template sees just what is declared
// above it.
bool isFinite(double v) { return std::isfinite(v); }

bool isFinite(const std::complex<double>& v)
{
  return std::isfinite(v.real()) && std::isfinite(v.imag());
}

// A NaN or infinity would encode into garbage coefficients; refuse it first.
template <typename T>
void requireFinite(const std::vector<T>& values)
{
  for (const T& v : values)
    if (!isFinite(v))
      throw std::invalid_argument("SealCkksEncoder::encode - cannot encode a non-finite value");
}

// Wraps the number in a one-element vector to reuse the template's check, so encodeAtChainIndex
// can make the same call for a single value and for a vector.
void requireFinite(double value) { requireFinite(std::vector<double>{value}); }

// One value in every slot is a constant, with the single-value encoding's
// checks.
bool encodeConstant(const seal::CKKSEncoder& encoder,
                    double value,
                    const seal::parms_id_type& parmsId,
                    double scale,
                    seal::ConstantPlaintext& destination)
{
  encoder.encode_constant(value, parmsId, scale, destination);
  // Always true, so a single value never reaches the polynomial encoding in encodeAtChainIndex.
  return true;
}

// Values are a constant when they are one real value, with the vector
// encoding's checks; the first value that differs ends the look.
template <typename T>
bool encodeConstant(const seal::CKKSEncoder& encoder,
                    const std::vector<T>& values,
                    const seal::parms_id_type& parmsId,
                    double scale,
                    seal::ConstantPlaintext& destination)
{
  return encoder.encode_if_constant(values, parmsId, scale, destination);
}

} // namespace

SealCkksEncoder::SealCkksEncoder(const SealCkksContext& he) : he(he) {}

SealCkksEncoder::~SealCkksEncoder() = default;

void SealCkksEncoder::setDefaultScale(double scale) { defaultScale = scale; }

double SealCkksEncoder::getDefaultScale(int chainIndex) const
{
  // -1.0 is the sentinel for "no explicit scale", so setDefaultScale(-1.0) has the same effect as
  // restoreDefaultScale(). An explicit scale wins over the accurate table: with 2^40 set, chain
  // indexes 0 and 3 both encode at 2^40.
  if (defaultScale != -1.0)
    return defaultScale;
  if (he.getUseAccurateScaling())
    return he.getAccurateScale(chainIndex);
  return he.getDefaultScale();
}

void SealCkksEncoder::restoreDefaultScale() { defaultScale = -1.0; }

template <typename T>
void SealCkksEncoder::encodeAtChainIndex(AbstractPlaintext& dest,
                                         const T& values,
                                         int chainIndex) const
{
  VostrineTimer timer("SEAL::encode");
  SealCkksPlaintext& plain = backendOperand<SealCkksPlaintext>(he, dest);
  // Checked before any encoding starts, so a NaN in the last slot still leaves dest as it was.
  requireFinite(values);
  const seal::parms_id_type parmsId = he.getParmsId(chainIndex);
  const double scale = getDefaultScale(chainIndex);
  const seal::CKKSEncoder& encoder = he.getCkksEncoder();
  // Encoded aside so that a refused encoding leaves the plaintext as it was.
  seal::ConstantPlaintext constant;
  if (encodeConstant(encoder, values, parmsId, scale, constant)) {
    // The constant form replaces whatever dest held, and the polynomial is not built until a
    // caller needs it.
    plain.hold(std::move(constant));
    return;
  }
  // Reached only for vectors that are not one repeated real value. The result takes over dest only
  // once encode has returned.
  seal::Plaintext encoded(seal::MemoryManager::GetPool());
  encoder.encode(values, parmsId, scale, encoded, seal::MemoryManager::GetPool());
  plain.hold(std::move(encoded));
}

void SealCkksEncoder::encode(AbstractPlaintext& dest, int value, int chainIndex) const
{
  // An int of 32 bits fits a double's 53-bit significand, so the conversion is exact.
  encodeAtChainIndex(dest, static_cast<double>(value), chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& dest, double value, int chainIndex) const
{
  encodeAtChainIndex(dest, value, chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& dest,
                             const std::vector<double>& values,
                             int chainIndex) const
{
  encodeAtChainIndex(dest, values, chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& dest,
                             const std::vector<std::complex<double>>& values,
                             int chainIndex) const
{
  encodeAtChainIndex(dest, values, chainIndex);
}

std::vector<double> SealCkksEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  VostrineTimer timer("SEAL::decode");
  const SealCkksPlaintext& plain = backendOperand<const SealCkksPlaintext>(he, src);
  const seal::CKKSEncoder& encoder = he.getCkksEncoder();
  std::vector<double> values(encoder.slot_count());
  // A held polynomial is decoded in place without a copy; for a constant, a temporary one is built
  // and dropped after the call. Use holdPolynomial() on a constant that is decoded repeatedly.
  plain.withPolynomial([&](const seal::Plaintext& polynomial) {
    encoder.decode(polynomial, values, seal::MemoryManager::GetPool());
  });
  return values;
}

std::vector<std::complex<double>> SealCkksEncoder::decodeComplex(
    const AbstractPlaintext& src) const
{
  VostrineTimer timer("SEAL::decode");
  const SealCkksPlaintext& plain = backendOperand<const SealCkksPlaintext>(he, src);
  const seal::CKKSEncoder& encoder = he.getCkksEncoder();
  // One complex value per slot, N/2 in number; unlike decodeDouble this keeps the imaginary parts.
  // setChainIndex relies on that when it re-encodes.
  std::vector<std::complex<double>> values(encoder.slot_count());
  plain.withPolynomial([&](const seal::Plaintext& polynomial) {
    encoder.decode(polynomial, values, seal::MemoryManager::GetPool());
  });
  return values;
}

void SealCkksEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  VostrineTimer timer("SEAL::encrypt");
  SealCkksCiphertext& cipher = backendOperand<SealCkksCiphertext>(he, dest);
  const SealCkksPlaintext& plain = backendOperand<const SealCkksPlaintext>(he, src);
  const seal::Encryptor& encryptor = he.getEncryptor();
  // Encrypted into a local so that dest keeps its old ciphertext if SEAL throws. The new
  // ciphertext takes its level and scale from the plaintext, not from this encoder's current
  // scale.
  seal::Ciphertext encrypted(seal::MemoryManager::GetPool());
  plain.withPolynomial([&](const seal::Plaintext& polynomial) {
    encryptor.encrypt(polynomial, encrypted, seal::MemoryManager::GetPool());
  });
  cipher.ciphertext = std::move(encrypted);
}

void SealCkksEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  VostrineTimer timer("SEAL::decrypt");
  const SealCkksCiphertext& cipher = backendOperand<const SealCkksCiphertext>(he, src);
  SealCkksPlaintext& plain = backendOperand<SealCkksPlaintext>(he, dest);
  if (!he.hasSecretKey())
    throw std::runtime_error("This context has no secret key");
  seal::Plaintext decrypted(seal::MemoryManager::GetPool());
  he.getDecryptor().decrypt(cipher.getCiphertext(), decrypted);
  // The result is held as a polynomial even when the slots are equal, since no constant test is
  // made here. Any constant that dest held is dropped.
  plain.hold(std::move(decrypted));
}

const HeContext& SealCkksEncoder::getHeContext() const { return he; }

} // namespace vostrine
