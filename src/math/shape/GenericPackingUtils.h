#ifndef VOSTRINE_MATH_SHAPE_GENERICPACKINGUTILS_H
#define VOSTRINE_MATH_SHAPE_GENERICPACKINGUTILS_H

#include "math/shape/GenericPackingConfig.h"

#include <set>
#include <vector>

namespace vostrine {

class HeContext;
class HeConfigRequirement;
class TTShape;

/// Chooses a tile layout and an encoding chain index for a plain tensor whose
/// caller designed no layout.
class GenericPackingUtils
{
public:
  /// The chain index to encode at: the top of a context without
  /// bootstrapping, else one above the bootstrapping chain index.
  static int getChainIndex(const HeContext& he);
  static int getChainIndex(const HeConfigRequirement& req);

  /// Refuses (std::runtime_error) a configuration that does not fit the shape.
  static void validateConfig(const std::vector<int>& plainShape,
                             const GenericPackingConfig& config);

  /// An incomplete shape whose tile sizes multiply to numSlots (rounded up to
  /// a power of two), spread over the dimensions as the option asks.
  static TTShape getShape(const std::vector<int>& plainShape,
                          const GenericPackingConfig& config,
                          int numSlots);

  /// The free dimension with the smallest tile size that still fits twice in
  /// the dimension's size (lowest index on ties); -1 when there is none.
  static int getSmallestTileDimThatCanBeDoubled(const std::vector<int>& plainShape,
                                                const std::vector<int>& tileSizes,
                                                const std::set<int>& dimsToSkip);

  /// The free dimension with the most tiles (size / tile size; lowest index
  /// on ties); -1 when every dimension is skipped.
  static int getHighestExternalSizeDim(const std::vector<int>& plainShape,
                                       const std::vector<int>& tileSizes,
                                       const std::set<int>& dimsToSkip);

private:
  /// Trailing dimensions of size 1 (and the batch dimension of
  /// SEPARATE_ELEMENTS) keep tile size 1; at least one dimension stays free.
  static std::set<int> getDimsToSkip(const std::vector<int>& plainShape,
                                     const GenericPackingConfig& config);
};

} // namespace vostrine

#endif
