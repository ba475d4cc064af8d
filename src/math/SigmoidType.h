#ifndef VOSTRINE_MATH_SIGMOIDTYPE_H
#define VOSTRINE_MATH_SIGMOIDTYPE_H

#include <cstdint>

namespace vostrine {

/// Polynomial approximations of the logistic sigmoid.
enum SigmoidType : uint32_t
{
  /// Degree 3, for inputs in [-7, 7].
  SIGMOID_DEGREE_3_POLYNOMIAL = 0,
  /// Degree 7, for inputs in [-7.7, 7.7].
  SIGMOID_DEGREE_7_POLYNOMIAL = 1,
  /// Degree 9, for inputs in [-7.8, 7.8].
  SIGMOID_DEGREE_9_POLYNOMIAL = 2
};

} // namespace vostrine

#endif
