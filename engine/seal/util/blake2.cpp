#include "seal/util/blake2.h"
#include <blake2.h>
#include <openssl/crypto.h>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace seal::util
{
    namespace
    {
        // libb2 keeps node_offset (low 32 bits) and the BLAKE2X output length (high 32 bits) in one field.
        std::uint64_t node_offset_with_xof_length(std::uint32_t node_offset, std::uint32_t xof_length)
        {
            return std::uint64_t(node_offset) | (std::uint64_t(xof_length) << 32);
        }

        void check(int result)
        {
            if (result != 0)
            {
                throw std::runtime_error("BLAKE2b failed");
            }
        }

        // The state may hold the key: wiped whatever happens.
        struct WipedState
        {
            blake2b_state state{};
            ~WipedState()
            {
                OPENSSL_cleanse(&state, sizeof(state));
            }
        };
    } // namespace

    void blake2b_256(const void *data, std::size_t size, std::uint8_t *digest)
    {
        WipedState s;
        check(blake2b_init(&s.state, blake2b_256_bytes));
        check(blake2b_update(&s.state, static_cast<const std::uint8_t *>(data), size));
        check(blake2b_final(&s.state, digest, blake2b_256_bytes));
    }

    void blake2xb(
        void *out, std::size_t out_size, const void *message, std::size_t message_size, const void *key,
        std::size_t key_size)
    {
        if (out_size == 0 || out_size >= 0xFFFFFFFFu || key_size > BLAKE2B_KEYBYTES)
        {
            throw std::invalid_argument("invalid BLAKE2Xb arguments");
        }
        const auto xof_length = static_cast<std::uint32_t>(out_size);

        // The root hash: keyed BLAKE2b of the message with the output length in its parameters.
        std::uint8_t root[BLAKE2B_OUTBYTES];
        {
            blake2b_param p{};
            p.digest_length = BLAKE2B_OUTBYTES;
            p.key_length = static_cast<std::uint8_t>(key_size);
            p.fanout = 1;
            p.depth = 1;
            p.node_offset = node_offset_with_xof_length(0, xof_length);
            WipedState s;
            check(blake2b_init_param(&s.state, &p));
            if (key_size != 0)
            {
                // blake2b_init_param absorbs no key: the key goes first, padded to a whole block.
                std::uint8_t block[BLAKE2B_BLOCKBYTES] = {};
                std::memcpy(block, key, key_size);
                check(blake2b_update(&s.state, block, sizeof(block)));
                OPENSSL_cleanse(block, sizeof(block));
            }
            check(blake2b_update(&s.state, static_cast<const std::uint8_t *>(message), message_size));
            check(blake2b_final(&s.state, root, sizeof(root)));
        }

        // Each 64-byte piece of the output is an unkeyed hash of the root at its own node offset.
        auto *output = static_cast<std::uint8_t *>(out);
        for (std::uint32_t i = 0; out_size > 0; ++i)
        {
            const std::size_t piece = std::min<std::size_t>(out_size, BLAKE2B_OUTBYTES);
            blake2b_param p{};
            p.digest_length = static_cast<std::uint8_t>(piece);
            p.leaf_length = BLAKE2B_OUTBYTES;
            p.node_offset = node_offset_with_xof_length(i, xof_length);
            p.inner_length = BLAKE2B_OUTBYTES;
            WipedState s;
            check(blake2b_init_param(&s.state, &p));
            check(blake2b_update(&s.state, root, sizeof(root)));
            check(blake2b_final(&s.state, output, piece));
            output += piece;
            out_size -= piece;
        }
        OPENSSL_cleanse(root, sizeof(root));
    }
} // namespace seal::util
