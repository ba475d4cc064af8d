/*
 * Prints a location as one line of text, without a line break.
 */
#include "math/shape/FlatIndexDetails.h"

namespace vostrine {

std::ostream& operator<<(std::ostream& out, const FlatIndexDetails& details)
{
  return out << "Tile index: " << details.tileIndex << ", index in tile: " << details.indexInTile;
}

} // namespace vostrine
