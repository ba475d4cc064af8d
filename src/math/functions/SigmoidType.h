#ifndef VOSTRINE_MATH_FUNCTIONS_SIGMOIDTYPE_H
#define VOSTRINE_MATH_FUNCTIONS_SIGMOIDTYPE_H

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

/// Runs the sigmoid that type names on src through the evaluator's
/// sigmoid3InPlace, sigmoid7InPlace or sigmoid9InPlace; false (nothing run)
/// for a value that names none of them.
template <typename Evaluator, typename Target>
bool applySigmoidOfType(const Evaluator& evaluator, Target& src, SigmoidType type)
{
  switch (type) {
    case SIGMOID_DEGREE_3_POLYNOMIAL:
      evaluator.sigmoid3InPlace(src);
      return true;
    case SIGMOID_DEGREE_7_POLYNOMIAL:
      evaluator.sigmoid7InPlace(src);
      return true;
    case SIGMOID_DEGREE_9_POLYNOMIAL:
      evaluator.sigmoid9InPlace(src);
      return true;
  }
  return false;
}

} // namespace vostrine

#endif
