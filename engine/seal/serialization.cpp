/*
 * Turns objects into self-contained byte records and back. On saving, the caller's callback writes
 * the body into a ByteWriter, frame() optionally compresses it and puts a fixed header in front,
 * and save_object() hands the result to a stream or buffer. On loading, load_object() checks the
 * header and the sizes it claims, then parse_payload() decompresses if needed and gives the
 * caller's callback a ByteReader that must be used up exactly. Sizes read from the data are
 * checked against limits before memory is sized by them. Malformed data raises std::logic_error,
 * while running out of memory raises std::bad_alloc.
 */
#include "seal/serialization.h"
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>
#include <openssl/crypto.h>
#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace seal
{
    // The minor version is not compared, so records that differ only there are accepted. The lower
    // bound on size lets load_object() subtract the header size without wrapping around.
    bool Serialization::IsValidHeader(const SEALHeader &header) noexcept
    {
        return header.magic == seal_magic && header.header_size == seal_header_size &&
               header.version_major == version_major && IsSupportedComprMode(header.compr_mode) &&
               header.reserved == 0 && header.size >= seal_header_size;
    }

    namespace util
    {
        void cleanse(void *pointer, std::size_t size) noexcept
        {
            if (pointer && size)
            {
                // OPENSSL_cleanse is used because a plain memset on memory that is about to be
                // freed may be removed by the optimizer.
                OPENSSL_cleanse(pointer, size);
            }
        }

        namespace
        {
            // 1 MiB (1,048,576 bytes): the most that is read from a stream, or added to the
            // decompressed output apart from one spare byte, in a single step.
            constexpr std::size_t read_chunk_size = std::size_t(1) << 20;

            // Writes the low byte first whatever the host's byte order, so records can move
            // between machines: 0x0102 becomes 02 01 followed by six zero bytes.
            void store_u64(std::uint8_t *out, std::uint64_t value)
            {
                for (int i = 0; i < 8; ++i)
                {
                    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
                }
            }

            std::uint64_t read_u64(const std::uint8_t *in)
            {
                std::uint64_t value = 0;
                // Starts at the highest byte, so that each shift pushes earlier bytes up and in[0]
                // ends as the lowest. This is the inverse of store_u64().
                for (int i = 7; i >= 0; --i)
                {
                    value = (value << 8) | in[i];
                }
                return value;
            }

            // Layout: magic in bytes 0-1, header size in 2, version in 3-4, compression mode in 5,
            // reserved in 6-7, total record size in 8-15, with multi-byte fields low byte first.
            // decode_header() reads the same offsets, so the two must change together.
            SecureBytes encode_header(const Serialization::SEALHeader &header)
            {
                SecureBytes bytes(Serialization::seal_header_size);
                bytes[0] = static_cast<std::uint8_t>(header.magic);
                bytes[1] = static_cast<std::uint8_t>(header.magic >> 8);
                bytes[2] = header.header_size;
                bytes[3] = header.version_major;
                bytes[4] = header.version_minor;
                bytes[5] = static_cast<std::uint8_t>(header.compr_mode);
                bytes[6] = static_cast<std::uint8_t>(header.reserved);
                bytes[7] = static_cast<std::uint8_t>(header.reserved >> 8);
                store_u64(bytes.data() + 8, header.size);
                return bytes;
            }

            Serialization::SEALHeader decode_header(const std::uint8_t *bytes)
            {
                // The raw byte is compared before it is cast, so the enum field cannot receive a
                // value above zstd.
                if (bytes[5] > static_cast<std::uint8_t>(compr_mode_type::zstd))
                {
                    throw std::logic_error("unsupported compression mode");
                }
                Serialization::SEALHeader header;
                header.magic = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
                header.header_size = bytes[2];
                header.version_major = bytes[3];
                header.version_minor = bytes[4];
                header.compr_mode = static_cast<compr_mode_type>(bytes[5]);
                header.reserved = static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8));
                header.size = read_u64(bytes + 8);
                // Both load paths come through here, so code after decode_header() can rely on a
                // supported mode and a size no smaller than the header.
                if (!Serialization::IsValidHeader(header))
                {
                    throw std::logic_error("loaded SEALHeader is invalid");
                }
                return header;
            }

            // Level 3 with its own window: what every record this library writes was compressed with.
            constexpr int zstd_level = 3;
            // A window of 2^21 bytes, or 2 MiB. window_log_limit() uses the same constant as its
            // ceiling, so raising it here also raises what the decompressor accepts, while
            // lowering it can make existing records unreadable.
            constexpr int zstd_window_log = 21;

            struct ZstdCCtxDeleter
            {
                void operator()(ZSTD_CCtx *ctx) const noexcept
                {
                    ZSTD_freeCCtx(ctx);
                }
            };

            // Returns the body's uncompressed size in 8 bytes, followed by the compressed data.
            // parse_payload() needs that prefix to bound and check the output. Any mode other than
            // zstd is compressed with zlib here; frame() deals with the uncompressed mode itself
            // and does not call this.
            SecureBytes compress(const SecureBytes &body, compr_mode_type mode)
            {
                SecureBytes payload(8);
                store_u64(payload.data(), body.size());
                if (mode == compr_mode_type::zstd)
                {
                    const std::unique_ptr<ZSTD_CCtx, ZstdCCtxDeleter> ctx(ZSTD_createCCtx());
                    if (!ctx)
                    {
                        throw std::bad_alloc();
                    }
                    // The window is set explicitly so that the decompressor's limit cannot fall behind it.
                    if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, zstd_level)) ||
                        ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_windowLog, zstd_window_log)))
                    {
                        throw std::runtime_error("zstd compression failed");
                    }
                    // The buffer is sized for the worst case so that one call can finish the
                    // frame; afterwards it is cut down to the prefix plus the bytes really
                    // written.
                    const std::size_t bound = ZSTD_compressBound(body.size());
                    payload.resize(8 + bound);
                    const std::size_t written =
                        ZSTD_compress2(ctx.get(), payload.data() + 8, bound, body.data(), body.size());
                    if (ZSTD_isError(written))
                    {
                        throw std::runtime_error("zstd compression failed");
                    }
                    payload.resize(8 + written);
                }
                else
                {
                    // compress2() uses bound both ways: it goes in as the capacity after the
                    // prefix and comes back as the compressed length, which the final resize
                    // relies on.
                    uLongf bound = compressBound(static_cast<uLong>(body.size()));
                    payload.resize(8 + bound);
                    if (compress2(payload.data() + 8, &bound, body.data(), static_cast<uLong>(body.size()),
                                  Z_DEFAULT_COMPRESSION) != Z_OK)
                    {
                        throw std::runtime_error("zlib compression failed");
                    }
                    payload.resize(8 + bound);
                }
                return payload;
            }

            std::uint32_t read_u32(const std::uint8_t *in)
            {
                return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
                       (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
            }

            // The largest window log a frame may ask for: the smallest whose window holds the declared size, but
            // no more than compress() writes (a larger declared size is written in that window too), within what
            // libzstd accepts.
            int window_log_limit(std::size_t size)
            {
                // A declared size of 100,000 gives 17, since 2^16 = 65,536 is too small and 2^17 =
                // 131,072 is enough. A declared size of 10 MiB stops at 21. A size of zero gives
                // libzstd's lower bound.
                const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
                const int largest = std::min(zstd_window_log, bounds.upperBound);
                int log = bounds.lowerBound;
                while (log < largest && (std::size_t(1) << log) < size)
                {
                    ++log;
                }
                return log;
            }

            struct ZstdDCtxDeleter
            {
                void operator()(ZSTD_DCtx *ctx) const noexcept
                {
                    ZSTD_freeDCtx(ctx);
                }
            };

            // Out of memory is not bad data: it must not pass for a refusal.
            void throw_if_out_of_memory(std::size_t zstd_result)
            {
                if (ZSTD_isError(zstd_result) && ZSTD_getErrorCode(zstd_result) == ZSTD_error_memory_allocation)
                {
                    throw std::bad_alloc();
                }
            }

            // Runs a body's leading fields check once a decompressor's output holds them: after its first
            // bounded step, before any more is inflated.
            class LeadingFieldsGate
            {
            public:
                // The gate stays off when there is no check to run or when the declared body is
                // shorter than the leading fields. In the second case the body callback meets the
                // short data itself.
                LeadingFieldsGate(const LeadingFieldsCheck &leading, std::size_t expected)
                    : leading_(leading), expected_(expected), pending_(leading.check && leading.size <= expected)
                {}

                // Called after every successful decompression step, but the check runs at most
                // once. If a step leaves fewer than leading_.size bytes, the gate waits for a
                // later one. The reader covers just the leading fields, so the check cannot read
                // past them, and it is also given the declared body size to compare with. A check
                // that throws ends the decompression.
                void passed(const SecureBytes &out)
                {
                    if (pending_ && out.size() >= leading_.size)
                    {
                        pending_ = false;
                        ByteReader reader(out.data(), leading_.size);
                        leading_.check(reader, expected_);
                    }
                }

            private:
                // Held by reference, so the caller's LeadingFieldsCheck must outlive the gate.
                const LeadingFieldsCheck &leading_;
                std::size_t expected_;
                bool pending_;
            };

            // Output grows with what the decompressor really produces, never beyond the declared size, and
            // the frame may ask for no larger window than the declared size needs nor than compress() uses:
            // the decoder allocates its window from the frame header (a frame whose content size fits the
            // output buffer is decoded straight into it, with no window). Legacy frame formats ignore the
            // limit, and compress() never wrote them, so only the current format is accepted.
            SecureBytes decompress_zstd(
                const std::uint8_t *in, std::size_t in_size, std::size_t expected, const LeadingFieldsCheck &leading)
            {
                // The length test comes first because read_u32() reads four bytes without
                // checking.
                if (in_size < 4 || read_u32(in) != ZSTD_MAGICNUMBER)
                {
                    throw std::logic_error("compressed data is invalid");
                }
                const std::unique_ptr<ZSTD_DCtx, ZstdDCtxDeleter> ctx(ZSTD_createDCtx());
                if (!ctx)
                {
                    throw std::bad_alloc();
                }
                if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, window_log_limit(expected))))
                {
                    throw std::runtime_error("zstd window limit cannot be set");
                }
                SecureBytes out;
                LeadingFieldsGate gate(leading, expected);
                // The library advances input.pos itself, so the same struct carries the read
                // position from one turn of the loop to the next.
                ZSTD_inBuffer input{ in, in_size, 0 };
                bool finished = false;
                while (true)
                {
                    // The subtraction cannot wrap, because the loop ends as soon as out exceeds
                    // expected. With 1,500,000 bytes declared, the first buffer is 1,048,577
                    // bytes; if it is filled, room is then 451,423. Once the output is complete,
                    // room is 0 and just the spare byte is offered, which still lets the decoder
                    // report the end of the frame.
                    const std::size_t room = std::min(read_chunk_size, expected - out.size());
                    const std::size_t old_size = out.size();
                    // One spare byte detects output beyond the declared size.
                    out.resize(old_size + room + 1);
                    ZSTD_outBuffer output{ out.data() + old_size, room + 1, 0 };
                    const std::size_t result = ZSTD_decompressStream(ctx.get(), &output, &input);
                    // Cuts the buffer back to what was produced, so out.size() is the true output
                    // count in the tests below and in the next turn.
                    out.resize(old_size + output.pos);
                    // Must come before the general error test, which would turn a failed
                    // allocation into "compressed data is invalid".
                    throw_if_out_of_memory(result);
                    if (ZSTD_isError(result) || out.size() > expected)
                    {
                        break;
                    }
                    // Placed after the error and size tests, so the check sees just output that
                    // decoded without error and within the declared size.
                    gate.passed(out);
                    // Zero means that the frame is fully decoded and flushed; other non-error
                    // values mean that more work is left.
                    if (result == 0)
                    {
                        finished = true;
                        break;
                    }
                    // No output and no input left means the frame was cut short. Without this exit
                    // the loop would spin forever.
                    if (output.pos == 0 && input.pos == input.size)
                    {
                        break;
                    }
                }
                // Three things must agree: the frame ended, it gave exactly the declared number of
                // bytes, and no input is left over. Bytes after the first frame, even a second
                // valid frame, are therefore refused.
                if (!finished || out.size() != expected || input.pos != input.size)
                {
                    throw std::logic_error("compressed data is invalid");
                }
                return out;
            }

            // inflate's window is at most 32 KiB (a zlib header asking for more is refused), so the declared
            // size bounds the rest.
            SecureBytes decompress_zlib(
                const std::uint8_t *in, std::size_t in_size, std::size_t expected, const LeadingFieldsCheck &leading)
            {
                // Zero initialization leaves the allocator callbacks null, which tells zlib to use
                // its default ones.
                z_stream zs{};
                if (inflateInit(&zs) != Z_OK)
                {
                    throw std::bad_alloc();
                }
                // The deleter runs inflateEnd() on every way out, including exceptions from
                // resize() or the gate. zs itself lives on the stack and is not freed.
                const std::unique_ptr<z_stream, int (*)(z_stream *)> inflating(&zs, inflateEnd);
                SecureBytes out;
                LeadingFieldsGate gate(leading, expected);
                bool finished = false;
                std::size_t consumed = 0;
                while (true)
                {
                    // avail_in is a uInt, so input is offered in pieces of at most 1 GiB to keep
                    // the cast below exact. Each turn starts again at consumed, so bytes that
                    // inflate left unread are offered once more.
                    const std::size_t in_chunk = std::min<std::size_t>(in_size - consumed, 1u << 30);
                    // next_in may be declared non-const in zlib, but inflate does not write
                    // through it.
                    zs.next_in = const_cast<Bytef *>(in + consumed);
                    zs.avail_in = static_cast<uInt>(in_chunk);
                    const std::size_t room = std::min(read_chunk_size, expected - out.size());
                    const std::size_t old_size = out.size();
                    out.resize(old_size + room + 1);
                    zs.next_out = out.data() + old_size;
                    zs.avail_out = static_cast<uInt>(room + 1);
                    const int result = inflate(&zs, Z_NO_FLUSH);
                    // avail_out is the part of the buffer left unused: with room 100 the buffer is
                    // 101 bytes, and avail_out of 1 means that 100 were produced.
                    out.resize(old_size + (room + 1 - zs.avail_out));
                    consumed += in_chunk - zs.avail_in;
                    // Tested before the general failure below, so that lack of memory is not
                    // reported as bad data.
                    if (result == Z_MEM_ERROR)
                    {
                        throw std::bad_alloc();
                    }
                    // Z_BUF_ERROR, which inflate returns when it can make no progress, also ends
                    // the loop here, as does a stream that asks for a preset dictionary.
                    if (out.size() > expected || (result != Z_OK && result != Z_STREAM_END))
                    {
                        break;
                    }
                    gate.passed(out);
                    if (result == Z_STREAM_END)
                    {
                        finished = true;
                        break;
                    }
                    // All input is used up and nothing came out, so the stream is truncated and
                    // another turn could not help.
                    if (out.size() == old_size && consumed == in_size)
                    {
                        break;
                    }
                }
                // As with zstd, the stream must end, match the declared size and leave no bytes
                // behind it.
                if (!finished || out.size() != expected || consumed != in_size)
                {
                    throw std::logic_error("compressed data is invalid");
                }
                return out;
            }

            // Largest payload a body of the given size may take up, used to refuse a header's size
            // before the payload is read. The compressed modes include the 8-byte size prefix. For
            // zlib a body of 1,000,000 bytes allows 8 + 1,000,000 + 1,000 + 64 = 1,001,072,
            // because data that does not compress grows slightly.
            std::size_t max_stored_size(std::size_t max_body_size, compr_mode_type mode)
            {
                switch (mode)
                {
                case compr_mode_type::none:
                    return max_body_size;
                case compr_mode_type::zstd:
                    return 8 + ZSTD_compressBound(max_body_size);
                default:
                    return 8 + max_body_size + max_body_size / 1000 + 64;
                }
            }

            // Builds the whole record in memory, because the header comes first but holds the
            // final size, which is known only after compression. An unsupported mode is refused
            // before the callback runs.
            SecureBytes frame(const std::function<void(ByteWriter &)> &write_body, compr_mode_type mode)
            {
                if (!Serialization::IsSupportedComprMode(mode))
                {
                    throw std::invalid_argument("unsupported compression mode");
                }
                ByteWriter writer;
                write_body(writer);
                SecureBytes payload =
                    (mode == compr_mode_type::none) ? writer.bytes() : compress(writer.bytes(), mode);
                Serialization::SEALHeader header;
                header.compr_mode = mode;
                // The size field counts the header as well as the payload, and the load functions
                // subtract it again.
                header.size = Serialization::seal_header_size + payload.size();
                SecureBytes result(Serialization::seal_header_size + payload.size());
                const SecureBytes header_bytes = encode_header(header);
                std::copy(header_bytes.begin(), header_bytes.end(), result.begin());
                std::copy(payload.begin(), payload.end(), result.begin() + Serialization::seal_header_size);
                return result;
            }

            // Takes the payload without its header. The leading check applies just to compressed
            // modes, where it can stop inflation early; an uncompressed body is already in memory
            // and is read in place.
            void parse_payload(
                const std::function<void(ByteReader &)> &read_body, compr_mode_type mode,
                const std::uint8_t *payload, std::size_t payload_size, std::size_t max_body_size,
                const LeadingFieldsCheck &leading)
            {
                if (mode == compr_mode_type::none)
                {
                    ByteReader reader(payload, payload_size);
                    read_body(reader);
                    // A body must be consumed to the last byte, so a callback that reads less than
                    // was written makes the load fail.
                    reader.expect_end();
                    return;
                }
                // Guards both the read of the size prefix and the payload_size - 8 below, which
                // would wrap around on a shorter payload.
                if (payload_size < 8)
                {
                    throw std::logic_error("compressed data is invalid");
                }
                const std::uint64_t raw_size = read_u64(payload);
                // Besides the object's own bound, a blob may expand at most 64-fold beyond 256 MiB:
                // real keys and ciphertexts barely compress, and all-zero objects stay below the floor.
                const std::uint64_t expansion_bound =
                    std::max<std::uint64_t>(std::uint64_t(256) << 20, 64 * static_cast<std::uint64_t>(payload_size));
                // raw_size comes from the record, so it is bounded before it guides decompression.
                // A 1 MiB payload gets the 256 MiB floor, since 64 times its size is only 64 MiB;
                // an 8 MiB payload may reach 512 MiB. Passing the first test also means that the
                // value fits std::size_t, so the casts below lose nothing.
                if (raw_size > max_body_size || raw_size > expansion_bound)
                {
                    throw std::logic_error("decompressed size is out of bounds");
                }
                const SecureBytes body =
                    (mode == compr_mode_type::zstd)
                        ? decompress_zstd(payload + 8, payload_size - 8, static_cast<std::size_t>(raw_size), leading)
                        : decompress_zlib(payload + 8, payload_size - 8, static_cast<std::size_t>(raw_size), leading);
                ByteReader reader(body.data(), body.size());
                read_body(reader);
                reader.expect_end();
            }

            // Turns stream exceptions off while reading or writing and restores them afterwards.
            class StreamExceptionGuard
            {
            public:
                // The caller's mask is saved before it is cleared. With exceptions off, a short
                // read or failed write shows up in the stream state or gcount(), and the functions
                // below report it with their own exception types.
                explicit StreamExceptionGuard(std::ios &stream) : stream_(stream), mask_(stream.exceptions())
                {
                    stream_.exceptions(std::ios_base::goodbit);
                }

                ~StreamExceptionGuard()
                {
                    // Setting the mask throws at once if the stream is already in a state the mask
                    // covers. Letting that leave a destructor would end the program.
                    try
                    {
                        stream_.exceptions(mask_);
                    }
                    catch (const std::ios_base::failure &)
                    {
                        // The failure is already reported by our own exception.
                    }
                }

                // A copy would restore the mask a second time, possibly while another guard still
                // needs it off.
                StreamExceptionGuard(const StreamExceptionGuard &) = delete;
                StreamExceptionGuard &operator=(const StreamExceptionGuard &) = delete;

            private:
                std::ios &stream_;
                std::ios_base::iostate mask_;
            };
        } // namespace

        void ByteWriter::put_u32(std::uint32_t value)
        {
            for (int i = 0; i < 4; ++i)
            {
                bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
            }
        }

        void ByteWriter::put_u64(std::uint64_t value)
        {
            std::uint8_t buf[8];
            store_u64(buf, value);
            bytes_.insert(bytes_.end(), buf, buf + 8);
        }

        void ByteWriter::put_double(double value)
        {
            std::uint64_t bits;
            // Copies the bit pattern instead of converting the value, so negative zero and NaN
            // payloads are kept. get_double() reverses it.
            std::memcpy(&bits, &value, sizeof(bits));
            put_u64(bits);
        }

        void ByteWriter::put_u64_array(const std::uint64_t *values, std::size_t count)
        {
            // Taken before the resize, because it marks where the new values start. Growing once
            // avoids repeated inserts for large polynomials.
            const std::size_t offset = bytes_.size();
            bytes_.resize(offset + count * 8);
            std::uint8_t *out = bytes_.data() + offset;
            for (std::size_t i = 0; i < count; ++i)
            {
                store_u64(out + 8 * i, values[i]);
            }
        }

        void ByteReader::take(void *destination, std::size_t count)
        {
            // The check comes before the copy, so a failed read leaves the position and the
            // remaining count unchanged.
            if (count > remaining_)
            {
                throw std::logic_error("loaded data is truncated");
            }
            std::memcpy(destination, data_, count);
            data_ += count;
            remaining_ -= count;
        }

        std::uint8_t ByteReader::get_u8()
        {
            std::uint8_t value;
            take(&value, 1);
            return value;
        }

        std::uint32_t ByteReader::get_u32()
        {
            std::uint8_t buf[4];
            take(buf, 4);
            return static_cast<std::uint32_t>(buf[0]) | (static_cast<std::uint32_t>(buf[1]) << 8) |
                   (static_cast<std::uint32_t>(buf[2]) << 16) | (static_cast<std::uint32_t>(buf[3]) << 24);
        }

        std::uint64_t ByteReader::get_u64()
        {
            std::uint8_t buf[8];
            take(buf, 8);
            return read_u64(buf);
        }

        double ByteReader::get_double()
        {
            const std::uint64_t bits = get_u64();
            double value;
            std::memcpy(&value, &bits, sizeof(value));
            return value;
        }

        void ByteReader::get_u64_array(std::uint64_t *destination, std::size_t count)
        {
            // Dividing remaining_ avoids the overflow that count * 8 could have: a count of 2^61
            // would wrap to 0 and pass. With 20 bytes left, at most 2 values can be read.
            if (count > remaining_ / 8)
            {
                throw std::logic_error("loaded data is truncated");
            }
            for (std::size_t i = 0; i < count; ++i)
            {
                destination[i] = read_u64(data_ + 8 * i);
            }
            data_ += 8 * count;
            remaining_ -= 8 * count;
        }

        // Reads a count and refuses it above max_value, which is itself allowed. This lets callers
        // bound a number from the data before using it as a size.
        std::uint64_t ByteReader::get_count(std::uint64_t max_value)
        {
            const std::uint64_t value = get_u64();
            if (value > max_value)
            {
                throw std::logic_error("loaded count is out of bounds");
            }
            return value;
        }

        void ByteReader::expect_end() const
        {
            if (remaining_ != 0)
            {
                throw std::logic_error("loaded data has trailing bytes");
            }
        }

        std::streamoff save_object(
            const std::function<void(ByteWriter &)> &write_body, std::ostream &stream, compr_mode_type compr_mode)
        {
            // The record is complete before the stream is touched, so an exception from the
            // callback or the compressor writes nothing to it.
            const SecureBytes bytes = frame(write_body, compr_mode);
            StreamExceptionGuard guard(stream);
            stream.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!stream)
            {
                throw std::runtime_error("I/O error");
            }
            return static_cast<std::streamoff>(bytes.size());
        }

        std::streamoff save_object(
            const std::function<void(ByteWriter &)> &write_body, seal_byte *out, std::size_t size,
            compr_mode_type compr_mode)
        {
            if (!out)
            {
                throw std::invalid_argument("out cannot be null");
            }
            const SecureBytes bytes = frame(write_body, compr_mode);
            // The needed size is known only once the record is built. If the buffer is too small,
            // nothing has been written to it.
            if (bytes.size() > size)
            {
                throw std::invalid_argument("insufficient size");
            }
            std::memcpy(out, bytes.data(), bytes.size());
            return static_cast<std::streamoff>(bytes.size());
        }

        std::streamoff save_object_size(
            const std::function<void(ByteWriter &)> &write_body, compr_mode_type compr_mode)
        {
            // Builds and compresses the full record just to measure it, so the result is exact but
            // costs about as much as saving.
            return static_cast<std::streamoff>(frame(write_body, compr_mode).size());
        }

        // Reads exactly one record and returns its full size including the header. On success the
        // stream stands right after it, so another record can follow.
        std::streamoff load_object(
            const std::function<void(ByteReader &)> &read_body, std::istream &stream, std::size_t max_body_size,
            const LeadingFieldsCheck &leading)
        {
            StreamExceptionGuard guard(stream);
            std::uint8_t header_bytes[Serialization::seal_header_size];
            stream.read(reinterpret_cast<char *>(header_bytes), sizeof(header_bytes));
            if (stream.gcount() != static_cast<std::streamsize>(sizeof(header_bytes)))
            {
                throw std::logic_error("loaded data is truncated");
            }
            const Serialization::SEALHeader header = decode_header(header_bytes);
            const std::uint64_t payload_size = header.size - Serialization::seal_header_size;
            // Refuses an oversized claim before any payload memory is allocated. The subtraction
            // above cannot wrap, because decode_header() has rejected sizes below the header's.
            if (payload_size > max_stored_size(max_body_size, header.compr_mode))
            {
                throw std::logic_error("loaded size is out of bounds");
            }
            // Read in chunks so that a short stream fails before a large allocation.
            SecureBytes payload;
            // A payload of 2.5 MiB is read as 1, 1 and 0.5 MiB. If the stream ends early, at most
            // one chunk beyond the received data has been added.
            while (payload.size() < payload_size)
            {
                const std::size_t chunk =
                    static_cast<std::size_t>(std::min<std::uint64_t>(read_chunk_size, payload_size - payload.size()));
                const std::size_t offset = payload.size();
                payload.resize(offset + chunk);
                stream.read(reinterpret_cast<char *>(payload.data() + offset), static_cast<std::streamsize>(chunk));
                if (stream.gcount() != static_cast<std::streamsize>(chunk))
                {
                    throw std::logic_error("loaded data is truncated");
                }
            }
            parse_payload(read_body, header.compr_mode, payload.data(), payload.size(), max_body_size, leading);
            return static_cast<std::streamoff>(header.size);
        }

        // The buffer may be longer than the record. The returned size tells the caller where the
        // record ends, and bytes after it are not looked at.
        std::streamoff load_object(
            const std::function<void(ByteReader &)> &read_body, const seal_byte *in, std::size_t size,
            std::size_t max_body_size, const LeadingFieldsCheck &leading)
        {
            if (!in)
            {
                throw std::invalid_argument("in cannot be null");
            }
            if (size < Serialization::seal_header_size)
            {
                throw std::logic_error("loaded data is truncated");
            }
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(in);
            const Serialization::SEALHeader header = decode_header(bytes);
            // Once this holds, the payload lies wholly inside the caller's buffer, so it can be
            // parsed below without copying it first.
            if (header.size > size)
            {
                throw std::logic_error("loaded data is truncated");
            }
            const std::uint64_t payload_size = header.size - Serialization::seal_header_size;
            if (payload_size > max_stored_size(max_body_size, header.compr_mode))
            {
                throw std::logic_error("loaded size is out of bounds");
            }
            parse_payload(
                read_body, header.compr_mode, bytes + Serialization::seal_header_size,
                static_cast<std::size_t>(payload_size), max_body_size, leading);
            return static_cast<std::streamoff>(header.size);
        }
    } // namespace util
} // namespace seal
