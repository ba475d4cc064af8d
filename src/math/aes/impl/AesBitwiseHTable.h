#ifndef VOSTRINE_MATH_AES_IMPL_AESBITWISEHTABLE_H
#define VOSTRINE_MATH_AES_IMPL_AESBITWISEHTABLE_H

#include "math/aes/impl/AesElement.h"

namespace vostrine {

/// One batch of 128-bit GCM values under encryption, bit-sliced in GCM's bit
/// order (flattened bit k is bit k of the string, bit 0 the most significant
/// bit of byte 0), one value per slot.
class AesBitwiseHTable : public AesElement
{
public:
  AesBitwiseHTable(const HeContext& he, Verbosity verbosity);

  /// Prints sizes, chain index and noise figures; never a bit of the table.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  void gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks);
  void rotateAndXorInplace();
  void xorInplace(const AesBitwiseHTable& other);
  void xorInplace(const std::vector<std::shared_ptr<CTile>>& bits);
  void xnorInplace(const std::vector<uint8_t>& tag);

private:
  /// Cleans and bootstraps the batch when it is two chain indexes above the
  /// minimum; bootstraps it when it is at the minimum.
  void refreshAtTwoAboveMinimum();
};

} // namespace vostrine

#endif
