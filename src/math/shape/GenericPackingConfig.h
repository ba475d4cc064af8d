#ifndef VOSTRINE_MATH_SHAPE_GENERICPACKINGCONFIG_H
#define VOSTRINE_MATH_SHAPE_GENERICPACKINGCONFIG_H

#include <cstdint>
#include <optional>

namespace vostrine {

/// How a tensor is laid out over tiles when the caller gives no layout.
enum GenericPackingOption : uint32_t
{
  /// Tile sizes spread over the dimensions, so that few tiles are used.
  LOW_SPACE = 0,
  /// As LOW_SPACE, but every element of the batch dimension gets its own tiles.
  SEPARATE_ELEMENTS = 1,
  /// The whole tile lies along the batch dimension.
  BATCH_PACKING = 2,
};

/// Configuration by which to pack data generically.
struct GenericPackingConfig
{
  GenericPackingOption option = LOW_SPACE;
  /// Required by SEPARATE_ELEMENTS and BATCH_PACKING.
  std::optional<int32_t> batchDim;
};

} // namespace vostrine

#endif
