#pragma once

#include "seal/serialization.h"
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

// Reading and writing SEAL's records. A kind writes its body once, as write_members(sink), for every sink: the
// counting sink gives the exact size, the memory and stream sinks the plain record, the compressing sink the
// zlib or zstd payload. A kind reads its body once, as read_members(source), from memory, from a stream or from
// an inflater, straight into the new object's memory.
namespace seal::util
{
    static_assert(std::endian::native == std::endian::little, "records hold the host's words as they are");

    constexpr std::size_t record_header_size = Serialization::seal_header_size;

    // The header SEAL writes, with this engine's version (3.6).
    void encode_header(compr_mode_type mode, std::uint64_t record_size, std::uint8_t *out) noexcept;

    // Checks 16 header bytes as SEAL does; throws std::logic_error.
    Serialization::SEALHeader decode_header(const std::uint8_t *bytes);

    void require_supported(compr_mode_type mode);

    // Copies count words and tells whether every one is below bound; a bound of 0 checks nothing.
    bool copy_words_below(const void *source, std::uint64_t *destination, std::size_t count, std::uint64_t bound) noexcept;

    bool words_below(const std::uint64_t *words, std::size_t count, std::uint64_t bound) noexcept;

    // ----- Sinks: put(data, size) -----

    // Counts bytes without reading them.
    class CountingSink
    {
    public:
        void put(const void *, std::size_t size) noexcept
        {
            size_ += size;
        }

        std::uint64_t size() const noexcept
        {
            return size_;
        }

    private:
        std::uint64_t size_ = 0;
    };

    // Writes into the caller's buffer.
    class MemorySink
    {
    public:
        MemorySink(std::uint8_t *out, std::size_t room) noexcept : out_(out), room_(room)
        {}

        void put(const void *data, std::size_t size)
        {
            if (size > room_ - used_)
            {
                throw std::invalid_argument("insufficient size");
            }
            if (size == 0)
            {
                return; // an empty object's data may be null
            }
            std::memcpy(out_ + used_, data, size);
            used_ += size;
        }

    private:
        std::uint8_t *out_;
        std::size_t room_;
        std::size_t used_ = 0;
    };

    class ByteOutput
    {
    public:
        virtual void write(const void *data, std::size_t size) = 0;

    protected:
        ~ByteOutput() = default;
    };

    class StreamOutput final : public ByteOutput
    {
    public:
        explicit StreamOutput(std::ostream &stream) noexcept : stream_(stream)
        {}

        void write(const void *data, std::size_t size) override;

    private:
        std::ostream &stream_;
    };

    // Writes a record for an empty plain std::stringbuf into a string made the record's size first, which then
    // becomes the stringbuf's. A stringbuf grows by doubling as bytes arrive, each time into new memory with a copy
    // of all it holds: a record written into a fresh one, in pieces or at once, costs two to three times its size in
    // new pages and in copies.
    class EmptyStringbufOutput final : public ByteOutput
    {
    public:
        // Takes over when the stream is good, not tied and an empty plain std::stringbuf, and the string can be
        // made large enough; otherwise taken() is false and the stream is as it was.
        EmptyStringbufOutput(std::ostream &stream, std::size_t size);

        // Gives the string of a finished record to the stringbuf, the put position at its end and the get position
        // where it was; a record not finished leaves the stringbuf untouched.
        ~EmptyStringbufOutput();

        EmptyStringbufOutput(const EmptyStringbufOutput &) = delete;
        EmptyStringbufOutput &operator=(const EmptyStringbufOutput &) = delete;

        bool taken() const noexcept
        {
            return buffer_ != nullptr;
        }

        void write(const void *data, std::size_t size) override;

        void finish() noexcept
        {
            finished_ = true;
        }

    private:
        // The put position at the string's end, the get position as it was.
        void restore(std::stringbuf &strings) noexcept;

        std::stringbuf *buffer_ = nullptr;
        std::string string_;
        std::streamoff get_ = -1;
        bool finished_ = false;
    };

    // Gathers small fields and passes arrays straight through to an output.
    class StagedSink
    {
    public:
        explicit StagedSink(ByteOutput &output) noexcept : output_(output)
        {}

        ~StagedSink();

        StagedSink(const StagedSink &) = delete;
        StagedSink &operator=(const StagedSink &) = delete;

        void put(const void *data, std::size_t size)
        {
            if (size == 0)
            {
                return;
            }
            if (size <= stage_size - used_)
            {
                std::memcpy(stage_ + used_, data, size);
                used_ += size;
                return;
            }
            flush();
            if (size < stage_size)
            {
                std::memcpy(stage_, data, size);
                used_ = size;
                return;
            }
            output_.write(data, size);
        }

        void flush()
        {
            if (used_ != 0)
            {
                output_.write(stage_, used_);
                used_ = 0;
            }
        }

    private:
        static constexpr std::size_t stage_size = 512;

        ByteOutput &output_;
        std::uint8_t stage_[stage_size];
        std::size_t used_ = 0;
    };

    // Compresses a body of known size, fed in pieces, into one zlib stream or one zstd frame: zlib level 6 as
    // SEAL writes; zstd level 3 with the content size in the frame as SEAL, in a 128 KiB window. Codec state
    // that saw a secret body is wiped when freed.
    class Compressor final : public ByteOutput
    {
    public:
        // Into a memory region: a payload that does not fit is refused with "insufficient size".
        Compressor(compr_mode_type mode, std::uint64_t body_size, bool secret, std::uint8_t *region, std::size_t room);

        // Through a stream.
        Compressor(compr_mode_type mode, std::uint64_t body_size, bool secret, std::ostream &stream);

        ~Compressor();

        void write(const void *data, std::size_t size) override;

        // Ends the stream or frame; returns the payload's size.
        std::uint64_t finish();

        // The largest payload a body of this size compresses to.
        static std::uint64_t bound(compr_mode_type mode, std::uint64_t body_size);

    private:
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };

    // Inflates a payload on demand. The load's memory, the bytes inflated and what it holds beyond them, stays within
    // the larger of 256 MiB and 64 times the payload bytes the codec has consumed so far: never what the header
    // declares or what is left to read, so that a buffer, a stream that can seek and one that cannot give one answer.
    class Decompressor
    {
    public:
        static constexpr std::uint64_t min_cap = std::uint64_t(256) << 20;
        static constexpr std::uint64_t cap_ratio = 64;

        Decompressor(compr_mode_type mode, const std::uint8_t *payload, std::size_t size, bool secret);

        // payload_size bytes of the stream.
        Decompressor(compr_mode_type mode, std::istream &stream, std::uint64_t payload_size, bool secret);

        ~Decompressor();

        // Exactly size bytes of the body.
        void read(void *out, std::size_t size);

        // Refuses size more bytes of memory beyond the cap, before they are allocated.
        void require(std::uint64_t size) const;

        // Counts memory the load keeps beyond the body's bytes (a seeded polynomial's expansion) against the
        // same cap as the inflated bytes: the load's memory, not only its inflation, is bounded.
        void hold(std::uint64_t size);

        // The body is complete: the payload must end with it.
        void finish();

    private:
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };

    // ----- Sources: read(out, size), read_words(out, count, bound), require(size), consumed(), hold(size) -----

    // A body's layout follows the version in the header of its own record, outer or nested: a source knows the
    // version of the record it is in.
    class RecordLayout
    {
    public:
        // A 4.x ciphertext body holds a correction factor; a 3.6 one does not.
        bool has_correction_factor() const noexcept
        {
            return correction_factor_;
        }

        // Enters a record with this header; returns what leave() restores when the record ends.
        bool enter(const Serialization::SEALHeader &header) noexcept
        {
            return std::exchange(correction_factor_, Serialization::HasCorrectionFactor(header));
        }

        void leave(bool outer) noexcept
        {
            correction_factor_ = outer;
        }

    private:
        bool correction_factor_ = false;
    };

    class MemorySource : public RecordLayout
    {
    public:
        MemorySource(const std::uint8_t *data, std::uint64_t size) noexcept : data_(data), size_(size)
        {}

        void require(std::uint64_t size) const
        {
            if (size > size_ - consumed_)
            {
                throw std::logic_error("invalid data size");
            }
        }

        // Memory kept beyond the record's bytes is bounded by them: an expansion at most doubles a record.
        void hold(std::uint64_t) const noexcept
        {}

        void read(void *out, std::size_t size)
        {
            require(size);
            if (size == 0)
            {
                return;
            }
            std::memcpy(out, data_ + consumed_, size);
            consumed_ += size;
        }

        bool read_words(std::uint64_t *out, std::size_t count, std::uint64_t bound = 0)
        {
            require_words(count);
            const bool below = copy_words_below(data_ + consumed_, out, count, bound);
            consumed_ += 8 * std::uint64_t(count);
            return below;
        }

        std::uint64_t consumed() const noexcept
        {
            return consumed_;
        }

    private:
        void require_words(std::size_t count) const
        {
            if (count > (size_ - consumed_) / 8)
            {
                throw std::logic_error("invalid data size");
            }
        }

        const std::uint8_t *data_;
        std::uint64_t size_;
        std::uint64_t consumed_ = 0;
    };

    // A record's body from a stream: at most its declared size.
    class StreamSource : public RecordLayout
    {
    public:
        StreamSource(std::istream &stream, std::uint64_t size) noexcept : stream_(stream), size_(size)
        {}

        void require(std::uint64_t size) const
        {
            if (size > size_ - consumed_)
            {
                throw std::logic_error("invalid data size");
            }
        }

        // Memory kept beyond the record's bytes is bounded by them: an expansion at most doubles a record.
        void hold(std::uint64_t) const noexcept
        {}

        void read(void *out, std::size_t size);

        bool read_words(std::uint64_t *out, std::size_t count, std::uint64_t bound = 0);

        std::uint64_t consumed() const noexcept
        {
            return consumed_;
        }

    private:
        std::istream &stream_;
        std::uint64_t size_;
        std::uint64_t consumed_ = 0;
    };

    class InflateSource : public RecordLayout
    {
    public:
        explicit InflateSource(Decompressor &decompressor) noexcept : decompressor_(decompressor)
        {}

        void require(std::uint64_t size) const
        {
            decompressor_.require(size);
        }

        void hold(std::uint64_t size)
        {
            decompressor_.hold(size);
        }

        void read(void *out, std::size_t size)
        {
            decompressor_.read(out, size);
            consumed_ += size;
        }

        bool read_words(std::uint64_t *out, std::size_t count, std::uint64_t bound = 0);

        std::uint64_t consumed() const noexcept
        {
            return consumed_;
        }

    private:
        Decompressor &decompressor_;
        std::uint64_t consumed_ = 0;
    };

    // ----- Fields -----

    template <class Sink>
    void put_u8(Sink &sink, std::uint8_t value)
    {
        sink.put(&value, 1);
    }

    template <class Sink>
    void put_u64(Sink &sink, std::uint64_t value)
    {
        sink.put(&value, 8);
    }

    template <class Sink>
    void put_f64(Sink &sink, double value)
    {
        sink.put(&value, 8);
    }

    template <class Sink>
    void put_words(Sink &sink, const std::uint64_t *words, std::size_t count)
    {
        sink.put(words, 8 * count);
    }

    template <class Source>
    std::uint8_t get_u8(Source &source)
    {
        std::uint8_t value;
        source.read(&value, 1);
        return value;
    }

    template <class Source>
    std::uint64_t get_u64(Source &source)
    {
        std::uint64_t value;
        source.read(&value, 8);
        return value;
    }

    template <class Source>
    double get_f64(Source &source)
    {
        double value;
        source.read(&value, 8);
        return value;
    }

    // A nested record: an uncompressed header with the exact size, which the counting sink gives without
    // touching the data.
    template <class Sink, class Write>
    void put_nested(Sink &sink, const Write &write)
    {
        CountingSink counter;
        write(counter);
        std::uint8_t header[record_header_size];
        encode_header(compr_mode_type::none, record_header_size + counter.size(), header);
        sink.put(header, sizeof(header));
        write(sink);
    }

    // Reads a nested record whose body must be exactly what read consumes and fit what is left.
    template <class Source, class Read>
    void read_nested(Source &source, const Read &read)
    {
        std::uint8_t bytes[record_header_size];
        source.read(bytes, sizeof(bytes));
        const Serialization::SEALHeader header = decode_header(bytes);
        if (header.compr_mode != compr_mode_type::none)
        {
            throw std::logic_error("loaded SEALHeader is invalid");
        }
        const std::uint64_t body_size = header.size - record_header_size;
        source.require(body_size);
        const std::uint64_t start = source.consumed();
        const bool outer = source.enter(header);
        read();
        source.leave(outer);
        if (source.consumed() - start != body_size)
        {
            throw std::logic_error("invalid data size");
        }
    }

    // ----- Whole records -----

    // Turns a stream's exceptions off while it is read or written and restores them afterwards.
    class StreamExceptionGuard
    {
    public:
        explicit StreamExceptionGuard(std::ios &stream) : stream_(stream), mask_(stream.exceptions())
        {
            stream_.exceptions(std::ios_base::goodbit);
        }

        ~StreamExceptionGuard();

        StreamExceptionGuard(const StreamExceptionGuard &) = delete;
        StreamExceptionGuard &operator=(const StreamExceptionGuard &) = delete;

    private:
        std::ios &stream_;
        std::ios_base::iostate mask_;
    };

    // The bytes from the stream's position to its end, when it can seek.
    std::optional<std::uint64_t> bytes_left(std::istream &stream);

    // A buffer that is wiped when freed if it held secret material. A small one for public data is kept per
    // thread, so that a record's staging costs no allocation and no page faults.
    class ScratchBytes
    {
    public:
        ScratchBytes(std::size_t size, bool secret);
        ~ScratchBytes();
        ScratchBytes(const ScratchBytes &) = delete;
        ScratchBytes &operator=(const ScratchBytes &) = delete;

        std::uint8_t *data() noexcept
        {
            return data_;
        }

        std::size_t size() const noexcept
        {
            return size_;
        }

    private:
        std::unique_ptr<std::uint8_t[]> own_;
        std::uint8_t *data_ = nullptr;
        std::size_t size_;
        bool secret_;
        bool *kept_busy_ = nullptr;
    };

    template <class Write>
    std::streamoff record_save_size(const Write &write, compr_mode_type mode)
    {
        require_supported(mode);
        CountingSink counter;
        write(counter);
        const std::uint64_t payload =
            (mode == compr_mode_type::none) ? counter.size() : Compressor::bound(mode, counter.size());
        return static_cast<std::streamoff>(record_header_size + payload);
    }

    template <class Write>
    std::streamoff save_record(
        const Write &write, seal_byte *out, std::size_t size, compr_mode_type mode, bool secret = false)
    {
        require_supported(mode);
        if (!out)
        {
            throw std::invalid_argument("out cannot be null");
        }
        if (size < record_header_size)
        {
            throw std::invalid_argument("insufficient size");
        }
        CountingSink counter;
        write(counter);
        auto *bytes = reinterpret_cast<std::uint8_t *>(out);
        std::uint64_t payload = counter.size();
        if (mode == compr_mode_type::none)
        {
            if (payload > size - record_header_size)
            {
                throw std::invalid_argument("insufficient size");
            }
            MemorySink sink(bytes + record_header_size, size - record_header_size);
            write(sink);
        }
        else
        {
            Compressor compressor(mode, payload, secret, bytes + record_header_size, size - record_header_size);
            StagedSink sink(compressor);
            write(sink);
            sink.flush();
            payload = compressor.finish();
        }
        encode_header(mode, record_header_size + payload, bytes);
        return static_cast<std::streamoff>(record_header_size + payload);
    }

    // A stream that is not good takes no bytes, and at its end (eofbit alone) its writes fail without a failbit:
    // such a stream is refused before anything is written, and left as it was.
    template <class Write>
    std::streamoff save_record(const Write &write, std::ostream &stream, compr_mode_type mode, bool secret = false)
    {
        require_supported(mode);
        if (!stream.good())
        {
            throw std::runtime_error("I/O error");
        }
        CountingSink counter;
        write(counter);
        StreamExceptionGuard guard(stream);
        StreamOutput output(stream);
        std::uint8_t header[record_header_size];
        if (mode == compr_mode_type::none)
        {
            const std::uint64_t size = record_header_size + counter.size();
            encode_header(mode, size, header);
            EmptyStringbufOutput appended(stream, static_cast<std::size_t>(size));
            StagedSink sink(appended.taken() ? static_cast<ByteOutput &>(appended) : output);
            sink.put(header, sizeof(header));
            write(sink);
            sink.flush();
            appended.finish();
            return static_cast<std::streamoff>(size);
        }
        const std::streampos start = stream.tellp();
        if (start != std::streampos(-1))
        {
            // The header's size is known at the end: its place is kept and it is written last.
            const std::uint8_t placeholder[record_header_size] = {};
            output.write(placeholder, sizeof(placeholder));
            Compressor compressor(mode, counter.size(), secret, stream);
            StagedSink sink(compressor);
            write(sink);
            sink.flush();
            const std::uint64_t payload = compressor.finish();
            encode_header(mode, record_header_size + payload, header);
            stream.seekp(start);
            output.write(header, sizeof(header));
            stream.seekp(start + static_cast<std::streamoff>(record_header_size + payload));
            if (!stream)
            {
                throw std::runtime_error("I/O error");
            }
            return static_cast<std::streamoff>(record_header_size + payload);
        }
        // A stream that cannot seek gets the whole record from a buffer of the bound.
        ScratchBytes record(record_header_size + Compressor::bound(mode, counter.size()), secret);
        const std::streamoff size =
            save_record(write, reinterpret_cast<seal_byte *>(record.data()), record.size(), mode, secret);
        output.write(record.data(), static_cast<std::size_t>(size));
        return size;
    }

    template <class Read>
    std::streamoff load_record(const Read &read, const seal_byte *in, std::size_t size, bool secret = false)
    {
        if (!in)
        {
            throw std::invalid_argument("in cannot be null");
        }
        if (size < record_header_size)
        {
            throw std::logic_error("loaded data is truncated");
        }
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(in);
        const Serialization::SEALHeader header = decode_header(bytes);
        if (header.size > size)
        {
            throw std::logic_error("loaded data is truncated");
        }
        const std::uint64_t payload = header.size - record_header_size;
        if (header.compr_mode == compr_mode_type::none)
        {
            MemorySource source(bytes + record_header_size, payload);
            source.enter(header);
            read(source);
            if (source.consumed() != payload)
            {
                throw std::logic_error("invalid data size");
            }
        }
        else
        {
            Decompressor decompressor(
                header.compr_mode, bytes + record_header_size, static_cast<std::size_t>(payload), secret);
            InflateSource source(decompressor);
            source.enter(header);
            read(source);
            decompressor.finish();
        }
        return static_cast<std::streamoff>(header.size);
    }

    template <class Read>
    std::streamoff load_record(const Read &read, std::istream &stream, bool secret = false)
    {
        StreamExceptionGuard guard(stream);
        std::uint8_t bytes[record_header_size];
        stream.read(reinterpret_cast<char *>(bytes), sizeof(bytes));
        if (stream.gcount() != static_cast<std::streamsize>(sizeof(bytes)))
        {
            throw std::logic_error("loaded data is truncated");
        }
        const Serialization::SEALHeader header = decode_header(bytes);
        const std::uint64_t payload = header.size - record_header_size;
        const std::optional<std::uint64_t> left = bytes_left(stream);
        if (left && payload > *left)
        {
            throw std::logic_error("loaded data is truncated");
        }
        if (header.compr_mode == compr_mode_type::none)
        {
            StreamSource source(stream, payload);
            source.enter(header);
            read(source);
            if (source.consumed() != payload)
            {
                throw std::logic_error("invalid data size");
            }
        }
        else
        {
            Decompressor decompressor(header.compr_mode, stream, payload, secret);
            InflateSource source(decompressor);
            source.enter(header);
            read(source);
            decompressor.finish();
        }
        return static_cast<std::streamoff>(header.size);
    }
} // namespace seal::util
