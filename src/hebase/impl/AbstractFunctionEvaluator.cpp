/*
 * Gives the default evaluator, which ignores the context passed to it and answers both operations
 * with std::runtime_error, so a caller gets an exception rather than an untouched ciphertext.
 */
#include "hebase/impl/AbstractFunctionEvaluator.h"

#include <stdexcept>

namespace vostrine {

AbstractFunctionEvaluator::AbstractFunctionEvaluator(const HeContext&) {}

AbstractFunctionEvaluator::~AbstractFunctionEvaluator() = default;

void AbstractFunctionEvaluator::powerInPlace(AbstractCiphertext&, int) const
{
  throw std::runtime_error("not implemented");
}

void AbstractFunctionEvaluator::totalProduct(
  AbstractCiphertext&,
  const std::vector<std::shared_ptr<AbstractCiphertext>>&) const
{
  throw std::runtime_error("not implemented");
}

} // namespace vostrine
