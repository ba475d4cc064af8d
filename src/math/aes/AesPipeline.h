#ifndef VOSTRINE_MATH_AES_AESPIPELINE_H
#define VOSTRINE_MATH_AES_AESPIPELINE_H

#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"
#include "math/aes/AesKey.h"
#include "math/aes/NumberConfig.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

class Storage;

/// Client side: the elements of the inputs laid into plaintext blocks in the
/// default layout.
std::vector<std::vector<uint8_t>> prepareDefaultPlainBlocksForAesEncryption(
    const std::vector<std::shared_ptr<const DoubleTensor>>& inputs, const NumberConfig& config);

/// Server side: AES-CTR decryption under encryption of blocks laid out in the
/// default layout, packed into res by the data packing.
void decryptDefaultAesEncryptedBlocksUnderFhe(
    EncryptedData& res,
    const std::vector<std::vector<uint8_t>>& encryptedBlocks,
    const AesKey& aesKey,
    const std::vector<uint8_t>& iv,
    const NumberConfig& config,
    const DataPacking& dataPacking);

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::istream& in);
std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he,
                                                 std::shared_ptr<Storage> storage);
std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he,
                                                         const std::string& fileName);

} // namespace vostrine

#endif
