#ifndef VOSTRINE_MATH_BOOTSTRAP_SEAL_DECODINGREALSMATRIX_H
#define VOSTRINE_MATH_BOOTSTRAP_SEAL_DECODINGREALSMATRIX_H

#include "math/bootstrap/impl/FunctionalMatrix.h"

namespace vostrine {

class SealBootstrapUtils;

/// The embedding of the n low coefficients of a polynomial with real slots:
/// entry (r, c) is zeta(r, c) - i zeta(r, n - c) (without the second term for
/// c = 0); defined for r, c < n only.
class DecodingRealsMatrix final : public FunctionalMatrix
{
public:
  explicit DecodingRealsMatrix(const SealBootstrapUtils& utils);

  std::complex<double> getter(int row, int col) const override;

private:
  const SealBootstrapUtils& utils;
};

} // namespace vostrine

#endif
