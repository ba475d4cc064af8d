/*
 * Holds an AES key under homomorphic encryption in one of two forms: a bit-sliced object per round
 * key, or the bits of all round keys packed into one tile. The key schedule is expanded in the
 * clear, and heEncrypt then encrypts it in the form the caller chose. A packed key becomes
 * bit-sliced through uncompress, which loading also runs at once. The compressed flag tells which
 * of roundKeys and compressedBits is filled, and validateLegal insists that the other is empty;
 * validatePrepared also refuses the packed form.
 */
#include "math/aes/AesKey.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesConverter.h"
#include "math/aes/impl/AesUtils.h"

#include <stdexcept>

namespace vostrine {

namespace {

const bool registered =
    Saveable::internalRegisterSaveable("AesKey",
                                       [](const HeContext& he,
                                          const SaveableHeader& header,
                                          std::istream& in) -> std::shared_ptr<Saveable> {
                                         auto key = std::make_shared<AesKey>(he, VERBOSITY_NONE);
                                         key->loadAfterLoadingHeader(in, header);
                                         return key;
                                       });

// Clearing the lowest set bit leaves zero for a power of two: 8 & 7 is 0, while 12 & 11 is 8. The
// test for n > 0 is needed because zero would pass the bit test.
bool isPowerOfTwo(int n)
{
  return n > 0 && (n & (n - 1)) == 0;
}

} // namespace

AesKey::AesKey(const HeContext& he, Verbosity verbosity) : he(he), verbosity(verbosity)
{
}

int AesKey::getContextId() const
{
  return he.getContextId();
}

int AesKey::getNumRoundKeys() const
{
  // Checked before the lookup because keySize is -1 until a key is encrypted or loaded. A 128-bit
  // key has 11 round keys, a 256-bit key 15.
  AesBitwiseKey::validateMasterKeySize(keySize);
  return AesUtils::keySizeToNumRoundKeys.at(keySize);
}

int AesKey::getChainIndexAtAddRoundKey() const
{
  const int m = he.getMinChainIndexForBootstrapping();
  // The first argument is the bootstrap gap, the chain indexes usable between two bootstraps. If a
  // bootstrap ends at 12 and the minimum is 3, the gap is 9.
  return AesConverter::getChainIndexAtAddRoundKey(he.getChainIndexAfterBootstrapping() - m, m);
}

std::vector<bool> AesKey::extractBits(const std::vector<uint8_t>& bytes)
{
  std::vector<bool> bits;
  bits.reserve(bytes.size() * AesUtils::numBitsInByte);
  for (uint8_t byte : bytes)
    for (int j = 0; j < AesUtils::numBitsInByte; ++j)
      bits.push_back(AesUtils::getBitAt(byte, j, true));
  return bits;
}

void AesKey::heEncrypt(const std::vector<uint8_t>& plainKey, bool compress)
{
  // The new material is built aside: a failed encryption leaves the key as it was.
  const auto newKeySize = static_cast<int32_t>(AesUtils::numBitsInByte * plainKey.size());
  AesBitwiseKey::validateMasterKeySize(newKeySize);
  const auto plainRoundKeys = AesUtils::expandPlain(plainKey);
  std::shared_ptr<CTile> newCompressedBits;
  std::vector<std::shared_ptr<AesBitwiseKey>> newRoundKeys;
  if (compress)
    newCompressedBits = encryptCompressed(plainRoundKeys);
  else
    newRoundKeys = encryptRoundKeys(plainRoundKeys);
  // Only plain assignments and moves remain, so the key changes as a whole. The local of the form
  // not chosen is still empty, and moving it in clears what an earlier encryption left there.
  keySize = newKeySize;
  initialized = true;
  compressed = compress;
  compressedBits = std::move(newCompressedBits);
  roundKeys = std::move(newRoundKeys);
}

std::vector<std::shared_ptr<AesBitwiseKey>>
AesKey::encryptRoundKeys(const std::vector<std::vector<uint8_t>>& plainRoundKeys) const
{
  // validateLegal passes this same index to the check of each round key, so the two must stay in
  // step.
  const int chainIndex = getChainIndexAtAddRoundKey();
  std::vector<std::shared_ptr<AesBitwiseKey>> keys;
  for (const auto& roundKey : plainRoundKeys) {
    auto key = std::make_shared<AesBitwiseKey>(he, verbosity);
    key->heEncrypt(roundKey, chainIndex);
    keys.push_back(key);
  }
  return keys;
}

std::shared_ptr<CTile>
AesKey::encryptCompressed(const std::vector<std::vector<uint8_t>>& plainRoundKeys) const
{
  std::vector<bool> bits;
  // Round keys are laid end to end, so round key k starts at bit 128 * k. uncompress relies on
  // this layout for its offsets.
  for (const auto& roundKey : plainRoundKeys) {
    const auto keyBits = extractBits(roundKey);
    bits.insert(bits.end(), keyBits.begin(), keyBits.end());
  }
  // All bits must fit one tile: a 256-bit key has 15 round keys and needs 15 * 128 = 1920 slots.
  if (bits.size() > static_cast<size_t>(he.slotCount()))
    always_assert_fail("bits.size() <= he.slotCount()", __FILE__, __LINE__, __func__,
                       "bits.size()= " + std::to_string(bits.size()) +
                           " while he.slotCount()= " + std::to_string(he.slotCount()));
  std::vector<int> values(bits.begin(), bits.end());
  auto tile = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*tile, values, -1);
  return tile;
}

void AesKey::uncompress()
{
  if (!compressed)
    throw std::runtime_error("AesKey::uncompress - this AES key is not compressed");
  // The bits are spread over all slots by rotations of 1, 2, 4, ...
  if (!isPowerOfTwo(he.slotCount()))
    throw std::invalid_argument("Uncompressing an AES key requires a power-of-two slot count; "
                                "the context has " +
                                std::to_string(he.slotCount()) + " slots");
  // This also rejects a key that was never filled: compressed starts out true, so such a key
  // passes the first test, but its size is still -1.
  const int numRoundKeys = getNumRoundKeys();
  const int chainIndex = getChainIndexAtAddRoundKey();
  std::vector<std::shared_ptr<AesBitwiseKey>> keys;
  for (int k = 0; k < numRoundKeys; ++k) {
    auto key = std::make_shared<AesBitwiseKey>(he, VERBOSITY_NONE);
    // The third argument is the first slot of round key k, for example 256 for k = 2. The cast
    // makes the product a size_t.
    key->initFromCompressed(*compressedBits, AesUtils::numBitsInAesRoundKey,
                            static_cast<size_t>(AesUtils::numBitsInAesRoundKey) * k, chainIndex);
    keys.push_back(key);
  }
  // Members change only after every round key was built, so a failure in the loop keeps the packed
  // form. The tile and the flag must both be reset before validateLegal, which allows only one
  // form at a time.
  roundKeys = std::move(keys);
  compressedBits = nullptr;
  compressed = false;
  validateLegal();
}

int AesKey::getChainIndex() const
{
  validateLegal();
  return compressed ? compressedBits->getChainIndex() : roundKeys.at(0)->getChainIndex();
}

void AesKey::setChainIndex(int chainIndex)
{
  validateLegal();
  if (compressed) {
    compressedBits->setChainIndex(chainIndex);
    return;
  }
  for (auto& key : roundKeys)
    key->setChainIndex(chainIndex);
}

int AesKey::getNumUsedTiles() const
{
  // Nothing is validated here, so an unfilled key simply counts 0 tiles. In a legal key only one
  // of the two terms is nonzero.
  int count = compressedBits != nullptr ? 1 : 0;
  if (!roundKeys.empty())
    count += roundKeys.at(0)->getNumUsedTiles() * static_cast<int>(roundKeys.size());
  return count;
}

void AesKey::validateLegal() const
{
  always_assert(initialized);
  always_assert(keySize != -1);
  if (compressed) {
    always_assert(roundKeys.empty());
    always_assert(compressedBits != nullptr);
    always_assert(!compressedBits->isEmpty());
    return;
  }
  always_assert(compressedBits == nullptr);
  AesBitwiseKey::validateMasterKeySize(keySize);
  // The count must follow from the key size, so a 192-bit key with anything but 13 round keys is
  // refused.
  if (roundKeys.size() != static_cast<size_t>(getNumRoundKeys()))
    always_assert_fail("roundKeys.size() == getNumRoundKeys()", __FILE__, __LINE__, __func__);
  const int chainIndex = getChainIndexAtAddRoundKey();
  for (const auto& key : roundKeys) {
    always_assert(key != nullptr);
    key->validateRoundKey(chainIndex);
  }
}

void AesKey::validatePrepared() const
{
  validateLegal();
  always_assert(!compressed);
}

void AesKey::debugPrint(const std::string& title, Verbosity v, std::ostream& out) const
{
  validateLegal();
  if (v < VERBOSITY_REGULAR)
    return;
  out << "AES key " << title << ":\n";
  if (compressed) {
    out << "compressed bits: " << keySize << "-bit key, " << getNumRoundKeys()
        << " round keys in one tile of " << compressedBits->slotCount()
        << " slots, chain index: " << compressedBits->getChainIndex() << "\n";
    return;
  }
  for (size_t k = 0; k < roundKeys.size(); ++k)
    roundKeys[k]->debugPrint("round key #" + std::to_string(k), v, out);
}

void AesKey::saveImpl(std::ostream& out) const
{
  validateLegal();
  BinIoUtils::writeBool(out, initialized);
  BinIoUtils::writeBool(out, compressed);
  BinIoUtils::writeInt32(out, keySize);
  // The count is 0 for a packed key, and the flag after the round keys tells whether a tile
  // follows. loadFields reads in exactly this order, so the two must change together.
  BinIoUtils::writeSizeT(out, roundKeys.size());
  for (const auto& key : roundKeys)
    key->save(out);
  BinIoUtils::writeBool(out, compressedBits != nullptr);
  if (compressedBits != nullptr)
    compressedBits->save(out);
}

void AesKey::loadImpl(std::istream& in)
{
  // Loaded into a fresh key first, so that a failed load leaves this one as it was.
  AesKey loaded(he, verbosity);
  loaded.loadFields(in);
  roundKeys = std::move(loaded.roundKeys);
  compressedBits = std::move(loaded.compressedBits);
  initialized = loaded.initialized;
  compressed = loaded.compressed;
  keySize = loaded.keySize;
}

void AesKey::loadFields(std::istream& in)
{
  initialized = BinIoUtils::readBool(in);
  compressed = BinIoUtils::readBool(in);
  keySize = BinIoUtils::readInt32(in);
  // The bound is applied before the cast, so the narrowing to int cannot overflow.
  const int numRoundKeys = static_cast<int>(BinIoUtils::readSizeTChecked(in, 100000));
  AesBitwiseKey::validateMasterKeySize(keySize);
  // Zero is accepted because a packed key stores no round keys; validateLegal below checks that
  // this agrees with the compressed flag.
  always_assert(numRoundKeys == getNumRoundKeys() || numRoundKeys == 0);
  for (int k = 0; k < numRoundKeys; ++k) {
    auto key = std::make_shared<AesBitwiseKey>(he, verbosity);
    key->load(in);
    roundKeys.push_back(key);
  }
  if (BinIoUtils::readBool(in)) {
    compressedBits = std::make_shared<CTile>(he);
    compressedBits->load(in);
  }
  validateLegal();
  // A packed key therefore leaves loading bit-sliced, and saving it again writes round keys. The
  // slot count must be a power of two here, or the load fails and loadImpl leaves its target
  // unchanged.
  if (compressed)
    uncompress();
}

} // namespace vostrine
