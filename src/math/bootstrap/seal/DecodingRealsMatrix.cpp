/*
 * Computes entries of the decoding matrix for real slots on demand, combining two zeta values per
 * column except in column 0.
 */
#include "math/bootstrap/seal/DecodingRealsMatrix.h"

#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <stdexcept>

namespace vostrine {

DecodingRealsMatrix::DecodingRealsMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.getNumSlots(), utils.getNumSlots(), utils.getNumSlots()),
      utils(utils)
{}

std::complex<double> DecodingRealsMatrix::getter(int row, int col) const
{
  const int n = utils.getNumSlots();
  if (row >= n || col >= n)
    throw std::runtime_error("decoding reals matrix is not defined beyond the first quarter");
  const std::complex<double> first = utils.zeta(row, col);
  // With n = 4, column 1 pairs with 3; column 0 would pair with 4, which is no column.
  if (col == 0)
    return first;
  return first - std::complex<double>(0, 1) * utils.zeta(row, n - col);
}

} // namespace vostrine
