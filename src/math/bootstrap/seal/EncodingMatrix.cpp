/*
 * Computes entries of the encoding matrix on demand from scaled zeta values.
 */
#include "math/bootstrap/seal/EncodingMatrix.h"

#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace vostrine {

EncodingMatrix::EncodingMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.getNumSlots(), 2 * utils.getNumSlots(), 2 * utils.getNumSlots()),
      utils(utils)
{}

std::complex<double> EncodingMatrix::getter(int row, int col) const
{
  const int period = 2 * utils.getNumSlots();
  const int r = row % period;
  const int c = col % period;
  const int n = utils.getNumSlots();
  // With n = 4, columns 2 and 6 both use zeta row 2, with second arguments -r and r.
  if (c < n)
    return utils.getInvPolyDegree() * utils.zeta(c, -r);
  return utils.getInvPolyDegree() * utils.zeta(c - n, r);
}

} // namespace vostrine
