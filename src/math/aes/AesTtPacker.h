#ifndef VOSTRINE_MATH_AES_AESTTPACKER_H
#define VOSTRINE_MATH_AES_AESTTPACKER_H

#include "hebase/CTile.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"
#include "math/aes/NumberConfig.h"
#include "math/tiletensor/CTileTensor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vostrine {

/// Where one number sits in the stream of AES blocks.
struct NumberLocation
{
  size_t indexInBlock = 0;
  size_t blockIndex = 0;
};

/// Number locations, plaintext blocks for encryption, and the packing of
/// decrypted number tiles into tile tensors.
class AesTtPacker
{
public:
  using Locations = std::vector<std::optional<NumberLocation>>;
  using ItemsLocations = std::vector<Locations>;
  using Blocks = std::vector<std::vector<uint8_t>>;
  using BatchesOfBlocks = std::vector<std::vector<std::shared_ptr<CTile>>>;

  AesTtPacker() = delete;

  static ItemsLocations getDefaultLocationsForEncryption(const std::vector<int32_t>& numElements,
                                                         const NumberConfig& config);
  static ItemsLocations getLocationsForEncryption(const DataPacking& dataPacking,
                                                  const NumberConfig& config);
  static Blocks
  getBlocksForEncryption(const std::vector<std::shared_ptr<const DoubleTensor>>& items,
                         const ItemsLocations& locations,
                         const NumberConfig& config);
  static size_t getNumRequiredBlocks(const ItemsLocations& locations);
  static size_t getNumRequiredBatches(const ItemsLocations& locations, size_t numBlocksPerBatch);
  static std::vector<uint8_t> getBytes(double value, const NumberConfig& config);
  /// Number tiles at the minimum chain index for bootstrapping that a
  /// packing masks are bootstrapped as copies, once per tile for all items
  /// and batches: the caller's tiles never change.
  static void pack(EncryptedData& out,
                   const DataPacking& dataPacking,
                   const BatchesOfBlocks& batchesOfBlocks,
                   const ItemsLocations& locations);
  /// Number tiles at the minimum chain index for bootstrapping are
  /// bootstrapped as copies first when the packing masks them.
  static void pack(CTileTensor& out,
                   const TensorPacking& tensorPacking,
                   const BatchesOfBlocks& batchesOfBlocks,
                   const Locations& locations);
};

} // namespace vostrine

#endif
