// Encrypts two vectors under CKKS at 128-bit security, computes x*y + y on the
// ciphertexts, decrypts and compares with the same computation in the clear.
// With VOSTRINE_RESOURCES_DIR set to the installed resources folder it also
// reports the cost estimate of the multiplication.

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Constants.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace vostrine;

int main()
{
  std::cout << "vostrine " << LIBRARY_VERSION.getVersionStr() << std::endl;

  SealCkksContext he;
  // 4096 slots, one multiplication, 40 bits after the binary point and 10 before.
  he.init(HeConfigRequirement(4096, 1, 40, 10));
  Encoder encoder(he);

  const std::vector<double> x = {0.5, -1.25, 2.0, 3.5};
  const std::vector<double> y = {1.5, 0.75, -0.5, 0.25};
  CTile cx(he);
  CTile cy(he);
  encoder.encodeEncrypt(cx, x);
  encoder.encodeEncrypt(cy, y);

  cx.multiply(cy);
  cx.add(cy);
  const std::vector<double> result = encoder.decryptDecodeDouble(cx);

  double maxError = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double expected = x[i] * y[i] + y[i];
    std::cout << "x*y+y [" << i << "] = " << result[i] << " (expected " << expected << ")\n";
    maxError = std::max(maxError, std::abs(result[i] - expected));
  }
  std::cout << "max error " << maxError << std::endl;
  if (!(maxError < 1e-4)) {
    std::cerr << "the decrypted result is wrong" << std::endl;
    return 1;
  }

  if (std::getenv("VOSTRINE_RESOURCES_DIR") != nullptr) {
    // Keyed by operation, slot count and chain index.
    const std::string key = "time.multiplyRaw." + std::to_string(he.slotCount()) + "." +
                            std::to_string(he.getTopChainIndex());
    std::cout << "cost estimate " << key << " = " << he.getEstimatedMeasures().at(key) << std::endl;
  }
  return 0;
}
