#ifndef VOSTRINE_MATH_SHAPE_PERMUTATIONUTILS_H
#define VOSTRINE_MATH_SHAPE_PERMUTATIONUTILS_H

#include "math/shape/FlatIndexDetails.h"

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace vostrine {

/// Element permutations, written destination from source: a map from
/// destination coordinates to source coordinates, or pairs of locations with
/// the destination first.
using CoordinatePermutation = std::map<std::vector<int>, std::vector<int>>;
using FlatIndexPairs = std::vector<std::pair<FlatIndexDetails, FlatIndexDetails>>;

/// Builds, inverts and composes element permutations.
class PermutationUtils
{
public:
  /// Every coordinate vector over dimSizes mapped to itself; empty sizes give
  /// the single entry empty -> empty.
  static CoordinatePermutation getIdentityPermutation(const std::vector<int>& dimSizes);

  /// Every pair (a, b) becomes (b, a), in the same order.
  static FlatIndexPairs getReversedPermutation(const FlatIndexPairs& perm);

  /// first, then second: for each pair (c, d) of second whose d is a
  /// destination of first, the pair (c, source of d in first), in the order of
  /// second. An empty first stands for the identity. A negative index throws
  /// std::out_of_range.
  static FlatIndexPairs composePermutations(const FlatIndexPairs& first,
                                            const FlatIndexPairs& second);

  /// The flat index of cords over dimSizes, column-major with firstDimFastest,
  /// row-major otherwise; 0 for empty sizes. Every coordinate must lie in
  /// [0, size) (assertion); a shorter cords throws std::out_of_range; extra
  /// trailing entries are ignored.
  static int cordsToFlat(const std::vector<int>& dimSizes,
                         const std::vector<int>& cords,
                         bool firstDimFastest);

  /// Calls visit on every coordinate vector over sizes, the first coordinate
  /// fastest; nothing for a size below 1.
  static void forEachCoordinate(const std::vector<int>& sizes,
                                const std::function<void(const std::vector<int>&)>& visit);
};

} // namespace vostrine

#endif
