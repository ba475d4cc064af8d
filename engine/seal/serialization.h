#pragma once

#include "seal/util/cleanse.h"
#include "seal/util/defines.h"
#include <cstddef>
#include <cstdint>
#include <ios>

namespace seal
{
    enum class compr_mode_type : std::uint8_t
    {
        none = 0,
        zlib = 1,
        zstd = 2
    };

    // SEAL's record header: 16 bytes in front of every saved object, and of the records nested in one.
    class Serialization
    {
    public:
        Serialization() = delete;

        static constexpr compr_mode_type compr_mode_default = compr_mode_type::zstd;
        static constexpr std::uint16_t seal_magic = 0xA15E;
        static constexpr std::uint8_t seal_header_size = 0x10;
        // The version written in every header: 3.6 is the one version that SEAL 3.6 (which reads 3.4-3.6 only)
        // and SEAL 4.0-4.4 (which read 3.4 on as well as their own) all read.
        static constexpr std::uint8_t written_version_major = 3;
        static constexpr std::uint8_t written_version_minor = 6;
        // The newest version read: records of 4.0 up to it load as well as the written version's.
        static constexpr std::uint8_t newest_read_version_major = 4;
        static constexpr std::uint8_t newest_read_version_minor = 4;

        [[deprecated("use written_version_major")]] static constexpr std::uint8_t seal_major_version =
            written_version_major;
        [[deprecated("use written_version_minor")]] static constexpr std::uint8_t seal_minor_version =
            written_version_minor;
        [[deprecated("use newest_read_version_minor")]] static constexpr std::uint8_t seal_max_minor_version =
            newest_read_version_minor;

        struct SEALHeader
        {
            std::uint16_t magic = seal_magic;
            std::uint8_t header_size = seal_header_size;
            std::uint8_t version_major = written_version_major;
            std::uint8_t version_minor = written_version_minor;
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

        // The written version and 4.0 to the newest read load. 3.4 had another header, 3.4 and 3.5 other seed
        // expansions; nothing else is known to this reader.
        static bool IsCompatibleVersion(const SEALHeader &header) noexcept
        {
            return (header.version_major == written_version_major && header.version_minor == written_version_minor) ||
                   (header.version_major == newest_read_version_major &&
                    header.version_minor <= newest_read_version_minor);
        }

        // A 4.x ciphertext body holds a correction factor after the scale; the written version's (3.x) does not.
        static bool HasCorrectionFactor(const SEALHeader &header) noexcept
        {
            return header.version_major == newest_read_version_major;
        }

        // The reserved field is not checked, as SEAL does not.
        static bool IsValidHeader(const SEALHeader &header) noexcept
        {
            return header.magic == seal_magic && header.header_size == seal_header_size &&
                   IsCompatibleVersion(header) && IsSupportedComprMode(header.compr_mode) &&
                   header.size >= seal_header_size;
        }
    };
} // namespace seal
