/*
 * Holds the slot values of one circuit input in one of three forms and moves between them:
 * complex, real, or packed periods. Complex form keeps its values in complexVals; real and packed
 * form share doubleVals, so type decides how that vector is read. compress goes from complex to
 * real and may call pack8dup64, while getValuesAsComplex and print undo the packing through
 * unpack8dup64. Signatures, equality and saving work on the stored form without unpacking it.
 */
#include "circuit/Types.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TimerSection.h"

#include <bit>
#include <stdexcept>
#include <utility>

namespace vostrine::circuit {

namespace {

// The prime that reduces the running hash (0xD25479A78E6A9D7).
constexpr uint64_t HASH_PRIME = 947242025410275799ULL;

// The initializer runs for its side effect: it registers the factory that builds an object for a
// saved "LeveledRawValues" record. The header has already been read when the factory is called,
// hence loadAfterLoadingHeader.
[[maybe_unused]] const bool loaderRegistered = Saveable::internalRegisterSaveableNoContext(
    "LeveledRawValues",
    [](const SaveableHeader& header, std::istream& in) -> std::shared_ptr<Saveable> {
      auto values = std::make_shared<LeveledRawValues>();
      values->loadAfterLoadingHeader(in, header);
      return values;
    });

// Follows floating-point equality: 0.0 equals -0.0, and a NaN makes two vectors differ even when
// both hold it at the same place.
template <typename T>
bool equalValues(const std::vector<T>& a, const std::vector<T>& b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i]))
      return false;
  return true;
}

} // namespace

LeveledRawValues::LeveledRawValues(std::vector<std::complex<double>> vals, int ci) : ci(ci)
{
  TimerSection section("LeveledRawValues::LeveledRawValues");
  complexVals = std::move(vals);
}

std::vector<std::complex<double>> LeveledRawValues::getValuesAsComplex() const
{
  if (type == TYPE_COMPLEX)
    return complexVals;
  // Both branches yield a temporary vector, so real form is copied here before it is widened to
  // complex.
  const std::vector<double> reals = type == TYPE_PACKED ? unpack8dup64() : doubleVals;
  return std::vector<std::complex<double>>(reals.begin(), reals.end());
}

void LeveledRawValues::compress()
{
  if (type == TYPE_PACKED)
    return;
  if (type == TYPE_COMPLEX) {
    // Every value is checked before anything is converted, so one nonzero imaginary part leaves
    // the object untouched. The negated comparison also keeps complex form when an imaginary part
    // is NaN.
    for (const auto& v : complexVals)
      if (!(v.imag() == 0.0))
        return;
    doubleVals.reserve(complexVals.size());
    for (const auto& v : complexVals)
      doubleVals.push_back(v.real());
    complexVals.clear();
    complexVals.shrink_to_fit();
    type = TYPE_REAL;
  }
  // Reached by values converted just above and by values that were already real on entry.
  if (vostrineInternalFlags().leveledRawValuesSimpleDupCompression)
    pack8dup64();
}

void LeveledRawValues::pack8dup64()
{
  TimerSection section("LeveledRawValues::pack8dup64");
  // Complex form has an empty doubleVals and packed form has 512 values, so both leave here
  // unchanged.
  if (doubleVals.size() != static_cast<size_t>(PACKED_LENGTH))
    return;
  constexpr int blockSize = PACKED_LENGTH / NUM_SEQUENCES;
  std::vector<double> periods;
  periods.reserve(NUM_SEQUENCES * SEQ_SIZE);
  for (int b = 0; b < NUM_SEQUENCES; ++b) {
    const double* block = doubleVals.data() + b * blockSize;
    // A block is 32768 / 64 = 512 values, so m runs from 0 to 503 and the last comparison is
    // block[511] with block[503]. Matching each value with the one 8 places earlier proves the
    // whole block repeats its first 8.
    for (int m = 0; m + SEQ_SIZE < blockSize; ++m)
      if (!(block[m + SEQ_SIZE] == block[m]))
        return;
    periods.insert(periods.end(), block, block + SEQ_SIZE);
  }
  // Replaced only after all 64 blocks passed; an early return above leaves doubleVals whole.
  doubleVals = std::move(periods);
  doubleVals.shrink_to_fit();
  type = TYPE_PACKED;
}

std::vector<double> LeveledRawValues::unpack8dup64() const
{
  TimerSection section("LeveledRawValues::unpack8dup64");
  always_assert(doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE);
  std::vector<double> res;
  res.reserve(PACKED_LENGTH);
  constexpr int copies = PACKED_LENGTH / (NUM_SEQUENCES * SEQ_SIZE);
  // Each period is written 32768 / 512 = 64 times in a row. Period 1, stored at 8 to 15, therefore
  // fills positions 512 to 1023.
  for (int b = 0; b < NUM_SEQUENCES; ++b)
    for (int c = 0; c < copies; ++c)
      res.insert(res.end(), doubleVals.begin() + b * SEQ_SIZE,
                 doubleVals.begin() + (b + 1) * SEQ_SIZE);
  always_assert(res.size() == 32768);
  return res;
}

// Mixes the bit pattern of val into the hash and stores the result as the bits of a double, not as
// an integer. Starting from 17 with val 0.0, t is 221, r is 221, and the new hash is the bits of
// 221.0, 0x406BA00000000000. The unsigned product and sum may wrap modulo 2^64. Changing any step
// changes every signature.
void LeveledRawValues::updateHash(unsigned long& hash, double val)
{
  const uint64_t t = (static_cast<uint64_t>(hash) * 13) % HASH_PRIME;
  const uint64_t r = (t + std::bit_cast<uint64_t>(val)) % HASH_PRIME;
  hash = std::bit_cast<uint64_t>(static_cast<double>(r));
}

uint64_t LeveledRawValues::getSignature(const std::vector<double>& vals)
{
  unsigned long hash = 17;
  updateHash(hash, static_cast<double>(vals.size()));
  for (double v : vals)
    updateHash(hash, v);
  return hash;
}

uint64_t LeveledRawValues::getSignature(const std::vector<std::complex<double>>& vals)
{
  unsigned long hash = 17;
  updateHash(hash, static_cast<double>(vals.size()));
  for (const auto& v : vals) {
    updateHash(hash, v.real());
    updateHash(hash, v.imag());
  }
  return hash;
}

// Since the stored form is hashed, compressing an object can change its signature; compare
// signatures taken in the same form.
uint64_t LeveledRawValues::getSignature() const
{
  unsigned long hash =
      type == TYPE_COMPLEX ? getSignature(complexVals) : getSignature(doubleVals);
  updateHash(hash, static_cast<double>(ci));
  return hash;
}

// Nothing is unpacked, so a non-empty object and a copy that compress moved to another form
// compare as different.
bool LeveledRawValues::equals(const LeveledRawValues& other) const
{
  if (ci != other.ci)
    return false;
  if (type == TYPE_COMPLEX)
    return equalValues(complexVals, other.complexVals);
  return equalValues(doubleVals, other.doubleVals);
}

void LeveledRawValues::print(std::ostream& out) const
{
  const std::ios_base::fmtflags previous = out.flags();
  out.setf(std::ios_base::dec, std::ios_base::basefield);
  out.precision(19);
  out << " CI=" << ci << " (";
  bool first = true;
  const auto write = [&](const std::complex<double>& v) {
    if (!first)
      out << ", ";
    first = false;
    out << v;
  };
  if (type == TYPE_COMPLEX) {
    for (const auto& v : complexVals)
      write(v);
  } else {
    // Real values are written as complex pairs too: with default float formatting, 1 and 2.5 at
    // chain index 3 give " CI=3 ((1,0), (2.5,0))".
    for (double v : type == TYPE_PACKED ? unpack8dup64() : doubleVals)
      write(std::complex<double>(v, 0.0));
  }
  out << ")";
  out.flags(previous);
}

void LeveledRawValues::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  out << "LeveledRawValues: ci=" << ci << " type=" << type << " numVals=" << complexVals.size()
      << " complex, " << doubleVals.size() << " doubles." << std::endl;
  std::cout << "complexArray=" << PrintUtils::vectorToString(complexVals, false, false)
            << std::endl;
  std::cout << "doubleArray=" << PrintUtils::vectorToString(doubleVals, false, false)
            << std::endl;
}

void LeveledRawValues::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, type);
  if (type == TYPE_COMPLEX)
    BinIoUtils::writeComplexVector(out, complexVals);
  else
    BinIoUtils::writeDoubleVector(out, doubleVals);
  BinIoUtils::writeInt32(out, ci);
}

void LeveledRawValues::loadImpl(std::istream& in)
{
  const int32_t loadedType = BinIoUtils::readInt32(in);
  if (loadedType != TYPE_COMPLEX && loadedType != TYPE_REAL && loadedType != TYPE_PACKED)
    throw std::runtime_error("LeveledRawValues::loadImpl - bad raw values type " +
                             std::to_string(loadedType));
  std::vector<std::complex<double>> loadedComplex;
  std::vector<double> loadedDouble;
  if (loadedType == TYPE_COMPLEX)
    loadedComplex = BinIoUtils::readComplexVector(in, MAX_LOADED_VALUES);
  else
    loadedDouble = BinIoUtils::readDoubleVector(in, MAX_LOADED_VALUES);
  if (loadedType == TYPE_PACKED && loadedDouble.size() != NUM_SEQUENCES * SEQ_SIZE)
    throw std::runtime_error("LeveledRawValues::loadImpl - packed values hold " +
                             std::to_string(loadedDouble.size()) + " values instead of " +
                             std::to_string(NUM_SEQUENCES * SEQ_SIZE));
  const int32_t loadedCi = BinIoUtils::readInt32(in);
  // Members change only from here on, after every read and check has succeeded.
  type = loadedType;
  complexVals = std::move(loadedComplex);
  doubleVals = std::move(loadedDouble);
  ci = loadedCi;
}

} // namespace vostrine::circuit
