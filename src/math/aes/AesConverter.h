#ifndef VOSTRINE_MATH_AES_AESCONVERTER_H
#define VOSTRINE_MATH_AES_AESCONVERTER_H

#include "hebase/CTile.h"
#include "math/aes/AesKey.h"
#include "math/aes/NumberConfig.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

namespace vostrine {

class AesState;
class AesHTable;

/// AES under encryption with an encrypted key: ECB encryption of plain
/// blocks, ECB decryption and counter-mode decryption into number tiles.
class AesConverter
{
public:
  using Tiles = std::vector<std::shared_ptr<CTile>>;
  using Blocks = std::vector<std::vector<uint8_t>>;

  AesConverter(const HeContext& he,
               const AesKey& key,
               Verbosity verbosity = VERBOSITY_NONE,
               std::ostream& out = std::cout);

  Tiles encryptAesBatchEcb(const Blocks& blocks) const;
  Tiles decryptAesBatchEcb(const Blocks& blocks, const NumberConfig& config) const;
  std::vector<Tiles> decryptAesEcb(const Blocks& blocks, const NumberConfig& config) const;
  std::vector<Tiles> decryptAesCtr(const std::vector<uint8_t>& iv,
                                   const Blocks& blocks,
                                   const NumberConfig& config) const;
  Tiles doDecryptAesBatchCtr(const Blocks& blocks, const Blocks& counters) const;

  int getCiToEncrypt() const;
  void handleCiAfterSubBytes(AesState& state) const;
  void handleCiAfterMixColumns(AesState& state) const;
  void handleCiAfterAddRoundKey(AesState& state) const;
  void handleCiAtEnd(AesState& state) const;
  void handleCiCtrMode(CTile& tile) const;
  bool shouldManuallyHandleCi() const;
  int getBootstrapGap() const;
  bool isAboveMinBsCi(int chainIndex, int distance) const;
  bool shouldParallelize() const;
  void printStepTitle(const std::string& title) const;
  int getNumUsedTiles() const;

  static int getChainIndexAtAddRoundKey(int bootstrapGap, int minChainIndexForBootstrapping);

  void setHTable(std::shared_ptr<const AesHTable> table);
  bool isHTableSet() const { return hTable != nullptr; }
  /// GCM decryption: the counter-mode numbers of every batch, multiplied by
  /// the tag indicator, which authResult receives.
  std::vector<Tiles> decryptAesGcm(CTile& authResult,
                                   const std::vector<uint8_t>& iv,
                                   const Blocks& blocks,
                                   const std::vector<uint8_t>& tag,
                                   const NumberConfig& config) const;
  void authenticateAesBlocks(CTile& result,
                             const Blocks& blocks,
                             const std::vector<uint8_t>& tag,
                             Tiles encryptedIv,
                             int ivSlot,
                             int chainIndex) const;

  /// Batch i of a list cut into batches of batchSize entries.
  static Blocks getBatch(const Blocks& list, size_t i, size_t batchSize);
  static size_t getNumBatches(size_t n, size_t batchSize);

private:
  int minCi() const;
  /// Refuses a context whose bootstrap leaves no chain index to spend.
  void validateBootstrapGap() const;
  /// Lowers the state's chain index by k.
  static void lowerBy(AesState& state, int k);
  /// Lowers the state's chain index by k, then reduces its noise.
  static void lowerAndReduce(AesState& state, int k);
  /// Bootstraps a state standing at the minimum chain index; tells whether the
  /// state now stands at the chain index right after a bootstrap.
  bool bootstrapAtMin(AesState& state) const;
  /// Bootstraps the tiles at positions first, first + stride, ... (in pairs
  /// when the context bootstraps real pairs).
  void bootstrapTiles(const Tiles& tiles, int stride) const;

  const HeContext& he;
  const AesKey& key;
  std::shared_ptr<const AesHTable> hTable;
  int numRounds = -1;
  Verbosity verbosity;
  std::ostream& out;
};

} // namespace vostrine

#endif
