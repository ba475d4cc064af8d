/*
 * Saves and loads numbers, strings and vectors as the host's little-endian bytes. Every transfer
 * ends in writeEndiannessSafe or readEndiannessSafe, which throw when the stream fails, so the
 * typed functions do no stream tests of their own. Vectors and strings start with a 32-bit count,
 * which the readers check against the caller's bound before reading further. The data carries no
 * type tags, so values must be read in the order and with the types they were written.
 */
#include "hebase/utils/BinIoUtils.h"

#include "hebase/utils/WrittenBytes.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace vostrine {

// The stored form is the host layout; only little-endian hosts produce it.
static_assert(std::endian::native == std::endian::little,
              "the binary format is little-endian");
// Doubles are stored as their raw bytes, so every host has to share this format.
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

namespace {

// Vectors and strings grow as their bytes actually arrive, so a corrupt count
// within the caller's bound still cannot make a short stream allocate much.
constexpr size_t READ_CHUNK_BYTES = size_t{1} << 20;
// Counts elements, not bytes. Longer vectors are still read in full; they just grow as elements
// arrive.
constexpr int RESERVE_LIMIT = 4096;

// For 2.5 MiB this reads 1, 1 and 0.5 MiB. If the stream ends early, at most one chunk has been
// allocated in vain before the exception.
std::string readBytes(std::istream& in, size_t n)
{
  std::string bytes;
  while (bytes.size() < n) {
    // The chunk size also keeps part within the int that the read function takes.
    const size_t part = std::min(READ_CHUNK_BYTES, n - bytes.size());
    const size_t before = bytes.size();
    bytes.resize(before + part);
    readEndiannessSafe(in, bytes.data() + before, static_cast<int>(part));
  }
  return bytes;
}

// The count must not be negative, as reserve would take it for a huge size; both callers check
// that first.
template <typename T, typename ReadElement>
std::vector<T> readElements(std::istream& in, int count, ReadElement readElement)
{
  std::vector<T> result;
  result.reserve(std::min(count, RESERVE_LIMIT));
  for (int i = 0; i < count; ++i)
    result.push_back(readElement(in));
  return result;
}

// The count is checked before anything is allocated for it.
template <typename T, typename ReadElement>
std::vector<T> readCountedVector(std::istream& in, int maxCount, ReadElement readElement)
{
  const int count = BinIoUtils::readInt32Checked(in, 0, maxCount);
  return readElements<T>(in, count, readElement);
}

// Writes the elements alone; the callers put the count in front with writeCount.
template <typename Values, typename WriteElement>
void writeElements(std::ostream& out, const Values& values, WriteElement writeElement)
{
  for (const auto& value : values)
    writeElement(out, value);
}

} // namespace

// A failed stream gives -1, the same value tellg uses to report failure.
std::streamoff inPosition(std::istream& in)
{
  return in ? static_cast<std::streamoff>(in.tellg()) : -1;
}

void writeEndiannessSafe(std::ostream& out, const char* bytes, int n)
{
  // A stream that is not good takes nothing; at its end (eofbit alone) the
  // write would not even set failbit.
  requireGoodStream(out);
  out.write(bytes, n);
  // This shows only that the stream took the bytes; buffered ones can still fail at a later flush.
  if (!out)
    throw std::runtime_error("I/O error");
}

void readEndiannessSafe(std::istream& in, char* bytes, int n)
{
  if (n < 0)
    throw std::invalid_argument("readEndiannessSafe: negative byte count " +
                                std::to_string(n));
  // Returns without touching the stream, since even an empty read would set failbit on a stream
  // already at its end.
  if (n == 0)
    return;
  in.read(bytes, n);
  // With 3 bytes left and 8 wanted, gcount is 3, and the error reports both numbers.
  if (!in || in.gcount() != n)
    throw TruncatedInputError(n, in.gcount());
}

// The base class is initialised first, so the text is built from the parameters. The members keep
// the parts, from which naming can build a new text.
TruncatedInputError::TruncatedInputError(std::streamsize expected,
                                         std::streamsize got,
                                         const std::string& subject)
    : std::runtime_error("Input stream is truncated" +
                         (subject.empty() ? std::string() : " while reading " + subject) +
                         ": expected " + std::to_string(expected) + " more bytes but only " +
                         std::to_string(got) + " could be read"),
      expected(expected), got(got), subject(subject)
{}

// The first name given sticks: when nested loaders each add theirs, the innermost one stays in the
// message.
TruncatedInputError TruncatedInputError::naming(const std::string& outer) const
{
  return subject.empty() ? TruncatedInputError(expected, got, outer) : *this;
}

// Copies the object's memory as it is, so T has to be a plain type of fixed width without padding.
template <typename T>
std::ostream& BinIoUtils::writeRaw(std::ostream& out, const T& value)
{
  writeEndiannessSafe(out, reinterpret_cast<const char*>(&value), sizeof(T));
  return out;
}

// Takes sizeof(T) bytes, so T must match the type that was written; a short stream throws and no
// partial value is returned.
template <typename T>
T BinIoUtils::readRaw(std::istream& in)
{
  T value{};
  readEndiannessSafe(in, reinterpret_cast<char*>(&value), sizeof(T));
  return value;
}

std::ostream& BinIoUtils::writeCount(std::ostream& out, size_t count)
{
  // 2147483647 elements still pass; one more throws before a single byte is written.
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("Cannot save a vector of " + std::to_string(count) +
                            " elements: the count does not fit in 32 bits");
  return writeInt32(out, static_cast<int32_t>(count));
}

std::ostream& BinIoUtils::writeInt16(std::ostream& out, int16_t value) { return writeRaw(out, value); }
std::ostream& BinIoUtils::writeInt32(std::ostream& out, int32_t value) { return writeRaw(out, value); }
std::ostream& BinIoUtils::writeUint32(std::ostream& out, uint32_t value) { return writeRaw(out, value); }
std::ostream& BinIoUtils::writeInt64(std::ostream& out, int64_t value) { return writeRaw(out, value); }
std::ostream& BinIoUtils::writeUint64(std::ostream& out, uint64_t value) { return writeRaw(out, value); }

// Always takes 8 bytes, whatever the width of size_t.
std::ostream& BinIoUtils::writeSizeT(std::ostream& out, size_t value)
{
  return writeUint64(out, static_cast<uint64_t>(value));
}

std::ostream& BinIoUtils::writeDimInt(std::ostream& out, int value) { return writeInt32(out, value); }

std::ostream& BinIoUtils::writeResultType(std::ostream& out, unsigned int value)
{
  return writeUint32(out, value);
}

std::ostream& BinIoUtils::writeBool(std::ostream& out, bool value)
{
  // Stored as an explicit 0 or 1 byte because the size of bool is left to the implementation.
  return writeRaw(out, static_cast<uint8_t>(value ? 1 : 0));
}

// An empty value takes one byte, a set one five: the flag and the 32-bit number.
std::ostream& BinIoUtils::writeOptionalDimInt(std::ostream& out, const std::optional<int>& value)
{
  writeBool(out, value.has_value());
  if (value.has_value())
    writeDimInt(out, *value);
  return out;
}

std::ostream& BinIoUtils::writeDouble(std::ostream& out, double value) { return writeRaw(out, value); }

// The layout of long double differs between platforms, so the value is narrowed to double and
// loses any extra precision.
std::ostream& BinIoUtils::writeLongDouble(std::ostream& out, long double value)
{
  return writeDouble(out, static_cast<double>(value));
}

std::ostream& BinIoUtils::writeComplex(std::ostream& out, const std::complex<double>& value)
{
  writeDouble(out, value.real());
  return writeDouble(out, value.imag());
}

std::ostream& BinIoUtils::writeString(std::ostream& out, const std::string& value)
{
  // The test is >= because the stored length is one more than the size and has to fit as well.
  if (value.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("Cannot save a string of " + std::to_string(value.size()) +
                            " bytes: its length does not fit in 32 bits");
  // The length includes the closing zero byte: "abc" is stored as 4, the three letters and 0, and
  // an empty string as 1 and 0.
  writeInt32(out, static_cast<int32_t>(value.size() + 1));
  writeEndiannessSafe(out, value.data(), static_cast<int>(value.size()));
  return writeRaw(out, char{0});
}

std::ostream& BinIoUtils::writeInt32Vector(std::ostream& out, const std::vector<int>& values)
{
  writeCount(out, values.size());
  writeElements(out, values, writeInt32);
  return out;
}

std::ostream& BinIoUtils::writeDimIntVector(std::ostream& out, const std::vector<int>& values)
{
  return writeInt32Vector(out, values);
}

std::ostream& BinIoUtils::writeDoubleVector(std::ostream& out, const std::vector<double>& values)
{
  writeCount(out, values.size());
  writeElements(out, values, writeDouble);
  return out;
}

std::ostream& BinIoUtils::writeComplexVector(std::ostream& out,
                                             const std::vector<std::complex<double>>& values)
{
  return writeComplexValues(out, values);
}

// Writes the same form as writeComplexVector, which forwards here, so readComplexVector loads
// either.
std::ostream& BinIoUtils::writeComplexValues(std::ostream& out,
                                             std::span<const std::complex<double>> values)
{
  writeCount(out, values.size());
  writeElements(out, values, writeComplex);
  return out;
}

std::ostream& BinIoUtils::writeUint64Vector(std::ostream& out,
                                            const std::vector<unsigned long long>& values)
{
  // The two types may be distinct even at equal width; the check ensures that converting each
  // element loses nothing.
  static_assert(sizeof(unsigned long long) == sizeof(uint64_t));
  writeCount(out, values.size());
  writeElements(out, values, writeUint64);
  return out;
}

std::ostream& BinIoUtils::writeStringVector(std::ostream& out,
                                            const std::vector<std::string>& values)
{
  writeCount(out, values.size());
  writeElements(out, values, writeString);
  return out;
}

int16_t BinIoUtils::readInt16(std::istream& in) { return readRaw<int16_t>(in); }
int32_t BinIoUtils::readInt32(std::istream& in) { return readRaw<int32_t>(in); }
uint32_t BinIoUtils::readUint32(std::istream& in) { return readRaw<uint32_t>(in); }
int64_t BinIoUtils::readInt64(std::istream& in) { return readRaw<int64_t>(in); }
uint64_t BinIoUtils::readUint64(std::istream& in) { return readRaw<uint64_t>(in); }

size_t BinIoUtils::readSizeT(std::istream& in)
{
  // A narrower size_t would cut off the high bits of a stored value.
  static_assert(sizeof(size_t) == sizeof(uint64_t));
  return static_cast<size_t>(readUint64(in));
}

int BinIoUtils::readDimInt(std::istream& in) { return readInt32(in); }
unsigned int BinIoUtils::readResultType(std::istream& in) { return readUint32(in); }
// Accepts any nonzero byte as true, not just the 1 that writeBool stores.
bool BinIoUtils::readBool(std::istream& in) { return readRaw<uint8_t>(in) != 0; }

std::optional<int> BinIoUtils::readOptionalDimInt(std::istream& in)
{
  // No number follows a zero flag, so reading on would consume bytes of the next field.
  if (!readBool(in))
    return std::nullopt;
  return readDimInt(in);
}

double BinIoUtils::readDouble(std::istream& in) { return readRaw<double>(in); }

long double BinIoUtils::readLongDouble(std::istream& in)
{
  return static_cast<long double>(readDouble(in));
}

std::complex<double> BinIoUtils::readComplex(std::istream& in)
{
  // The real part comes first, as in writeComplex.
  const double real = readDouble(in);
  const double imag = readDouble(in);
  return {real, imag};
}

// The four bytes are consumed before the check, so after a range error the stream stands behind
// the value.
int32_t BinIoUtils::readInt32Checked(std::istream& in, int min, int max)
{
  return checkInt32Range(readInt32(in), min, max);
}

int32_t BinIoUtils::checkInt32Range(int32_t value, int min, int max)
{
  // Both ends belong to the range: with min 0 and max 10, the values 0 and 10 pass.
  if (value < min || value > max)
    throw std::runtime_error("BinIoUtils::readInt32Checked() failed: The loaded value (" +
                             std::to_string(value) +
                             ") doesn't fall in the specified valid range ([" +
                             std::to_string(min) + ", " + std::to_string(max) + "]).");
  return value;
}

size_t BinIoUtils::readSizeTChecked(std::istream& in, size_t max)
{
  const size_t value = readSizeT(in);
  if (value > max)
    throw std::runtime_error("BinIoUtils::readSizeTChecked() failed: the loaded value (" +
                             std::to_string(value) +
                             ") is larger than the specified maximum (" +
                             std::to_string(max) + ").");
  return value;
}

// maxLength limits the stored length, closing zero included, so a limit of 4 admits "abc" but no
// longer text. A value of -1 selects MAX_STRING_LENGTH.
std::string BinIoUtils::readString(std::istream& in, long long maxLength)
{
  const unsigned long long limit =
      maxLength == -1 ? MAX_STRING_LENGTH : static_cast<unsigned long long>(maxLength);
  // Other negative limits end here too: -2 turns into a huge unsigned number.
  if (limit > static_cast<unsigned long long>(MAX_STRING_LENGTH))
    throw std::runtime_error("Internal error. Maximum length too large");

  const int32_t storedLength = readInt32(in);
  // The sign is tested before the cast, which leaves negative lengths to the message below.
  if (storedLength > 0 && static_cast<unsigned long long>(storedLength) > limit)
    throw std::runtime_error(
        "Input stream is corrupt.\nAttempting to load from stream a string of size " +
        std::to_string(storedLength) + " where the expected maximum at current position is " +
        std::to_string(limit));
  if (storedLength < 0)
    throw std::runtime_error(
        "Input stream is corrupt.\nAttempting to load from stream a string of negative size " +
        std::to_string(storedLength));
  // writeString stores 1 for an empty string, but 0 is accepted as well; it has to return here
  // because back() needs at least one byte.
  if (storedLength == 0)
    return "";

  std::string bytes = readBytes(in, static_cast<size_t>(storedLength));
  // Only the last byte is tested, so zero bytes inside the text survive a round trip.
  if (bytes.back() != '\0')
    throw std::runtime_error("illegal string");
  bytes.pop_back();
  return bytes;
}

std::vector<int> BinIoUtils::readInt32Vector(std::istream& in, int maxCount)
{
  return readCountedVector<int>(in, maxCount, readInt32);
}

std::vector<int> BinIoUtils::readDimIntVector(std::istream& in, int maxCount)
{
  return readInt32Vector(in, maxCount);
}

std::vector<double> BinIoUtils::readDoubleVector(std::istream& in, int maxCount)
{
  return readCountedVector<double>(in, maxCount, readDouble);
}

std::vector<std::complex<double>> BinIoUtils::readComplexVector(std::istream& in, int maxCount)
{
  return readCountedVector<std::complex<double>>(in, maxCount, readComplex);
}

std::vector<unsigned long long> BinIoUtils::readUint64Vector(std::istream& in, int maxCount)
{
  return readCountedVector<unsigned long long>(in, maxCount, readUint64);
}

// Checks the caller's limits before touching the stream, then the stored count. maxLength applies
// to each string and, as in readString, includes the closing zero.
std::vector<std::string> BinIoUtils::readStringVector(std::istream& in,
                                                      long long maxCount,
                                                      long long maxLength)
{
  constexpr long long limit31 = 1LL << 31;
  if (maxCount < 1 || maxLength < 1)
    throw std::runtime_error(
        "Internal error. Maximum number of elements and element length must be positive");
  // With both factors below 2^31 the product stays below 2^62, so the multiplication that follows
  // cannot overflow.
  if (maxCount >= limit31 || maxLength >= limit31)
    throw std::runtime_error(
        "Internal error. Maximum number of elements and/or element length too large");
  // Bounds the total as well as each string: limits of 1000 strings and 1000 bytes ask for up to
  // 1000000 bytes.
  if (maxCount * maxLength > MAX_STRING_LENGTH)
    throw std::runtime_error("Internal error. Maximum amount of data too large");

  const int32_t count = readInt32(in);
  // Also keeps a negative count away from readElements, which relies on it.
  if (count < 0 || count > maxCount)
    throw std::runtime_error("Internal error. Number of elements exceeds maximum allowed");
  return readElements<std::string>(
      in, count, [maxLength](std::istream& s) { return readString(s, maxLength); });
}

} // namespace vostrine
