/*
 * Builds, checks and serializes an encrypted table of powers of the GCM hash subkey. The subkey is
 * derived in the clear from the plain AES key, its powers are computed, and they are cut into
 * batches of one slot count each before encryption. The initialized flag, the maximal group size
 * and the batch list must agree, since the number of batches is derived from the size;
 * validateLegal checks this before a save and after a load. A table that was never filled is legal
 * and can be saved or printed, but reading or setting its chain index is refused.
 */
#include "math/aes/AesHTable.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesConverter.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesUtils.h"

#include <cmath>

namespace vostrine {

namespace {

const bool registered =
    Saveable::internalRegisterSaveable("AesHTable",
                                       [](const HeContext& he,
                                          const SaveableHeader& header,
                                          std::istream& in) -> std::shared_ptr<Saveable> {
                                         auto table =
                                             std::make_shared<AesHTable>(he, VERBOSITY_NONE);
                                         table->loadAfterLoadingHeader(in, header);
                                         return table;
                                       });

} // namespace

AesHTable::AesHTable(const HeContext& he, Verbosity verbosity) : he(he), verbosity(verbosity)
{
}

int AesHTable::getContextId() const
{
  return he.getContextId();
}

int AesHTable::getRequiredNumBatches() const
{
  // The extra 1 matches heEncrypt, which asks for sizeMaxAuthGroup + 1 powers. With 8192 slots, a
  // size of 8191 gives 8192 / 8192 = 1 batch, while a size of 8192 gives 8193 / 8192, rounded up
  // to 2.
  return static_cast<int>(
      std::ceil(static_cast<double>(sizeMaxAuthGroup + 1) / static_cast<double>(he.slotCount())));
}

void AesHTable::heEncrypt(const std::vector<uint8_t>& key, unsigned int sizeMax)
{
  AesBitwiseKey::validateMasterKeySize(AesUtils::numBitsInByte * key.size());
  initialized = true;
  const size_t slots = he.slotCount();
  // Zero selects one slot count of blocks, so with 8192 slots it is stored as 8192. The resolved
  // size is kept, never the zero, because the batch count is computed from it.
  sizeMaxAuthGroup = static_cast<int32_t>(sizeMax == 0 ? slots : sizeMax);
  // GCM defines the hash subkey as the AES encryption of an all-zero block, so one block goes in
  // and the first output block is the subkey.
  const std::vector<uint8_t> h =
      AesUtils::encryptUnderPlainAes(key, {std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0)},
                                     AES_MODE_ECB, {})
          .first.at(0);
  const auto powers = AesUtils::generateHTable(h, sizeMaxAuthGroup + 1);
  std::vector<std::shared_ptr<AesBitwiseHTable>> batches;
  for (size_t i = 0; i < AesConverter::getNumBatches(powers.size(), slots); ++i) {
    auto batch = std::make_shared<AesBitwiseHTable>(he, verbosity);
    // Every batch starts at the top chain index, which leaves setChainIndex room to lower the
    // whole table later.
    batch->heEncrypt(AesConverter::getBatch(powers, i, slots), he.getTopChainIndex(), false);
    batches.push_back(batch);
  }
  hTableBatches = std::move(batches);
}

void AesHTable::validateInit() const
{
  always_assert(initialized);
}

void AesHTable::validateLegal() const
{
  // An unfilled table is legal only while it holds no size and no batches, so a half-filled one is
  // caught here.
  if (!initialized) {
    always_assert(sizeMaxAuthGroup == 0 && hTableBatches.empty());
    return;
  }
  if (static_cast<int>(hTableBatches.size()) != getRequiredNumBatches())
    always_assert_fail("hTableBatches.size() == getRequiredNumBatches()", __FILE__, __LINE__,
                       __func__,
                       "hTableBatches.size()= " + std::to_string(hTableBatches.size()) +
                           " while sizeMaxAuthGroup= " + std::to_string(sizeMaxAuthGroup) +
                           " and he.slotCount()= " + std::to_string(he.slotCount()));
  for (const auto& hTableBatch : hTableBatches) {
    always_assert(hTableBatch != nullptr);
    hTableBatch->validate(true);
  }
}

int AesHTable::getChainIndex() const
{
  validateInit();
  validateLegal();
  // The first batch answers for the table: heEncrypt and setChainIndex both give all batches the
  // same index.
  return hTableBatches.at(0)->getChainIndex();
}

void AesHTable::setChainIndex(int chainIndex)
{
  validateInit();
  validateLegal();
  for (auto& batch : hTableBatches)
    batch->setChainIndex(chainIndex);
}

int AesHTable::getNumUsedTiles() const
{
  validateLegal();
  // The early return is needed because at(0) below would throw on the empty batch list.
  if (!initialized)
    return 0;
  return hTableBatches.at(0)->getNumUsedTiles() * static_cast<int>(hTableBatches.size());
}

void AesHTable::debugPrint(const std::string& title, Verbosity v, std::ostream& out) const
{
  validateLegal();
  if (v < VERBOSITY_REGULAR)
    return;
  out << "AES H table " << title << ":\n";
  if (!initialized) {
    out << "Not initialized\n";
    return;
  }
  out << "Maximal number of AES blocks that can be authenticated: " << sizeMaxAuthGroup << "\n";
  for (size_t i = 0; i < hTableBatches.size(); ++i)
    hTableBatches[i]->debugPrint("H table batch #" + std::to_string(i), v, out);
}

void AesHTable::saveImpl(std::ostream& out) const
{
  validateLegal();
  BinIoUtils::writeBool(out, initialized);
  if (!initialized)
    return;
  // The number of batches is not written. loadFields recomputes it from this size and the
  // context's slot count, so both contexts must lead to the same count.
  BinIoUtils::writeInt32(out, sizeMaxAuthGroup);
  for (const auto& batch : hTableBatches)
    batch->save(out);
}

void AesHTable::loadImpl(std::istream& in)
{
  // Loaded into a fresh table first, so that a failed load leaves this one as it was.
  AesHTable loaded(he, verbosity);
  loaded.loadFields(in);
  hTableBatches = std::move(loaded.hTableBatches);
  sizeMaxAuthGroup = loaded.sizeMaxAuthGroup;
  initialized = loaded.initialized;
}

void AesHTable::loadFields(std::istream& in)
{
  initialized = BinIoUtils::readBool(in);
  if (initialized) {
    // Bounded like every other count, before anything is allocated.
    sizeMaxAuthGroup = BinIoUtils::readInt32Checked(in, 1, 100000000);
    for (int i = 0; i < getRequiredNumBatches(); ++i) {
      auto batch = std::make_shared<AesBitwiseHTable>(he, verbosity);
      batch->load(in);
      hTableBatches.push_back(batch);
    }
  }
  validateLegal();
}

} // namespace vostrine
