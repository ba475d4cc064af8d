#ifndef VOSTRINE_MATH_SHAPE_FLATINDEXDETAILS_H
#define VOSTRINE_MATH_SHAPE_FLATINDEXDETAILS_H

#include <cstdint>
#include <ostream>

namespace vostrine {

/// The location of one element of a tile tensor: the flat index of its tile in
/// the tile grid (column-major over the external sizes) and the index of its
/// slot in the tile (row-major over the tile sizes). Ordered by tile, then slot.
class FlatIndexDetails
{
public:
  int32_t tileIndex = 0;
  int32_t indexInTile = 0;

  FlatIndexDetails() = default;
  FlatIndexDetails(int tileIndex, int indexInTile) : tileIndex(tileIndex), indexInTile(indexInTile)
  {}

  bool operator<(const FlatIndexDetails& other) const
  {
    return tileIndex != other.tileIndex ? tileIndex < other.tileIndex
                                        : indexInTile < other.indexInTile;
  }
  bool operator==(const FlatIndexDetails& other) const
  {
    return tileIndex == other.tileIndex && indexInTile == other.indexInTile;
  }
  bool operator!=(const FlatIndexDetails& other) const { return !(*this == other); }
};

/// "Tile index: T, index in tile: S".
std::ostream& operator<<(std::ostream& out, const FlatIndexDetails& details);

} // namespace vostrine

#endif
