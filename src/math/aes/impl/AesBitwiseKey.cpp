/*
 * An AES key is held as one ciphertext per key bit, with that bit repeated in every slot so that
 * it can act on all blocks of a batch at once. The tiles come either from plaintext key bytes or
 * from a single ciphertext that carries the key bits in consecutive slots. The validation methods
 * check the size and state of the result.
 */
#include "math/aes/impl/AesBitwiseKey.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/aes/impl/AesUtils.h"

#include <stdexcept>

namespace vostrine {

AesBitwiseKey::AesBitwiseKey(const HeContext& he, Verbosity verbosity)
    : AesElement(he, verbosity, std::cout)
{
}

void AesBitwiseKey::debugPrint(const std::string& title, Verbosity v, std::ostream& o) const
{
  debugPrintImpl(title, v, o, false);
}

// Takes exactly 16 bytes. Repeating the key as the block of every slot gives each bit tile a
// constant value across its slots.
void AesBitwiseKey::heEncrypt(const std::vector<uint8_t>& key, int chainIndex)
{
  always_assert(key.size() == AesUtils::numBytesInAesRoundKey);
  const std::vector<std::vector<uint8_t>> blocks(he.slotCount(), key);
  AesElement::heEncrypt(blocks, chainIndex, true);
}

// Spreads bits packed in consecutive slots into one tile per bit: a mask isolates one slot, and a
// sum over all slots copies its value everywhere. The key must lie wholly within the slots from
// startIndex on.
void AesBitwiseKey::initFromCompressed(const CTile& keyBits,
                                       size_t keySize,
                                       size_t startIndex,
                                       int chainIndex)
{
  always_assert(!keyBits.isEmpty());
  always_assert(keySize == AesUtils::numBitsInAesRoundKey ||
                AesUtils::keySizeToNumRoundKeys.count(static_cast<int>(keySize)) > 0);
  if (startIndex + keySize > static_cast<size_t>(he.slotCount()))
    always_assert_fail("startIndex + keySize <= he.slotCount()", __FILE__, __LINE__, __func__);
  // Masking uses one level, so it starts one above the requested index. Nothing lies above the top
  // index; in that case the work is done just above the bootstrapping minimum and a bootstrap
  // lifts the result afterwards.
  const int maskChainIndex = chainIndex == he.getTopChainIndex()
                                 ? he.getMinChainIndexForBootstrapping() + 1
                                 : chainIndex + 1;
  const int slots = he.slotCount();
  // Sized before the parallel loop, so each iteration only sets its own element.
  tiles.assign(keySize / AesUtils::numBitsInByte, Byte(AesUtils::numBitsInByte));
  const Encoder encoder(he);
  parallelFor(static_cast<int>(keySize), [&](int i) {
    std::vector<int> mask(slots, 0);
    // With startIndex 128, bit 10 is read from slot 138 and goes to byte 1, bit 2.
    mask[startIndex + i] = 1;
    PTile maskTile(he);
    encoder.encode(maskTile, mask, maskChainIndex);
    auto bit = std::make_shared<CTile>(keyBits);
    bit->setChainIndex(maskChainIndex);
    bit->multiplyPlain(maskTile);
    // All slots but one are zero after the mask, so the sum in every slot is just the selected
    // bit.
    bit->innerSum(1, slots, false);
    tiles[i / AesUtils::numBitsInByte][i % AesUtils::numBitsInByte] = bit;
  });
  // The tiles were filled directly, so the state that describes them is set by hand before
  // bootstrapping and validation.
  packed = true;
  numBlocks = static_cast<uint32_t>(slots);
  lsbFirst = true;
  if (AesElement::getChainIndex() < chainIndex) {
    // Bootstrapping reaches one fixed chain index, so the requested index must be that one.
    always_assert(chainIndex == he.getChainIndexAfterBootstrapping());
    bootstrap();
  }
  validateRoundKey(chainIndex);
}

void AesBitwiseKey::validateRoundKey(int chainIndex) const
{
  always_assert(tiles.size() == AesUtils::numBytesInAesRoundKey);
  validate(true);
  always_assert(getChainIndex() == chainIndex);
}

// The key size is derived from the number of byte entries: 32 of them mean a 256-bit key.
void AesBitwiseKey::validateMasterKey() const
{
  validateMasterKeySize(AesUtils::numBitsInByte * tiles.size());
  validate(true);
}

// Static, so a size in bits can be checked before any key object exists. Sizes missing from the
// round-key table raise an exception.
void AesBitwiseKey::validateMasterKeySize(size_t keySize)
{
  if (AesUtils::keySizeToNumRoundKeys.count(static_cast<int>(keySize)) == 0)
    throw std::runtime_error("Unsupported AES key size: " + std::to_string(keySize) + "-bit");
}

} // namespace vostrine
