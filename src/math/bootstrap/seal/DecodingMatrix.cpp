/*
 * Computes entries of the decoding matrix on demand from the zeta values of the bootstrap
 * utilities.
 */
#include "math/bootstrap/seal/DecodingMatrix.h"

#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <stdexcept>

namespace vostrine {

DecodingMatrix::DecodingMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.getNumSlots(), 2 * utils.getNumSlots(), 2 * utils.getNumSlots()),
      utils(utils)
{}

std::complex<double> DecodingMatrix::getter(int row, int col) const
{
  const int period = 2 * utils.getNumSlots();
  // With n = 4 the period is 8: row 9 reads as row 1, while row 13 reads as 5 and throws.
  const int r = row % period;
  if (r >= utils.getNumSlots())
    throw std::runtime_error("decoding matrix is not defined below the first half");
  return utils.zeta(r, col % period);
}

} // namespace vostrine
