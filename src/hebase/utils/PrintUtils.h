#ifndef VOSTRINE_HEBASE_UTILS_PRINTUTILS_H
#define VOSTRINE_HEBASE_UTILS_PRINTUTILS_H

#include "hebase/DeviceType.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/Printable.h"

#include <complex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vostrine {

/// Restores a stream's format flags, precision and width on scope exit.
class StreamFormatGuard
{
public:
  explicit StreamFormatGuard(std::ios_base& stream);
  ~StreamFormatGuard();
  StreamFormatGuard(const StreamFormatGuard&) = delete;
  StreamFormatGuard& operator=(const StreamFormatGuard&) = delete;

private:
  std::ios_base& stream;
  std::ios_base::fmtflags flags;
  std::streamsize precision;
  std::streamsize width;
};

/// Shared printing operations for titles, separators, numbers and arrays.
class PrintUtils
{
public:
  /// Writes kind, then " title:" (no blank when kind is empty) when title is
  /// not empty. No line end.
  static std::ostream& printTitle(std::ostream& out,
                                  const std::string& kind,
                                  const std::string& title);

  /// A line of 53 '=' and a line end.
  static void printSeparator(std::ostream& out);

  /// Separator, title line, separator.
  static void printLargeTitle(std::ostream& out,
                              const std::string& kind,
                              const std::string& title);

  /// Writes v formatted by the print options; out's own format is untouched.
  static void printDouble(std::ostream& out, double v);

  /// Writes v formatted by the print options (its real part only when
  /// complex numbers are switched off).
  static void printComplex(std::ostream& out, std::complex<double> v);

  static const char* boolToString(bool b);

  /// text as it may appear in a message: printable ASCII as is, every other
  /// byte as \xNN, cut after maxLength characters of input (then "...").
  static std::string escapeForMessage(const std::string& text, size_t maxLength = 64);

  /// A double for an error message in the stream's default form, "nan" for
  /// every NaN (glibc would print "-nan" for a negative one).
  static std::string doubleToMessage(double value);

  /// "CPU", or "GPU_" followed by the device id.
  static std::string deviceToString(const std::pair<DeviceType, int>& device);

  /// The shortened array, each element by printComplex.
  static void printComplexArray(std::ostream& out,
                                const std::vector<std::complex<double>>& v);

  /// "Factored (by f): " followed by the shortened array of v times f.
  static void printFactoredComplexArray(std::ostream& out,
                                        const std::vector<std::complex<double>>& v,
                                        double factor);

  /// One level lower, never below VERBOSITY_NONE.
  static Verbosity lowerVerbosity(Verbosity verbosity);

  /// One line with the count, mean, mean of squares and extreme magnitudes.
  static void printDoubleArrayProfile(std::ostream& out,
                                      const std::string& title,
                                      const std::vector<double>& v);

  /// Shortened vector; elements written with the stream's own formatting.
  /// Instances: int, double, std::complex<double>, uint64_t, unsigned long long.
  template <typename T>
  static void printVectorShortened(std::ostream& out,
                                   const std::vector<T>& v,
                                   bool withIndices);

  /// Every element of the vector.
  template <typename T>
  static void printVectorFull(std::ostream& out, const std::vector<T>& v, bool withIndices);

  /// The full or shortened form as a string.
  template <typename T>
  static std::string vectorToString(const std::vector<T>& v,
                                    bool withIndices = false,
                                    bool full = false);

  /// The shortened form of a double vector (same as printVectorShortened).
  static void printDoubleArray(std::ostream& out,
                               const std::vector<double>& v,
                               bool withIndices);
};

} // namespace vostrine

#endif
