#ifndef VOSTRINE_MATH_BOOTSTRAP_SEAL_ENCODINGMATRIX_H
#define VOSTRINE_MATH_BOOTSTRAP_SEAL_ENCODINGMATRIX_H

#include "math/bootstrap/impl/FunctionalMatrix.h"

namespace vostrine {

class SealBootstrapUtils;

/// The 2n x 2n inverse of the canonical embedding taken over the n slot values
/// followed by their conjugates: entry (r, c), both taken mod 2n, is
/// invPolyDegree * zeta(c, -r) for c < n, else invPolyDegree * zeta(c - n, r).
class EncodingMatrix final : public FunctionalMatrix
{
public:
  explicit EncodingMatrix(const SealBootstrapUtils& utils);

  std::complex<double> getter(int row, int col) const override;

private:
  const SealBootstrapUtils& utils;
};

} // namespace vostrine

#endif
