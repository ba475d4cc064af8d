/*
 * Pins down the exact results of the MathUtils and HeUtils helpers, mostly at the edges of their
 * input ranges. Most tests walk a table whose rows hold the arguments followed by the expected
 * result, and stream the inputs so that a failing row can be identified. Rejected input is checked
 * in two ways: violated preconditions such as a zero divisor go through expectAssertion, while
 * results that cannot be represented and illegal arguments must throw std::invalid_argument. The
 * tests share only the two constants and the small wrapper below, so they can run in any order.
 */
#include "hebase/utils/Assert.h"
#include "math/HeUtils.h"
#include "math/MathUtils.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

using namespace vostrine;
using vostrine::testing::messageOf;

namespace {

// NaN compares unequal even to itself, so a NaN result has to be checked with std::isnan;
// EXPECT_EQ would fail on it.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Fixes the source path for the shared helper, so callers give only the function name and the
// condition text. The inner call must stay qualified, because this function hides the helper's
// name.
void expectAssertion(const std::function<void()>& f,
                     const std::string& function,
                     const std::string& condition)
{
  vostrine::testing::expectAssertion(f, "math/MathUtils.cpp", function, condition);
}

} // namespace

TEST(MathUtilsTest, IntegerMod)
{
  // The rows follow one rule: take the C++ remainder and add the modulus if it is negative. For -7
  // mod 3 that is -1 + 3 = 2, and for -5 mod -3 it is -2 + -3 = -5. INT_MIN % -1 is undefined
  // behaviour in C++, so its expected 0 cannot come from a plain %.
  const int cases[][3] = {
      {-7, 3, 2},
      {7, 3, 1},
      {-6, 3, 0},
      {0, 5, 0},
      {5, -3, 2},  // the rule applied literally with a negative modulus
      {-5, -3, -5},
      {INT_MIN, -1, 0},
      {INT_MAX, -1, 0},
      {INT_MIN, INT_MAX, INT_MAX - 1},
      {INT_MIN, 2, 0},
      {-1, INT_MAX, INT_MAX - 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MathUtils::mod(c[0], c[1]), c[2]) << c[0] << " mod " << c[1];

  // -1 % INT_MIN is -1, and -1 + INT_MIN has no int value.
  EXPECT_THROW(MathUtils::mod(-1, INT_MIN), std::invalid_argument);
  expectAssertion([] { MathUtils::mod(4, 0); }, "mod", "modulus != 0");
}

TEST(MathUtilsTest, FloatingMod)
{
  const double cases[][3] = {{-0.5, 2.0, 1.5}, {7.5, 2.0, 1.5}, {-4.0, 2.0, 0.0}, {1.0, -3.0, 1.0}};
  for (const auto& c : cases)
    EXPECT_EQ(MathUtils::mod(c[0], c[1]), c[2]) << c[0] << " mod " << c[1];
  EXPECT_TRUE(std::isnan(MathUtils::mod(1.0, NaN)));
  expectAssertion([] { MathUtils::mod(4.0, 0.0); }, "mod", "modulus != 0.0");
  // Negative zero compares equal to 0.0, so it has to trip the same condition.
  expectAssertion([] { MathUtils::mod(4.0, -0.0); }, "mod", "modulus != 0.0");
}

TEST(MathUtilsTest, IntegerDivisionCeil)
{
  // Rounding is towards positive infinity: -7 / 2 = -3.5 gives -3, and 1 / INT_MIN, just below
  // zero, gives 0. The INT_MAX rows rule out the common (a + b - 1) / b form, whose sum would
  // overflow.
  const int cases[][3] = {
      {7, 2, 4},          {-7, 2, -3},         {7, -2, -3},          {-7, -2, 4},
      {0, -5, 0},         {6, 3, 2},           {0, 5, 0},            {-6, -3, 2},
      {INT_MAX, 1, INT_MAX}, {INT_MAX, 2, 1 << 30}, {INT_MAX, INT_MAX, 1}, {INT_MIN, 1, INT_MIN},
      {INT_MIN, 2, -(1 << 30)}, {INT_MIN, INT_MIN, 1}, {-1, INT_MIN, 1},  {1, INT_MIN, 0},
      {INT_MIN, INT_MAX, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MathUtils::integerDivisionCeil(c[0], c[1]), c[2]) << c[0] << " / " << c[1];

  // The true quotient 2^31 is no int.
  EXPECT_THROW(MathUtils::integerDivisionCeil(INT_MIN, -1), std::invalid_argument);
  expectAssertion([] { MathUtils::integerDivisionCeil(1, 0); }, "integerDivisionCeil",
                  "denominator != 0");
}

TEST(MathUtilsTest, ConvolutionOutputSize)
{
  // Columns are input, filter, stride, padding before, padding after and result. The size is
  // (input + paddings - filter) / stride + 1 with the division truncated, so {6, 3, 2, 0, 0} gives
  // 3 / 2 + 1 = 2.
  const int cases[][6] = {
      {5, 3, 1, 1, 1, 5}, {6, 3, 2, 0, 0, 2}, {7, 3, 2, 0, 0, 3}, {4, 4, 3, 0, 0, 1},
      {3, 5, 1, 0, 0, -1}, // not validated: a filter larger than the input
  };
  for (const auto& c : cases)
    EXPECT_EQ(MathUtils::getConvolutionOutputSize(c[0], c[1], c[2], c[3], c[4]), c[5]);

  struct Bad
  {
    int stride;
    int padBefore;
    int padAfter;
    const char* message;
  };
  // The third row has both a bad padding and a bad stride, which fixes the order of the checks:
  // padding comes first.
  const Bad bad[] = {{1, -1, 0, "Illegal padding"},
                     {1, 0, -1, "Illegal padding"},
                     {0, -1, 0, "Illegal padding"},
                     {0, 0, 0, "Illegal stride"},
                     {-2, 0, 0, "Illegal stride"},
                     {INT_MIN, 0, 0, "Illegal stride"}};
  for (const Bad& b : bad)
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                MathUtils::getConvolutionOutputSize(8, 3, b.stride, b.padBefore, b.padAfter);
              }),
              b.message);
  EXPECT_THROW(MathUtils::getConvolutionOutputSize(INT_MAX, 1, 1, INT_MAX, 0),
               std::invalid_argument);
}

TEST(MathUtilsTest, PowersOfTwo)
{
  // 2^63 is the largest power of two a uint64_t can hold, so rounding up anything above it must
  // throw. Zero is no power of two, yet both rounding functions return it unchanged.
  const uint64_t top = uint64_t{1} << 63;
  const uint64_t down[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {1000, 512}, {UINT64_MAX, top}};
  for (const auto& c : down)
    EXPECT_EQ(MathUtils::roundDownToPowerOf2(c[0]), c[1]) << c[0];

  const uint64_t up[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024},
                            {top - 1, top}, {top, top}};
  for (const auto& c : up)
    EXPECT_EQ(MathUtils::roundUpToPowerOf2(c[0]), c[1]) << c[0];
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { MathUtils::roundUpToPowerOf2(top + 1); }),
            "Can't round up, value to large: 9223372036854775809");
  EXPECT_THROW(MathUtils::roundUpToPowerOf2(UINT64_MAX), std::invalid_argument);

  const std::pair<uint64_t, bool> isPower[] = {
      {0, false}, {1, true}, {2, true}, {6, false}, {top, true}, {UINT64_MAX, false}};
  for (const auto& [value, expected] : isPower)
    EXPECT_EQ(MathUtils::isPowerOf2(value), expected) << value;
}

TEST(MathUtilsTest, IsInt)
{
  // Both ends of the int range are excluded: INT_MAX and INT_MIN themselves give false, and their
  // inner neighbours give true.
  const std::pair<double, bool> cases[] = {
      {2147483647.0, false}, {2147483646.0, true}, {-2147483647.0, true},
      {-2147483648.0, false}, {3.5, false},        {-0.0, true},
      {0.0, true},           {-12.0, true},        {1e-300, false},
      {NaN, false},          {INF, false},         {-INF, false},
  };
  for (const auto& [x, expected] : cases)
    EXPECT_EQ(MathUtils::isInt(x), expected) << x;
}

TEST(MathUtilsTest, RandomIntegers)
{
  std::set<int> seen;
  for (int i = 0; i < 300; ++i) {
    const int draw = MathUtils::randInt(1, 3);
    EXPECT_GE(draw, 1);
    EXPECT_LE(draw, 3);
    seen.insert(draw);
  }
  // With 300 uniform draws, the chance of missing one of three values is around 10^-52, so this
  // does not fail by bad luck in practice.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(MathUtils::randInt(5, 5), 5);
  EXPECT_EQ(MathUtils::randInt(INT_MIN, INT_MIN), INT_MIN);
  // Any int is a valid result here, so nothing is compared; the call only has to cope with a range
  // whose width does not fit an int.
  MathUtils::randInt(INT_MIN, INT_MAX);

  // Each call seeds afresh from the OS: calls within one second still differ.
  std::set<int> draws;
  for (int i = 0; i < 8; ++i)
    draws.insert(MathUtils::randInt(0, INT_MAX));
  // One collision among the eight draws is tolerated, since independent draws may repeat.
  EXPECT_GE(draws.size(), 7u);

  EXPECT_THROW(MathUtils::randInt(2, 1), std::invalid_argument);
  std::mt19937 generator(7);
  EXPECT_THROW(MathUtils::randInt(0, -1, generator), std::invalid_argument);
}

TEST(MathUtilsTest, RandomIntegersFromACallersGenerator)
{
  std::mt19937 a(42);
  std::mt19937 b(42);
  std::vector<int> fromA;
  std::vector<int> fromB;
  for (int i = 0; i < 16; ++i) {
    fromA.push_back(MathUtils::randInt(0, 1000000, a));
    fromB.push_back(MathUtils::randInt(0, 1000000, b));
  }
  EXPECT_EQ(fromA, fromB);
  // Equal sequences alone would not prove this: a generator taken by copy would yield one number
  // sixteen times in both vectors.
  EXPECT_GT(std::set<int>(fromA.begin(), fromA.end()).size(), 1u); // the generator advances
}

TEST(MathUtilsTest, ToleranceComparisons)
{
  struct Case
  {
    double a;
    double b;
    double tolerance;
    bool equal;
    bool less;
    bool lessOrEqual;
  };
  // For large operands the tolerance scales with their size: at 1e6 it becomes 1e6 * 1e-10 = 1e-4,
  // so a gap of 1e-5 counts as equal and 1e-3 does not. Two infinities are not equal because INF -
  // INF is NaN. With a NaN tolerance isLess is false even for 1 and 2, so it is not simply a < b
  // combined with !isEqual.
  const Case cases[] = {
      {0.0, 1e-11, 1e-10, true, false, true},            // absolute near zero
      {-0.0, 2e-10, 1e-10, false, true, true},
      {1e6, 1e6 + 1e-5, 1e-10, true, false, true},       // relative: bound 1e-4
      {1e6, 1e6 + 1e-3, 1e-10, false, true, true},
      {1.0, 1.0 + 1e-12, 1e-10, true, false, true},
      {1.0 + 1e-12, 1.0, 1e-10, true, false, true},
      {2.0, 1.0, 1e-10, false, false, false},
      {1.0, 2.0, 1e-10, false, true, true},
      {-3.0, -3.0, 0.0, true, false, true},
      {1.0, NaN, 1e-10, false, false, false},
      {NaN, 1.0, 1e-10, false, false, false},
      {NaN, NaN, 1e-10, false, false, false},
      {0.0, NaN, 1e-10, false, false, false},
      {1.0, 1.0, NaN, false, false, false},            // a NaN tolerance accepts nothing
      {1.0, 2.0, NaN, false, false, true},             // strictly less needs no tolerance
      {INF, INF, 1e-10, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MathUtils::isEqual(c.a, c.b, c.tolerance), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(MathUtils::isLess(c.a, c.b, c.tolerance), c.less) << c.a << " " << c.b;
    EXPECT_EQ(MathUtils::isLessOrEqual(c.a, c.b, c.tolerance), c.lessOrEqual)
        << c.a << " " << c.b;
  }
}

TEST(MathUtilsTest, RelativeError)
{
  // The row {-1, 1} gives |-1 - 1| / 1 = 2, so the error can exceed 1. Two zeros would give 0 / 0,
  // which is NaN, so their result of 0 is a case of its own.
  const double cases[][3] = {
      {0.0, 0.0, 0.0}, {-0.0, 0.0, 0.0}, {0.0, 2.0, 1.0}, {1.0, 2.0, 0.5}, {-1.0, 1.0, 2.0}};
  for (const auto& c : cases)
    EXPECT_EQ(MathUtils::getRelativeError(c[0], c[1]), c[2]) << c[0] << " " << c[1];
  EXPECT_TRUE(std::isnan(MathUtils::getRelativeError(1.0, NaN)));
  EXPECT_TRUE(std::isnan(MathUtils::getRelativeError(NaN, 0.0)));
}

TEST(MathUtilsTest, Inverse)
{
  EXPECT_EQ(MathUtils::getInverse({2, -4, 0.5}), (std::vector<double>{0.5, -0.25, 2}));
  EXPECT_TRUE(MathUtils::getInverse({}).empty());
  const std::vector<double> withNaN = MathUtils::getInverse({NaN, 1});
  EXPECT_TRUE(std::isnan(withNaN[0]));
  for (double zero : {0.0, -0.0})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { MathUtils::getInverse({1, zero, 3}); }),
              "Cannot inverse vector that contains zero value(s)");
}

TEST(MathUtilsTest, ToStringCountsSignificantDigits)
{
  // Precision is not the number of decimals: -1234.5678 with 6 keeps four digits before the point
  // and two after. 100.0 needs three digits, so with 2 it switches to exponent form.
  const std::tuple<double, int, const char*> cases[] = {
      {1.0 / 3, 10, "0.3333333333"}, {100.0, 2, "1e+02"}, {1e-8, 10, "1e-08"},
      {2.5, 10, "2.5"},               {-1234.5678, 6, "-1234.57"}};
  for (const auto& [value, precision, expected] : cases)
    EXPECT_EQ(MathUtils::toString(value, precision), expected);
}

TEST(MathUtilsTest, FillPerm)
{
  // Entries of -1 are free. A free position first takes its own index if nobody uses it, and only
  // then do the remaining ones get the smallest unused values. In {-1, -1, 0, 0} position 1 takes
  // 1 first, so position 0 gets 2; a single pass from the left would already have given 1 to
  // position 0.
  const std::pair<std::vector<int>, std::vector<int>> cases[] = {
      {{-1, 0, -1, -1}, {1, 0, 2, 3}},
      {{2, -1, -1}, {2, 1, 0}},
      {{}, {}},
      {{-1, -1}, {0, 1}},
      {{1, 0}, {1, 0}},
      {{-1, 3, -1, -1}, {0, 3, 2, 1}},
      {{5, -1}, {5, 1}},       // out-of-range entries stay
      {{0, 0, -1}, {0, 0, 2}}, // repeated entries stay
      {{0, 0, -1, -1}, {0, 0, 2, 3}},
      {{-1, -1, 0, 0}, {2, 1, 0, 0}},
  };
  for (const auto& [input, expected] : cases) {
    std::vector<int> perm = input;
    MathUtils::fillPerm(perm);
    // The leading :: is needed, because the using directive also makes vostrine::testing visible
    // under the plain name testing.
    EXPECT_EQ(perm, expected) << ::testing::PrintToString(input);
  }
}

TEST(MathUtilsTest, IntVectorOutput)
{
  const std::pair<std::vector<int>, const char*> cases[] = {
      {{}, "[]"}, {{7}, "[7]"}, {{1, -2, 3}, "[1, -2, 3]"}};
  for (const auto& [v, expected] : cases) {
    std::ostringstream out;
    out << v;
    EXPECT_EQ(out.str(), expected);
  }
}

TEST(HeUtilsTest, CkksPolyModulusLength)
{
  // Both results fit first * third + 2 * (second + third): 2 * 40 + 2 * 50 = 180, and 0 + 2 * 60 =
  // 120.
  EXPECT_EQ(HeUtils::getCkksPolyModulusLength(2, 10, 40), 180);
  EXPECT_EQ(HeUtils::getCkksPolyModulusLength(0, 20, 40), 120);
}

TEST(HeUtilsTest, PowerOf2Rotations)
{
  // Each power of two below the slot count appears with both signs, except when it is exactly half
  // the count: with 8 slots, rotating by 4 and by -4 is the same, so only 4 is listed.
  const std::pair<int, std::vector<int>> cases[] = {
      {8, {1, -1, 2, -2, 4}}, {6, {1, -1, 2, -2, 4, -4}}, {2, {1}},
      {3, {1, -1, 2, -2}},    {1, {}},                    {0, {}},
      {-4, {}},
  };
  for (const auto& [slots, expected] : cases)
    EXPECT_EQ(HeUtils::getPowerOf2Rotations(slots), expected) << slots;

  // Slot counts near the int limit: no step overflows.
  const std::vector<int> large = HeUtils::getPowerOf2Rotations(INT_MAX);
  // The powers 2^0 to 2^30 lie below INT_MAX, which makes 31 values with two signs each. Doubling
  // once more would give 2^31, which is no int.
  ASSERT_EQ(large.size(), 62u);
  EXPECT_EQ(large[60], 1 << 30);
  EXPECT_EQ(large[61], -(1 << 30));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(1 << 30).back(), 1 << 29);
}
