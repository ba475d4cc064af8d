#pragma once

#include "seal/util/defines.h"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ios>
#include <iosfwd>
#include <string>
#include <vector>

namespace seal
{
    enum class compr_mode_type : std::uint8_t
    {
        none = 0,
        zlib = 1,
        zstd = 2
    };

    // The 16-byte header in front of every saved object.
    class Serialization
    {
    public:
        Serialization() = delete;

        static constexpr compr_mode_type compr_mode_default = compr_mode_type::zstd;
        static constexpr std::uint16_t seal_magic = 0x4556;
        static constexpr std::uint8_t seal_header_size = 0x10;
        static constexpr std::uint8_t version_major = 1;
        static constexpr std::uint8_t version_minor = 0;

        struct SEALHeader
        {
            std::uint16_t magic = seal_magic;
            std::uint8_t header_size = seal_header_size;
            std::uint8_t version_major = Serialization::version_major;
            std::uint8_t version_minor = Serialization::version_minor;
            compr_mode_type compr_mode = compr_mode_type::none;
            std::uint16_t reserved = 0;
            std::uint64_t size = 0;
        };

        static bool IsSupportedComprMode(std::uint8_t compr_mode) noexcept
        {
            return compr_mode <= static_cast<std::uint8_t>(compr_mode_type::zstd);
        }

        static bool IsSupportedComprMode(compr_mode_type compr_mode) noexcept
        {
            return IsSupportedComprMode(static_cast<std::uint8_t>(compr_mode));
        }

        static bool IsValidHeader(const SEALHeader &header) noexcept;
    };

    namespace util
    {
        // Wipes memory before releasing it: serialized buffers may hold secret keys.
        template <typename T>
        struct CleansingAllocator
        {
            using value_type = T;

            CleansingAllocator() = default;

            template <typename U>
            CleansingAllocator(const CleansingAllocator<U> &) noexcept
            {}

            T *allocate(std::size_t count)
            {
                return std::allocator<T>().allocate(count);
            }

            void deallocate(T *pointer, std::size_t count) noexcept;

            template <typename U>
            bool operator==(const CleansingAllocator<U> &) const noexcept
            {
                return true;
            }
        };

        void cleanse(void *pointer, std::size_t size) noexcept;

        template <typename T>
        void CleansingAllocator<T>::deallocate(T *pointer, std::size_t count) noexcept
        {
            cleanse(pointer, count * sizeof(T));
            std::allocator<T>().deallocate(pointer, count);
        }

        using SecureBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

        // Appends little-endian fields to a byte buffer.
        class ByteWriter
        {
        public:
            void put_u8(std::uint8_t value)
            {
                bytes_.push_back(value);
            }
            void put_u32(std::uint32_t value);
            void put_u64(std::uint64_t value);
            void put_double(double value);
            void put_u64_array(const std::uint64_t *values, std::size_t count);

            const SecureBytes &bytes() const noexcept
            {
                return bytes_;
            }

        private:
            SecureBytes bytes_;
        };

        // Reads little-endian fields; every read past the end throws std::logic_error.
        class ByteReader
        {
        public:
            ByteReader(const std::uint8_t *data, std::size_t size) : data_(data), remaining_(size)
            {}

            std::uint8_t get_u8();
            std::uint32_t get_u32();
            std::uint64_t get_u64();
            double get_double();
            void get_u64_array(std::uint64_t *destination, std::size_t count);

            // A count read from the input, refused above max_value.
            std::uint64_t get_count(std::uint64_t max_value);

            std::size_t remaining() const noexcept
            {
                return remaining_;
            }

            // Throws unless the whole body was consumed.
            void expect_end() const;

        private:
            void take(void *destination, std::size_t count);

            const std::uint8_t *data_;
            std::size_t remaining_;
        };

        // Header, optional compression and the body written by write_body.
        std::streamoff save_object(
            const std::function<void(ByteWriter &)> &write_body, std::ostream &stream, compr_mode_type compr_mode);

        std::streamoff save_object(
            const std::function<void(ByteWriter &)> &write_body, seal_byte *out, std::size_t size,
            compr_mode_type compr_mode);

        std::streamoff save_object_size(
            const std::function<void(ByteWriter &)> &write_body, compr_mode_type compr_mode);

        // Checks a compressed body's declared size against what the body's first bytes say it holds, as soon
        // as a bounded step of decompression has produced them and before any more is inflated; throws to
        // refuse. A body declared shorter than its leading fields is left to read_body.
        struct LeadingFieldsCheck
        {
            std::size_t size = 0;
            std::function<void(ByteReader &leading, std::uint64_t body_size)> check;
        };

        // Reads one object and hands its decompressed body, at most max_body_size bytes, to read_body.
        std::streamoff load_object(
            const std::function<void(ByteReader &)> &read_body, std::istream &stream, std::size_t max_body_size,
            const LeadingFieldsCheck &leading = {});

        std::streamoff load_object(
            const std::function<void(ByteReader &)> &read_body, const seal_byte *in, std::size_t size,
            std::size_t max_body_size, const LeadingFieldsCheck &leading = {});
    } // namespace util
} // namespace seal
