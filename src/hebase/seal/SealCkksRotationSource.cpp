/*
 * Hoists a ciphertext once, in the constructor, and lets each rotated call start from that stored
 * decomposition. The context is held by reference, so it has to outlive the object.
 */
#include "hebase/seal/SealCkksRotationSource.h"

#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/VostrineTimer.h"

namespace vostrine {

SealCkksRotationSource::SealCkksRotationSource(const SealCkksContext& he,
                                               const seal::Ciphertext& source)
    : he(he)
{
  VostrineTimer timer("SEAL::hoist");
  he.getEvaluator().hoist(source, hoisted);
}

// The ciphertext argument is not read: the result is always a rotation of the constructor's
// source.
std::shared_ptr<AbstractCiphertext> SealCkksRotationSource::rotated(const AbstractCiphertext&,
                                                                    int n) const
{
  auto result = std::make_shared<SealCkksCiphertext>(he);
  SealCkksCiphertext::rotateWithKeys(
    he, n, result->ciphertext, [this](int step, seal::Ciphertext& destination) {
      he.getEvaluator().rotate_vector(hoisted, step, he.getGalKeys(), destination);
    });
  return result;
}

} // namespace vostrine
