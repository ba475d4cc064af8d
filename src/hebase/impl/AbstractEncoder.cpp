/*
 * Supplies the conversions around encoding and encryption, so that the many value types end in a
 * few core operations. Integers and single real values become vectors of doubles, a single complex
 * value becomes a complex vector, and integer results are rounded from decoded doubles. Encrypting
 * from values and decrypting to values both pass through a temporary plaintext made by the
 * context. The assertEquals forms decrypt to complex slots and share one comparison. Settings for
 * scale and added noise have defaults here that throw, apart from those that merely confirm that
 * the noise is off.
 */
#include "hebase/impl/AbstractEncoder.h"

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace vostrine {

namespace {

// An int converts exactly. A 64-bit long does so only up to a magnitude of 2^53: 9007199254740993
// becomes 9007199254740992.
template <typename T>
std::vector<double> toDoubles(const std::vector<T>& values)
{
  return std::vector<double>(values.begin(), values.end());
}

template <typename T>
std::vector<std::complex<double>> toComplex(const std::vector<T>& values)
{
  std::vector<std::complex<double>> res;
  res.reserve(values.size());
  for (const T& v : values)
    res.emplace_back(static_cast<double>(v), 0.0);
  return res;
}

/// Rounds to nearest, halves away from zero; an int keeps the low 32 bits.
template <typename Int>
std::vector<Int> roundAll(const std::vector<double>& values)
{
  std::vector<Int> res;
  res.reserve(values.size());
  // For example 2.4 gives 2, 2.5 gives 3 and -2.5 gives -3. Values must lie within the range of
  // long, as std::lround leaves the result unspecified beyond it.
  for (double v : values)
    res.push_back(static_cast<Int>(std::lround(v)));
  return res;
}

} // namespace

// Compares slot by slot and throws at the first one out of tolerance, after printing its details.
// On success it returns the largest absolute difference, in relative mode too, so the result is
// not directly comparable with epsilon there. An empty expected vector passes and returns 0.
double AbstractEncoder::assertEqualsHelper(const std::string& title,
                                           const std::vector<std::complex<double>>& actual,
                                           const std::vector<std::complex<double>>& expected,
                                           double epsilon,
                                           bool relative) const
{
  // Fewer expected values than slots are accepted, and the slots beyond them go unchecked; more
  // would read past the end of actual.
  if (expected.size() > actual.size())
    throw std::runtime_error("Size of expected values vector is bigger than size of cipher");
  double max = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::complex<double> d = actual[i] - expected[i];
    const double diff = std::hypot(d.real(), d.imag());
    const double a = std::hypot(actual[i].real(), actual[i].imag());
    // The difference is taken relative to the actual value, not the expected one: actual 4 and
    // expected 5 give 1 / 4 = 0.25. When actual is 0 the division is impossible and the magnitude
    // of expected is used instead, so 0 against 0 still gives 0.
    const double relDiff =
        a != 0 ? diff / a : std::hypot(expected[i].real(), expected[i].imag());
    const double tested = relative ? relDiff : diff;
    // Written so that a NaN difference fails too.
    if (tested <= epsilon) {
      // Only differences that passed get here, so a NaN cannot enter the maximum.
      max = std::max(max, diff);
      continue;
    }
    std::cout << (relative ? "Error in checking relative diff:" : "Error in checking diff:")
              << std::endl;
    std::cout << title << ", at slot " << i << ", expected value: ";
    PrintUtils::printComplex(std::cout, expected[i]);
    std::cout << ", actual value: ";
    PrintUtils::printComplex(std::cout, actual[i]);
    std::cout << ", diff: ";
    PrintUtils::printComplex(std::cout, std::complex<double>(diff, 0));
    std::cout << ", relative-diff: ";
    PrintUtils::printDouble(std::cout, relDiff);
    std::cout << ", epsilon: ";
    PrintUtils::printDouble(std::cout, epsilon);
    std::cout << std::endl;
    throw std::runtime_error("Assert Equals Failed");
  }
  return max;
}

void AbstractEncoder::setDefaultDevice(DeviceType type, int id)
{
  defaultDeviceType = type;
  defaultDeviceId = id;
}

Device AbstractEncoder::getDefaultDevice() const { return {defaultDeviceType, defaultDeviceId}; }

// This and the two methods below throw until an encoder with an adjustable scale overrides them,
// so a caller learns that its setting would have no effect.
void AbstractEncoder::setDefaultScale(double)
{
  throw std::runtime_error("setDefaultScale is not supported by this encoder");
}

double AbstractEncoder::getDefaultScale(int) const
{
  throw std::runtime_error("getDefaultScale is not supported by this encoder");
}

void AbstractEncoder::restoreDefaultScale()
{
  throw std::runtime_error("restoreDefaultScale is not supported by this encoder");
}

// Switching the noise off is accepted silently, since getDecryptAddedNoiseEnabled reports false
// here anyway; only a request to switch it on fails.
void AbstractEncoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  if (enabled)
    throw std::runtime_error("Enabling decrypt added noise not supported");
}

bool AbstractEncoder::getDecryptAddedNoiseEnabled() const { return false; }

void AbstractEncoder::setDecryptAddedNoisePrecision(int)
{
  throw std::runtime_error("Decrypt added noise precision not supported");
}

int AbstractEncoder::getDecryptAddedNoisePrecision() const
{
  throw std::runtime_error("Decrypt added noise precision not supported");
}

void AbstractEncoder::encode(AbstractPlaintext& dest, int value, int chainIndex) const
{
  // A single value is repeated in every slot, and the number of slots comes from the destination.
  // The explicit vector of doubles selects the double vector overload, so the call does not come
  // back to this one.
  encode(dest, std::vector<double>(dest.slotCount(), static_cast<double>(value)), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& dest, double value, int chainIndex) const
{
  encode(dest, std::vector<double>(dest.slotCount(), value), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& dest,
                             const std::complex<double>& value,
                             int chainIndex) const
{
  // Kept complex rather than narrowed to double, which would lose the imaginary part.
  encode(dest, std::vector<std::complex<double>>(dest.slotCount(), value), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& dest,
                             const std::vector<int>& values,
                             int chainIndex) const
{
  encode(dest, toDoubles(values), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& dest,
                             const std::vector<long>& values,
                             int chainIndex) const
{
  encode(dest, toDoubles(values), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& dest,
                             const AbstractMessage& message,
                             int chainIndex) const
{
  // The cast is to a reference, so a message of another class throws std::bad_cast instead of
  // yielding null.
  encode(dest, dynamic_cast<const VectorMessage&>(message).getValues(), chainIndex);
}

std::vector<int> AbstractEncoder::decodeInt(const AbstractPlaintext& src) const
{
  // Rounding is needed because decoded slots are doubles that may lie slightly off the integer:
  // 6.9999 must give 7, where a plain cast would give 6.
  return roundAll<int>(decodeDouble(src));
}

std::vector<long> AbstractEncoder::decodeLong(const AbstractPlaintext& src) const
{
  return roundAll<long>(decodeDouble(src));
}

// Common path of the encodeEncrypt forms. The type T selects the encode overload, so a single int
// or double is first spread over the slots of the temporary plaintext. chainIndex goes to encode
// alone; encrypt receives nothing but the finished plaintext.
template <typename T>
void AbstractEncoder::encodeEncryptThroughPlaintext(AbstractCiphertext& dest,
                                                    const T& value,
                                                    int chainIndex) const
{
  std::shared_ptr<AbstractPlaintext> plain = getHeContext().createAbstractPlain();
  encode(*plain, value, chainIndex);
  encrypt(dest, *plain);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& dest, int value, int chainIndex) const
{
  encodeEncryptThroughPlaintext(dest, value, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& dest,
                                    double value,
                                    int chainIndex) const
{
  encodeEncryptThroughPlaintext(dest, value, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& dest,
                                    const std::complex<double>& value,
                                    int chainIndex) const
{
  encodeEncryptThroughPlaintext(dest, value, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& dest,
                                    const std::vector<int>& values,
                                    int chainIndex) const
{
  // Converts first and continues in the double vector form, so integer lists are encrypted exactly
  // as the equal doubles would be.
  encodeEncrypt(dest, toDoubles(values), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& dest,
                                    const std::vector<long>& values,
                                    int chainIndex) const
{
  encodeEncrypt(dest, toDoubles(values), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& dest,
                                    const std::vector<double>& values,
                                    int chainIndex) const
{
  encodeEncryptThroughPlaintext(dest, values, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& dest,
                                    const std::vector<std::complex<double>>& values,
                                    int chainIndex) const
{
  encodeEncryptThroughPlaintext(dest, values, chainIndex);
}

std::vector<int> AbstractEncoder::decryptDecodeInt(const AbstractCiphertext& src) const
{
  // Rounds only after decryption and decoding, by the same rule as decodeInt, so both ways give
  // equal integers for equal slots.
  return roundAll<int>(decryptDecodeDouble(src));
}

std::vector<long> AbstractEncoder::decryptDecodeLong(const AbstractCiphertext& src) const
{
  return roundAll<long>(decryptDecodeDouble(src));
}

std::vector<double> AbstractEncoder::decryptDecodeDouble(const AbstractCiphertext& src) const
{
  // The plaintext lives only for this call; decrypt must fill it before decodeDouble reads it.
  std::shared_ptr<AbstractPlaintext> plain = getHeContext().createAbstractPlain();
  decrypt(*plain, src);
  return decodeDouble(*plain);
}

std::vector<std::complex<double>> AbstractEncoder::decryptDecodeComplex(
    const AbstractCiphertext& src) const
{
  std::shared_ptr<AbstractPlaintext> plain = getHeContext().createAbstractPlain();
  decrypt(*plain, src);
  // Differs from decryptDecodeDouble in this last step alone, which keeps the imaginary parts.
  return decodeComplex(*plain);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& src,
                                     const std::string& title,
                                     const std::vector<int>& expected,
                                     double epsilon,
                                     bool relative) const
{
  // The slots are decoded as complex although the expected values are real, so a stray imaginary
  // part counts as an error: 3 + 0.01i against 3 differs by 0.01.
  return assertEqualsHelper(title, decryptDecodeComplex(src), toComplex(expected), epsilon,
                            relative);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& src,
                                     const std::string& title,
                                     const std::vector<long>& expected,
                                     double epsilon,
                                     bool relative) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(src), toComplex(expected), epsilon,
                            relative);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& src,
                                     const std::string& title,
                                     const std::vector<double>& expected,
                                     double epsilon,
                                     bool relative) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(src), toComplex(expected), epsilon,
                            relative);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& src,
                                     const std::string& title,
                                     const std::vector<std::complex<double>>& expected,
                                     double epsilon,
                                     bool relative) const
{
  // The expected values are complex already and are compared without conversion.
  return assertEqualsHelper(title, decryptDecodeComplex(src), expected, epsilon, relative);
}

} // namespace vostrine
