#ifndef VOSTRINE_HEBASE_IMPL_ABSTRACTFUNCTIONEVALUATOR_H
#define VOSTRINE_HEBASE_IMPL_ABSTRACTFUNCTIONEVALUATOR_H

#include <memory>
#include <vector>

namespace vostrine {

class HeContext;
class AbstractCiphertext;

/// Functions of ciphertexts that a backend computes natively. This base is
/// what every context hands out; its operations are not implemented.
class AbstractFunctionEvaluator
{
public:
  explicit AbstractFunctionEvaluator(const HeContext& he);
  virtual ~AbstractFunctionEvaluator();

  /// Raises c to the given power in place.
  virtual void powerInPlace(AbstractCiphertext& c, int degree) const;
  /// Sets result to the product of all factors.
  virtual void totalProduct(
    AbstractCiphertext& result,
    const std::vector<std::shared_ptr<AbstractCiphertext>>& factors) const;
};

} // namespace vostrine

#endif
