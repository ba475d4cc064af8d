/*
 * Produces rotated copies of one source tile, going through a backend rotation source built once
 * at construction when sharing was requested.
 */
#include "hebase/CTileRotations.h"

#include "hebase/impl/AbstractRotationSource.h"

namespace vostrine {

CTileRotations::CTileRotations(const CTile& source, bool share)
    : source(source), shared(share ? source.getAbstractCiphertext().makeRotationSource() : nullptr)
{}

CTile CTileRotations::rotated(int n) const
{
  const int r = Tile::mod(n, source.slotCount());
  // A multiple of the slot count gives r = 0, for which rotate does nothing, so the result is a
  // plain copy.
  if (r == 0 || !shared) {
    CTile copy(source);
    copy.rotate(r);
    return copy;
  }
  return CTile(shared->rotated(source.getAbstractCiphertext(), r));
}

} // namespace vostrine
