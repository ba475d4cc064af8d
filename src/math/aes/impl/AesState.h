/*
 * Adds the round transformations to the bit grid of AesElement and narrows it to exactly 16 bytes.
 * One object works in one direction only, since forEncryption selects the S-box table, the way
 * rows rotate and the extra column terms. Saving and loading are switched off by overrides that
 * throw.
 */
#ifndef VOSTRINE_MATH_AES_IMPL_AESSTATE_H
#define VOSTRINE_MATH_AES_IMPL_AESSTATE_H

#include "math/aes/impl/AesElement.h"

namespace vostrine {

class AesBitwiseKey;

/// The 16-byte AES state, bit-sliced, with the round transformations in one
/// direction (the cipher or the inverse cipher).
class AesState : public AesElement
{
public:
  AesState(const HeContext& he,
           bool forEncryption,
           Verbosity verbosity = VERBOSITY_NONE,
           std::ostream& out = std::cout);
  AesState(const AesState& other);

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void validate(bool validateSameChainIndex) const override;
  int getNumUsedTiles() const override;

  // Hides the three-argument base version, so that the bit order cannot be chosen here.
  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex);

  void addRoundKey(const AesBitwiseKey& key);
  void subBytes();
  void shiftRows();
  void mixColumns();
  void multByX();
  void shift(bool rows, bool forward, int index);
  void xorAllBitsByOffsets(const AesState& other, const std::vector<int>& offsets);

  std::vector<std::vector<std::shared_ptr<CTile>>> calcFourBitIndicators(bool lowBits) const;
  std::vector<std::shared_ptr<CTile>> getLiterals(size_t byte, bool lowBits) const;
  static int getLiteralCoeffInIndicator(size_t literal, size_t indicator, size_t numBits);
  static std::shared_ptr<CTile> getMultiply(std::shared_ptr<CTile> a, std::shared_ptr<CTile> b);
  // For 0x53 this gives 5, and getBits0to3 gives 3.
  static uint8_t getBits4to7(uint8_t v) { return (v >> 4) & 0xF; }
  static uint8_t getBits0to3(uint8_t v) { return v & 0xF; }

  bool isForEncryption() const { return forEncryption; }

private:
  /// XORs into grid t (4 columns x 8 bits) the rows r0 and r1 of src.
  static void fillRowXor(
      std::vector<std::shared_ptr<CTile>>& t, const AesState& src, int r0, int r1, bool parallel);

  int sboxSize = 256;
  bool forEncryption;
  // Start value for encrypted sums; it is copied before anything is added.
  CTile zero;
  // Serves as literal 0, the empty product.
  std::shared_ptr<CTile> one;
};

} // namespace vostrine

#endif
