/*
 * Gives AES tests their inputs, reference results and a way to read encrypted results back. Blocks
 * are plain byte vectors: they come from hex text, a counter or a seeded generator, and OpenSSL
 * encrypts them to produce the expected output. On the homomorphic side, a mockup context is built
 * with room for bootstrapping, and the bit tiles of a result are decrypted and reassembled into
 * the same block type, so both sides can be compared directly.
 */
#ifndef VOSTRINE_TESTS_AESTESTSUPPORT_H
#define VOSTRINE_TESTS_AESTESTSUPPORT_H

// Helpers of the AES tests: hex blocks, OpenSSL references, bootstrappable
// mockups and decrypted bit tiles.

#include "MockupTestSupport.h"
#include "hebase/Encoder.h"
#include "math/aes/impl/AesElement.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrine::aestest {

using Block = std::vector<uint8_t>;
using Blocks = std::vector<Block>;

// Spaces are dropped before the digits are paired, so "0a 1b" and "0a1b" both give 10, 27. A
// single digit left at the end is ignored.
inline Block hex(const std::string& text)
{
  Block out;
  std::string digits;
  for (char c : text)
    if (c != ' ')
      digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(const Block& block)
{
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : block) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

/// Bytes 0, 1, ..., n-1.
inline Block counting(size_t n)
{
  Block out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(i);
  return out;
}

// The generator's raw output is fixed by the C++ standard, so a seed gives the same blocks on
// every platform; a standard distribution would not promise that.
inline Blocks randomBlocks(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  Blocks out(n, Block(16));
  for (auto& block : out)
    for (auto& b : block)
      b = static_cast<uint8_t>(gen() & 0xFF);
  return out;
}

// The last choice is the fallback at both levels: a key length other than 16 or 24 bytes selects
// AES-256, and a mode other than "ecb" or "ctr" selects GCM.
inline const EVP_CIPHER* aesCipher(size_t keyBytes, const std::string& mode)
{
  if (mode == "ecb")
    return keyBytes == 16   ? EVP_aes_128_ecb()
           : keyBytes == 24 ? EVP_aes_192_ecb()
                            : EVP_aes_256_ecb();
  if (mode == "ctr")
    return keyBytes == 16   ? EVP_aes_128_ctr()
           : keyBytes == 24 ? EVP_aes_192_ctr()
                            : EVP_aes_256_ctr();
  return keyBytes == 16   ? EVP_aes_128_gcm()
         : keyBytes == 24 ? EVP_aes_192_gcm()
                          : EVP_aes_256_gcm();
}

/// OpenSSL encryption of the concatenated blocks in ECB or CTR mode.
inline Blocks opensslEncrypt(const std::string& mode,
                             const Block& key,
                             const Blocks& blocks,
                             const Block& iv = {})
{
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, aesCipher(key.size(), mode), nullptr, key.data(),
                     iv.empty() ? nullptr : iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Blocks out;
  for (const auto& block : blocks) {
    Block enc(16);
    int len = 0;
    // One context runs through all blocks, so in CTR mode the counter moves on by one with each of
    // them. Every call takes a whole block and yields 16 bytes, which leaves nothing for a final
    // call to write.
    EVP_EncryptUpdate(ctx, enc.data(), &len, block.data(), 16);
    out.push_back(enc);
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

/// OpenSSL AES-GCM without additional data: ciphertext blocks and the tag.
inline std::pair<Blocks, Block>
opensslGcm(const Block& key, const Block& iv96, const Blocks& blocks)
{
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The order matters: the cipher is chosen first, then the IV length is set, and only then are
  // key and IV passed, because the IV is read with the length known at that moment.
  EVP_EncryptInit_ex(ctx, aesCipher(key.size(), "gcm"), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv96.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv96.data());
  Blocks out;
  for (const auto& block : blocks) {
    Block enc(16);
    int len = 0;
    EVP_EncryptUpdate(ctx, enc.data(), &len, block.data(), 16);
    out.push_back(enc);
  }
  int len = 0;
  Block rest(16);
  // Finishing computes the tag, so it must come before the tag is fetched. GCM has no padding, so
  // no bytes are written to rest.
  EVP_EncryptFinal_ex(ctx, rest.data(), &len);
  Block tag(16);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return {out, tag};
}

/// A bootstrappable mockup with the given minimum chain index for
/// bootstrapping and gap g (top minimum + g + 2).
inline std::shared_ptr<MockupContext>
makeAesMockup(int g, int slots, bool automatic, int minChainIndex = 0)
{
  // With minChainIndex 1 and g 3, the depth is 6 and the bootstrap configuration gets 1 and 4,
  // which leaves two levels above the latter.
  auto he = mocktest::makeMockup({.slots = slots,
                                  .depth = minChainIndex + g + 2,
                                  .bootstrap = mocktest::bootstrapConfigWith(
                                      minChainIndex, minChainIndex + g)});
  he->setAutomaticBootstrapping(automatic);
  return he;
}

/// The blocks held by 128 bit tiles (tile 8b + j is bit j of byte b), one per slot.
inline Blocks decryptBlocks(const HeContext& he,
                            const std::vector<std::shared_ptr<CTile>>& bits,
                            size_t numBlocks,
                            bool lsbFirst = true)
{
  const Encoder encoder(he);
  // Eight tiles make one byte, so 128 tiles give blocks of 16 bytes. Slot s of every tile belongs
  // to block s.
  Blocks out(numBlocks, Block(bits.size() / 8, 0));
  for (size_t t = 0; t < bits.size(); ++t) {
    const auto values = encoder.decryptDecodeDouble(*bits[t]);
    for (size_t s = 0; s < numBlocks; ++s) {
      const double v = values.at(s);
      // The first test allows for small noise and the second rejects whole numbers such as 2. A
      // NaN passes the first but fails the second, since it equals neither 0 nor 1.
      if (std::abs(v - std::round(v)) > 1e-6 || (std::round(v) != 0 && std::round(v) != 1))
        throw std::runtime_error("not a bit: " + std::to_string(v));
      // Tile 10 belongs to byte 1 and is bit 2 there: it sets 0x04 when the lowest bit comes first
      // and 0x20 otherwise.
      if (std::round(v) == 1)
        out[s][t / 8] |= static_cast<uint8_t>(1u << (lsbFirst ? t % 8 : 7 - t % 8));
    }
  }
  return out;
}

// The bit order is taken from the element itself, so callers cannot read it back in the wrong
// order.
inline Blocks decryptElement(const AesElement& element, size_t numBlocks)
{
  return decryptBlocks(element.getHeContext(), element.getFlattenedCTiles(), numBlocks,
                       element.isLsbFirst());
}

} // namespace vostrine::aestest

#endif
