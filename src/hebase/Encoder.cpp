/*
 * Checks what callers hand in, then passes the work to a backend encoder taken from the context.
 * Calls that touch a tile run it through own(), which refuses an uninitialised or foreign context,
 * and chain indexes go through validateChainIndex() first. The encode overloads meet in
 * encodeValidated() and the encodeEncrypt overloads in encodeEncryptValidated(), so their checks
 * live in one place each. Decoding, encryption and decryption unwrap the checked tiles and call
 * the backend directly. printErrorStats() is the exception that computes here, from values the
 * backend has decrypted.
 */
#include "hebase/Encoder.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/utils/Assert.h"

#include <cmath>
#include <stdexcept>
#include <typeinfo>

namespace vostrine {

// The context is kept by reference, so it must outlive this object.
Encoder::Encoder(const HeContext& he) : he(he), encoder(he.getEncoder())
{
  // The context's default device is read once, here, and handed to the backend encoder;
  // setDefaultDevice() replaces it for this encoder without writing to the context.
  const Device device = he.getDefaultDevice();
  encoder->setDefaultDevice(device.first, device.second);
}

void Encoder::setDefaultDevice(DeviceType type, int id) { encoder->setDefaultDevice(type, id); }

Device Encoder::getDefaultDevice() const { return encoder->getDefaultDevice(); }

void Encoder::setDefaultScale(double scale) { encoder->setDefaultScale(scale); }

void Encoder::restoreDefaultScale() { encoder->restoreDefaultScale(); }

double Encoder::getDefaultScale(int chainIndex) const
{
  // The index is resolved first, so -1 asks for the scale at the top chain index where the context
  // supports explicit indexes.
  return encoder->getDefaultScale(validateChainIndex(chainIndex));
}

void Encoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  encoder->setDecryptAddedNoiseEnabled(enabled);
}

bool Encoder::getDecryptAddedNoiseEnabled() const
{
  return encoder->getDecryptAddedNoiseEnabled();
}

void Encoder::setDecryptAddedNoisePrecision(int precision)
{
  encoder->setDecryptAddedNoisePrecision(precision);
}

int Encoder::getDecryptAddedNoisePrecision() const
{
  return encoder->getDecryptAddedNoisePrecision();
}

// TileT is deduced with its constness, so a const tile comes back const and a destination stays
// writable. Returning the same reference lets callers nest the check inside the argument list of a
// backend call.
template <typename TileT>
TileT& Encoder::own(TileT& tile) const
{
  // Every operation on a tile passes here first.
  he.validateInit();
  // Runs after validateInit(), so an uninitialised context is reported as such even when the tile
  // also belongs to another context.
  he.validateSameContext(tile.getHeContext());
  return tile;
}

int Encoder::validateChainIndex(int chainIndex) const
{
  he.validateInit();
  // Without explicit indexes the argument is ignored rather than checked: 7 gives -1 here just as
  // -1 does.
  if (!he.getTraits().getSupportsExplicitChainIndices())
    return -1;
  const int top = he.getTopChainIndex();
  // With a top index of 5, the values -1 to 5 pass, while -2 and 6 throw.
  if (chainIndex < -1 || chainIndex > top)
    throw std::invalid_argument("Illegal chain index value " + std::to_string(chainIndex) +
                                " where max=" + std::to_string(top));
  // Only -1 is replaced: with a top index of 5 it becomes 5, while 0 stays 0 and means the lowest
  // index.
  return chainIndex == -1 ? top : chainIndex;
}

template <typename T>
void Encoder::encodeValidated(PTile& dest, const T& value, int chainIndex) const
{
  // C++ does not fix the order in which these arguments are evaluated, so either check may throw
  // first when both the tile and the index are bad. Both finish before the backend is entered, so
  // a refused call leaves dest as it was. The type T selects the backend overload.
  encoder->encode(own(dest).getAbstractPlaintext(), value, validateChainIndex(chainIndex));
}

void Encoder::encode(PTile& dest, int value, int chainIndex) const
{
  encodeValidated(dest, value, chainIndex);
}

void Encoder::encode(PTile& dest, double value, int chainIndex) const
{
  encodeValidated(dest, value, chainIndex);
}

void Encoder::encode(PTile& dest, const std::complex<double>& value, int chainIndex) const
{
  encodeValidated(dest, value, chainIndex);
}

void Encoder::encode(PTile& dest, const std::vector<int>& values, int chainIndex) const
{
  encodeValidated(dest, values, chainIndex);
}

void Encoder::encode(PTile& dest, const std::vector<long>& values, int chainIndex) const
{
  encodeValidated(dest, values, chainIndex);
}

void Encoder::encode(PTile& dest, const std::vector<double>& values, int chainIndex) const
{
  encodeValidated(dest, values, chainIndex);
}

void Encoder::encode(PTile& dest,
                     const std::vector<std::complex<double>>& values,
                     int chainIndex) const
{
  encodeValidated(dest, values, chainIndex);
}

void Encoder::encode(PTile& dest, const MTile& message, int chainIndex) const
{
  // The message is unwrapped before the template is entered, so T is the backend message type and
  // not MTile.
  encodeValidated(dest, message.getAbstractMessage(), chainIndex);
}

std::vector<int> Encoder::decodeInt(const PTile& src) const
{
  // Decoding takes no chain index, so own() is the one check made here; the same holds for the
  // other decode methods.
  return encoder->decodeInt(own(src).getAbstractPlaintext());
}

std::vector<long> Encoder::decodeLong(const PTile& src) const
{
  return encoder->decodeLong(own(src).getAbstractPlaintext());
}

std::vector<double> Encoder::decodeDouble(const PTile& src) const
{
  return encoder->decodeDouble(own(src).getAbstractPlaintext());
}

std::vector<std::complex<double>> Encoder::decodeComplex(const PTile& src) const
{
  return encoder->decodeComplex(own(src).getAbstractPlaintext());
}

void Encoder::encrypt(CTile& dest, const PTile& src) const
{
  // Both tiles are checked before the backend runs, so dest must already belong to this context
  // even though its content is about to be replaced.
  encoder->encrypt(own(dest).getAbstractCiphertext(), own(src).getAbstractPlaintext());
}

void Encoder::decrypt(PTile& dest, const CTile& src) const
{
  encoder->decrypt(own(dest).getAbstractPlaintext(), own(src).getAbstractCiphertext());
}

void Encoder::encryptTile(CTile& dest, const Tile& src) const
{
  // typeid compares the exact dynamic type, so an object of a class derived from CTile does not
  // match here and fails the assertion below.
  if (typeid(src) == typeid(CTile)) {
    // A tile that is already encrypted is assigned as it is, with no new encryption. The source
    // still has to pass own().
    dest = own(static_cast<const CTile&>(src));
    return;
  }
  always_assert(typeid(src) == typeid(PTile));
  const PTile copy(static_cast<const PTile&>(src));
  encrypt(dest, copy);
}

template <typename T>
void Encoder::encodeEncryptValidated(CTile& dest, const T& value, int chainIndex) const
{
  // Encodes and encrypts in one backend call, with no PTile in between. As in encodeValidated(),
  // both checks finish before the backend starts.
  encoder->encodeEncrypt(own(dest).getAbstractCiphertext(), value, validateChainIndex(chainIndex));
}

void Encoder::encodeEncrypt(CTile& dest, int value, int chainIndex) const
{
  encodeEncryptValidated(dest, value, chainIndex);
}

void Encoder::encodeEncrypt(CTile& dest, double value, int chainIndex) const
{
  encodeEncryptValidated(dest, value, chainIndex);
}

void Encoder::encodeEncrypt(CTile& dest, const std::complex<double>& value, int chainIndex) const
{
  encodeEncryptValidated(dest, value, chainIndex);
}

void Encoder::encodeEncrypt(CTile& dest, const std::vector<int>& values, int chainIndex) const
{
  encodeEncryptValidated(dest, values, chainIndex);
}

void Encoder::encodeEncrypt(CTile& dest, const std::vector<long>& values, int chainIndex) const
{
  encodeEncryptValidated(dest, values, chainIndex);
}

void Encoder::encodeEncrypt(CTile& dest, const std::vector<double>& values, int chainIndex) const
{
  encodeEncryptValidated(dest, values, chainIndex);
}

void Encoder::encodeEncrypt(CTile& dest,
                            const std::vector<std::complex<double>>& values,
                            int chainIndex) const
{
  encodeEncryptValidated(dest, values, chainIndex);
}

std::vector<int> Encoder::decryptDecodeInt(const CTile& src) const
{
  // The backend decrypts and decodes in one call, so no intermediate PTile is made here; the three
  // methods below differ only in element type.
  return encoder->decryptDecodeInt(own(src).getAbstractCiphertext());
}

std::vector<long> Encoder::decryptDecodeLong(const CTile& src) const
{
  return encoder->decryptDecodeLong(own(src).getAbstractCiphertext());
}

std::vector<double> Encoder::decryptDecodeDouble(const CTile& src) const
{
  return encoder->decryptDecodeDouble(own(src).getAbstractCiphertext());
}

std::vector<std::complex<double>> Encoder::decryptDecodeComplex(const CTile& src) const
{
  return encoder->decryptDecodeComplex(own(src).getAbstractCiphertext());
}

std::vector<double> Encoder::decryptDecodeTileDouble(const Tile& t) const
{
  // Chooses by exact type as encryptTile() does: a CTile is decrypted, a PTile is decoded, and
  // another type fails the assertion.
  if (typeid(t) == typeid(CTile))
    return decryptDecodeDouble(static_cast<const CTile&>(t));
  always_assert(typeid(t) == typeid(PTile));
  const PTile copy(static_cast<const PTile&>(t));
  return decodeDouble(copy);
}

void Encoder::printErrorStats(CTile& actual,
                              std::vector<double> expected,
                              std::ostream& out,
                              bool asCsv) const
{
  he.validateInit();
  // The slot count is both the loop bound and the divisor of the means, so zero is refused before
  // anything is divided by it.
  const int n = he.slotCount();
  if (n <= 0)
    throw std::invalid_argument("printErrorStats: the context has no slots");
  // Checked before decryption, so a short vector costs no backend work. Values beyond the first n
  // are ignored.
  if (expected.size() < static_cast<size_t>(n))
    throw std::invalid_argument("printErrorStats: expected " + std::to_string(n) +
                                " values, one per slot, but got " +
                                std::to_string(expected.size()));
  const std::vector<std::complex<double>> a = decryptDecodeComplex(actual);
  if (a.size() < static_cast<size_t>(n))
    throw std::runtime_error("printErrorStats: the decrypted tile holds fewer values than slots");

  double sumDiff = 0, sumPct = 0, sumSq = 0, sumSqPct = 0;
  double maxDiff = 0, pctAtMaxDiff = 0, maxPct = 0;
  // The indexes start at slot 0, so when no difference exceeds zero the report shows slot 0 with a
  // difference of 0.
  int iDiff = 0, iPct = 0;
  for (int i = 0; i < n; ++i) {
    const double d = a[i].real() - expected[i];
    const double diff = std::abs(d);
    // Relative to the decrypted value; a decrypted 0 leaves diff * 100.
    double pct = diff * 100;
    // For example, expected 5 and decrypted 4 give diff 1 and 100 / 4 = 25 percent; expected 0.5
    // and decrypted 0 give 50.
    if (a[i].real() != 0)
      pct /= std::abs(a[i].real());
    sumDiff += diff;
    sumPct += pct;
    sumSq += d * d;
    sumSqPct += pct * pct;
    // The strict comparison keeps the first slot among equal maxima. The percentage is stored
    // along with it, because the largest percentage may belong to another slot.
    if (diff > maxDiff) {
      maxDiff = diff;
      iDiff = i;
      pctAtMaxDiff = pct;
    }
    if (pct > maxPct) {
      maxPct = pct;
      iPct = i;
    }
  }
  const double mean = sumDiff / n;
  const double meanPct = sumPct / n;
  // Mean of squares minus square of the mean: differences 1 and 3 have mean 2 and mean square 5,
  // so the result is sqrt(5 - 4) = 1. Rounding can push a variance near zero slightly below it,
  // and abs keeps sqrt from returning NaN then.
  const double stdDiff = std::sqrt(std::abs(sumSq / n - mean * mean));
  const double stdPct = std::sqrt(std::abs(sumSqPct / n - meanPct * meanPct));

  if (asCsv) {
    out << maxDiff << ", " << mean << ", " << stdDiff;
    return;
  }
  out << "Max diff  : expected=" << expected[iDiff] << " actual=" << a[iDiff].real()
      << " diff=" << maxDiff << " diff%=" << pctAtMaxDiff << "%" << std::endl;
  // This slot can differ from the one above: decrypted 100 against 102 has the larger difference,
  // 2, but decrypted 1 against 1.5 has the larger percentage, 50. The difference is computed again
  // because the loop keeps only the percentage for this slot.
  out << "Max diff% : expected=" << expected[iPct] << " actual=" << a[iPct].real()
      << " diff=" << std::abs(expected[iPct] - a[iPct].real()) << " diff%=" << maxPct << "%"
      << std::endl;
  out << "Mean diff :" << " diff=" << mean << " diff%= " << meanPct << std::endl;
  out << "STD diff  :" << " diff=" << stdDiff << " diff%= " << stdPct << std::endl;
}

double Encoder::assertEquals(const CTile& c,
                             const std::string& title,
                             const std::vector<int>& expected,
                             double eps,
                             bool percent) const
{
  // Comparison, tolerance and percent handling belong to the backend; this layer only checks the
  // tile. The overloads differ in the element type of expected.
  return encoder->assertEquals(own(c).getAbstractCiphertext(), title, expected, eps, percent);
}

double Encoder::assertEquals(const CTile& c,
                             const std::string& title,
                             const std::vector<long>& expected,
                             double eps,
                             bool percent) const
{
  return encoder->assertEquals(own(c).getAbstractCiphertext(), title, expected, eps, percent);
}

double Encoder::assertEquals(const CTile& c,
                             const std::string& title,
                             const std::vector<double>& expected,
                             double eps,
                             bool percent) const
{
  return encoder->assertEquals(own(c).getAbstractCiphertext(), title, expected, eps, percent);
}

double Encoder::assertEquals(const CTile& c,
                             const std::string& title,
                             const std::vector<std::complex<double>>& expected,
                             double eps,
                             bool percent) const
{
  return encoder->assertEquals(own(c).getAbstractCiphertext(), title, expected, eps, percent);
}

} // namespace vostrine
