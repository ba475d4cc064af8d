#ifndef VOSTRINE_MATH_AES_AESKEY_H
#define VOSTRINE_MATH_AES_AESKEY_H

#include "hebase/CTile.h"
#include "hebase/utils/Saveable.h"
#include "math/aes/impl/AesBitwiseKey.h"

#include <memory>
#include <vector>

namespace vostrine {

/// An AES key under encryption: bit-sliced round keys, or all round-key bits
/// compressed into the slots of one tile.
class AesKey : public Saveable
{
public:
  explicit AesKey(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);

  /// Prints sizes, chain indexes and noise figures; never a key bit.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "AesKey"; }

  void heEncrypt(const std::vector<uint8_t>& plainKey, bool compress);
  void uncompress();
  int getNumRoundKeys() const;
  int getChainIndexAtAddRoundKey() const;
  int getChainIndex() const;
  void setChainIndex(int chainIndex);
  const HeContext& getHeContext() const { return he; }
  int getNumUsedTiles() const;
  void validateLegal() const;
  void validatePrepared() const;
  bool isCompressed() const { return compressed; }
  bool isInitialized() const { return initialized; }
  int getKeySize() const { return keySize; }

  /// Round key k (bounds-checked).
  const AesBitwiseKey& getRoundKey(size_t k) const { return *roundKeys.at(k); }

  static std::vector<bool> extractBits(const std::vector<uint8_t>& bytes);

private:
  /// The body of loadImpl, read into this (fresh) key.
  void loadFields(std::istream& in);
  /// All round keys' bits in one encrypted tile.
  std::shared_ptr<CTile> encryptCompressed(const std::vector<std::vector<uint8_t>>& roundKeys) const;
  /// One bitwise key per round key, at the chain index AddRoundKey needs.
  std::vector<std::shared_ptr<AesBitwiseKey>>
  encryptRoundKeys(const std::vector<std::vector<uint8_t>>& roundKeys) const;

  const HeContext& he;
  std::vector<std::shared_ptr<AesBitwiseKey>> roundKeys;
  std::shared_ptr<CTile> compressedBits;
  bool initialized = false;
  bool compressed = true;
  int32_t keySize = -1;
  Verbosity verbosity;
};

} // namespace vostrine

#endif
