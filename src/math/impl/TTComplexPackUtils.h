#ifndef VOSTRINE_MATH_IMPL_TTCOMPLEXPACKUTILS_H
#define VOSTRINE_MATH_IMPL_TTCOMPLEXPACKUTILS_H

#include "math/TTPackingTypes.h"

namespace vostrine {

class TTDim;

/// Rules of complex packing, where one dimension stores two real elements in
/// each complex slot.
class TTComplexPackUtils
{
public:
  /// Throws std::invalid_argument when a complex-packed dimension uses values
  /// complex packing does not support; nothing for other dimensions.
  static void validateDimValues(const TTDim& dim);

  /// The complex-packing part of dimension compatibility: additions need both
  /// sides complex packed, multiplications a complex-packed side against a
  /// fully duplicated real one, other actions neither side complex packed.
  static bool isCompatible(const TTDim& a, const TTDim& b, ActionType actionType);
};

} // namespace vostrine

#endif
