/*
 * Links the tensor packer with the AES code. One function lays plain tensors out as AES blocks;
 * its counterpart takes encrypted blocks, decrypts them under homomorphic encryption and packs the
 * numbers into an encrypted data object. Both derive the block locations from tensor sizes and the
 * number config, so sizes, their order and the config must be the same on both sides. The loaders
 * obtain encrypted data from a stream, a file or a storage.
 */
#include "math/aes/AesPipeline.h"

#include "hebase/Storage.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesTtPacker.h"

#include <stdexcept>

namespace vostrine {

namespace {

// The cast yields null when the loaded object is of another class, which becomes an error naming
// the class found.
std::shared_ptr<EncryptedData> asEncryptedData(const std::shared_ptr<Saveable>& loaded)
{
  auto data = std::dynamic_pointer_cast<EncryptedData>(loaded);
  if (data == nullptr)
    throw std::runtime_error("Expected input to contain an object of type EncryptedData. "
                             "Instead found " +
                             loaded->getClassName());
  return data;
}

} // namespace

std::vector<std::vector<uint8_t>> prepareDefaultPlainBlocksForAesEncryption(
    const std::vector<std::shared_ptr<const DoubleTensor>>& inputs, const NumberConfig& config)
{
  // Sizes are collected in input order, since the locations computed from them are matched with
  // the same inputs below.
  std::vector<int32_t> counts;
  for (const auto& input : inputs)
    counts.push_back(input->size());
  const auto locations = AesTtPacker::getDefaultLocationsForEncryption(counts, config);
  return AesTtPacker::getBlocksForEncryption(inputs, locations, config);
}

void decryptDefaultAesEncryptedBlocksUnderFhe(
    EncryptedData& res,
    const std::vector<std::vector<uint8_t>>& encryptedBlocks,
    const AesKey& aesKey,
    const std::vector<uint8_t>& iv,
    const NumberConfig& config,
    const DataPacking& dataPacking)
{
  const AesConverter converter(aesKey.getHeContext(), aesKey, VERBOSITY_NONE, std::cout);
  // The packing and the block count are checked before any encrypted work.
  const auto locations =
      AesTtPacker::getDefaultLocationsForEncryption(dataPacking.getNumSlotsInOrigTensors(), config);
  dataPacking.validate();
  const size_t required = AesTtPacker::getNumRequiredBlocks(locations);
  // Surplus blocks are accepted: if 10 are needed and 12 given, all 12 are still decrypted.
  if (encryptedBlocks.size() < required)
    throw std::invalid_argument("The packing needs " + std::to_string(required) +
                                " AES blocks, but only " + std::to_string(encryptedBlocks.size()) +
                                " were given");
  const auto numbers = converter.decryptAesCtr(iv, encryptedBlocks, config);
  AesTtPacker::pack(res, dataPacking, numbers, locations);
}

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::istream& in)
{
  return asEncryptedData(Saveable::load(he, in));
}

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he,
                                                 std::shared_ptr<Storage> storage)
{
  // No class check is needed here, as the object is created directly instead of being read.
  auto data = std::make_shared<EncryptedData>(he);
  data->attachInputStorage(std::move(storage));
  return data;
}

std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he,
                                                         const std::string& fileName)
{
  return asEncryptedData(Saveable::loadFromFile(he, fileName));
}

} // namespace vostrine
