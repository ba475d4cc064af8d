#ifndef VOSTRINE_MATH_MATHUTILS_H
#define VOSTRINE_MATH_MATHUTILS_H

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace vostrine {

/// Stateless integer and floating-point helpers.
class MathUtils
{
public:
  /// value % modulus, plus modulus when that remainder is negative.
  static int mod(int value, int modulus);
  static double mod(double value, double modulus);

  /// The exact ceiling of numerator / denominator, for every combination of signs.
  static int integerDivisionCeil(int numerator, int denominator);

  /// (inputSize - filterSize + padBefore + padAfter) / stride + 1, truncating.
  /// Negative paddings and non-positive strides throw std::invalid_argument.
  static int getConvolutionOutputSize(int inputSize,
                                      int filterSize,
                                      int stride,
                                      int padBefore,
                                      int padAfter);

  /// The highest set bit of the value; 0 for 0.
  static uint64_t roundDownToPowerOf2(uint64_t value);

  /// The smallest power of two not below the value; 0 for 0. Values above
  /// 2^63 throw std::invalid_argument.
  static uint64_t roundUpToPowerOf2(uint64_t value);

  static bool isPowerOf2(uint64_t value);

  /// Whether x is an integer strictly between -2^31 and 2^31 - 1.
  static bool isInt(double x);

  /// A uniform draw from [low, high] of a generator seeded from the OS random
  /// device. low > high throws std::invalid_argument.
  static int randInt(int low, int high);
  static int randInt(int low, int high, std::mt19937& generator);

  /// |a - b| within the tolerance, taken relative to the larger magnitude when
  /// both are non-zero. NaN never compares equal.
  static bool isEqual(double a, double b, double tolerance);

  /// a < b by more than the tolerance.
  static bool isLess(double a, double b, double tolerance);

  /// a < b, or equal within the tolerance.
  static bool isLessOrEqual(double a, double b, double tolerance);

  /// |a - b| / max(|a|, |b|); 0 when both are zero.
  static double getRelativeError(double a, double b);

  /// Element-wise reciprocals; a zero element throws std::invalid_argument.
  static std::vector<double> getInverse(const std::vector<double>& values);

  /// The value in default floating notation with the given significant digits.
  static std::string toString(double value, int precision);

  /// Replaces every -1 so that the vector completes a permutation of 0..n-1,
  /// keeping entries at their own index where possible.
  static void fillPerm(std::vector<int>& perm);
};

/// Writes "[a, b, c]".
std::ostream& operator<<(std::ostream& out, const std::vector<int>& v);

} // namespace vostrine

#endif
