/*
 * Provides the unencrypted AES arithmetic behind the encrypted code, along with bit access,
 * counter blocks, printing and the XOR of encrypted bits. The S-box tables are computed during
 * static initialisation from byte-field arithmetic, and key expansion reads them through subWord.
 * The GCM helpers work in a different field, of 128 bits, where the top bit of byte 0 is the
 * lowest coefficient. Plain encryption is left to OpenSSL.
 */
#include "math/aes/impl/AesUtils.h"

#include "hebase/CTile.h"
#include "hebase/utils/Assert.h"

#include <openssl/evp.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

uint8_t gf256Mult(uint8_t a, uint8_t b)
{
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1)
      p ^= a;
    // The top bit must be read before the shift drops it. The 0x1B then folds it back into the
    // byte, so 0x80 times 2 gives 0x1B.
    const bool high = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (high)
      a ^= 0x1B;
    b >>= 1;
  }
  return p;
}

// Finds the field inverse of each value by trying the candidates in turn, then applies the affine
// step. For v = 1 the inverse is 1, XOR with its four rotations gives 0x1F, and the entry is 0x7C.
std::vector<uint8_t> buildSbox()
{
  std::vector<uint8_t> table(256);
  for (int v = 0; v < 256; ++v) {
    // Zero has no inverse and keeps 0 here, which makes entry 0 equal to 0x63.
    uint8_t inv = 0;
    for (int c = 1; c < 256 && v != 0; ++c)
      if (gf256Mult(static_cast<uint8_t>(v), static_cast<uint8_t>(c)) == 1) {
        inv = static_cast<uint8_t>(c);
        break;
      }
    uint8_t s = inv;
    uint8_t r = inv;
    for (int k = 0; k < 4; ++k) {
      r = static_cast<uint8_t>((r << 1) | (r >> 7));
      s ^= r;
    }
    table[v] = static_cast<uint8_t>(s ^ 0x63);
  }
  return table;
}

// Relies on table being a permutation of 0 to 255; otherwise some entries of inv would stay 0 and
// others be overwritten.
std::vector<uint8_t> invertTable(const std::vector<uint8_t>& table)
{
  std::vector<uint8_t> inv(256);
  for (int v = 0; v < 256; ++v)
    inv.at(table.at(v)) = static_cast<uint8_t>(v);
  return inv;
}

// Takes the key size in bytes. A mode other than AES_MODE_CTR selects ECB, and the returned cipher
// belongs to OpenSSL and is not freed.
const EVP_CIPHER* cipherFor(size_t keyBytes, AesModeOfOperation mode)
{
  const bool ctr = mode == AES_MODE_CTR;
  switch (keyBytes) {
  case 16:
    return ctr ? EVP_aes_128_ctr() : EVP_aes_128_ecb();
  case 24:
    return ctr ? EVP_aes_192_ctr() : EVP_aes_192_ecb();
  case 32:
    return ctr ? EVP_aes_256_ctr() : EVP_aes_256_ecb();
  default:
    throw std::invalid_argument("Unsupported AES key size: " + std::to_string(8 * keyBytes) +
                                "-bit");
  }
}

} // namespace

// Keyed by size in bits, with one more round key than rounds: 128 bits has 10 rounds and 11 keys.
// The map and the tables below are never destroyed, so they remain usable while other static
// objects are torn down at exit.
const std::map<int, int>& AesUtils::keySizeToNumRoundKeys =
    *new const std::map<int, int>{{128, 11}, {192, 13}, {256, 15}};
const std::vector<uint8_t>& AesUtils::sbox = *new const std::vector<uint8_t>(buildSbox());
// Must stay after sbox, because statics within one source file are initialised in the order of
// their definitions.
const std::vector<uint8_t>& AesUtils::sboxInv =
    *new const std::vector<uint8_t>(invertTable(AesUtils::sbox));

// ----- Bits and words -----

bool AesUtils::getBitAt(uint8_t byte, size_t i, bool lsbFirst)
{
  always_assert(i < numBitsInByte);
  // Index 0 of 0x80 reads 0 with lsbFirst and 1 without it.
  const size_t shift = lsbFirst ? i : numBitsInByte - 1 - i;
  return (byte >> shift) & 1;
}

bool AesUtils::getBitAt(const std::vector<uint8_t>& block, size_t i, bool lsbFirst)
{
  always_assert(i < numBitsInAesBlock);
  // lsbFirst changes the order within a byte only. Bytes count from the front in both cases, so i
  // = 9 is index 1 of byte 1.
  return getBitAt(block.at(i / numBitsInByte), i % numBitsInByte, lsbFirst);
}

void AesUtils::rotWord(std::vector<uint8_t>& word)
{
  const uint8_t first = word.at(0);
  for (int i = 0; i < 3; ++i)
    word.at(i) = word.at(i + 1);
  word.at(3) = first;
}

void AesUtils::subWord(std::vector<uint8_t>& word)
{
  for (int i = 0; i < 4; ++i)
    word.at(i) = sbox.at(word.at(i));
}

std::vector<uint8_t> AesUtils::rcon(int i)
{
  // Ten constants are enough for expandPlain: the 128-bit key goes furthest, with word 40 asking
  // for 40 / 4 = 10.
  always_assert(i > 0 && i < 11);
  uint8_t rc = 0;
  // The constants double in the byte field. i = 8 gives 0x80, and the next two doublings leave the
  // byte and reduce to 0x1B and 0x36.
  if (i <= 8)
    rc = static_cast<uint8_t>(1u << (i - 1));
  else
    rc = i == 9 ? 0x1B : 0x36;
  return {rc, 0, 0, 0};
}

// Expands a 16-, 24- or 32-byte key into 44, 52 or 60 words and regroups them by four into round
// keys. For another key size the map lookup throws std::out_of_range.
std::vector<std::vector<uint8_t>> AesUtils::expandPlain(const std::vector<uint8_t>& key)
{
  const int numRoundKeys = keySizeToNumRoundKeys.at(static_cast<int>(8 * key.size()));
  const int nk = static_cast<int>(key.size() / 4);
  std::vector<std::vector<uint8_t>> words(4 * numRoundKeys);
  for (int i = 0; i < nk; ++i)
    words[i] = {key[4 * i], key[4 * i + 1], key[4 * i + 2], key[4 * i + 3]};
  for (int i = nk; i < 4 * numRoundKeys; ++i) {
    // A copy, because rotWord and subWord work in place and the previous word must stay as it is.
    std::vector<uint8_t> temp = words[i - 1];
    if (i % nk == 0) {
      rotWord(temp);
      subWord(temp);
      temp[0] ^= rcon(i / nk)[0];
    } else if (nk > 6 && i % nk == 4) {
      // Only 32-byte keys, where nk is 8, get this extra substitution, halfway through each group
      // of eight words.
      subWord(temp);
    }
    words[i].resize(4);
    for (int j = 0; j < 4; ++j)
      words[i][j] = words[i - nk][j] ^ temp[j];
  }
  std::vector<std::vector<uint8_t>> roundKeys(numRoundKeys,
                                              std::vector<uint8_t>(numBytesInAesRoundKey));
  // Byte 6 of round key 1 is byte 2 of word 5.
  for (int k = 0; k < numRoundKeys; ++k)
    for (int j = 0; j < numBytesInAesRoundKey; ++j)
      roundKeys[k][j] = words[4 * k + j / 4][j % 4];
  return roundKeys;
}

// ----- GCM helpers -----

std::vector<uint8_t> AesUtils::gfMult(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y)
{
  // Walks through x from the top bit of byte 0 and XORs into z the multiple of y that belongs to
  // each set bit. If only that first bit of x is set, the result is y itself.
  std::vector<uint8_t> z(numBytesInAesBlock, 0);
  std::vector<uint8_t> v = y;
  std::vector<uint8_t> r(numBytesInAesBlock, 0);
  r[0] = 0xE1;
  for (size_t i = 0; i < numBitsInAesBlock; ++i) {
    if (getBitAt(x, i, false))
      xorInplace(z, v);
    // Has to be read before the shift pushes it out; a lost 1 is folded back by XORing 0xE1 into
    // byte 0.
    const bool low = v.at(numBytesInAesBlock - 1) & 1;
    shiftInplace(v);
    if (low)
      xorInplace(v, r);
  }
  return z;
}

std::vector<std::vector<uint8_t>> AesUtils::generateHTable(const std::vector<uint8_t>& h,
                                                           unsigned n)
{
  // Entry k holds h to the power k + 1, each one multiplication away from the one before. n must
  // be at least 1, or at(0) throws.
  std::vector<std::vector<uint8_t>> table(n);
  table.at(0) = h;
  for (unsigned k = 1; k < n; ++k)
    table[k] = gfMult(h, table[k - 1]);
  return table;
}

void AesUtils::xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
  // Covers exactly 16 bytes: a shorter vector throws and anything after the sixteenth byte is left
  // alone.
  for (size_t i = 0; i < numBytesInAesBlock; ++i)
    a.at(i) ^= b.at(i);
}

// Shifts the vector right by one bit with byte 0 as the most significant: 0x01, 0x00 becomes 0x00,
// 0x80. The last bit is dropped.
void AesUtils::shiftInplace(std::vector<uint8_t>& v)
{
  uint8_t carry = 0;
  for (uint8_t& byte : v) {
    const uint8_t next = byte & 1;
    byte = static_cast<uint8_t>((byte >> 1) | (carry << 7));
    carry = next;
  }
}

// ----- Counters, IVs and blocks -----

AesCounter AesUtils::aesBlockToBigInt(const std::vector<uint8_t>& block)
{
  AesCounter n = 0;
  // Longer input is cut to its last 16 bytes, the least significant ones, and empty input gives 0.
  const size_t start = block.size() > numBytesInAesBlock ? block.size() - numBytesInAesBlock : 0;
  for (size_t i = start; i < block.size(); ++i)
    n = (n << 8) | AesCounter(block[i]);
  return n;
}

std::vector<uint8_t> AesUtils::bigIntToAesBlock(const AesCounter& n)
{
  std::vector<uint8_t> block(numBytesInAesBlock);
  AesCounter rest = n;
  // Fills the block from its last byte backwards, so only the low 128 bits of n are kept.
  for (int i = numBytesInAesBlock - 1; i >= 0; --i) {
    block[i] = static_cast<uint8_t>(static_cast<unsigned>(rest & 0xFF));
    rest >>= 8;
  }
  return block;
}

std::vector<uint8_t> AesUtils::getEmptyIv()
{
  std::vector<uint8_t> iv(numBytesInAesBlock, 0);
  // Sets the counter part to 1, as validateIv demands.
  iv.back() = 1;
  return iv;
}

void AesUtils::validateIv(const std::vector<uint8_t>& iv)
{
  // The size is checked first, since the next test indexes up to byte 15.
  if (iv.size() != numBytesInAesBlock)
    throw std::invalid_argument(
        "The given IV is not of valid size. Given IV size= " + std::to_string(iv.size()) +
        ". Expected IV size= " + std::to_string(numBytesInAesBlock));
  if (iv[12] != 0 || iv[13] != 0 || iv[14] != 0 || iv[15] != 1)
    throw std::invalid_argument("The given IV is not valid. The 4 last bytes, which represent the "
                                "counter, must equal 0x00000001");
}

void AesUtils::validateAesBlocks(const std::vector<std::vector<uint8_t>>& blocks)
{
  if (blocks.empty())
    throw std::invalid_argument("No AES blocks were given");
  for (const auto& block : blocks)
    if (block.size() != numBytesInAesBlock)
      throw std::invalid_argument("AES block of size " + std::to_string(block.size()) +
                                  " bytes was given. Expecting each block to have" +
                                  std::to_string(numBytesInAesBlock) + " bytes");
}

void AesUtils::generateCounters(std::vector<std::vector<uint8_t>>& counters,
                                const std::vector<uint8_t>& iv,
                                int numBlocks,
                                bool appendIv)
{
  // Without appendIv the counters start at iv itself; with it they start at iv + 1 and iv goes
  // last. For two blocks and a counter of 1 that means 1, 2 or 2, 3, 1.
  counters.resize(numBlocks + (appendIv ? 1 : 0));
  AesCounter c = aesBlockToBigInt(iv) + (appendIv ? 1 : 0);
  for (auto& counter : counters) {
    counter = bigIntToAesBlock(c);
    ++c;
  }
  // Replaces the surplus counter that the loop wrote into the extra entry.
  if (appendIv)
    counters.back() = iv;
}

void AesUtils::printAesBlock(
    const std::vector<uint8_t>& block, int index, std::ostream& out, bool asMatrix, bool inBinary)
{
  // Text is put together separately so that the hex and fill settings do not leak into out.
  std::ostringstream text;
  auto writeByte = [&](uint8_t byte) {
    if (inBinary) {
      for (int bit = 7; bit >= 0; --bit)
        text << ((byte >> bit) & 1);
    } else {
      text << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte) << std::dec;
    }
  };
  text << index << ": ";
  if (asMatrix) {
    text << "\n";
    for (int r = 0; r < numBytesInAesRow; ++r) {
      for (int c = 0; c < numBytesInAesRow; ++c) {
        // The block is stored by columns, so the first printed row shows bytes 0, 4, 8 and 12.
        writeByte(block.at(r + numBytesInAesRow * c));
        text << " ";
      }
      text << "\n";
    }
  } else {
    for (uint8_t byte : block)
      writeByte(byte);
    text << "\n";
  }
  out << text.str();
}

// ----- Encrypted bits -----

void AesUtils::bitwiseXor(std::shared_ptr<CTile> a, std::shared_ptr<CTile> b)
{
  always_assert(a != nullptr && b != nullptr);
  bitwiseXor(*a, *b);
}

// For bits, (a - b) squared equals XOR: 0 - 1 and 1 - 0 both square to 1, and equal bits give 0.
// Values other than 0 and 1 break this. Only a is changed, at the cost of one squaring, and the
// other overloads end up here.
void AesUtils::bitwiseXor(CTile& a, const CTile& b)
{
  a.sub(b);
  a.square();
}

void AesUtils::bitwiseXor(CTile& a, std::shared_ptr<CTile> b)
{
  always_assert(b != nullptr);
  bitwiseXor(a, *b);
}

void AesUtils::bitwiseXor(std::shared_ptr<CTile> a, const CTile& b)
{
  always_assert(a != nullptr);
  bitwiseXor(*a, b);
}

// ----- Plain AES -----

std::pair<std::vector<std::vector<uint8_t>>, std::vector<uint8_t>>
AesUtils::encryptUnderPlainAes(const std::vector<uint8_t>& key,
                               const std::vector<std::vector<uint8_t>>& blocks,
                               AesModeOfOperation mode,
                               const std::vector<uint8_t>& iv)
{
  const EVP_CIPHER* cipher = cipherFor(key.size(), mode);
  // The IV matters only in counter mode; in ECB it is ignored, whatever its size.
  if (mode == AES_MODE_CTR && iv.size() != numBytesInAesBlock)
    throw std::invalid_argument("Counter mode needs a 16-byte IV");
  // The smart pointer frees the context on each of the throwing paths below as well.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(),
                         mode == AES_MODE_CTR ? iv.data() : nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    throw std::runtime_error("Plain AES encryption could not be initialised");
  std::vector<std::vector<uint8_t>> result;
  result.reserve(blocks.size());
  // One context serves all blocks, so in counter mode OpenSSL advances the counter from iv by one
  // per block. With padding off, 16 bytes in give 16 bytes out, which the check on written
  // confirms.
  for (const auto& block : blocks) {
    if (block.size() != numBytesInAesBlock)
      throw std::invalid_argument("AES block of size " + std::to_string(block.size()) +
                                  " bytes was given. Expecting each block to have" +
                                  std::to_string(numBytesInAesBlock) + " bytes");
    std::vector<uint8_t> encrypted(numBytesInAesBlock);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), encrypted.data(), &written, block.data(),
                          numBytesInAesBlock) != 1 ||
        written != numBytesInAesBlock)
      throw std::runtime_error("Plain AES encryption failed");
    result.push_back(std::move(encrypted));
  }
  // The second member of the pair is empty in both modes.
  return {result, {}};
}

void AesUtils::handleErrors()
{
}

} // namespace vostrine
