#ifndef VOSTRINE_HEBASE_UTILS_BINIOUTILS_H
#define VOSTRINE_HEBASE_UTILS_BINIOUTILS_H

#include <complex>
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine {

/// A stream that ended before a value was complete. The message names what
/// was being read once a loader has said so (see naming).
class TruncatedInputError : public std::runtime_error
{
public:
  TruncatedInputError(std::streamsize expected,
                      std::streamsize got,
                      const std::string& subject = "");

  /// This failure naming the subject being read; one that already names one
  /// (an inner object) is kept as it is.
  TruncatedInputError naming(const std::string& subject) const;

private:
  std::streamsize expected;
  std::streamsize got;
  std::string subject;
};

/// Runs load(); a truncation inside it is reported as one of subject.
template <typename Load>
decltype(auto) namingTruncation(const std::string& subject, Load&& load)
{
  try {
    return load();
  } catch (const TruncatedInputError& e) {
    throw e.naming(subject);
  }
}

/// Writes exactly n raw bytes (the host's little-endian layout, nothing swapped).
/// A stream that is not good is refused with std::runtime_error("I/O error")
/// before anything is written; a write the stream does not take in full
/// throws the same error.
void writeEndiannessSafe(std::ostream& out, const char* bytes, int n);

/// Reads exactly n raw bytes. A stream that ends early throws TruncatedInputError
/// (or the stream's own std::ios_base::failure when its exceptions are enabled).
void readEndiannessSafe(std::istream& in, char* bytes, int n);

/// The position of a stream, -1 once it has failed.
std::streamoff inPosition(std::istream& in);

/// Fixed-width, length-prefixed binary primitives. Every reader fails on
/// truncated input and bounds each length or count before allocating.
class BinIoUtils
{
public:
  /// The largest stored string length a reader ever accepts (10 GiB).
  static constexpr long long MAX_STRING_LENGTH = 10737418240LL;

  static std::ostream& writeInt16(std::ostream& out, int16_t value);
  static std::ostream& writeInt32(std::ostream& out, int32_t value);
  static std::ostream& writeUint32(std::ostream& out, uint32_t value);
  static std::ostream& writeInt64(std::ostream& out, int64_t value);
  static std::ostream& writeUint64(std::ostream& out, uint64_t value);
  static std::ostream& writeSizeT(std::ostream& out, size_t value);
  static std::ostream& writeDimInt(std::ostream& out, int value);
  static std::ostream& writeResultType(std::ostream& out, unsigned int value);
  static std::ostream& writeBool(std::ostream& out, bool value);
  static std::ostream& writeOptionalDimInt(std::ostream& out, const std::optional<int>& value);
  static std::ostream& writeDouble(std::ostream& out, double value);
  /// Stored as a double: the extra precision is dropped.
  static std::ostream& writeLongDouble(std::ostream& out, long double value);
  static std::ostream& writeComplex(std::ostream& out, const std::complex<double>& value);
  /// Stored length (bytes plus one), the bytes, then a zero byte.
  static std::ostream& writeString(std::ostream& out, const std::string& value);

  static std::ostream& writeInt32Vector(std::ostream& out, const std::vector<int>& values);
  static std::ostream& writeDimIntVector(std::ostream& out, const std::vector<int>& values);
  static std::ostream& writeDoubleVector(std::ostream& out, const std::vector<double>& values);
  static std::ostream& writeComplexVector(std::ostream& out,
                                          const std::vector<std::complex<double>>& values);
  /// The layout of writeComplexVector, from values held in any container.
  static std::ostream& writeComplexValues(std::ostream& out,
                                          std::span<const std::complex<double>> values);
  static std::ostream& writeUint64Vector(std::ostream& out,
                                         const std::vector<unsigned long long>& values);
  static std::ostream& writeStringVector(std::ostream& out,
                                         const std::vector<std::string>& values);

  static int16_t readInt16(std::istream& in);
  static int32_t readInt32(std::istream& in);
  static uint32_t readUint32(std::istream& in);
  static int64_t readInt64(std::istream& in);
  static uint64_t readUint64(std::istream& in);
  static size_t readSizeT(std::istream& in);
  static int readDimInt(std::istream& in);
  static unsigned int readResultType(std::istream& in);
  /// Any non-zero byte reads as true.
  static bool readBool(std::istream& in);
  static std::optional<int> readOptionalDimInt(std::istream& in);
  static double readDouble(std::istream& in);
  static long double readLongDouble(std::istream& in);
  static std::complex<double> readComplex(std::istream& in);

  /// A value that must lie in [min, max].
  static int32_t readInt32Checked(std::istream& in, int min, int max);
  /// The value, refused as readInt32Checked refuses it when outside [min, max];
  /// for values that reach a loader in another form (JSON).
  static int32_t checkInt32Range(int32_t value, int min, int max);
  /// A size that must not exceed max.
  static size_t readSizeTChecked(std::istream& in, size_t max);

  /// maxLength bounds the stored length (bytes plus one); -1 stands for
  /// MAX_STRING_LENGTH.
  static std::string readString(std::istream& in, long long maxLength);

  /// Vector readers: the element count must lie in [0, maxCount].
  static std::vector<int> readInt32Vector(std::istream& in, int maxCount);
  static std::vector<int> readDimIntVector(std::istream& in, int maxCount);
  static std::vector<double> readDoubleVector(std::istream& in, int maxCount);
  static std::vector<std::complex<double>> readComplexVector(std::istream& in, int maxCount);
  static std::vector<unsigned long long> readUint64Vector(std::istream& in, int maxCount);
  static std::vector<std::string> readStringVector(std::istream& in,
                                                   long long maxCount,
                                                   long long maxLength);

private:
  template <typename T>
  static std::ostream& writeRaw(std::ostream& out, const T& value);
  template <typename T>
  static T readRaw(std::istream& in);
  /// The 32-bit count that prefixes a vector; refuses counts it cannot represent.
  static std::ostream& writeCount(std::ostream& out, size_t count);
};

} // namespace vostrine

#endif
