/*
 * Runs operations on two ciphertexts side by side, one from each half of a debug context, and
 * checks by decryption that they still agree. Most operations pass through onBoth, withCipher or
 * withPlain, which apply the step to both halves and then call verifyAndLog. That appends the
 * operation's name to the log and compares the real parts slot by slot; a gap above the context's
 * threshold prints a report with the log and throws. Queries such as scale and chain index are
 * answered by the first half. The two copy methods bring the halves back together by re-encrypting
 * one from the other.
 */
#include "hebase/mockup/DebugCiphertext.h"

#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/impl/BackendOperand.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugHalves.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vostrine {

namespace {

using Complex = std::complex<double>;

void requireReadable(const std::istream& in)
{
  // A short read may only set the stream's fail state without throwing, so load calls this after
  // each half.
  if (!in)
    throw std::runtime_error("DebugCiphertext: failed reading a ciphertext from the stream");
}

/// The larger of the differences of the real and of the imaginary parts; NaN
/// when either is NaN, so that it fails every threshold.
/// log2(x * scale) truncated toward zero; 0 where it is not a finite number
/// (x * scale zero, negative, NaN or infinite).
int usedBits(double x, double scale)
{
  const double v = x * scale;
  // Written as a negation so that NaN is caught as well as zero and negative products.
  if (!(v > 0) || !std::isfinite(v))
    return 0;
  // With x = 0.5 and scale 1024 the product is 512, giving 9; a product of 1000 also gives 9. A
  // product below 1 gives zero or a negative count: 0.25 gives -2.
  return static_cast<int>(std::trunc(std::log2(v)));
}

// The floor at zero means that an error smaller than one scaled unit costs no bits, instead of
// adding to the good ones.
int loweredBits(double x, double scale) { return std::max(0, usedBits(x, scale)); }

/// Sums over the slots of the errors between two decodings and, for scaled
/// encodings, of the bits used by the first and still correct.
struct ErrorSummary
{
  // These are running sums; debugPrint divides them by the number of slots compared.
  double complexError = 0, realError = 0, imagError = 0;
  double usedComplex = 0, goodComplex = 0;
  double usedReal = 0, goodReal = 0;
  double usedImag = 0, goodImag = 0;

  // Takes the first half's value a as the reference for used bits; good bits are those left after
  // subtracting the bits of the error. For a = 3+4i, b = 3+3.5i and scale 1024, the complex value
  // uses 12 bits (5120) and the error takes 9 (512), leaving 3 good. The real part has no error
  // and keeps all its 11 bits, while the imaginary part keeps 3 of 12.
  void add(const Complex& a, const Complex& b, double scale)
  {
    const Complex d = a - b;
    const double ce = std::hypot(d.real(), d.imag());
    const double re = std::abs(d.real());
    const double ie = std::abs(d.imag());
    complexError += ce;
    realError += re;
    imagError += ie;
    const int complexBits = usedBits(std::hypot(a.real(), a.imag()), scale);
    const int realBits = usedBits(std::abs(a.real()), scale);
    const int imagBits = loweredBits(std::abs(a.imag()), scale);
    usedComplex += complexBits;
    goodComplex += complexBits - loweredBits(ce, scale);
    usedReal += realBits;
    goodReal += realBits - loweredBits(re, scale);
    usedImag += imagBits;
    goodImag += imagBits - loweredBits(ie, scale);
  }
};

} // namespace

// Takes over the two pointers without comparing what they hold; the first comparison happens after
// the first operation. Neither may be null, since the other methods dereference both unchecked.
DebugCiphertext::DebugCiphertext(const DebugContext& he,
                                 std::shared_ptr<AbstractCiphertext> c1,
                                 std::shared_ptr<AbstractCiphertext> c2)
    : AbstractCiphertext(he), debugContext(he), c1(std::move(c1)), c2(std::move(c2))
{}

// The halves are cloned, not shared, because operations change them in place and would otherwise
// alter src as well.
DebugCiphertext::DebugCiphertext(const DebugCiphertext& src)
    : AbstractCiphertext(src),
      debugContext(src.debugContext),
      c1(src.c1->doClone()),
      c2(src.c2->doClone())
{}

DebugCiphertext::~DebugCiphertext() = default;

std::shared_ptr<AbstractCiphertext> DebugCiphertext::doClone() const
{
  return std::make_shared<DebugCiphertext>(*this);
}

void DebugCiphertext::countCopy() const
{
  c1->countCopy();
  c2->countCopy();
}

void DebugCiphertext::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  // Leaves before the decryptions below, so a silent call stays cheap.
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DebugCiphertext", title);
  c1->debugPrint("c1: " + title, verbosity, out);
  c2->debugPrint("c2: " + title, verbosity, out);

  // Both halves are decrypted here with no test for a secret key, unlike in assertSimilar.
  const std::vector<Complex> a = debugContext.getH1().getEncoder()->decryptDecodeComplex(*c1);
  const std::vector<Complex> b = debugContext.getH2().getEncoder()->decryptDecodeComplex(*c2);
  // Only the slots both halves decoded are compared.
  const size_t n = std::min({static_cast<size_t>(std::max(0, slotCount())), a.size(), b.size()});
  // Without scaled encoding there is no scale to measure bits against, so 1.0 is passed on and the
  // line of bit counts is left out.
  const bool scaled = debugContext.getH1().getTraits().getSupportsScaledEncoding();
  const double scale = scaled ? getScale() : 1.0;
  ErrorSummary sum;
  for (size_t i = 0; i < n; ++i)
    sum.add(a[i], b[i], scale);

  const double count = static_cast<double>(n);
  out << "Mean abs error complex/real/imag        (" << title << "): "
      << sum.complexError / count << "/" << sum.realError / count << "/"
      << sum.imagError / count << std::endl;
  if (scaled)
    out << "Mean (used/good) bits complex/real/imag (" << title << "): ("
        << sum.usedComplex / count << "/" << sum.goodComplex / count << ")/("
        << sum.usedReal / count << "/" << sum.goodReal / count << ")/("
        << sum.usedImag / count << "/" << sum.goodImag / count << ")" << std::endl;
}

std::streamoff DebugCiphertext::save(std::ostream& out) const
{
  return debughalves::saveBoth(out, *c1, *c2);
}

std::streamoff DebugCiphertext::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Both halves are read into new objects and swapped in only after both reads succeed, so a
  // failed read leaves the current pair intact and matched.
  std::shared_ptr<AbstractCiphertext> loaded1 =
      debughalves::onDeviceOf(debugContext.getH1().createAbstractCipher(), *c1);
  std::shared_ptr<AbstractCiphertext> loaded2 =
      debughalves::onDeviceOf(debugContext.getH2().createAbstractCipher(), *c2);
  loaded1->load(in);
  requireReadable(in);
  loaded2->load(in);
  requireReadable(in);
  c1 = std::move(loaded1);
  c2 = std::move(loaded2);
  // The byte count is taken before the check. A stored pair that has diverged makes load throw
  // once the new halves are already in place.
  const std::streamoff read = in.tellg() - start;
  verifyAndLog("load");
  return read;
}

void DebugCiphertext::onBoth(const std::string& name,
                             const std::function<void(AbstractCiphertext&)>& op)
{
  // op is called once per half and has to change its argument in place; a returned result would be
  // lost.
  op(*c1);
  op(*c2);
  verifyAndLog(name);
}

void DebugCiphertext::withCipher(const std::string& name,
                                 const AbstractCiphertext& other,
                                 CipherOp op)
{
  // Pairs first half with first half and second with second. Calling through the member pointer is
  // still virtual, so each half runs its own backend's version of the operation.
  const DebugCiphertext& o = backendOperand<const DebugCiphertext>(debugContext, other);
  ((*c1).*op)(*o.c1);
  ((*c2).*op)(*o.c2);
  verifyAndLog(name);
}

void DebugCiphertext::withPlain(const std::string& name,
                                const AbstractPlaintext& plain,
                                PlainOp op)
{
  // Same pairing as in withCipher, with the plaintext's two halves as operands.
  const DebugPlaintext& p = backendOperand<const DebugPlaintext>(debugContext, plain);
  ((*c1).*op)(*p.getP1());
  ((*c2).*op)(*p.getP2());
  verifyAndLog(name);
}

void DebugCiphertext::add(const AbstractCiphertext& other)
{
  withCipher("add", other, &AbstractCiphertext::add);
}

void DebugCiphertext::addRaw(const AbstractCiphertext& other)
{
  // The raw operation is passed on as raw, so it is the halves' raw code that gets compared, not
  // that of add. The other raw variants taking an operand do the same.
  withCipher("addRaw", other, &AbstractCiphertext::addRaw);
}

void DebugCiphertext::sub(const AbstractCiphertext& other)
{
  withCipher("sub", other, &AbstractCiphertext::sub);
}

void DebugCiphertext::subRaw(const AbstractCiphertext& other)
{
  withCipher("subRaw", other, &AbstractCiphertext::subRaw);
}

void DebugCiphertext::multiply(const AbstractCiphertext& other)
{
  withCipher("multiply", other, &AbstractCiphertext::multiply);
}

void DebugCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  withCipher("multiplyRaw", other, &AbstractCiphertext::multiplyRaw);
}

void DebugCiphertext::addPlain(const AbstractPlaintext& plain)
{
  withPlain("addPlain", plain, &AbstractCiphertext::addPlain);
}

void DebugCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  withPlain("addPlainRaw", plain, &AbstractCiphertext::addPlainRaw);
}

void DebugCiphertext::subPlain(const AbstractPlaintext& plain)
{
  withPlain("subPlain", plain, &AbstractCiphertext::subPlain);
}

void DebugCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  withPlain("subPlainRaw", plain, &AbstractCiphertext::subPlainRaw);
}

void DebugCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  withPlain("multiplyPlain", plain, &AbstractCiphertext::multiplyPlain);
}

void DebugCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  withPlain("multiplyPlainRaw", plain, &AbstractCiphertext::multiplyPlainRaw);
}

void DebugCiphertext::square()
{
  onBoth("square", [](AbstractCiphertext& c) { c.square(); });
}

void DebugCiphertext::squareRaw()
{
  onBoth("squareRaw", [](AbstractCiphertext& c) { c.squareRaw(); });
}

void DebugCiphertext::addScalar(int scalar)
{
  // The lambda captures the scalar with its own type, so both halves resolve to the int overload.
  // The log text is the same as for the double overload, whereas multiplyScalar logs a separate
  // name for each.
  onBoth("addScalar", [scalar](AbstractCiphertext& c) { c.addScalar(scalar); });
}

void DebugCiphertext::addScalar(double scalar)
{
  onBoth("addScalar", [scalar](AbstractCiphertext& c) { c.addScalar(scalar); });
}

void DebugCiphertext::multiplyScalar(int scalar)
{
  onBoth("multiplyScalar-int", [scalar](AbstractCiphertext& c) { c.multiplyScalar(scalar); });
}

void DebugCiphertext::multiplyScalar(double scalar)
{
  onBoth("multiplyScalar-double",
         [scalar](AbstractCiphertext& c) { c.multiplyScalar(scalar); });
}

void DebugCiphertext::relinearize()
{
  onBoth("relinearize", [](AbstractCiphertext& c) { c.relinearize(); });
}

void DebugCiphertext::rescale()
{
  onBoth("rescale", [](AbstractCiphertext& c) { c.rescale(); });
}

void DebugCiphertext::rescaleRaw()
{
  onBoth("rescaleRaw", [](AbstractCiphertext& c) { c.rescaleRaw(); });
}

void DebugCiphertext::setScale(double scale)
{
  // The value goes into the log text with six decimals, so a scale of 1024 appears as "set scale
  // 1024.000000".
  onBoth("set scale " + std::to_string(scale),
         [scale](AbstractCiphertext& c) { c.setScale(scale); });
}

// Speaks for the first half only; the second may hold another scale.
double DebugCiphertext::getScale() const { return c1->getScale(); }

void DebugCiphertext::conjugate() { conjugateRaw(); }

void DebugCiphertext::conjugateRaw()
{
  onBoth("conjugate", [](AbstractCiphertext& c) { c.conjugate(); });
}

void DebugCiphertext::negate()
{
  onBoth("negate", [](AbstractCiphertext& c) { c.negate(); });
}

void DebugCiphertext::rotate(int n)
{
  // The step count is part of the logged name, so the log shows which rotations led to a
  // divergence.
  onBoth("rotate " + std::to_string(n), [n](AbstractCiphertext& c) { c.rotate(n); });
}

void DebugCiphertext::setChainIndex(int chainIndex)
{
  onBoth("setChainIndex", [chainIndex](AbstractCiphertext& c) { c.setChainIndex(chainIndex); });
}

// Also the index at which both copy methods re-encrypt.
int DebugCiphertext::getChainIndex() const { return c1->getChainIndex(); }

void DebugCiphertext::remod(int chainIndex) { c1->remod(chainIndex); }

int DebugCiphertext::slotCount() const { return debugContext.slotCount(); }

void DebugCiphertext::multiplyByChangingScale(double factor)
{
  onBoth("multiplyByChangingScale",
         [factor](AbstractCiphertext& c) { c.multiplyByChangingScale(factor); });
}

bool DebugCiphertext::isEmpty() const { return c1->isEmpty(); }

bool DebugCiphertext::isTransparent() const { return c1->isTransparent(); }

void DebugCiphertext::verifyAndLog(const std::string& name)
{
  // Logged before the check, so that a failing operation is itself the last entry of the printed
  // log.
  addToLog(name);
  assertSimilar("After operation " + name);
}

// Adds one line per operation; the text is printed only by reportDivergence.
void DebugCiphertext::addToLog(const std::string& text) { operationLog += text + "\n"; }

void DebugCiphertext::assertSimilar(const std::string& text) const
{
  const double eps = debugContext.getEps();
  // A negative threshold turns checking off and saves two decryptions per operation. Zero keeps it
  // on and demands equal values.
  if (eps < 0)
    return;
  const HeContext& h1 = debugContext.getH1();
  const HeContext& h2 = debugContext.getH2();
  // Comparing needs both halves decrypted. Without the keys the operation still stands, with only
  // a warning each time.
  if (!h1.hasSecretKey() || !h2.hasSecretKey()) {
    std::cout << "Warn: contexts don't have a secret key" << std::endl;
    return;
  }
  std::shared_ptr<AbstractEncoder> encoder1 = h1.getEncoder();
  std::shared_ptr<AbstractEncoder> encoder2 = h2.getEncoder();
  // Noise added while decrypting would look like a difference between the halves.
  encoder1->setDecryptAddedNoiseEnabled(false);
  // Real parts only: a difference in the imaginary parts alone is not a divergence.
  const std::vector<double> values1 = encoder1->decryptDecodeDouble(*c1);
  const std::vector<double> values2 = encoder2->decryptDecodeDouble(*c2);
  // The loops below index both vectors by the first one's length, so unequal lengths have to stop
  // here.
  if (values1.size() != values2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");

  // Printed before the comparison, so the profiles also appear for the operation that then fails.
  if (debugContext.getVerbose()) {
    std::vector<double> diff(values1.size());
    for (size_t i = 0; i < diff.size(); ++i)
      diff[i] = values1[i] - values2[i];
    std::cout << text << std::endl;
    PrintUtils::printDoubleArrayProfile(std::cout, "c1", values1);
    PrintUtils::printDoubleArrayProfile(std::cout, "c2", values2);
    PrintUtils::printDoubleArrayProfile(std::cout, "diff", diff);
  }

  for (size_t i = 0; i < values1.size(); ++i) {
    // The difference is absolute, not relative to the values. With a threshold of 0.001, 2.0
    // against 2.0005 passes and 2.0 against 2.01 fails, so data of large magnitude needs a larger
    // threshold. The first failing slot ends the check.
    const double d = std::abs(values1[i] - values2[i]);
    // Written so that a NaN difference fails too.
    if (d <= eps)
      continue;
    // The details have to be printed before the throw, because the exception carries only a fixed
    // text.
    reportDivergence(i, values1[i], values2[i], d);
    throw std::runtime_error("DebugCiphertext verification error");
  }
}

void DebugCiphertext::reportDivergence(size_t slot, double v1, double v2, double diff) const
{
  std::ostream& out = std::cout;
  out << "DebugCiphertext verification error:" << std::endl;
  c1->debugPrint("c1", VERBOSITY_REGULAR, out);
  c2->debugPrint("c2", VERBOSITY_REGULAR, out);
  out << std::endl;
  out << "Operation log (beta):" << std::endl;
  out << operationLog << std::endl;
  out << "Slot: " << slot << std::endl;
  out << "c1 value: " << v1 << std::endl;
  out << "c2 value: " << v2 << std::endl;
  out << "Difference: " << diff << std::endl;
  out << "Difference threshold: " << debugContext.getEps() << std::endl;
}

double DebugCiphertext::getMeanAbsoluteError() const
{
  // Measures drift without judging it: the threshold is not consulted, so this works with checking
  // turned off too. Only real parts count, and both halves must be decryptable. Values {1, 2}
  // against {1.5, 2} give 0.25.
  const std::vector<double> values1 =
      debugContext.getH1().getEncoder()->decryptDecodeDouble(*c1);
  const std::vector<double> values2 =
      debugContext.getH2().getEncoder()->decryptDecodeDouble(*c2);
  if (values1.size() != values2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  double sum = 0;
  for (size_t i = 0; i < values1.size(); ++i)
    sum += std::abs(values1[i] - values2[i]);
  return sum / static_cast<double>(values1.size());
}

void DebugCiphertext::copyFirstToSecond()
{
  // Complex decoding keeps the imaginary parts, which assertSimilar does not compare.
  const std::vector<Complex> values =
      debugContext.getH1().getEncoder()->decryptDecodeComplex(*c1);
  // c2 is overwritten with a new encryption at the first half's chain index, which discards the
  // error it had gathered. Nothing is logged or verified here.
  debugContext.getH2().getEncoder()->encodeEncrypt(*c2, values, c1->getChainIndex());
}

void DebugCiphertext::copySecondToFirst()
{
  // One encoder is kept for the whole method, because the default scale set on it has to apply to
  // the encryption at the end; a second getEncoder call might return an object without that
  // setting.
  std::shared_ptr<AbstractEncoder> encoder1 = debugContext.getH1().getEncoder();
  // Makes the new c1 keep its present scale. It is read now, while c1 still holds the old
  // ciphertext.
  if (debugContext.getTraits().getSupportsScaledEncoding())
    encoder1->setDefaultScale(c1->getScale());
  const std::vector<Complex> values =
      debugContext.getH2().getEncoder()->decryptDecodeComplex(*c2);
  // The chain index is read before the call begins to overwrite c1, so the replacement is
  // requested at the level c1 had.
  encoder1->encodeEncrypt(*c1, values, c1->getChainIndex());
}

} // namespace vostrine
