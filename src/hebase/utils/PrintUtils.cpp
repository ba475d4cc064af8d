/*
 * Formats numbers, arrays, titles and verbosity levels as debug text, steered by one process-wide
 * set of options that the printers read afresh on each call. Single numbers are formatted in a
 * private stream and handed over as finished text, so the caller's flags and precision play no
 * part. The vector printers instead write elements straight into the caller's stream and take on
 * its formatting. Both shortened forms share one routine, which first asks a layout helper which
 * indices to show.
 */
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

namespace vostrine {

namespace {

// Constant-initialized, so static constructors in other source files can use the options whatever
// order they run in.
constinit PrintOptions processPrintOptions;

// Which elements a shortened array shows: [0, headEnd), the dots, then
// [tailBegin, size). Negative option values count as 0, so no index leaves the array.
struct ShortenedLayout
{
  size_t headEnd;
  bool dots;
  size_t tailBegin;
};

// With the default 4 and 1, size 10 shows 0 to 3, dots, then 9; size 5 gives tailBegin 4 and no
// dots, so all five appear once; size 3 gives headEnd and tailBegin 3, so the tail is empty.
// Signed arithmetic matters: n - tail may fall below zero, which size_t would wrap to a huge
// index.
ShortenedLayout shortenedLayout(size_t size)
{
  const long long n = static_cast<long long>(size);
  const long long head = std::max(getPrintOptions().numPrintedElements, 0);
  const long long tail = std::max(getPrintOptions().numPrintedLastElements, 0);
  return {static_cast<size_t>(std::min(head, n)),
          head < n - tail,
          static_cast<size_t>(std::min(n, std::max(head, n - tail)))};
}

// Decorations that tell the shortened printers apart.
struct ShortenedStyle
{
  const char* open;
  const char* close;
  const char* headSeparator;
};

// Calls writeElement with rising indices, at most once for each. Size 0 writes just the opening
// and closing text.
template <typename WriteElement>
void printShortened(std::ostream& out,
                    size_t size,
                    const ShortenedStyle& style,
                    WriteElement writeElement)
{
  const ShortenedLayout layout = shortenedLayout(size);
  out << style.open;
  for (size_t i = 0; i < layout.headEnd; ++i) {
    if (i > 0)
      out << style.headSeparator;
    writeElement(i);
  }
  if (layout.dots)
    out << " ... ";
  // Tail elements are parted by a blank whatever the head separator is. The test on i matters when
  // no head is shown and the tail starts at 0.
  for (size_t i = layout.tailBegin; i < size; ++i) {
    if (i > 0)
      out << " ";
    writeElement(i);
  }
  out << style.close;
}

// A fresh stream formatted by the print options.
std::ostringstream optionsFormattedStream()
{
  // With useScientificNotation on, no flag is set: the stream's default notation picks the form by
  // magnitude. At precision 3, 1234.5 gives 1.23e+03, but 1234.500 in fixed notation.
  std::ostringstream s;
  if (!getPrintOptions().useScientificNotation)
    s << std::fixed;
  s.precision(getPrintOptions().precision);
  return s;
}

} // namespace

PrintOptions& getPrintOptions() { return processPrintOptions; }

// Keeps a reference, so the stream must outlive the guard. The fill character is not saved.
StreamFormatGuard::StreamFormatGuard(std::ios_base& stream)
    : stream(stream),
      flags(stream.flags()),
      precision(stream.precision()),
      width(stream.width())
{}

StreamFormatGuard::~StreamFormatGuard()
{
  stream.flags(flags);
  stream.precision(precision);
  stream.width(width);
}

std::ostream& PrintUtils::printTitle(std::ostream& out,
                                     const std::string& kind,
                                     const std::string& title)
{
  out << kind;
  if (!title.empty()) {
    if (!kind.empty())
      out << " ";
    out << title << ":";
  }
  return out;
}

void PrintUtils::printSeparator(std::ostream& out) { out << std::string(53, '=') << std::endl; }

void PrintUtils::printLargeTitle(std::ostream& out,
                                 const std::string& kind,
                                 const std::string& title)
{
  printSeparator(out);
  printTitle(out, kind, title) << std::endl;
  printSeparator(out);
}

void PrintUtils::printDouble(std::ostream& out, double v)
{
  // A width set on out pads the finished text as a whole.
  std::ostringstream s = optionsFormattedStream();
  s << v;
  out << s.str();
}

void PrintUtils::printComplex(std::ostream& out, std::complex<double> v)
{
  if (!getPrintOptions().printComplexNumbers) {
    printDouble(out, v.real());
    return;
  }
  std::ostringstream s = optionsFormattedStream();
  s << v;
  out << s.str();
}

const char* PrintUtils::boolToString(bool b) { return b ? "true" : "false"; }

std::string PrintUtils::doubleToMessage(double value)
{
  if (std::isnan(value))
    return "nan";
  std::ostringstream text;
  // A fresh stream keeps the print options out of messages: six significant digits, so 0.1234567
  // reads 0.123457.
  text << value;
  return text.str();
}

std::string PrintUtils::escapeForMessage(const std::string& text, size_t maxLength)
{
  static const char* const hexDigits = "0123456789ABCDEF";
  std::string escaped;
  // The limit counts input bytes. Escaping can turn each into four characters, so 64 bytes may
  // give 256 plus the dots.
  const size_t shown = std::min(text.size(), maxLength);
  for (size_t i = 0; i < shown; ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could give a negative index
    // into hexDigits.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      escaped += static_cast<char>(byte);
    } else {
      escaped += "\\x";
      escaped += hexDigits[byte >> 4];
      escaped += hexDigits[byte & 0xF];
    }
  }
  if (shown < text.size())
    escaped += "...";
  return escaped;
}

std::string PrintUtils::deviceToString(const std::pair<DeviceType, int>& device)
{
  // The id is ignored for the CPU, and any other device type reads as a GPU.
  if (device.first == DEVICE_CPU)
    return "CPU";
  return "GPU_" + std::to_string(device.second);
}

void PrintUtils::printComplexArray(std::ostream& out,
                                   const std::vector<std::complex<double>>& v)
{
  const bool withIndices = getPrintOptions().printIndices;
  printShortened(out, v.size(), {"", "", " "}, [&](size_t i) {
    if (withIndices)
      out << i << ":";
    printComplex(out, v[i]);
  });
}

void PrintUtils::printFactoredComplexArray(std::ostream& out,
                                           const std::vector<std::complex<double>>& v,
                                           double factor)
{
  out << "Factored (by ";
  printDouble(out, factor);
  out << "): ";
  std::vector<std::complex<double>> factored(v);
  for (std::complex<double>& x : factored)
    x *= factor;
  printComplexArray(out, factored);
}

Verbosity PrintUtils::lowerVerbosity(Verbosity verbosity)
{
  // Verbosity is unsigned, so subtracting 1 from level 0 would wrap to a huge level.
  if (verbosity <= VERBOSITY_NONE)
    return VERBOSITY_NONE;
  return static_cast<Verbosity>(verbosity - 1);
}

void PrintUtils::printDoubleArrayProfile(std::ostream& out,
                                         const std::string& title,
                                         const std::vector<double>& v)
{
  double sum = 0;
  double sumSquares = 0;
  double maxMag = 0;
  // Starts from a real element, since a start of 0 would remain the minimum. For {3, -4} the line
  // reports mean -0.5, meanSquares 12.5, maxMag 4 and minMag 3.
  double minMag = v.empty() ? 0 : std::abs(v.front());
  for (double x : v) {
    sum += x;
    sumSquares += x * x;
    maxMag = std::max(maxMag, std::abs(x));
    minMag = std::min(minMag, std::abs(x));
  }
  // An empty vector has no mean; a positive quiet NaN prints as "nan".
  const double n = static_cast<double>(v.size());
  const double noMean = std::numeric_limits<double>::quiet_NaN();
  const double mean = v.empty() ? noMean : sum / n;
  const double meanSquares = v.empty() ? noMean : sumSquares / n;
  out << title << ": N=" << static_cast<int>(v.size()) << ", mean=" << mean
      << ", meanSquares=" << meanSquares << ", maxMag=" << maxMag << ", minMag=" << minMag
      << std::endl;
}

template <typename T>
void PrintUtils::printVectorShortened(std::ostream& out,
                                      const std::vector<T>& v,
                                      bool withIndices)
{
  // With default options and a plain stream, {7, 8} prints as "[7,8]" without indices; with them
  // the brackets go and each element reads like " [0]=7".
  if (withIndices) {
    printShortened(out, v.size(), {"", "", " "},
                   [&](size_t i) { out << " [" << i << "]=" << v[i]; });
  } else {
    printShortened(out, v.size(), {"[", "]", ","}, [&](size_t i) { out << v[i]; });
  }
}

template <typename T>
void PrintUtils::printVectorFull(std::ostream& out, const std::vector<T>& v, bool withIndices)
{
  if (!withIndices)
    out << "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (withIndices) {
      if (i > 0)
        out << " ";
      out << " [" << i << "]=" << v[i];
    } else {
      if (i > 0)
        out << ",";
      out << v[i];
    }
  }
  if (!withIndices)
    out << "]";
}

template <typename T>
std::string PrintUtils::vectorToString(const std::vector<T>& v, bool withIndices, bool full)
{
  // The new stream has default formatting, so the precision option has no effect here, though the
  // shortened form still obeys the element counts.
  std::ostringstream s;
  if (full)
    printVectorFull(s, v, withIndices);
  else
    printVectorShortened(s, v, withIndices);
  return s.str();
}

void PrintUtils::printDoubleArray(std::ostream& out,
                                  const std::vector<double>& v,
                                  bool withIndices)
{
  printVectorShortened(out, v, withIndices);
}

// The template bodies live in this source file, so other files can link only against the element
// types instantiated below; a new type needs its own line. uint64_t and unsigned long long must be
// distinct types, as on 64-bit Linux, or the same instantiation would be defined twice.
#define VOSTRINE_INSTANTIATE_VECTOR_PRINTERS(T)                                          \
  template void PrintUtils::printVectorShortened<T>(std::ostream&, const std::vector<T>&, \
                                                    bool);                               \
  template void PrintUtils::printVectorFull<T>(std::ostream&, const std::vector<T>&, bool); \
  template std::string PrintUtils::vectorToString<T>(const std::vector<T>&, bool, bool);

VOSTRINE_INSTANTIATE_VECTOR_PRINTERS(int)
VOSTRINE_INSTANTIATE_VECTOR_PRINTERS(double)
VOSTRINE_INSTANTIATE_VECTOR_PRINTERS(std::complex<double>)
VOSTRINE_INSTANTIATE_VECTOR_PRINTERS(uint64_t)
VOSTRINE_INSTANTIATE_VECTOR_PRINTERS(unsigned long long)

#undef VOSTRINE_INSTANTIATE_VECTOR_PRINTERS

} // namespace vostrine
