/*
 * Forwards power and product calls on tiles to the evaluator obtained from the context at
 * construction, unwrapping the tiles to their backend ciphertexts.
 */
#include "hebase/NativeFunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/impl/AbstractFunctionEvaluator.h"

namespace vostrine {

NativeFunctionEvaluator::NativeFunctionEvaluator(HeContext& he) : impl(he.getFunctionEvaluator())
{}

void NativeFunctionEvaluator::powerInPlace(CTile& c, int degree) const
{
  impl->powerInPlace(*c.getImpl(), degree);
}

void NativeFunctionEvaluator::totalProduct(CTile& result, const std::vector<CTile>& factors) const
{
  // An empty factors list is passed on as an empty vector; nothing is checked here.
  std::vector<std::shared_ptr<AbstractCiphertext>> ciphertexts;
  ciphertexts.reserve(factors.size());
  for (const CTile& factor : factors)
    ciphertexts.push_back(factor.getImpl());
  impl->totalProduct(*result.getImpl(), ciphertexts);
}

} // namespace vostrine
