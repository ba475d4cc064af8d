/*
 * Builds the general ciphertext operations out of the few that a backend supplies, such as add,
 * rotate, multiplyPlain and doClone. Scalar operations encode the scalar into a plaintext at this
 * ciphertext's device and chain index and pass it to a plaintext operation. The rotation sums
 * rotate a clone and add it back, and the get forms change a clone so that the operand keeps its
 * value. Other methods are plain defaults: some throw, others answer with a neutral value such as
 * false, null or -1.
 */
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractRotationSource.h"
#include "hebase/utils/TimerSection.h"

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/VostrineTimer.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vostrine {

// Prints in stages and stops at the first stage it cannot pass: header only for low verbosity, a
// short notice when the values cannot be decrypted here, otherwise the decrypted slots. Except at
// VERBOSITY_NONE, each way out ends the line.
void AbstractCiphertext::debugPrint(const std::string& title,
                                    Verbosity verbosity,
                                    std::ostream& out) const
{
  VostrineTimer timer("AbstractCiphertext::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  int items = slotreport::printHeaderItems(
      out, he, "CTile", title, getChainIndex(), getScale(), getCurrentDevice());
  if (verbosity == VERBOSITY_LOW) {
    out << std::endl;
    return;
  }
  // A mockup context skips both key checks below, so its values are printed even without a secret
  // key.
  const bool mock = he.getTraits().getIsMockup();
  if (he.isMultiParty() && !mock) {
    out << " MULTI KEY" << std::endl;
    return;
  }
  if (!he.hasSecretKey() && !mock) {
    out << " NO SECRET KEY" << std::endl;
    return;
  }
  if (mock)
    out << " (MOCKUP)" << std::endl;
  // This decrypts the whole ciphertext, so it must stay behind the multi-party and secret key
  // checks above.
  const std::vector<std::complex<double>> values =
      he.getEncoder()->decryptDecodeComplex(*this);
  const double max = slotreport::maxModulus(values);
  // items decides whether a separating comma is due. If the header printed nothing, the bit usage
  // goes without a comma but raises items to 1, so the max value after it still gets one.
  if (he.getTraits().getSupportsScaledEncoding()) {
    if (items++ > 0)
      out << ",";
    out << " bit usage=" << slotreport::logScale(getScale() * max);
  }
  if (items > 0)
    out << ",";
  out << " max value=";
  PrintUtils::printDouble(out, max);
  out << std::endl;
  PrintUtils::printComplexArray(out, values);
  out << std::endl;
}

void AbstractCiphertext::requireComplexSupport() const
{
  if (!he.getTraits().getSupportsComplexNumbers())
    throw std::runtime_error("HeContext does not support operations with complex numbers.");
}

// Encodes at the current chain index so that the plaintext fits this ciphertext. The encoder takes
// its device from its default setting, which therefore has to be set before encode is called.
template <typename T>
std::shared_ptr<AbstractPlaintext> AbstractCiphertext::encodedScalar(const T& scalar) const
{
  // Resolved at compile time: int and double scalars never ask for complex support, while a
  // complex one throws before anything is encoded.
  if constexpr (std::is_same_v<T, std::complex<double>>)
    requireComplexSupport();
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  const Device device = getCurrentDevice();
  enc->setDefaultDevice(device.first, device.second);
  std::shared_ptr<AbstractPlaintext> plain = he.createAbstractPlain();
  enc->encode(*plain, scalar, getChainIndex());
  return plain;
}

// The member pointer selects the plaintext operation, so adding, multiplying and raw multiplying
// share one encoding path. The timer section covers the encoding as well as the operation.
template <typename T>
void AbstractCiphertext::applyEncodedScalar(
    const char* section,
    const T& scalar,
    void (AbstractCiphertext::*apply)(const AbstractPlaintext&))
{
  TimerSection timer(section);
  (this->*apply)(*encodedScalar(scalar));
}

// The const counterpart of applyEncodedScalar: the chosen operation returns a new ciphertext and
// this one is left unchanged.
template <typename T>
std::shared_ptr<AbstractCiphertext> AbstractCiphertext::resultWithEncodedScalar(
    const char* section,
    const T& scalar,
    PlainResult result) const
{
  TimerSection timer(section);
  return (this->*result)(*encodedScalar(scalar));
}

void AbstractCiphertext::addScalar(int scalar)
{
  applyEncodedScalar("AbstractCiphertext::addScalar(int)", scalar,
                     &AbstractCiphertext::addPlain);
}

void AbstractCiphertext::addScalar(double scalar)
{
  applyEncodedScalar("AbstractCiphertext::addScalar(double)", scalar,
                     &AbstractCiphertext::addPlain);
}

// Throws std::runtime_error, with this ciphertext unchanged, if the context has no complex
// numbers; this holds even for a scalar whose imaginary part is zero.
void AbstractCiphertext::addScalar(const std::complex<double>& scalar)
{
  applyEncodedScalar("AbstractCiphertext::addScalar(complex)", scalar,
                     &AbstractCiphertext::addPlain);
}

void AbstractCiphertext::multiplyScalar(int scalar)
{
  applyEncodedScalar("AbstractCiphertext::multiplyScalar(int)", scalar,
                     &AbstractCiphertext::multiplyPlain);
}

void AbstractCiphertext::multiplyScalar(double scalar)
{
  applyEncodedScalar("AbstractCiphertext::multiplyScalar(double)", scalar,
                     &AbstractCiphertext::multiplyPlain);
}

void AbstractCiphertext::multiplyScalar(const std::complex<double>& scalar)
{
  applyEncodedScalar("AbstractCiphertext::multiplyScalar(complex)", scalar,
                     &AbstractCiphertext::multiplyPlain);
}

// Encodes exactly as multiplyScalar(double) does and differs only in ending in multiplyPlainRaw.
// Both report under the same timer section, so the timings do not tell them apart.
void AbstractCiphertext::multiplyScalarRaw(double scalar)
{
  applyEncodedScalar("AbstractCiphertext::multiplyScalar(double)", scalar,
                     &AbstractCiphertext::multiplyPlainRaw);
}

void AbstractCiphertext::multiplyScalarRaw(const std::complex<double>& scalar)
{
  applyEncodedScalar("AbstractCiphertext::multiplyScalar(complex)", scalar,
                     &AbstractCiphertext::multiplyPlainRaw);
}

// Multiplies each slot by i, turning a + bi into -b + ai. The support check comes first because
// the units are encoded here directly, without encodedScalar and its own check.
void AbstractCiphertext::multiplyImaginaryUnit()
{
  TimerSection timer("AbstractCiphertext::multiplyImaginaryUnit");
  requireComplexSupport();
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  const Device device = getCurrentDevice();
  enc->setDefaultDevice(device.first, device.second);
  std::shared_ptr<AbstractPlaintext> plain = he.createAbstractPlain();
  // One unit for each slot, since this goes through the vector form of encode and not the scalar
  // one.
  const std::vector<std::complex<double>> units(he.slotCount(), std::complex<double>(0, 1));
  enc->encode(*plain, units, getChainIndex());
  multiplyPlain(*plain);
}

// Uses (z + conj(z)) / 2 = Re(z): a slot holding 3 + 4i becomes 6 after the addition and 3 after
// the halving. Without complex support there is no imaginary part to remove, so the ciphertext is
// left untouched and no multiplication is spent.
void AbstractCiphertext::nullifyImaginaryPart()
{
  TimerSection timer("AbstractCiphertext::nullifyImaginaryPart");
  if (!he.getTraits().getSupportsComplexNumbers())
    return;
  // conjugate works in place, so it needs a clone; the original value is still wanted for the
  // addition.
  std::shared_ptr<AbstractCiphertext> conjugated = doClone();
  conjugated->conjugate();
  add(*conjugated);
  multiplyScalar(0.5);
}

void AbstractCiphertext::rescaleRaw() { rescale(); }

int AbstractCiphertext::getSize() const
{
  throw std::runtime_error("getSize operation not implemented for this class of ciphertext");
}

// Sums the rotations by 0 to n-1 when n is a power of two; see addRotatedCopies for other values.
void AbstractCiphertext::innerSum(int n) { innerSum(1, n, false); }

void AbstractCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  TimerSection timer("AbstractCiphertext::innerSum");
  addRotatedCopies(rot1, rot2, reverse);
}

// Doubles the covered range at each step: rot1 = 1 and rot2 = 8 rotate by 1, 2 and 4 and leave the
// sum of the rotations by 0 to 7. When rot2 / rot1 is not a power of two the sum runs past rot2,
// so rot2 = 6 gives the same eight terms. With rot1 >= rot2 nothing is added. reverse only flips
// the direction of the rotations.
void AbstractCiphertext::addRotatedCopies(int rot1, int rot2, bool reverse)
{
  if (rot1 <= 0 || rot2 <= 0)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // 64 bits so that doubling past the int range ends the loop.
  for (int64_t rot = rot1; rot < rot2; rot *= 2) {
    // The clone is taken anew in each round because it must hold the partial sum reached so far,
    // not the entry value.
    std::shared_ptr<AbstractCiphertext> rotated = doClone();
    // The cast cannot lose bits, as rot is below rot2, which is an int.
    const int offset = static_cast<int>(rot);
    rotated->rotate(reverse ? -offset : offset);
    add(*rotated);
  }
}

// Default for a ciphertext that stays on the CPU: the request is ignored and getCurrentDevice goes
// on answering CPU 0. A backend that moves data has to override both together.
void AbstractCiphertext::toDevice(DeviceType, int) {}

Device AbstractCiphertext::getCurrentDevice() const { return {DEVICE_CPU, 0}; }

void AbstractCiphertext::remod(int)
{
  throw std::runtime_error("remod operation not implemented for this class of ciphertext");
}

// Replaces the value by the sum of its rotations by 0 to n-1, reading the binary digits of n from
// the top. Each digit doubles the number of terms, and a 1 digit adds one more. For n = 6 (binary
// 110) covered goes 1, 2, 3, 6, with rotations by 1, 1 and 3. For n = 1, zero or a negative n the
// ciphertext stays as it is.
void AbstractCiphertext::sumExpBySquaringLeftToRight(int n)
{
  TimerSection timer("AbstractCiphertext::sumExpBySquaringLeftToRight");
  if (n == 0) {
    std::cout << "sumExpBySquaringLeftToRight() finished with " << 0 << " rotations"
              << std::endl;
    return;
  }
  if (n < 0)
    return;
  // Finds the position of the highest set bit, for example 2 for n = 6. That digit is already
  // accounted for by covered = 1, so the loop below starts one lower.
  int topDigit = 0;
  while ((n >> (topDigit + 1)) != 0)
    ++topDigit;
  // This ciphertext holds S(covered): the sum of the entry value rotated by
  // 0 .. covered-1.
  const std::shared_ptr<AbstractCiphertext> original = doClone();
  int covered = 1;
  for (int digit = topDigit - 1; digit >= 0; --digit) {
    // S(covered) rotated by covered holds the terms covered to 2 * covered - 1, so adding it gives
    // S(2 * covered).
    std::shared_ptr<AbstractCiphertext> shifted = doClone();
    shifted->rotate(covered);
    add(*shifted);
    covered *= 2;
    if ((n >> digit) & 1) {
      // Rotating by one shifts the terms to 1 .. covered, and the original fills the freed place
      // 0.
      rotate(1);
      add(*original);
      ++covered;
    }
  }
}

// Computes the same sum as the left-to-right form but reads the digits of n from the bottom, so
// that every rotation is by a power of two. For n = 6 it rotates by 1 and 2 to reach four terms,
// then places the two terms kept in acc behind them with a rotation by 4. Below 2 there is nothing
// to add.
void AbstractCiphertext::sumExpBySquaringRightToLeft(int n)
{
  TimerSection timer("AbstractCiphertext::sumExpBySquaringRightToLeft");
  if (n < 2)
    return;
  // acc sums the blocks of the low digits consumed so far.
  std::shared_ptr<AbstractCiphertext> acc;
  // At the top of each round this ciphertext holds S(blockSize), and acc, if set, holds S(n mod
  // blockSize).
  int blockSize = 1;
  for (int remaining = n;; remaining /= 2) {
    if (remaining % 2 == 1) {
      if (!acc) {
        acc = doClone();
      } else {
        // The current block takes the first blockSize places and the terms gathered so far move
        // behind it. For n = 7, in the second round, S(2) plus S(1) rotated by 2 gives S(3).
        std::shared_ptr<AbstractCiphertext> combined = doClone();
        acc->rotate(blockSize);
        combined->add(*acc);
        acc = combined;
      }
    }
    std::shared_ptr<AbstractCiphertext> shifted = doClone();
    shifted->rotate(blockSize);
    add(*shifted);
    blockSize *= 2;
    // At 2 or 3 only the top digit is left. Its block is this ciphertext after the doubling just
    // done, so it must not go into acc as well.
    if (remaining <= 3)
      break;
  }
  // acc is empty when n is a power of two, and the doublings alone are then the full result.
  if (acc) {
    acc->rotate(blockSize);
    add(*acc);
  }
}

// Leaves the encrypted data alone and changes only the scale by which decoding divides: dividing
// the scale by 4 makes the decoded values four times as large. No multiplication takes place and
// the chain index stays the same.
void AbstractCiphertext::multiplyByChangingScale(double factor)
{
  TimerSection timer("AbstractCiphertext::multiplyByChangingScale");
  // Zero or NaN would leave an infinite or NaN scale behind.
  if (factor == 0 || std::isnan(factor))
    throw std::invalid_argument("multiplyByChangingScale: factor must be a non-zero number");
  setScale(getScale() / factor);
}

// With this default encryptZeroIfTransparent does nothing; a backend that can produce transparent
// ciphertexts has to override it.
bool AbstractCiphertext::isTransparent() const { return false; }

// Adds a fresh encryption of zero, which keeps the message but makes the ciphertext depend on
// encryption randomness. The zero is made at the same scale and chain index so that the two can be
// added.
void AbstractCiphertext::encryptZeroIfTransparent()
{
  TimerSection timer("AbstractCiphertext::encryptZeroIfTransparent");
  if (!isTransparent())
    return;
  // A nested section, so that the calls that really encrypt can be timed apart from those that
  // return early.
  TimerSection inner("AbstractCiphertext::encryptZeroIfTransparent - isTransparent True");
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  enc->setDefaultScale(getScale());
  std::shared_ptr<AbstractCiphertext> zero = he.createAbstractCipher();
  enc->encodeEncrypt(*zero, 0, getChainIndex());
  add(*zero);
}

int64_t AbstractCiphertext::getEstimatedMemoryUsageBytes() const { return -1; }

// ----- Out-of-place forms -----

namespace {

/// A clone of c changed by op: the default of the out-of-place forms.
template <typename Op>
std::shared_ptr<AbstractCiphertext> changedClone(const AbstractCiphertext& c, const Op& op)
{
  // Only the clone is changed, so an operand captured by op may be the very ciphertext being
  // cloned, as in x.getAdd(x).
  std::shared_ptr<AbstractCiphertext> result = c.doClone();
  op(*result);
  return result;
}

/// For each output o, the sum of product(inputs[j], weights[o * terms + j])
/// added left to right, each sum made not transparent after every addition:
/// the default of the sums of products made at once.
template <typename Weight, typename Product>
std::vector<std::shared_ptr<AbstractCiphertext>> sumsByLoop(
    const std::vector<const AbstractCiphertext*>& inputs,
    const std::vector<const Weight*>& weights,
    const Product& product)
{
  const size_t terms = inputs.size();
  // The zero test must come first, since a remainder by zero is undefined. Weights lie output
  // after output: 3 inputs and 6 weights give 2 sums, the second using weights 3 to 5. An empty
  // weights list with some inputs gives an empty result.
  if (terms == 0 || weights.size() % terms != 0)
    throw std::invalid_argument("The weights do not fit the inputs");
  std::vector<std::shared_ptr<AbstractCiphertext>> sums(weights.size() / terms);
  for (size_t o = 0; o < sums.size(); ++o) {
    // Starting from the first product saves making a zero ciphertext. With a single term the inner
    // loop never runs, so the sum is exactly what product returned.
    sums[o] = product(*inputs[0], *weights[o * terms]);
    for (size_t j = 1; j < terms; ++j) {
      sums[o]->add(*product(*inputs[j], *weights[o * terms + j]));
      sums[o]->encryptZeroIfTransparent();
    }
  }
  return sums;
}

} // namespace

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getAdd(
    const AbstractCiphertext& other) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.add(other); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getAddRaw(
    const AbstractCiphertext& other) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.addRaw(other); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getSub(
    const AbstractCiphertext& other) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.sub(other); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getSubRaw(
    const AbstractCiphertext& other) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.subRaw(other); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getMultiply(
    const AbstractCiphertext& other) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.multiply(other); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getMultiplyRaw(
    const AbstractCiphertext& other) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.multiplyRaw(other); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getAddPlain(
    const AbstractPlaintext& plain) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.addPlain(plain); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getAddPlainRaw(
    const AbstractPlaintext& plain) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.addPlainRaw(plain); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getSubPlain(
    const AbstractPlaintext& plain) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.subPlain(plain); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getSubPlainRaw(
    const AbstractPlaintext& plain) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.subPlainRaw(plain); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getMultiplyPlain(
    const AbstractPlaintext& plain) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.multiplyPlain(plain); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getMultiplyPlainRaw(
    const AbstractPlaintext& plain) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.multiplyPlainRaw(plain); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getSquare() const
{
  return changedClone(*this, [](AbstractCiphertext& c) { c.square(); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getSquareRaw() const
{
  return changedClone(*this, [](AbstractCiphertext& c) { c.squareRaw(); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getNegate() const
{
  return changedClone(*this, [](AbstractCiphertext& c) { c.negate(); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getConjugate() const
{
  return changedClone(*this, [](AbstractCiphertext& c) { c.conjugate(); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getRescale() const
{
  return changedClone(*this, [](AbstractCiphertext& c) { c.rescale(); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getAddScalar(double scalar) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.addScalar(scalar); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getAddScalar(
    const std::complex<double>& scalar) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.addScalar(scalar); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getMultiplyScalar(int scalar) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.multiplyScalar(scalar); });
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getMultiplyScalarRaw(double scalar) const
{
  return changedClone(*this, [&](AbstractCiphertext& c) { c.multiplyScalarRaw(scalar); });
}

void AbstractCiphertext::countCopy() const {}

// Null means that no rotation source is available, so callers must test the result before using
// it.
std::shared_ptr<const AbstractRotationSource> AbstractCiphertext::makeRotationSource() const
{
  return nullptr;
}

bool AbstractCiphertext::addsInPlaceSafely(const AbstractCiphertext&) const { return false; }

bool AbstractCiphertext::sumsPlainProductsAtOnce(const AbstractPlaintext&) const { return false; }

// This object only supplies the implementation; the operands all come from the two vectors. The
// unnamed flag has no effect in this default.
std::vector<std::shared_ptr<AbstractCiphertext>> AbstractCiphertext::getPlainProductSumsRaw(
    const std::vector<const AbstractCiphertext*>& inputs,
    const std::vector<const AbstractPlaintext*>& weights,
    bool) const
{
  return sumsByLoop(inputs, weights, [](const AbstractCiphertext& x, const AbstractPlaintext& w) {
    std::shared_ptr<AbstractCiphertext> made = x.getMultiplyPlainRaw(w);
    // Needed on the product itself, because the first one starts a sum without passing the check
    // that sumsByLoop makes after each addition.
    made->encryptZeroIfTransparent();
    return made;
  });
}

bool AbstractCiphertext::sumsProductsAtOnce(const AbstractCiphertext&) const { return false; }

// Takes its weights in the same order as getPlainProductSumsRaw and throws std::invalid_argument
// on the same misfits.
std::vector<std::shared_ptr<AbstractCiphertext>> AbstractCiphertext::getProductSumsRaw(
    const std::vector<const AbstractCiphertext*>& inputs,
    const std::vector<const AbstractCiphertext*>& weights,
    bool) const
{
  return sumsByLoop(inputs, weights, [](const AbstractCiphertext& x, const AbstractCiphertext& w) {
    return x.getMultiplyRaw(w);
  });
}

// Encodes first and lets getAddPlain make the result, whereas getAddScalar clones first and then
// changes the clone. A backend whose getAddPlain writes straight into a new object thereby avoids
// the copy.
std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getAddEncodedScalar(double scalar) const
{
  return resultWithEncodedScalar("AbstractCiphertext::addScalar(double)", scalar,
                                 &AbstractCiphertext::getAddPlain);
}

std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getAddEncodedScalar(
    const std::complex<double>& scalar) const
{
  return resultWithEncodedScalar("AbstractCiphertext::addScalar(complex)", scalar,
                                 &AbstractCiphertext::getAddPlain);
}

// The raw product by the encoded scalar, made by getMultiplyPlainRaw without changing this
// ciphertext.
std::shared_ptr<AbstractCiphertext> AbstractCiphertext::getMultiplyRawByEncodedScalar(
    double scalar) const
{
  return resultWithEncodedScalar("AbstractCiphertext::multiplyScalar(double)", scalar,
                                 &AbstractCiphertext::getMultiplyPlainRaw);
}

// Goes through setChainIndex(int), which is left to deal with an index that would fall too low.
void AbstractCiphertext::reduceChainIndex() { setChainIndex(getChainIndex() - 1); }

// Takes over the chain index alone; the scale of other is not looked at.
void AbstractCiphertext::setChainIndex(const AbstractCiphertext& other)
{
  setChainIndex(other.getChainIndex());
}

} // namespace vostrine
