#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Compressed records built byte by byte in SEAL's format: frames that no compressor here writes, which inflate
// to far more than their bytes.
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

    // A record with a zstd payload: the header (version 3.6, zstd), then a frame that declares no content size
    // and asks for a 2^window_log-byte window, then blocks.
    inline std::string zstd_record(int window_log, const std::string &blocks)
    {
        std::string payload("\x28\xb5\x2f\xfd\x00", 5);
        payload.push_back(static_cast<char>((window_log - 10) << 3));
        payload += blocks;
        std::string record("\x5e\xa1\x10\x03\x06\x02\x00\x00", 8);
        detail::append_le(record, 16 + payload.size(), 8);
        return record + payload;
    }

    constexpr std::uint64_t crafted_inflated_size = std::uint64_t(1) << 28;

    // 26 bytes asking for a 2^28-byte window, holding one byte.
    inline std::string window_bomb_record()
    {
        return zstd_record(28, zstd_raw_block(true, std::string(1, '\0')));
    }

    // leading, then zeros up to 2^28 bytes in RLE blocks of 128 KiB (zstd's largest) within a 128 KiB window:
    // about 8 KiB.
    inline std::string zero_blocks_record(const std::string &leading = {})
    {
        constexpr std::size_t block_size = std::size_t(1) << 17;
        std::string blocks = leading.empty() ? std::string() : zstd_raw_block(false, leading);
        for (std::uint64_t left = crafted_inflated_size - leading.size(); left != 0;)
        {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, left));
            left -= size;
            blocks += zstd_rle_block(left == 0, size, '\0');
        }
        return zstd_record(17, blocks);
    }
} // namespace engine_test

namespace engine_test
{
    // Builds zstd blocks from literal bytes and runs of zeros: literal bytes go into raw blocks, zeros into
    // RLE blocks, none larger than zstd's 128 KiB.
    class ZstdBlockWriter
    {
    public:
        void bytes(const std::string &data)
        {
            pending_ += data;
        }

        void zeros(std::uint64_t count)
        {
            flush_raw();
            for (; count != 0;)
            {
                const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(max_block, count));
                count -= size;
                blocks_.push_back(zstd_rle_block(false, size, '\0'));
            }
        }

        // The blocks with the last one marked.
        std::string finish()
        {
            flush_raw();
            std::string out;
            for (std::size_t i = 0; i < blocks_.size(); ++i)
            {
                std::string block = blocks_[i];
                if (i + 1 == blocks_.size())
                {
                    block[0] = static_cast<char>(block[0] | 1);
                }
                out += block;
            }
            return out;
        }

    private:
        static constexpr std::size_t max_block = std::size_t(1) << 17;

        void flush_raw()
        {
            for (std::size_t at = 0; at < pending_.size(); at += max_block)
            {
                blocks_.push_back(zstd_raw_block(false, pending_.substr(at, max_block)));
            }
            pending_.clear();
        }

        std::string pending_;
        std::vector<std::string> blocks_;
    };
} // namespace engine_test
