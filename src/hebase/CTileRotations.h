#ifndef VOSTRINE_HEBASE_CTILEROTATIONS_H
#define VOSTRINE_HEBASE_CTILEROTATIONS_H

#include "hebase/CTile.h"

#include <memory>

namespace vostrine {

class AbstractRotationSource;

/// Rotations of one ciphertext tile that share what they can: on SEAL CKKS
/// the key-switching decomposition of the tile, made once here, so that each
/// rotation costs only its key switch's products. Elsewhere, or without
/// share (a tile rotated once does not repay a decomposition), each rotation
/// is a copy rotated, as CTile::rotate. rotated() is const and safe from many
/// threads at once; the tile must outlive this object and stay unchanged.
class CTileRotations
{
public:
  explicit CTileRotations(const CTile& source, bool share = true);

  /// The tile rotated by n as a copy after CTile::rotate(n) would be.
  CTile rotated(int n) const;

  const CTile& getSource() const { return source; }

private:
  const CTile& source;
  std::shared_ptr<const AbstractRotationSource> shared;
};

} // namespace vostrine

#endif
