#ifndef VOSTRINE_MATH_FUNCTIONS_EVALTYPE_H
#define VOSTRINE_MATH_FUNCTIONS_EVALTYPE_H

#include <cstdint>

namespace vostrine {

/// Methods of evaluating a polynomial on a ciphertext tile.
enum EvalType : uint32_t
{
  /// The recursive Paterson-Stockmeyer method.
  PATERSONSTOCKMAYER = 0,
  /// Every needed power computed once, then a weighted sum.
  EFFICIENT_POWERS = 1,
  /// Every monomial at the cheapest depth, its coefficient folded in.
  MIN_DEPTH = 2,
  /// Each monomial c*x^i as (c^(1/i)*x)^i, or a known polynomial by its roots.
  NUMERICAL_STABILITY = 3
};

} // namespace vostrine

#endif
