/*
 * Builds, inverts and composes permutations given as destination and source pairs, and turns
 * coordinates into flat indexes. Composition uses a lookup table over tile and slot instead of a
 * search for each pair. Enumeration of coordinates goes through forEachCoordinate, which counts
 * like an odometer.
 */
#include "math/shape/PermutationUtils.h"

#include "hebase/utils/Assert.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vostrine {

CoordinatePermutation PermutationUtils::getIdentityPermutation(const std::vector<int>& dimSizes)
{
  CoordinatePermutation result;
  forEachCoordinate(dimSizes, [&](const std::vector<int>& c) { result.emplace(c, c); });
  return result;
}

FlatIndexPairs PermutationUtils::getReversedPermutation(const FlatIndexPairs& perm)
{
  FlatIndexPairs result;
  result.reserve(perm.size());
  for (const auto& [a, b] : perm)
    result.emplace_back(b, a);
  return result;
}

FlatIndexPairs PermutationUtils::composePermutations(const FlatIndexPairs& first,
                                                     const FlatIndexPairs& second)
{
  if (first.empty())
    return second;
  long long tiles = 0;
  long long slots = 0;
  // Sizes the table to cover the locations matched between the two lists: destinations of first
  // and sources of second. The other two locations are only copied through, so their indexes are
  // not checked.
  auto extend = [&](const FlatIndexDetails& d) {
    if (d.tileIndex < 0 || d.indexInTile < 0)
      throw std::out_of_range("composePermutations: negative index (tile " +
                              std::to_string(d.tileIndex) + ", slot " +
                              std::to_string(d.indexInTile) + ")");
    tiles = std::max<long long>(tiles, d.tileIndex + 1LL);
    slots = std::max<long long>(slots, d.indexInTile + 1LL);
  };
  for (const auto& pair : first)
    extend(pair.first);
  for (const auto& pair : second)
    extend(pair.second);

  // Source of each destination of first, by (tile, slot).
  struct Entry
  {
    FlatIndexDetails source;
    bool present = false;
  };
  // The table is dense, so its size follows the largest tile and slot, not the number of pairs.
  // With 2 tiles of 4 slots, tile 1 slot 2 is entry 6.
  std::vector<Entry> table(static_cast<size_t>(tiles * slots));
  auto at = [&](const FlatIndexDetails& d) -> Entry& {
    return table[static_cast<size_t>(d.tileIndex * slots + d.indexInTile)];
  };
  // If first names a destination twice, the later pair wins.
  for (const auto& [d, s] : first)
    at(d) = {s, true};

  FlatIndexPairs result;
  result.reserve(second.size());
  for (const auto& [c, d] : second) {
    // A location that first does not write has no source, so its pair is dropped.
    const Entry& e = at(d);
    if (e.present)
      result.emplace_back(c, e.source);
  }
  return result;
}

int PermutationUtils::cordsToFlat(const std::vector<int>& dimSizes,
                                  const std::vector<int>& cords,
                                  bool firstDimFastest)
{
  const int n = static_cast<int>(dimSizes.size());
  int result = 0;
  int m = 1;
  for (int i = 0; i < n; ++i) {
    // For sizes [2, 3], coordinates [1, 0] give 1 with the first dimension fastest and 3 with the
    // last fastest.
    const int dim = firstDimFastest ? i : n - 1 - i;
    always_assert(cords.at(dim) >= 0);
    always_assert(cords.at(dim) < dimSizes.at(dim));
    result += cords.at(dim) * m;
    m *= dimSizes.at(dim);
  }
  return result;
}

void PermutationUtils::forEachCoordinate(
    const std::vector<int>& sizes,
    const std::function<void(const std::vector<int>&)>& visit)
{
  if (std::any_of(sizes.begin(), sizes.end(), [](int s) { return s < 1; }))
    return;
  std::vector<int> c(sizes.size(), 0);
  while (true) {
    // The same vector is passed each time and changed afterwards, so a visitor that keeps it must
    // copy it. Empty sizes get one visit, with an empty vector.
    visit(c);
    size_t d = 0;
    // Resets full digits and carries into the next: [2, 2] runs (0,0), (1,0), (0,1), (1,1). A
    // carry past the last digit ends the walk.
    while (d < c.size() && ++c[d] == sizes[d])
      c[d++] = 0;
    if (d == c.size())
      return;
  }
}

} // namespace vostrine
