#ifndef VOSTRINE_MATH_AES_IMPL_AESBITWISEKEY_H
#define VOSTRINE_MATH_AES_IMPL_AESBITWISEKEY_H

#include "math/aes/impl/AesElement.h"

namespace vostrine {

/// One AES round key under encryption, bit-sliced: every slot of a bit tile
/// holds the same key bit.
class AesBitwiseKey : public AesElement
{
public:
  AesBitwiseKey(const HeContext& he, Verbosity verbosity);

  /// Prints sizes, chain index and noise figures; never a key bit.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  void heEncrypt(const std::vector<uint8_t>& key, int chainIndex);
  void initFromCompressed(const CTile& keyBits, size_t keySize, size_t startIndex, int chainIndex);
  void validateRoundKey(int chainIndex) const;
  void validateMasterKey() const;
  static void validateMasterKeySize(size_t keySize);
};

} // namespace vostrine

#endif
