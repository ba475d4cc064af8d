#ifndef VOSTRINE_HEBASE_IMPL_BACKENDOPERAND_H
#define VOSTRINE_HEBASE_IMPL_BACKENDOPERAND_H

#include "hebase/HeContext.h"

namespace vostrine {

/// operand as T, the backend class of the objects of context he. An operand
/// made by another context or another backend is refused with
/// std::invalid_argument (HeContext::validateSameContext) before anything
/// is touched.
template <typename T, typename Operand>
T& backendOperand(const HeContext& he, Operand& operand)
{
  he.validateSameContext(operand.getHeContext());
  return dynamic_cast<T&>(operand);
}

} // namespace vostrine

#endif
