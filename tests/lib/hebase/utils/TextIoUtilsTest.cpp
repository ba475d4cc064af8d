/*
 * Checks how matrices of numbers are written as comma-separated text and read back, along with the
 * cell parser and the white space helpers. Small helpers turn a text into a tensor and a tensor
 * into a flat list, so that shapes, values and error messages can be compared directly. The
 * precision test judges what is read back against a second parser working on the same text,
 * because a text with few digits cannot give back the value that went in.
 */
#include "hebase/utils/Assert.h"
#include "hebase/utils/TextIoUtils.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;
using vostrine::testing::messageOf;
using vostrine::testing::readFile;
using vostrine::testing::ScratchDir;
using vostrine::testing::writeFile;

namespace {

DoubleTensor readCsv(const std::string& text, bool header)
{
  std::istringstream in(text);
  return TextIoUtils::readMatrixFromCsvStream(in, header);
}

// The false selects row order here and in matrix() below, so the value lists in the tests read in
// the same order as the CSV text.
std::vector<double> rowMajor(const DoubleTensor& t) { return t.getFlattened(false); }

DoubleTensor matrix(const std::vector<int>& shape, const std::vector<double>& rowMajorValues)
{
  DoubleTensor t;
  t.init(shape, rowMajorValues, false);
  return t;
}

const std::string NO_ROW =
    "Illegal CSV file: could not read any row, file must start with a valid row of values";
const std::string UNEVEN = "Illegal CSV file: all rows must have the same number of columns";
const std::string DOUBLE_FAILURE =
    "parseCsvLine(vector<double>, istream, delimiter) failed: Can't parse ";

} // namespace

TEST(TextIoUtilsTest, ParseCsvLineIntoStrings)
{
  // Quotes are dropped but do not shield a delimiter, so "x;y" in quotes gives two cells. A
  // trailing delimiter adds no cell, an empty line counts as a line without cells, and the last
  // line needs no newline.
  std::istringstream in("a;\"b\";c;\n\"x;y\"\n\n;z\nlast");
  // Old content to show that a call replaces the cells instead of adding to them.
  std::vector<std::string> cells = {"stale"};
  const std::vector<std::vector<std::string>> expectedLines = {
      {"a", "b", "c"}, {"x", "y"}, {}, {"", "z"}, {"last"}};
  for (const auto& expected : expectedLines) {
    ASSERT_TRUE(TextIoUtils::parseCsvLine(cells, in, ';'));
    EXPECT_EQ(cells, expected);
  }
  // At the end of the input the result is false and the cells are emptied, which tells it apart
  // from an empty line, where the result is true.
  EXPECT_FALSE(TextIoUtils::parseCsvLine(cells, in, ';'));
  EXPECT_TRUE(cells.empty());
}

TEST(TextIoUtilsTest, ParseCsvLineIntoNumbers)
{
  // The number at the start of a cell is taken and the rest ignored, so 7abc gives 7; blanks
  // before the number are skipped.
  std::istringstream doubles("\"2.5\",7abc, 1e-3\n");
  std::vector<double> values;
  ASSERT_TRUE(TextIoUtils::parseCsvLine(values, doubles, ','));
  EXPECT_EQ(values, (std::vector<double>{2.5, 7, 1e-3}));

  std::istringstream ints("3,-4\n5,x,6\n");
  std::vector<int> intValues;
  ASSERT_TRUE(TextIoUtils::parseCsvLine(intValues, ints, ','));
  EXPECT_EQ(intValues, (std::vector<int>{3, -4}));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { TextIoUtils::parseCsvLine(intValues, ints, ','); }),
            "parseCsvLine(vector<int>, istream, delimiter) failed: Can't parse \"x\" to an int.: "
            "stoi");
  // The cells before the failing one stay converted.
  EXPECT_EQ(intValues, std::vector<int>{5});
}

TEST(TextIoUtilsTest, ReadsMatrices)
{
  struct Case
  {
    std::string text;
    bool header;
    std::vector<int> shape;
    std::vector<double> values;
  };
  // An empty line ends the matrix, so the third text gives one row and "3,4" is not read. With a
  // header the first line is skipped without being parsed as numbers.
  const Case cases[] = {
      {"1,2\n3,4\n", false, {2, 2}, {1, 2, 3, 4}},
      {"a,b\n1,2\n", true, {1, 2}, {1, 2}},
      {"1,2\n\n3,4\n", false, {1, 2}, {1, 2}},
      {"1,2,\n3,4", false, {2, 2}, {1, 2, 3, 4}},
      {"\"2.5\",7abc\n", false, {1, 2}, {2.5, 7}},
      {"5\n6\n7\n", false, {3, 1}, {5, 6, 7}},
  };
  for (const Case& c : cases) {
    const DoubleTensor m = readCsv(c.text, c.header);
    EXPECT_EQ(m.getShape(), c.shape) << c.text;
    EXPECT_EQ(rowMajor(m), c.values) << c.text;
  }
}

TEST(TextIoUtilsTest, RefusesBadMatrices)
{
  // A leading empty line ends the matrix before its first row, hence the same message as for empty
  // input. The largest double is about 1.79769e308. Rounded to five digits it is 1.7977e308, so
  // 1.7978e308 is too large to be that rounding, and 1.9e308 is too large at two digits, where the
  // rounding is 1.8e308. 18e308 has the digits of that rounding but is ten times as large.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"1,2\n3\n", false, UNEVEN},
      {"1,2\n3,4,5\n", false, UNEVEN},
      {"", false, NO_ROW},
      {"a,b\n", true, NO_ROW},
      {"\n1,2\n", false, NO_ROW},
      {"1,abc\n", false, DOUBLE_FAILURE + "\"abc\" to a double.: stod"},
      {"1,,2\n", false, DOUBLE_FAILURE + "\"\" to a double.: stod"},
      {"1e999\n", false, DOUBLE_FAILURE + "\"1e999\" to a double.: stod"},
      // Beyond the largest double by more than its rounding to these digits.
      {"1.9e308\n", false, DOUBLE_FAILURE + "\"1.9e308\" to a double.: stod"},
      {"-3e+308\n", false, DOUBLE_FAILURE + "\"-3e+308\" to a double.: stod"},
      {"1.7978e308\n", false, DOUBLE_FAILURE + "\"1.7978e308\" to a double.: stod"},
      {"18e308\n", false, DOUBLE_FAILURE + "\"18e308\" to a double.: stod"},
      // Bytes that are not printable are escaped.
      {"1,x\x01\xff\n", false, DOUBLE_FAILURE + "\"x\\x01\\xFF\" to a double.: stod"},
  };
  for (const auto& [text, header, message] : cases)
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&, &text = text, header = header] { readCsv(text, header); }),
              message)
        << text;
}

TEST(TextIoUtilsTest, WritesMatrices)
{
  std::ostringstream out;
  TextIoUtils::writeMatrixToCsv(matrix({1, 3}, {0.1234567, 2, 1e-10}), out);
  // The stream's precision decides the digits. The default of 6 cuts 0.1234567 to 0.123457, and
  // that rounded value is what comes back.
  EXPECT_EQ(out.str(), "0.123457,2,1e-10\n");
  EXPECT_EQ(rowMajor(readCsv(out.str(), false)), (std::vector<double>{0.123457, 2, 1e-10}));

  const DoubleTensor m = matrix({2, 3}, {1, 2, 3, 4, 5, 6});
  std::ostringstream rows;
  TextIoUtils::writeMatrixToCsv(m, rows);
  EXPECT_EQ(rows.str(), "1,2,3\n4,5,6\n");
  const auto stream = TextIoUtils::getCsvMatrixStream(m);
  const DoubleTensor back = TextIoUtils::readMatrixFromCsvStream(*stream, false);
  EXPECT_EQ(back.getShape(), m.getShape());
  EXPECT_EQ(rowMajor(back), rowMajor(m));

  // A tensor of one dimension has no rows and columns to write, so the writer demands order 2.
  const std::string text = messageOf<assert_error>(
      [&] { TextIoUtils::writeMatrixToCsv(DoubleTensor({3}), rows); });
  EXPECT_TRUE(text.starts_with("hebase/utils/TextIoUtils.cpp:")) << text;
  EXPECT_TRUE(text.ends_with(": writeMatrixToCsv: Assertion failed: dt.order() == 2")) << text;
}

TEST(TextIoUtilsTest, ReadsBackWhatItWritesAtAnyPrecision)
{
  using limits = std::numeric_limits<double>;
  // The edges of the range: the smallest normal value, subnormals below it, the largest values and
  // both zeros. 9.6e307 rounds to 1e+308 at one digit, which is larger but still in range.
  const std::vector<double> values = {limits::min(),
                                      -limits::min(),
                                      limits::denorm_min(),
                                      std::nextafter(limits::min(), 0.0),
                                      limits::min() / 3,
                                      -1e-310,
                                      limits::max(),
                                      -limits::max(),
                                      std::nextafter(limits::max(), 0.0),
                                      9.6e307,
                                      -0.0,
                                      0.0,
                                      1.0 / 3};
  const DoubleTensor row = matrix({1, static_cast<int>(values.size())}, values);
  // Empty flags mean the default notation, where the precision counts significant digits. In
  // scientific and fixed notation it counts the digits after the point.
  for (const auto floatField : {std::ios::fmtflags(), std::ios::scientific, std::ios::fixed})
    for (int precision : {1, 2, 3, 5, 6, 10, 16, 17}) {
      std::ostringstream out;
      out.setf(floatField, std::ios::floatfield);
      out.precision(precision);
      TextIoUtils::writeMatrixToCsv(row, out);
      SCOPED_TRACE(out.str());
      const std::vector<double> back = rowMajor(readCsv(out.str(), false));
      ASSERT_EQ(back.size(), values.size());

      // The cells are taken as strings from the same output, so both parsers see identical text.
      std::istringstream written(out.str());
      std::vector<std::string> cells;
      ASSERT_TRUE(TextIoUtils::parseCsvLine(cells, written, ','));
      for (size_t i = 0; i < values.size(); ++i) {
        // The nearest double to the text, by another parser; the largest
        // double rounded up past the range by too few digits is itself.
        double expected = 0;
        const auto [end, error] =
            std::from_chars(cells[i].data(), cells[i].data() + cells[i].size(), expected);
        // from_chars leaves its target untouched when the text is out of range, so the expected
        // value is set by hand. The largest double at one significant digit is written as 2e+308,
        // and it has to read back as the largest double.
        if (error == std::errc::result_out_of_range) {
          EXPECT_GT(std::fabs(values[i]), 1.7e308) << cells[i];
          expected = std::copysign(limits::max(), values[i]);
        } else {
          ASSERT_EQ(error, std::errc()) << cells[i];
        }
        EXPECT_EQ(back[i], expected) << cells[i];
        // -0.0 equals 0.0 in the comparison above, so a lost sign would show up here alone.
        EXPECT_EQ(std::signbit(back[i]), std::signbit(expected)) << cells[i];
        // 17 significant digits identify a double exactly. Fixed notation is left out because its
        // 17 digits come after the point, where 1e-310 is written as zeros.
        if (precision == 17 && floatField != std::ios::fixed)
          EXPECT_EQ(back[i], values[i]) << cells[i];
      }
    }
}

TEST(TextIoUtilsTest, ValuesBelowTheRangeReadAsTheNearestDouble)
{
  // Values too small for a double are rounded, unlike those too large, which are refused. The
  // smallest subnormal is about 4.94e-324 and half of it about 2.47e-324, so 2e-324 goes down to
  // zero and 3e-324 up to the subnormal.
  const std::vector<double> back =
      rowMajor(readCsv("2.22507e-308,5e-324,1e-400,-1e-400,2e-324,3e-324\n", false));
  ASSERT_EQ(back.size(), 6u);
  EXPECT_EQ(back[0], 2.22507e-308);
  EXPECT_EQ(back[1], std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(back[2], 0.0);
  // A value rounded to zero keeps its sign, which the comparison with 0.0 cannot show.
  EXPECT_FALSE(std::signbit(back[2]));
  EXPECT_EQ(back[3], 0.0);
  EXPECT_TRUE(std::signbit(back[3]));
  // Halfway to the smallest subnormal and beyond.
  EXPECT_EQ(back[4], 0.0);
  EXPECT_EQ(back[5], std::numeric_limits<double>::denorm_min());
}

TEST(TextIoUtilsTest, FileRoundTrip)
{
  const ScratchDir dir("text-io");
  const std::string path = dir / "m.csv";
  const DoubleTensor m = matrix({2, 2}, {1.5, -2, 3, 4});
  TextIoUtils::writeMatrixToCsv(m, path);
  EXPECT_EQ(readFile(path), "1.5,-2\n3,4\n");
  EXPECT_EQ(rowMajor(TextIoUtils::readMatrixFromCsvFile(path, false)), rowMajor(m));

  // A refused write leaves the existing file as it was.
  EXPECT_THROW(TextIoUtils::writeMatrixToCsv(DoubleTensor({2}), path), assert_error);
  EXPECT_EQ(readFile(path), "1.5,-2\n3,4\n");

  writeFile(dir / "header.csv", "x,y\n7,8\n");
  EXPECT_EQ(rowMajor(TextIoUtils::readMatrixFromCsvFile(dir / "header.csv", true)),
            (std::vector<double>{7, 8}));
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { TextIoUtils::readMatrixFromCsvFile(dir / "missing.csv", false); }),
            "Failed to open file " + (dir / "missing.csv") + ": No such file or directory");
}

TEST(TextIoUtilsTest, WhiteSpaceHelpers)
{
  // Holds all six white space characters of the C locale, with some at both ends; the text is
  // changed in place.
  std::string text = " a\tb\nc\v\f\rd ";
  TextIoUtils::removeWhiteSpaces(text);
  EXPECT_EQ(text, "abcd");

  std::istringstream in(" \t x \n y");
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in), 'x');
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TextIoUtils::readNextNonWhiteSpace(in, 'z'); }),
            "Read failed. 'z' charecter was expected. Got: 'y'.");
  // The refused 'y' was already taken from the stream, so this call meets the end of the input and
  // returns eof cast to a char.
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in),
            static_cast<char>(std::char_traits<char>::eof()));

  std::istringstream expected("  ,");
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(expected, ','), ',');
}
