/*
 * Collects stateless arithmetic helpers on plain numbers. The signed integer functions compute in
 * long long and narrow through one checked cast, so a result outside int throws instead of
 * wrapping. The three tolerance comparisons share one rule for how large a difference may be,
 * which keeps them consistent with each other.
 */
#include "math/MathUtils.h"

#include "hebase/utils/Assert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vostrine {

namespace {

int toIntOrThrow(long long value, const char* function)
{
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    throw std::invalid_argument(std::string(function) + ": result out of int range");
  return static_cast<int>(value);
}

// Relative to the larger magnitude, but absolute once either value is 0, where a relative bound
// could not accept a tiny difference. With tolerance 0.01, 100 and 100.5 may differ by 1.005,
// while 0 and 0.005 may differ by 0.01.
double effectiveTolerance(double a, double b, double tolerance)
{
  if (a != 0 && b != 0)
    return tolerance * std::max(std::abs(a), std::abs(b));
  return tolerance;
}

} // namespace

// The result lies in [0, modulus) for a positive modulus: mod(-7, 3) has remainder -1 and returns
// 2.
int MathUtils::mod(int value, int modulus)
{
  always_assert(modulus != 0);
  // Widened, so INT_MIN % -1 cannot trap and a negative remainder plus a
  // negative modulus cannot overflow unnoticed.
  long long remainder = static_cast<long long>(value) % modulus;
  if (remainder < 0)
    remainder += modulus;
  return toIntOrThrow(remainder, "MathUtils::mod");
}

double MathUtils::mod(double value, double modulus)
{
  always_assert(modulus != 0.0);
  double remainder = std::fmod(value, modulus);
  // Rounding can make the sum equal the modulus itself when the remainder is a tiny negative
  // number.
  if (remainder < 0)
    remainder += modulus;
  return remainder;
}

int MathUtils::integerDivisionCeil(int numerator, int denominator)
{
  always_assert(denominator != 0);
  // Widened: INT_MIN / -1 has no int result and is refused instead of trapping.
  const long long n = numerator;
  const long long d = denominator;
  long long quotient = n / d;
  // Division truncates toward zero, which already is the ceiling when the signs differ: -7 / 2
  // gives -3. With equal signs an inexact quotient must go up, so 7 / 2 gives 4.
  if (n % d != 0 && (n < 0) == (d < 0))
    ++quotient;
  return toIntOrThrow(quotient, "MathUtils::integerDivisionCeil");
}

int MathUtils::getConvolutionOutputSize(int inputSize,
                                        int filterSize,
                                        int stride,
                                        int padBefore,
                                        int padAfter)
{
  if (padBefore < 0 || padAfter < 0)
    throw std::invalid_argument("Illegal padding");
  if (stride <= 0)
    throw std::invalid_argument("Illegal stride");
  const long long span = static_cast<long long>(inputSize) - filterSize + padBefore + padAfter;
  // Input 5, filter 2, stride 2 without padding gives 3 / 2 + 1 = 2; the last input element is not
  // covered.
  return toIntOrThrow(span / stride + 1, "MathUtils::getConvolutionOutputSize");
}

uint64_t MathUtils::roundDownToPowerOf2(uint64_t value)
{
  // __builtin_clzll is undefined for 0, so zero has to leave before the shift.
  if (value == 0)
    return 0;
  return uint64_t{1} << (63 - __builtin_clzll(value));
}

uint64_t MathUtils::roundUpToPowerOf2(uint64_t value)
{
  constexpr uint64_t largest = uint64_t{1} << 63;
  if (value > largest)
    throw std::invalid_argument("Can't round up, value to large: " + std::to_string(value));
  // Also keeps 1 away from the line below, where value - 1 would be 0.
  if (value <= 1)
    return value;
  // Subtracting 1 leaves exact powers in place: 8 becomes 7 and returns 8, while 9 becomes 8 and
  // returns 16.
  return uint64_t{1} << (64 - __builtin_clzll(value - 1));
}

bool MathUtils::isPowerOf2(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

bool MathUtils::isInt(double x)
{
  return x > -2147483648.0 && x < 2147483647.0 && x == std::round(x);
}

int MathUtils::randInt(int low, int high)
{
  // Each call opens the device and seeds a new engine. For many draws or a repeatable sequence,
  // pass a generator to the other overload.
  std::random_device device("/dev/urandom");
  std::mt19937 generator(device());
  return randInt(low, high, generator);
}

int MathUtils::randInt(int low, int high, std::mt19937& generator)
{
  if (low > high)
    throw std::invalid_argument("randInt: low (" + std::to_string(low) +
                                ") is greater than high (" + std::to_string(high) + ")");
  return std::uniform_int_distribution<int>(low, high)(generator);
}

bool MathUtils::isEqual(double a, double b, double tolerance)
{
  return std::abs(a - b) <= effectiveTolerance(a, b, tolerance);
}

bool MathUtils::isLess(double a, double b, double tolerance)
{
  return a < b && std::abs(a - b) > effectiveTolerance(a, b, tolerance);
}

bool MathUtils::isLessOrEqual(double a, double b, double tolerance)
{
  return a < b || std::abs(a - b) <= effectiveTolerance(a, b, tolerance);
}

double MathUtils::getRelativeError(double a, double b)
{
  if (a == 0 && b == 0)
    return 0;
  // The divisor is non-zero after the test above. Opposite signs can push the result up to 2, as
  // for 1 and -1.
  return std::abs(a - b) / std::max(std::abs(a), std::abs(b));
}

std::vector<double> MathUtils::getInverse(const std::vector<double>& values)
{
  std::vector<double> inverse;
  inverse.reserve(values.size());
  for (double x : values) {
    if (x == 0)
      throw std::invalid_argument("Cannot inverse vector that contains zero value(s)");
    inverse.push_back(1 / x);
  }
  return inverse;
}

std::string MathUtils::toString(double value, int precision)
{
  std::ostringstream out;
  out.precision(precision);
  out << value;
  return out.str();
}

// Entries other than -1 must be distinct and within 0..n-1. For {-1, 0, -1, 1} the missing values
// are 2 and 3: position 2 keeps 2, then position 0 takes 3, giving {3, 0, 2, 1}.
void MathUtils::fillPerm(std::vector<int>& perm)
{
  const int n = static_cast<int>(perm.size());
  const std::set<int> placed(perm.begin(), perm.end());
  std::set<int> missing;
  for (int j = 0; j < n; ++j)
    if (!placed.contains(j))
      missing.insert(j);

  // Identity pass: an empty position keeps its own index when that is free.
  for (int k = 0; k < n; ++k)
    if (perm[k] == -1 && missing.erase(k) > 0)
      perm[k] = k;

  // Every -1 is matched by a missing value, so the set never runs out.
  for (int& entry : perm) {
    if (entry == -1) {
      entry = *missing.begin();
      missing.erase(missing.begin());
    }
  }
}

std::ostream& operator<<(std::ostream& out, const std::vector<int>& v)
{
  out << "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0)
      out << ", ";
    out << v[i];
  }
  return out << "]";
}

} // namespace vostrine
