/*
 * Compares the exact text the print helpers produce with expected strings, under default and
 * changed options. The options are one process-wide object that tests modify through a reference,
 * so the fixture resets it on both sides of each test. Single doubles and complex numbers take
 * their number format from these options, whereas the vector printers and the array profile keep
 * the format of the stream and the vector printers take only their element counts from the
 * options.
 */
#include "hebase/utils/PrintUtils.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <numeric>
#include <sstream>

using namespace vostrine;
using vostrine::testing::bytesOf;

namespace {

// Every test starts from, and leaves behind, the default print options.
class PrintUtilsTest : public ::testing::Test
{
protected:
  void SetUp() override { getPrintOptions() = PrintOptions(); }
  void TearDown() override { getPrintOptions() = PrintOptions(); }
};

// Each element equals its index, so the expected strings show directly which positions were
// printed.
std::vector<int> iota(int n)
{
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

} // namespace

TEST_F(PrintUtilsTest, DefaultsOfTheProcessWideOptions)
{
  const PrintOptions& o = getPrintOptions();
  // Both calls must return the same object; otherwise a setting written through one reference
  // would be lost to the printers and to the fixture's reset.
  EXPECT_EQ(&o, &getPrintOptions());
  EXPECT_EQ(o.numPrintedElements, 4);
  EXPECT_EQ(o.numPrintedLastElements, 1);
  EXPECT_TRUE(o.printComplexNumbers);
  EXPECT_TRUE(o.useScientificNotation);
  EXPECT_EQ(o.precision, 3);
  EXPECT_EQ(o.tableCellWidth, 5);
  EXPECT_EQ(o.factor, 1.0);
  EXPECT_FALSE(o.printEncryptedContent);
  EXPECT_FALSE(o.ttDemoTiles);
  EXPECT_FALSE(o.printIndices);
}

TEST_F(PrintUtilsTest, PrintDoubleFollowsTheOptions)
{
  struct Case
  {
    bool scientific;
    int precision;
    double value;
    const char* expected;
  };
  // With the scientific flag, precision counts significant digits and an exponent appears only for
  // large or small values: 3.14159 gives 3.14, 1234567 gives 1.23e+06. Without it, precision
  // counts decimals, giving 3.142. The value -2.25 is exact in binary, so one decimal is a tie,
  // and it goes to the even digit: -2.2.
  const Case cases[] = {
      {true, 3, 3.14159, "3.14"},         {true, 3, 1234567.0, "1.23e+06"},
      {false, 3, 3.14159, "3.142"},       {false, 3, 1234567.0, "1234567.000"},
      {true, 6, 1.0 / 3, "0.333333"},     {false, 1, -2.25, "-2.2"},
  };
  for (const Case& c : cases) {
    getPrintOptions().useScientificNotation = c.scientific;
    getPrintOptions().precision = c.precision;
    EXPECT_EQ(bytesOf([&](std::ostream& o) { PrintUtils::printDouble(o, c.value); }), c.expected)
        << c.value;
  }
}

TEST_F(PrintUtilsTest, PrintDoubleLeavesTheStreamFormatButTakesItsWidth)
{
  std::ostringstream out;
  // The format set here differs from the options on purpose. The number must come out as 3.14,
  // padded with four blanks to width 8, and the later 0.5 must still get seven fixed decimals but
  // no padding, since a width applies to one output only.
  out << std::fixed << std::setprecision(7) << std::setw(8);
  PrintUtils::printDouble(out, 3.14159);
  EXPECT_EQ(out.str(), "    3.14");
  EXPECT_EQ(out.precision(), 7);
  EXPECT_TRUE(out.flags() & std::ios_base::fixed);
  out << 0.5;
  EXPECT_EQ(out.str(), "    3.140.5000000");
}

TEST_F(PrintUtilsTest, PrintComplex)
{
  const std::complex<double> v(1.5, 2);
  EXPECT_EQ(bytesOf([&](std::ostream& o) { PrintUtils::printComplex(o, v); }), "(1.5,2)");
  // Settings add up from here on: fixed notation with two decimals keeps the trailing zeros that
  // the default form drops, and switching complex numbers off then leaves the bare real part
  // without parentheses.
  getPrintOptions().useScientificNotation = false;
  getPrintOptions().precision = 2;
  EXPECT_EQ(bytesOf([&](std::ostream& o) { PrintUtils::printComplex(o, v); }), "(1.50,2.00)");
  getPrintOptions().printComplexNumbers = false;
  EXPECT_EQ(bytesOf([&](std::ostream& o) { PrintUtils::printComplex(o, v); }), "1.50");
}

TEST_F(PrintUtilsTest, TitlesAndSeparators)
{
  struct Case
  {
    const char* kind;
    const char* title;
    const char* expected;
  };
  // The colon belongs to the title, so a kind alone gets none, and the blank between the two
  // appears only when both are present.
  const Case cases[] = {
      {"Run stats", "", "Run stats"}, {"", "x", "x:"}, {"A", "x", "A x:"}, {"", "", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(bytesOf([&](std::ostream& o) { PrintUtils::printTitle(o, c.kind, c.title); }),
              c.expected);

  const std::string separator = std::string(53, '=') + "\n";
  EXPECT_EQ(bytesOf([](std::ostream& o) { PrintUtils::printSeparator(o); }), separator);
  EXPECT_EQ(bytesOf([](std::ostream& o) { PrintUtils::printLargeTitle(o, "Kind", "t"); }),
            separator + "Kind t:\n" + separator);
}

TEST_F(PrintUtilsTest, SmallConversions)
{
  EXPECT_STREQ(PrintUtils::boolToString(true), "true");
  EXPECT_STREQ(PrintUtils::boolToString(false), "false");
  // The device number is dropped for a CPU but kept for a GPU, even when it is 0.
  EXPECT_EQ(PrintUtils::deviceToString({DEVICE_CPU, 3}), "CPU");
  EXPECT_EQ(PrintUtils::deviceToString({DEVICE_GPU, 0}), "GPU_0");
  EXPECT_EQ(PrintUtils::deviceToString({DEVICE_GPU, 12}), "GPU_12");

  // The lowest level maps to itself, so lowering repeatedly never runs below it.
  const std::pair<Verbosity, Verbosity> levels[] = {
      {VERBOSITY_NONE, VERBOSITY_NONE},
      {VERBOSITY_LOW, VERBOSITY_NONE},
      {VERBOSITY_DETAILED, VERBOSITY_REGULAR},
      {VERBOSITY_EXTRA_DETAILED, VERBOSITY_DETAILED}};
  for (const auto& [from, to] : levels)
    EXPECT_EQ(PrintUtils::lowerVerbosity(from), to) << from;
}

TEST_F(PrintUtilsTest, IntVectorForms)
{
  struct Case
  {
    int size;
    bool withIndices;
    bool full;
    const char* expected;
  };
  // By default the first 4 elements and the last 1 are shown. Size 10 leaves a gap, marked by
  // dots; at size 5 the two parts meet, so there are no dots, but a blank instead of a comma still
  // precedes the last element. Size 6 omits just index 4. An empty vector prints brackets in the
  // plain form and nothing in the indexed one.
  const Case cases[] = {
      {10, false, false, "[0,1,2,3 ...  9]"},
      {5, false, false, "[0,1,2,3 4]"},
      {6, false, false, "[0,1,2,3 ...  5]"},
      {3, false, false, "[0,1,2]"},
      {0, false, false, "[]"},
      {0, true, false, ""},
      {10, true, false, " [0]=0  [1]=1  [2]=2  [3]=3 ...   [9]=9"},
      {5, true, false, " [0]=0  [1]=1  [2]=2  [3]=3  [4]=4"},
      {6, false, true, "[0,1,2,3,4,5]"},
      {0, false, true, "[]"},
      {3, true, true, " [0]=0  [1]=1  [2]=2"},
      {0, true, true, ""},
  };
  for (const Case& c : cases) {
    const std::vector<int> v = iota(c.size);
    EXPECT_EQ(PrintUtils::vectorToString(v, c.withIndices, c.full), c.expected)
        << c.size << " " << c.withIndices << " " << c.full;
    // The string version and the stream printers must agree on the same input, so a change to one
    // form has to reach both.
    std::ostringstream direct;
    if (c.full)
      PrintUtils::printVectorFull(direct, v, c.withIndices);
    else
      PrintUtils::printVectorShortened(direct, v, c.withIndices);
    EXPECT_EQ(direct.str(), c.expected);
  }
}

TEST_F(PrintUtilsTest, OtherElementTypesUseTheStreamsOwnFormat)
{
  EXPECT_EQ(PrintUtils::vectorToString(std::vector<double>{0.5, 1.25, 1e-9}), "[0.5,1.25,1e-09]");
  EXPECT_EQ(PrintUtils::vectorToString(std::vector<std::complex<double>>{{1, 2}, {0, -1}}),
            "[(1,2),(0,-1)]");
  // The largest 64-bit value would come out differently if it passed through a signed or floating
  // type on its way.
  EXPECT_EQ(PrintUtils::vectorToString(std::vector<uint64_t>{UINT64_MAX}, false, true),
            "[18446744073709551615]");
  EXPECT_EQ(PrintUtils::vectorToString(std::vector<unsigned long long>{1, 2}, true, true),
            " [0]=1  [1]=2");
  // printDouble's options do not apply to the vector printers.
  getPrintOptions().precision = 1;
  // The stream's precision of 4 yields 3.142; the option's precision of 1 would have yielded 3.
  std::ostringstream out;
  out << std::setprecision(4);
  PrintUtils::printDoubleArray(out, {3.14159, 2.0}, false);
  EXPECT_EQ(out.str(), "[3.142,2]");
}

TEST_F(PrintUtilsTest, ShortenedFormFollowsChangedAndOddOptions)
{
  struct Case
  {
    int head;
    int tail;
    int size;
    const char* expected;
  };
  // The tail starts at size minus tail count, but not before the end of the head: for {2, 2, 10}
  // that is index 8, and for {2, 2, 4} index 2, which leaves no gap and no dots. The INT32_MAX
  // case needs counts that are limited to the size, because adding the two as ints would overflow.
  const Case cases[] = {
      {2, 2, 10, "[0,1 ...  8 9]"},
      {2, 2, 4, "[0,1 2 3]"},
      {0, 1, 3, "[ ...  2]"},
      {0, 0, 3, "[ ... ]"},
      {-3, 1, 3, "[ ...  2]"},          // negative head counts as 0
      {4, -5, 10, "[0,1,2,3 ... ]"},    // negative tail counts as 0
      {-1, -1, 0, "[]"},
      {INT32_MAX, INT32_MAX, 3, "[0,1,2]"},
      {0, 5, 3, "[0 1 2]"},             // a tail that starts at index 0 has no blank before it
  };
  for (const Case& c : cases) {
    getPrintOptions().numPrintedElements = c.head;
    getPrintOptions().numPrintedLastElements = c.tail;
    EXPECT_EQ(PrintUtils::vectorToString(iota(c.size)), c.expected)
        << c.head << " " << c.tail << " " << c.size;
  }
}

TEST_F(PrintUtilsTest, ComplexArrays)
{
  std::vector<std::complex<double>> v;
  // The minus acts on an int, so the first element is (0,0) and not (0,-0), which would print
  // differently.
  for (int i = 0; i < 10; ++i)
    v.emplace_back(i, -i);
  EXPECT_EQ(bytesOf([&](std::ostream& o) { PrintUtils::printComplexArray(o, v); }),
            "(0,0) (1,-1) (2,-2) (3,-3) ...  (9,-9)");

  // With the imaginary part off, each entry is index, colon, real part; the two numbers match
  // because the real parts equal the indices.
  getPrintOptions().printIndices = true;
  getPrintOptions().printComplexNumbers = false;
  EXPECT_EQ(bytesOf([&](std::ostream& o) { PrintUtils::printComplexArray(o, v); }),
            "0:0 1:1 2:2 3:3 ...  9:9");
  EXPECT_EQ(bytesOf([&](std::ostream& o) { PrintUtils::printComplexArray(o, {}); }), "");

  // Brings back the complex form without indices, which the next expectation depends on. The
  // factor scales both parts: (1,2) times 2.5 is (2.5,5).
  getPrintOptions() = PrintOptions();
  EXPECT_EQ(bytesOf([&](std::ostream& o) {
              PrintUtils::printFactoredComplexArray(o, {{1, 2}, {0.5, 0}}, 2.5);
            }),
            "Factored (by 2.5): (2.5,5) (1.25,0)");
}

TEST_F(PrintUtilsTest, DoubleArrayProfile)
{
  // The mean is (3 - 4) / 2 = -0.5 and the mean square (9 + 16) / 2 = 12.5. The extremes compare
  // absolute values, so -4 gives the maximum of 4.
  EXPECT_EQ(bytesOf([](std::ostream& o) { PrintUtils::printDoubleArrayProfile(o, "t", {3, -4}); }),
            "t: N=2, mean=-0.5, meanSquares=12.5, maxMag=4, minMag=3\n");
  // An empty array has no mean, which shows as nan, while both magnitudes print as 0.
  EXPECT_EQ(bytesOf([](std::ostream& o) { PrintUtils::printDoubleArrayProfile(o, "e", {}); }),
            "e: N=0, mean=nan, meanSquares=nan, maxMag=0, minMag=0\n");
  // Numbers follow the stream's current format.
  std::ostringstream out;
  // One fixed decimal turns 2 into 2.0 for the magnitudes, but N stays a plain 2 because it is
  // printed as an integer.
  out << std::fixed << std::setprecision(1);
  PrintUtils::printDoubleArrayProfile(out, "f", {1, 2});
  EXPECT_EQ(out.str(), "f: N=2, mean=1.5, meanSquares=2.5, maxMag=2.0, minMag=1.0\n");
}
