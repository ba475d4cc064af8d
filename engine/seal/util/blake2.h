#pragma once

#include <cstddef>
#include <cstdint>

namespace seal::util
{
    constexpr std::size_t blake2b_256_bytes = 32;

    // Unkeyed BLAKE2b with a 32-byte digest.
    void blake2b_256(const void *data, std::size_t size, std::uint8_t *digest);

    // BLAKE2Xb: out_size bytes (at most 2^32 - 2) of the extendable output for a keyed message.
    void blake2xb(
        void *out, std::size_t out_size, const void *message, std::size_t message_size, const void *key,
        std::size_t key_size);
} // namespace seal::util
