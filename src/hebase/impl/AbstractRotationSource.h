#ifndef VOSTRINE_HEBASE_IMPL_ABSTRACTROTATIONSOURCE_H
#define VOSTRINE_HEBASE_IMPL_ABSTRACTROTATIONSOURCE_H

#include <memory>

namespace vostrine {

class AbstractCiphertext;

/// What a backend makes rotations of one ciphertext from when they can share
/// work: on SEAL CKKS the key-switching decomposition, computed once for all
/// of them. Made by AbstractCiphertext::makeRotationSource; read-only, so a
/// team of threads may rotate one source at once.
class AbstractRotationSource
{
public:
  virtual ~AbstractRotationSource() = default;

  /// A new ciphertext: source after rotate(n) (n nonzero, within the slot
  /// count either way), with the results, counts and errors of a copy
  /// rotated by n. source: the ciphertext this was made from, unchanged.
  virtual std::shared_ptr<AbstractCiphertext> rotated(const AbstractCiphertext& source,
                                                      int n) const = 0;
};

} // namespace vostrine

#endif
