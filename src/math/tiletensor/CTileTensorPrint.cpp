/*
 * Prints an encrypted tile tensor for debugging and checks its consistency. Both paths decrypt
 * into a temporary PTileTensor and let it do the printing or checking, so the ciphertexts here
 * stay unchanged.
 */
#include "math/tiletensor/CTileTensor.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <cmath>
#include <iomanip>
#include <stdexcept>

namespace vostrine {

void CTileTensor::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  validatePacked();
  if (verbosity == VERBOSITY_NONE)
    return;
  const HeTraits& traits = he->getTraits();
  printHead(out, "CTileTensor", title);
  out << " packed=" << isPacked;
  if (traits.getSupportsExplicitChainIndices())
    out << " CI=" << getChainIndex();
  // Tile 0 speaks for the whole tensor; a scale of 2^40 prints as 40.
  if (traits.getSupportsScaledEncoding())
    out << " logscale=" << std::log2(getTileByFlatIndex(0).getScale()) << " ";
  out << " tiles=" << getNumUsedTiles();
  {
    // std::fixed and the precision stick to a stream, so they are confined to this scope.
    // 1610612736 bytes print as 1.500 GB.
    const StreamFormatGuard restore(out);
    const double gigabytes =
        static_cast<double>(getEstimatedMemoryUsageBytes()) / 1024.0 / 1024.0 / 1024.0;
    out << " memory=" << std::fixed << std::setprecision(3) << gigabytes << " GB" << std::endl;
  }

  if (verbosity >= VERBOSITY_REGULAR) {
    // Tested before the secret key, so real multi-party content stays hidden even where a key is
    // present. A mockup needs no key.
    if (he->isMultiParty() && !traits.getIsMockup()) {
      out << "MULTI KEY - content hidden" << std::endl;
    } else if (he->hasSecretKey() || traits.getIsMockup()) {
      if (traits.getIsMockup())
        out << "(MOCKUP)" << std::endl;
      PTileTensor plain(*he);
      TTEncoder(*he, NONE).decrypt(plain, *this);
      plain.debugPrintContent(out);
    } else {
      out << "NO SECRET KEY - content hidden" << std::endl;
    }
  }

  if (verbosity >= VERBOSITY_DETAILED)
    printTiles(verbosity, out);
}

double CTileTensor::assertIntegrity(double epsilon) const
{
  // An unpacked tensor has nothing to decrypt and returns 1.0 at once.
  if (!isPacked)
    return 1.0;
  shape.validate();
  if (tiles.getExtents() != shape.getExternalSizes())
    throw std::runtime_error("External tensor extents " +
                             PrintUtils::vectorToString(tiles.getExtents(), false, true) +
                             " mismatch shape " + shape.toString());
  TTEncoder encoder(*he, NONE);
  // Noise added on decryption would count against epsilon in the comparison below.
  encoder.getEncoder().setDecryptAddedNoiseEnabled(false);
  PTileTensor plain(*he);
  encoder.decrypt(plain, *this);
  return plain.assertIntegrity(epsilon);
}

} // namespace vostrine
