#pragma once

#include "seal/util/recordio.h"
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

// SEAL's records at other versions than the engine writes, made from records whose structure the test knows:
// every header, outer and nested, relabelled with the layout its version has (a 4.x ciphertext body holds a
// correction factor after the scale, a 3.x one does not), and bodies wrapped in zlib or zstd payloads.
namespace engine_test
{
    struct RecordVersion
    {
        std::uint8_t major;
        std::uint8_t minor;
    };

    // What a record holds, as far as its nested records go. A secret key is laid out as a plaintext, a public
    // key as a ciphertext, relinearization and Galois keys as key-switching keys.
    enum class RecordKind
    {
        leaf, // nested records: moduli, data arrays, seeds
        parms,
        plaintext,
        ciphertext,
        kswitch_keys
    };

    // The version for the header of a record at this depth (0 for the outer record).
    using VersionAt = std::function<RecordVersion(int depth)>;

    namespace detail
    {
        constexpr std::size_t header_size = 16;
        // parms_id, NTT flag, size, degree, prime count, scale.
        constexpr std::size_t ciphertext_fields = 32 + 1 + 8 + 8 + 8 + 8;
        constexpr std::size_t plaintext_fields = 32 + 8 + 8;
        constexpr std::size_t parms_fields = 1 + 8 + 8;

        inline std::uint64_t u64_at(const std::string &bytes, std::size_t at)
        {
            if (at + 8 > bytes.size())
            {
                throw std::runtime_error("record cut short");
            }
            std::uint64_t value;
            std::memcpy(&value, bytes.data() + at, 8);
            return value;
        }

        inline std::string u64_bytes(std::uint64_t value)
        {
            return std::string(reinterpret_cast<const char *>(&value), 8);
        }

        class Relabeller
        {
        public:
            Relabeller(const std::string &in, const VersionAt &version_at) : in_(in), version_at_(version_at)
            {}

            // The record at `at` of this kind, rewritten; at moves past it.
            std::string record(std::size_t &at, RecordKind kind, int depth)
            {
                if (at + header_size > in_.size() || in_[at + 5] != 0)
                {
                    throw std::runtime_error("not an uncompressed record");
                }
                const bool correction_factor = static_cast<std::uint8_t>(in_[at + 3]) >= 4;
                const std::size_t end = at + static_cast<std::size_t>(u64_at(in_, at + 8));
                std::string header = in_.substr(at, header_size);
                at += header_size;
                std::string body;
                switch (kind)
                {
                case RecordKind::leaf:
                    body = in_.substr(at, end - at);
                    at = end;
                    break;
                case RecordKind::parms:
                    body = take(at, parms_fields);
                    for (std::uint64_t k = u64_at(in_, at - 8); k != 0; --k)
                    {
                        body += record(at, RecordKind::leaf, depth + 1);
                    }
                    body += record(at, RecordKind::leaf, depth + 1);
                    break;
                case RecordKind::plaintext:
                    body = take(at, plaintext_fields);
                    body += record(at, RecordKind::leaf, depth + 1);
                    break;
                case RecordKind::ciphertext:
                    body = take(at, ciphertext_fields);
                    if (correction_factor)
                    {
                        at += 8;
                    }
                    if (version_at_(depth).major >= 4)
                    {
                        body += u64_bytes(1);
                    }
                    // The data array, and a seeded record's generator record.
                    while (at < end)
                    {
                        body += record(at, RecordKind::leaf, depth + 1);
                    }
                    break;
                case RecordKind::kswitch_keys:
                    body = take(at, 32 + 8);
                    for (std::uint64_t slots = u64_at(in_, at - 8); slots != 0; --slots)
                    {
                        const std::uint64_t keys = u64_at(in_, at);
                        body += take(at, 8);
                        for (std::uint64_t k = 0; k < keys; ++k)
                        {
                            body += record(at, RecordKind::ciphertext, depth + 1);
                        }
                    }
                    break;
                }
                if (at != end)
                {
                    throw std::runtime_error("record size does not match its structure");
                }
                const RecordVersion version = version_at_(depth);
                header[3] = static_cast<char>(version.major);
                header[4] = static_cast<char>(version.minor);
                header.replace(8, 8, u64_bytes(header_size + body.size()));
                return header + body;
            }

        private:
            std::string take(std::size_t &at, std::size_t size)
            {
                if (at + size > in_.size())
                {
                    throw std::runtime_error("record cut short");
                }
                at += size;
                return in_.substr(at - size, size);
            }

            const std::string &in_;
            const VersionAt &version_at_;
        };
    } // namespace detail

    // An uncompressed record of this kind with every header at the version version_at gives for its depth, and
    // every ciphertext body laid out for its own header's version.
    inline std::string relabelled(const std::string &record, RecordKind kind, const VersionAt &version_at)
    {
        std::size_t at = 0;
        std::string result = detail::Relabeller(record, version_at).record(at, kind, 0);
        if (at != record.size())
        {
            throw std::runtime_error("bytes after the record");
        }
        return result;
    }

    inline std::string relabelled(const std::string &record, RecordKind kind, RecordVersion version)
    {
        return relabelled(record, kind, [version](int) { return version; });
    }

    // An uncompressed record's body in a zlib or zstd payload, under its own header's version.
    inline std::string compressed(const std::string &record, seal::compr_mode_type mode)
    {
        const std::string body = record.substr(detail::header_size);
        std::string payload(seal::util::Compressor::bound(mode, body.size()), '\0');
        seal::util::Compressor compressor(
            mode, body.size(), false, reinterpret_cast<std::uint8_t *>(payload.data()), payload.size());
        compressor.write(body.data(), body.size());
        payload.resize(compressor.finish());
        std::string header = record.substr(0, detail::header_size);
        header[5] = static_cast<char>(mode);
        header.replace(8, 8, detail::u64_bytes(detail::header_size + payload.size()));
        return header + payload;
    }
} // namespace engine_test
