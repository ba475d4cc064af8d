#ifndef VOSTRINE_HEBASE_SEAL_SEALCKKSROTATIONSOURCE_H
#define VOSTRINE_HEBASE_SEAL_SEALCKKSROTATIONSOURCE_H

#include "hebase/impl/AbstractRotationSource.h"

#include "seal/seal.h"

namespace vostrine {

class SealCkksContext;
class SealCkksCiphertext;

/// Rotations of one SEAL CKKS ciphertext from one key-switching
/// decomposition: each rotation (the first key switch of a composed one) gives
/// the words SealCkksCiphertext::rotate gives, without decomposing again.
class SealCkksRotationSource : public AbstractRotationSource
{
public:
  /// source: of size 2, on a context with rotations.
  SealCkksRotationSource(const SealCkksContext& he, const seal::Ciphertext& source);

  std::shared_ptr<AbstractCiphertext> rotated(const AbstractCiphertext& source,
                                              int n) const override;

private:
  const SealCkksContext& he;
  seal::HoistedCiphertext hoisted;
};

} // namespace vostrine

#endif
