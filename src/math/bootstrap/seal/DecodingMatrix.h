#ifndef VOSTRINE_MATH_BOOTSTRAP_SEAL_DECODINGMATRIX_H
#define VOSTRINE_MATH_BOOTSTRAP_SEAL_DECODINGMATRIX_H

#include "math/bootstrap/impl/FunctionalMatrix.h"

namespace vostrine {

class SealBootstrapUtils;

/// The embedding of the 2n coefficients into the n slots: entry (r, c) is
/// zeta(r mod 2n, c mod 2n); rows n .. 2n-1 (mod 2n) are not defined.
class DecodingMatrix final : public FunctionalMatrix
{
public:
  explicit DecodingMatrix(const SealBootstrapUtils& utils);

  std::complex<double> getter(int row, int col) const override;

private:
  const SealBootstrapUtils& utils;
};

} // namespace vostrine

#endif
