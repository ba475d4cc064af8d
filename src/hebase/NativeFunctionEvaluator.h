#ifndef VOSTRINE_HEBASE_NATIVEFUNCTIONEVALUATOR_H
#define VOSTRINE_HEBASE_NATIVEFUNCTIONEVALUATOR_H

#include <memory>
#include <vector>

namespace vostrine {

class HeContext;
class CTile;
class AbstractFunctionEvaluator;

/// Tile-level front of the context's native function evaluator.
class NativeFunctionEvaluator
{
public:
  explicit NativeFunctionEvaluator(HeContext& he);

  void powerInPlace(CTile& c, int degree) const;
  /// Passes the factors' own ciphertexts (not copies), in order.
  void totalProduct(CTile& result, const std::vector<CTile>& factors) const;

private:
  std::shared_ptr<AbstractFunctionEvaluator> impl;
};

} // namespace vostrine

#endif
