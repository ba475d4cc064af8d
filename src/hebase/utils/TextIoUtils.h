#ifndef VOSTRINE_HEBASE_UTILS_TEXTIOUTILS_H
#define VOSTRINE_HEBASE_UTILS_TEXTIOUTILS_H

#include "math/DoubleTensor.h"

#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vostrine {

/// Simple delimited text: CSV lines, CSV matrices of doubles, white space.
/// There is no quoting: one double quote is removed from each end of a cell,
/// but a delimiter between quotes still splits the cell.
class TextIoUtils
{
public:
  /// The cells of the next line (a trailing delimiter adds no empty cell);
  /// false at the end of the stream. The vector is emptied first.
  static bool parseCsvLine(std::vector<std::string>& cells, std::istream& in, char delimiter);
  /// As above, each cell converted by std::stod; a cell that does not convert
  /// throws std::runtime_error, leaving the cells converted before it. What
  /// writeMatrixToCsv writes reads back: a value that underflows reads as the
  /// nearest double, and the largest double rounded up past the range of
  /// doubles (as few digits round it) as the largest double.
  static bool parseCsvLine(std::vector<double>& values, std::istream& in, char delimiter);
  /// As above with std::stoi (base 10).
  static bool parseCsvLine(std::vector<int>& values, std::istream& in, char delimiter);

  /// A rows x columns matrix from comma-separated lines, after one skipped
  /// header line when header is set; it ends at the end of the text or at the
  /// first empty line.
  static DoubleTensor readMatrixFromCsvStream(std::istream& in, bool header);
  static DoubleTensor readMatrixFromCsvFile(const std::string& fileName, bool header);

  /// One line per row, elements in the stream's number format joined by ",".
  static void writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out);
  /// Writes a new file, or replaces an existing one only once the whole text
  /// is written.
  static void writeMatrixToCsv(const DoubleTensor& dt, const std::string& fileName);
  /// A stream over the CSV text of the matrix.
  static std::shared_ptr<std::istringstream> getCsvMatrixStream(const DoubleTensor& dt);

  /// Removes every white-space character (C locale) from the string.
  static void removeWhiteSpaces(std::string& text);
  /// The next character that is not white space; at the end of the stream the
  /// end-of-file value converted to char.
  static char readNextNonWhiteSpace(std::istream& in);
  /// As above; a different character throws std::invalid_argument.
  static char readNextNonWhiteSpace(std::istream& in, char expected);
};

} // namespace vostrine

#endif
