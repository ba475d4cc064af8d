#ifndef VOSTRINE_MATH_AES_IMPL_AESUTILS_H
#define VOSTRINE_MATH_AES_IMPL_AESUTILS_H

#include <boost/multiprecision/cpp_int.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

namespace vostrine {

class CTile;

/// Plain AES modes of encryptUnderPlainAes.
enum AesModeOfOperation
{
  /// Each block encrypted on its own; the IV is not used.
  AES_MODE_ECB = 0,
  /// Counter mode with the IV as first counter block.
  AES_MODE_CTR = 1
};

/// A 128-bit unsigned counter that wraps modulo 2^128.
using AesCounter = boost::multiprecision::number<
    boost::multiprecision::cpp_int_backend<128,
                                           128,
                                           boost::multiprecision::unsigned_magnitude,
                                           boost::multiprecision::unchecked,
                                           void>>;

/// Plain-side AES helpers: sizes, tables, the key schedule, GCM field
/// arithmetic, counters, IV and block checks, and the XOR of encrypted bits.
class AesUtils
{
public:
  AesUtils() = delete;

  static constexpr int numBitsInByte = 8;
  static constexpr int numBytesInAesRow = 4;
  static constexpr int numBytesInAesBlock = 16;
  static constexpr int numBitsInAesBlock = 128;
  static constexpr int numBytesInAesRoundKey = 16;
  static constexpr int numBitsInAesRoundKey = 128;
  static constexpr int maxNumBytesInElement = 32;

  /// Key size in bits to the number of round keys. The tables are never
  /// destroyed: threads may still compute while the process exits.
  static const std::map<int, int>& keySizeToNumRoundKeys;
  static const std::vector<uint8_t>& sbox;
  static const std::vector<uint8_t>& sboxInv;

  static bool getBitAt(uint8_t byte, size_t i, bool lsbFirst);
  static bool getBitAt(const std::vector<uint8_t>& block, size_t i, bool lsbFirst);

  static void rotWord(std::vector<uint8_t>& word);
  static void subWord(std::vector<uint8_t>& word);
  static std::vector<uint8_t> rcon(int i);
  static std::vector<std::vector<uint8_t>> expandPlain(const std::vector<uint8_t>& key);

  static std::vector<uint8_t> gfMult(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y);
  static std::vector<std::vector<uint8_t>> generateHTable(const std::vector<uint8_t>& h,
                                                          unsigned n);
  static void xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
  static void shiftInplace(std::vector<uint8_t>& v);

  static AesCounter aesBlockToBigInt(const std::vector<uint8_t>& block);
  static std::vector<uint8_t> bigIntToAesBlock(const AesCounter& n);
  static std::vector<uint8_t> getEmptyIv();
  static void validateIv(const std::vector<uint8_t>& iv);
  static void validateAesBlocks(const std::vector<std::vector<uint8_t>>& blocks);
  static void generateCounters(std::vector<std::vector<uint8_t>>& counters,
                               const std::vector<uint8_t>& iv,
                               int numBlocks,
                               bool appendIv);
  static void printAesBlock(const std::vector<uint8_t>& block,
                            int index,
                            std::ostream& out,
                            bool asMatrix,
                            bool inBinary);

  /// a becomes (a - b)^2, the XOR of two encrypted bits.
  static void bitwiseXor(std::shared_ptr<CTile> a, std::shared_ptr<CTile> b);
  static void bitwiseXor(CTile& a, const CTile& b);
  static void bitwiseXor(CTile& a, std::shared_ptr<CTile> b);
  static void bitwiseXor(std::shared_ptr<CTile> a, const CTile& b);

  /// Plain AES of the blocks under the key (128, 192 or 256 bits).
  static std::pair<std::vector<std::vector<uint8_t>>, std::vector<uint8_t>>
  encryptUnderPlainAes(const std::vector<uint8_t>& key,
                       const std::vector<std::vector<uint8_t>>& blocks,
                       AesModeOfOperation mode,
                       const std::vector<uint8_t>& iv);
  static void handleErrors();
};

} // namespace vostrine

#endif
