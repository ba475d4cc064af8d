#include "hebase/seal/SealCkksRotationSource.h"

#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/VostrineTimer.h"

#include <stdexcept>
#include <vector>

namespace vostrine {

SealCkksRotationSource::SealCkksRotationSource(const SealCkksContext& he,
                                               const seal::Ciphertext& source)
    : he(he)
{
  VostrineTimer timer("SEAL::hoist");
  he.getEvaluator().hoist(source, hoisted);
}

std::shared_ptr<AbstractCiphertext> SealCkksRotationSource::rotated(const AbstractCiphertext&,
                                                                    int n) const
{
  auto result = std::make_shared<SealCkksCiphertext>(he);
  VostrineTimer timer("SealCkksCipher::rotate");
  if (he.getPublicFunctions().rotate == DEFAULT_ROTATIONS) {
    VostrineTimer rotation("SEAL::rotate");
    he.getEvaluator().rotate_vector(hoisted, n, he.getGalKeys(), result->ciphertext);
  } else {
    rotateByComposedSteps(n, result->ciphertext);
  }
  return result;
}

void SealCkksRotationSource::rotateByComposedSteps(int n, seal::Ciphertext& destination) const
{
  std::vector<int> steps;
  if (!he.composeRotate(n, steps))
    throw std::runtime_error("The used SealCKKSContext does not support the required rotation.");
  const seal::GaloisKeys& keys = he.getGalKeys();
  if (steps.empty()) {
    destination = hoisted.source();
    return;
  }
  {
    VostrineTimer rotation("SEAL::rotate");
    he.getEvaluator().rotate_vector(hoisted, steps.front(), keys, destination);
  }
  for (size_t i = 1; i < steps.size(); ++i) {
    VostrineTimer rotation("SEAL::rotate");
    he.getEvaluator().rotate_vector_inplace(destination, steps[i], keys);
  }
}

} // namespace vostrine
