#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// Compressed engine records built byte by byte: frames that no compressor here writes, whose declared sizes
// promise far more than their bytes.
namespace engine_test
{
    namespace detail
    {
        inline void append_le(std::string &out, std::uint64_t value, int bytes)
        {
            for (int i = 0; i < bytes; ++i)
            {
                out.push_back(static_cast<char>(value >> (8 * i)));
            }
        }
    } // namespace detail

    // zstd block headers: the last-block flag, the type (0 raw, 1 RLE) and the size.
    inline std::string zstd_raw_block(bool last, const std::string &data)
    {
        std::string block;
        detail::append_le(block, (last ? 1u : 0u) | (data.size() << 3), 3);
        return block + data;
    }

    inline std::string zstd_rle_block(bool last, std::size_t size, char byte)
    {
        std::string block;
        detail::append_le(block, (last ? 1u : 0u) | 2u | (size << 3), 3);
        block.push_back(byte);
        return block;
    }

    // An engine record with a zstd payload: the header, the declared raw size, then a frame that declares no
    // content size and asks for a 2^window_log-byte window, then blocks.
    inline std::string zstd_record(std::uint64_t raw_size, int window_log, const std::string &blocks)
    {
        std::string payload;
        detail::append_le(payload, raw_size, 8);
        payload += std::string("\x28\xb5\x2f\xfd\x00", 5);
        payload.push_back(static_cast<char>((window_log - 10) << 3));
        payload += blocks;
        std::string record("\x56\x45\x10\x01\x00\x02\x00\x00", 8);
        detail::append_le(record, 16 + payload.size(), 8);
        return record + payload;
    }

    constexpr std::uint64_t crafted_declared_size = std::uint64_t(1) << 28;

    // 34 bytes that declare 2^28 bytes and ask for a window as large, holding one byte.
    inline std::string window_bomb_record()
    {
        return zstd_record(crafted_declared_size, 28, zstd_raw_block(true, std::string(1, '\0')));
    }

    // leading, then zeros up to 2^28 bytes in RLE blocks of 128 KiB (zstd's largest) within a 128 KiB window:
    // about 8 KiB.
    inline std::string zero_blocks_record(const std::string &leading = {})
    {
        constexpr std::size_t block_size = std::size_t(1) << 17;
        std::string blocks = leading.empty() ? std::string() : zstd_raw_block(false, leading);
        for (std::uint64_t left = crafted_declared_size - leading.size(); left != 0;)
        {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, left));
            left -= size;
            blocks += zstd_rle_block(left == 0, size, '\0');
        }
        return zstd_record(crafted_declared_size, 17, blocks);
    }
} // namespace engine_test
