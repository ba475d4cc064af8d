#include "hebase/utils/TextIoUtils.h"

#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/WrittenBytes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace vostrine {

namespace {

bool isWhiteSpace(int c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// The decimal number at the start of a text, as strtod reads it: its sign,
/// its significant digits (from the first that is not zero, trailing zeros
/// kept) and the power of ten of the first of them.
struct LeadingDecimal
{
  bool negative = false;
  std::string digits;
  long long power = 0;
};

LeadingDecimal readLeadingDecimal(const std::string& text)
{
  LeadingDecimal d;
  size_t i = 0;
  while (i < text.size() && isWhiteSpace(text[i]))
    ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    d.negative = text[i++] == '-';
  long long integerDigits = 0;
  long long zerosAfterPoint = 0;
  for (; i < text.size() && isDigit(text[i]); ++i)
    if (!d.digits.empty() || text[i] != '0') {
      d.digits += text[i];
      ++integerDigits;
    }
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && isDigit(text[i]); ++i) {
      if (d.digits.empty() && text[i] == '0')
        ++zerosAfterPoint;
      else
        d.digits += text[i];
    }
  d.power = integerDigits > 0 ? integerDigits - 1 : -zerosAfterPoint - 1;
  if (i + 1 < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    const bool negativeExponent = text[j] == '-';
    if (text[j] == '+' || text[j] == '-')
      ++j;
    long long exponent = 0;
    // Capped far beyond any double, so that it cannot overflow.
    for (; j < text.size() && isDigit(text[j]); ++j)
      exponent = std::min(exponent * 10 + (text[j] - '0'), 1000000LL);
    d.power += negativeExponent ? -exponent : exponent;
  }
  return d;
}

/// Whether text is the largest double, or its negative, rounded to as many
/// significant digits as the text has: what a writer of few digits makes of
/// it, which lies above the range of doubles.
bool isRoundedLargestDouble(const std::string& text)
{
  LeadingDecimal written = readLeadingDecimal(text);
  if (written.digits.empty())
    return false;
  std::vector<char> buffer(written.digits.size() + 16);
  std::snprintf(buffer.data(), buffer.size(), "%.*e", static_cast<int>(written.digits.size() - 1),
                std::numeric_limits<double>::max());
  LeadingDecimal largest = readLeadingDecimal(buffer.data());
  for (LeadingDecimal* d : {&written, &largest})
    while (d->digits.size() > 1 && d->digits.back() == '0')
      d->digits.pop_back();
  return written.digits == largest.digits && written.power == largest.power;
}

/// std::stod, except for a value beyond the range of doubles that a writer
/// with few digits makes of one inside it: one that underflows reads as the
/// nearest double (subnormal, or zero), and the largest double rounded up
/// past the range as the largest double. What truly overflows still fails.
double readDouble(const std::string& cell)
{
  try {
    return std::stod(cell);
  } catch (const std::out_of_range&) {
    const double nearest = std::strtod(cell.c_str(), nullptr);
    if (std::isfinite(nearest))
      return nearest;
    if (isRoundedLargestDouble(cell))
      return std::copysign(std::numeric_limits<double>::max(), nearest);
    throw;
  }
}

// Converts every cell with convert; a failure names the cell and the
// conversion's own error after the given prefix and type name.
template <typename T, typename Convert>
bool parseCsvNumbers(std::vector<T>& values,
                     std::istream& in,
                     char delimiter,
                     const std::string& functionName,
                     const std::string& typeName,
                     Convert convert)
{
  values.clear();
  std::vector<std::string> cells;
  if (!TextIoUtils::parseCsvLine(cells, in, delimiter))
    return false;
  for (const std::string& cell : cells) {
    const std::string failure =
        functionName + " failed: Can't parse \"" + PrintUtils::escapeForMessage(cell) + "\" to " +
        typeName + ".: ";
    try {
      values.push_back(convert(cell));
    } catch (const std::exception& e) {
      throw std::runtime_error(failure + e.what());
    } catch (...) {
      throw std::runtime_error(failure + "unknown exception");
    }
  }
  return true;
}

} // namespace

bool TextIoUtils::parseCsvLine(std::vector<std::string>& cells, std::istream& in, char delimiter)
{
  cells.clear();
  std::string line;
  if (!std::getline(in, line))
    return false;
  std::istringstream lineStream(line);
  std::string cell;
  while (std::getline(lineStream, cell, delimiter)) {
    if (!cell.empty() && cell.back() == '"')
      cell.pop_back();
    if (!cell.empty() && cell.front() == '"')
      cell.erase(0, 1);
    cells.push_back(cell);
  }
  return true;
}

bool TextIoUtils::parseCsvLine(std::vector<double>& values, std::istream& in, char delimiter)
{
  return parseCsvNumbers(values, in, delimiter, "parseCsvLine(vector<double>, istream, delimiter)",
                         "a double", readDouble);
}

bool TextIoUtils::parseCsvLine(std::vector<int>& values, std::istream& in, char delimiter)
{
  return parseCsvNumbers(values, in, delimiter, "parseCsvLine(vector<int>, istream, delimiter)",
                         "an int", [](const std::string& s) { return std::stoi(s, nullptr, 10); });
}

DoubleTensor TextIoUtils::readMatrixFromCsvStream(std::istream& in, bool header)
{
  if (header) {
    std::string skipped;
    std::getline(in, skipped);
  }
  std::vector<std::vector<double>> rows;
  std::vector<double> row;
  while (parseCsvLine(row, in, ',') && !row.empty()) {
    if (!rows.empty() && row.size() != rows.front().size())
      throw std::runtime_error("Illegal CSV file: all rows must have the same number of columns");
    rows.push_back(row);
  }
  if (rows.empty())
    throw std::runtime_error(
        "Illegal CSV file: could not read any row, file must start with a valid row of values");
  DoubleTensor matrix(std::vector<int>{static_cast<int>(rows.size()),
                                       static_cast<int>(rows.front().size())});
  matrix.init(rows);
  return matrix;
}

DoubleTensor TextIoUtils::readMatrixFromCsvFile(const std::string& fileName, bool header)
{
  return FileUtils::readFile(fileName, std::ios::in, std::ios::badbit, [header](std::istream& in) {
    return readMatrixFromCsvStream(in, header);
  });
}

void TextIoUtils::writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out)
{
  always_assert(dt.order() == 2);
  for (int i = 0; i < dt.getDimSize(0); ++i) {
    for (int j = 0; j < dt.getDimSize(1); ++j) {
      out << dt.at(i, j);
      if (j + 1 < dt.getDimSize(1))
        out << ",";
    }
    out << std::endl;
  }
}

void TextIoUtils::writeMatrixToCsv(const DoubleTensor& dt, const std::string& fileName)
{
  FileUtils::writeFileAtomically(fileName, [&dt](std::ostream& out) {
    return countWrittenBytes(out, [&dt](std::ostream& counted) { writeMatrixToCsv(dt, counted); });
  });
}

std::shared_ptr<std::istringstream> TextIoUtils::getCsvMatrixStream(const DoubleTensor& dt)
{
  std::ostringstream text;
  writeMatrixToCsv(dt, text);
  return std::make_shared<std::istringstream>(text.str());
}

void TextIoUtils::removeWhiteSpaces(std::string& text)
{
  std::erase_if(text, [](char c) { return isWhiteSpace(c); });
}

char TextIoUtils::readNextNonWhiteSpace(std::istream& in)
{
  int c = in.get();
  while (c != std::char_traits<char>::eof() && isWhiteSpace(c))
    c = in.get();
  return static_cast<char>(c);
}

char TextIoUtils::readNextNonWhiteSpace(std::istream& in, char expected)
{
  const char c = readNextNonWhiteSpace(in);
  if (c != expected)
    throw std::invalid_argument(std::string("Read failed. '") + expected +
                                "' charecter was expected. Got: '" + c + "'.");
  return c;
}

} // namespace vostrine
