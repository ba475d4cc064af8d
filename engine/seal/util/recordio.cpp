/*
 * Writes and reads records: a 16-byte header, then a body that is raw or compressed with zlib or
 * zstd. Outgoing body bytes pass through Compressor::write into a PayloadOutput, a fixed region or
 * a staged stream, and finish must follow the last write to push out what the codec still holds.
 * Incoming data goes through decode_header, then StreamSource reads raw words or a Decompressor
 * inflates the payload under a cap that grows with the payload bytes consumed. Non-secret work
 * reuses one scratch buffer and one zstd context per direction on each thread, guarded by busy
 * flags; secret work gets memory of its own, wiped on release.
 */
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_customMem: codec state that saw a secret is wiped when freed
#include "seal/util/recordio.h"
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>
#include <openssl/crypto.h>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <sstream>
#include <typeinfo>
#include <vector>

namespace seal::util
{
    // Goes through OPENSSL_cleanse because a plain memset just before memory is released may be
    // removed as a dead store. A null pointer or a zero size does nothing.
    void cleanse(void *pointer, std::size_t size) noexcept
    {
        if (pointer && size)
        {
            OPENSSL_cleanse(pointer, size);
        }
    }

    // out must have room for 16 bytes. The magic is split low byte first, while record_size is
    // copied in the machine's own byte order.
    void encode_header(compr_mode_type mode, std::uint64_t record_size, std::uint8_t *out) noexcept
    {
        out[0] = static_cast<std::uint8_t>(Serialization::seal_magic);
        out[1] = static_cast<std::uint8_t>(Serialization::seal_magic >> 8);
        out[2] = Serialization::seal_header_size;
        out[3] = Serialization::written_version_major;
        out[4] = Serialization::written_version_minor;
        out[5] = static_cast<std::uint8_t>(mode);
        out[6] = 0;
        out[7] = 0;
        std::memcpy(out + 8, &record_size, 8);
    }

    // Mirrors encode_header byte for byte and needs 16 readable bytes. The mode byte is cast
    // before anything has checked it, so the header must not be used until both tests below have
    // passed.
    Serialization::SEALHeader decode_header(const std::uint8_t *bytes)
    {
        Serialization::SEALHeader header;
        header.magic = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
        header.header_size = bytes[2];
        header.version_major = bytes[3];
        header.version_minor = bytes[4];
        header.compr_mode = static_cast<compr_mode_type>(bytes[5]);
        header.reserved = static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8));
        std::memcpy(&header.size, bytes + 8, 8);
        // SEAL's order: the version first, then the rest of the header.
        if (!Serialization::IsCompatibleVersion(header))
        {
            throw std::logic_error("incompatible version");
        }
        if (!Serialization::IsValidHeader(header))
        {
            throw std::logic_error("loaded SEALHeader is invalid");
        }
        return header;
    }

    void require_supported(compr_mode_type mode)
    {
        if (!Serialization::IsSupportedComprMode(mode))
        {
            throw std::invalid_argument("unsupported compression mode");
        }
    }

    namespace
    {
        // One pass over the words: the range check costs no second read of memory.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
        __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
        bool copy_below(const std::uint8_t *source, std::uint64_t *destination, std::size_t count, std::uint64_t bound)
        {
            // The comparisons are OR-ed together instead of leaving at the first bad word, which
            // keeps the loop free of branches and easy to vectorise. With bound 17 and words 3,
            // 17, 5, above becomes 1 and the result is false, yet all three words have been
            // copied.
            std::uint64_t above = 0;
            for (std::size_t i = 0; i < count; ++i)
            {
                std::uint64_t word;
                // source is a byte pointer with no promised alignment, so the word is taken by
                // memcpy and not through a cast pointer.
                std::memcpy(&word, source + 8 * i, 8);
                destination[i] = word;
                above |= static_cast<std::uint64_t>(word >= bound);
            }
            return above == 0;
        }

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
        __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
        bool all_below(const std::uint64_t *words, std::size_t count, std::uint64_t bound)
        {
            std::uint64_t above = 0;
            for (std::size_t i = 0; i < count; ++i)
            {
                above |= static_cast<std::uint64_t>(words[i] >= bound);
            }
            return above == 0;
        }

        // Words checked in pieces that stay in cache between the copy into place and the check.
        constexpr std::size_t check_piece_words = std::size_t(1) << 13;
    } // namespace

    // A bound of 0 means no limit: the words are copied unchecked and the answer is true. On false
    // the destination has still been filled, so the caller must discard it. The early return for
    // count 0 keeps memcpy from being handed pointers that may be null.
    bool copy_words_below(const void *source, std::uint64_t *destination, std::size_t count, std::uint64_t bound) noexcept
    {
        if (count == 0)
        {
            return true;
        }
        if (bound == 0)
        {
            std::memcpy(destination, source, 8 * count);
            return true;
        }
        return copy_below(static_cast<const std::uint8_t *>(source), destination, count, bound);
    }

    // Follows the same convention as copy_words_below: bound 0 accepts any word, and an empty
    // range is accepted too.
    bool words_below(const std::uint64_t *words, std::size_t count, std::uint64_t bound) noexcept
    {
        return bound == 0 || all_below(words, count, bound);
    }

    void StreamOutput::write(const void *data, std::size_t size)
    {
        stream_.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
        // Tests the state of the stream, not a byte count, so a stream that had already failed
        // before this call is reported here as well.
        if (!stream_)
        {
            throw std::runtime_error("I/O error");
        }
    }

    // Collects the record in string_ so that the destructor can move it into the stringbuf in one
    // go. buffer_ is set last, after every test and the reservation have succeeded; while it is
    // null the destructor leaves the stream alone.
    EmptyStringbufOutput::EmptyStringbufOutput(std::ostream &stream, std::size_t size)
    {
        std::streambuf *buffer = stream.rdbuf();
        // typeid demands exactly std::stringbuf, since a derived class may override the virtual
        // functions that this shortcut passes by. A tied stream is refused because ordinary output
        // would flush the other stream first.
        if (!buffer || typeid(*buffer) != typeid(std::stringbuf) || !stream.good() || stream.tie())
        {
            return;
        }
        auto &strings = static_cast<std::stringbuf &>(*buffer);
        // Only an empty one: its bytes would have to be taken out (str() &&), which libstdc++ gets wrong for a
        // stringbuf that writes into an array given by pubsetbuf, or copied.
        if (!strings.view().empty() || strings.pubseekoff(0, std::ios_base::cur, std::ios_base::out) != 0)
        {
            return;
        }
        // This is -1 when the buffer is not open for reading; restore then skips the read
        // position.
        get_ = strings.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
        // Failing to reserve is not an error here: buffer_ stays null and the shortcut is simply
        // not taken.
        try
        {
            string_.reserve(size);
        }
        catch (const std::exception &)
        {
            return;
        }
        buffer_ = &strings;
    }

    // The bytes reach the stringbuf only when finished_ is set, so a save that throws halfway
    // leaves the stream as it was.
    EmptyStringbufOutput::~EmptyStringbufOutput()
    {
        if (!buffer_ || !finished_)
        {
            return; // the stringbuf was never touched
        }
        buffer_->str(std::move(string_));
        restore(*buffer_);
    }

    // str() puts the write position of an ordinary stringbuf back at the start, where the next
    // output would overwrite the record. After a 100-byte record this moves it to 100, so that
    // later output appends, and then puts the read position back where the constructor found it.
    void EmptyStringbufOutput::restore(std::stringbuf &strings) noexcept
    {
        strings.pubseekoff(static_cast<std::streamoff>(strings.view().size()), std::ios_base::beg, std::ios_base::out);
        if (get_ >= 0)
        {
            strings.pubseekoff(get_, std::ios_base::beg, std::ios_base::in);
        }
    }

    void EmptyStringbufOutput::write(const void *data, std::size_t size)
    {
        string_.append(static_cast<const char *>(data), size);
    }

    // Being in the destructor, the wipe also happens when an exception unwinds past the sink.
    StagedSink::~StagedSink()
    {
        cleanse(stage_, sizeof(stage_));
    }

    StreamExceptionGuard::~StreamExceptionGuard()
    {
        try
        {
            // exceptions() installs the mask and then throws at once if the stream is already in a
            // state the mask covers. Letting that leave a destructor would end the program; when
            // it is caught, the mask is in place all the same.
            stream_.exceptions(mask_);
        }
        catch (const std::ios_base::failure &)
        {
            // The failure is already reported by our own exception.
        }
    }

    // Measures by seeking to the end and back: from position 16 with the end at 116 it returns
    // 100. A stream that cannot tell its position gives nullopt, meaning unknown, whereas failing
    // to get back to the start position throws, because the caller could no longer read from the
    // right place.
    std::optional<std::uint64_t> bytes_left(std::istream &stream)
    {
        const std::streampos here = stream.tellg();
        if (here == std::streampos(-1))
        {
            return std::nullopt;
        }
        stream.seekg(0, std::ios_base::end);
        const std::streampos end = stream.tellg();
        // A failed seek to the end leaves the fail bit set, and with it the seek back to here
        // would fail too.
        stream.clear();
        stream.seekg(here);
        if (!stream)
        {
            throw std::runtime_error("I/O error");
        }
        if (end == std::streampos(-1) || end < here)
        {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(end - here);
    }

    namespace
    {
        // Up to 1 MiB stays allocated per thread between uses; larger requests get their own
        // allocation, so that one big record does not pin its memory for the life of the thread.
        constexpr std::size_t kept_scratch_max = std::size_t(1) << 20;

        // busy is true while a live ScratchBytes on this thread points into bytes. A second user
        // must not resize the vector then, as that could move the storage under the first.
        struct KeptScratch
        {
            std::vector<std::uint8_t> bytes;
            bool busy = false;
        };

        KeptScratch &kept_scratch()
        {
            thread_local KeptScratch kept;
            return kept;
        }
    } // namespace

    // Takes the thread's kept buffer when the request is not secret, is small enough and no other
    // user holds it; otherwise it allocates. Two nested non-secret requests of 1000 bytes
    // therefore get the kept buffer and a heap block. The contents are not cleared: kept bytes may
    // hold data from an earlier use.
    ScratchBytes::ScratchBytes(std::size_t size, bool secret) : size_(size), secret_(secret)
    {
        KeptScratch &kept = kept_scratch();
        if (!secret && size <= kept_scratch_max && !kept.busy)
        {
            if (kept.bytes.size() < size)
            {
                kept.bytes.resize(size);
            }
            data_ = kept.bytes.data();
            kept.busy = true;
            kept_busy_ = &kept.busy;
            return;
        }
        own_.reset(new std::uint8_t[size]);
        data_ = own_.get();
    }

    // Must run on the thread that built the object, since kept_busy_ points to that thread's flag.
    // The wipe comes before own_ releases the block, because members are destroyed after this
    // body.
    ScratchBytes::~ScratchBytes()
    {
        if (kept_busy_)
        {
            *kept_busy_ = false;
        }
        if (secret_)
        {
            cleanse(data_, size_);
        }
    }

    void StreamSource::read(void *out, std::size_t size)
    {
        require(size);
        stream_.read(static_cast<char *>(out), static_cast<std::streamsize>(size));
        // A short read is reported as truncated data, and consumed_ then stays unchanged, as it
        // counts completed reads.
        if (stream_.gcount() != static_cast<std::streamsize>(size))
        {
            throw std::logic_error("loaded data is truncated");
        }
        consumed_ += size;
    }

    namespace
    {
        // Reads count words in pieces, each checked against bound while it is still in cache.
        template <class Source>
        bool read_words_checked(Source &source, std::uint64_t *out, std::size_t count, std::uint64_t bound)
        {
            // Reading goes on after a bad word, so out is filled and the source ends up past all
            // count words whatever the answer. For count 20000 the pieces are 8192, 8192 and 3616
            // words.
            bool below = true;
            for (std::size_t done = 0; done < count;)
            {
                const std::size_t piece = std::min(check_piece_words, count - done);
                source.read(out + done, 8 * piece);
                below = words_below(out + done, piece, bound) && below;
                done += piece;
            }
            return below;
        }
    } // namespace

    bool StreamSource::read_words(std::uint64_t *out, std::size_t count, std::uint64_t bound)
    {
        // Dividing the bytes left avoids computing 8 * count, which could wrap. With size_ 100 and
        // consumed_ 36, 64 bytes are left and at most 8 words are accepted. The test comes before
        // the first write to out.
        if (count > (size_ - consumed_) / 8)
        {
            throw std::logic_error("invalid data size");
        }
        return read_words_checked(*this, out, count, bound);
    }

    bool InflateSource::read_words(std::uint64_t *out, std::size_t count, std::uint64_t bound)
    {
        require(8 * std::uint64_t(count));
        return read_words_checked(*this, out, count, bound);
    }

    namespace
    {
        // ----- Codec state -----

        // Allocations that remember their size so that freeing them can wipe them.
        void *cleansing_allocate(std::size_t size) noexcept
        {
            // The 16 extra bytes hold the size and keep the returned pointer on the 16-byte
            // alignment that malloc commonly gives; a prefix of just 8 bytes would shift it. A
            // request for 100 bytes allocates 116 and returns block + 16.
            auto *block = static_cast<std::uint8_t *>(std::malloc(size + 16));
            if (!block)
            {
                return nullptr;
            }
            std::memcpy(block, &size, sizeof(size));
            return block + 16;
        }

        // Takes only pointers from cleansing_allocate, as it reads the size from 16 bytes before
        // them. The size has to be read and the contents wiped before the block is freed.
        void cleansing_free(void *pointer) noexcept
        {
            if (!pointer)
            {
                return;
            }
            auto *block = static_cast<std::uint8_t *>(pointer) - 16;
            std::size_t size;
            std::memcpy(&size, block, sizeof(size));
            OPENSSL_cleanse(pointer, size);
            std::free(block);
        }

        const ZSTD_customMem cleansing_zstd_memory = {
            [](void *, std::size_t size) { return cleansing_allocate(size); },
            [](void *, void *pointer) { cleansing_free(pointer); }, nullptr
        };

        voidpf cleansing_zlib_allocate(voidpf, uInt items, uInt size)
        {
            // One factor is widened before multiplying, because the product of two 32-bit uInt
            // values can wrap: 65536 * 65536 would come out as 0.
            return cleansing_allocate(static_cast<std::size_t>(items) * size);
        }

        void cleansing_zlib_free(voidpf, voidpf pointer)
        {
            cleansing_free(pointer);
        }

        // Has to be called before the general ZSTD_isError test at each place, so that running out
        // of memory surfaces as bad_alloc and is not mistaken for damaged data.
        void throw_if_zstd_out_of_memory(std::size_t result)
        {
            if (ZSTD_isError(result) && ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
            {
                throw std::bad_alloc();
            }
        }

        struct ZstdCCtxFree
        {
            void operator()(ZSTD_CCtx *ctx) const noexcept
            {
                ZSTD_freeCCtx(ctx);
            }
        };

        struct ZstdDCtxFree
        {
            void operator()(ZSTD_DCtx *ctx) const noexcept
            {
                ZSTD_freeDCtx(ctx);
            }
        };

        using ZstdCCtxPtr = std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree>;
        using ZstdDCtxPtr = std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree>;

        // The largest window a frame may ask for, as SEAL's reader: 8 MiB.
        constexpr int zstd_window_log_max = 23;
        constexpr int zstd_level = 3;
        // Level 3 with a 128 KiB window instead of its 2 MiB: residues hold no matches that far apart, and the
        // match finder's look-ups of candidates within 2 MiB miss the cache, which takes the compression
        // about twice as long for the same size.
        constexpr int zstd_window_log = 17;

        // Public bodies reuse one context per thread (its tables and window stay allocated), unless a stream's
        // own code saves or loads another record in the middle of one; a secret body gets a context of its
        // own, wiped when freed.
        template <typename Context, typename Deleter>
        class CodecContext
        {
        public:
            // A shared context comes back with whatever state its last user left, including a
            // half-done frame after an exception, so the user must reset it before work. The
            // create functions may return null, which becomes bad_alloc.
            template <typename Create, typename CreateWiped>
            CodecContext(bool secret, Create create, CreateWiped create_wiped)
            {
                Shared &shared = shared_context();
                if (!secret && !shared.busy)
                {
                    if (!shared.ctx)
                    {
                        shared.ctx.reset(create());
                    }
                    ctx_ = shared.ctx.get();
                    busy_ = &shared.busy;
                    // Marked busy only if creation succeeded. When this constructor throws, its
                    // destructor does not run, and a flag set here would stay set and keep the
                    // thread from ever sharing a context again.
                    shared.busy = ctx_ != nullptr;
                }
                else
                {
                    own_.reset(secret ? create_wiped() : create());
                    ctx_ = own_.get();
                }
                if (!ctx_)
                {
                    throw std::bad_alloc();
                }
            }

            ~CodecContext()
            {
                if (busy_)
                {
                    *busy_ = false;
                }
            }

            // A copy would clear the same busy flag a second time, possibly while another user
            // holds the context. Declaring these also means there is no implicit move, so the
            // object has to be built in place, as optional's emplace does.
            CodecContext(const CodecContext &) = delete;
            CodecContext &operator=(const CodecContext &) = delete;

            Context *get() const noexcept
            {
                return ctx_;
            }

        private:
            struct Shared
            {
                std::unique_ptr<Context, Deleter> ctx;
                bool busy = false;
            };

            // The static lives in a class template, so each pairing of context and deleter has its
            // own instance per thread: compressing and decompressing do not compete for one flag.
            static Shared &shared_context()
            {
                thread_local Shared shared;
                return shared;
            }

            std::unique_ptr<Context, Deleter> own_;
            Context *ctx_ = nullptr;
            bool *busy_ = nullptr;
        };

        class ZstdCompression : public CodecContext<ZSTD_CCtx, ZstdCCtxFree>
        {
        public:
            explicit ZstdCompression(bool secret)
                : CodecContext(
                      secret, [] { return ZSTD_createCCtx(); },
                      [] { return ZSTD_createCCtx_advanced(cleansing_zstd_memory); })
            {}
        };

        class ZstdDecompression : public CodecContext<ZSTD_DCtx, ZstdDCtxFree>
        {
        public:
            explicit ZstdDecompression(bool secret)
                : CodecContext(
                      secret, [] { return ZSTD_createDCtx(); },
                      [] { return ZSTD_createDCtx_advanced(cleansing_zstd_memory); })
            {
                // The reset drops an unfinished frame left by an earlier load and also clears the
                // parameters, so the window limit has to be set after it. If setting it throws,
                // the base class destructor still releases the shared context.
                ZSTD_DCtx_reset(get(), ZSTD_reset_session_and_parameters);
                const std::size_t result = ZSTD_DCtx_setParameter(get(), ZSTD_d_windowLogMax, zstd_window_log_max);
                if (ZSTD_isError(result))
                {
                    throw std::runtime_error("zstd decompression failed");
                }
            }
        };

        void set_zlib_allocator(z_stream &stream, bool secret)
        {
            // Null allocators make zlib use its own defaults. This must run before deflateInit2 or
            // inflateInit, which read these fields and allocate through them.
            stream = z_stream{};
            if (secret)
            {
                stream.zalloc = cleansing_zlib_allocate;
                stream.zfree = cleansing_zlib_free;
            }
        }

        // zlib counts in uInt: larger pieces go in slices.
        constexpr std::size_t zlib_slice = std::size_t(1) << 30;

        // Compressed output: a fixed region, or a stream through a staging buffer.
        class PayloadOutput
        {
        public:
            // The region is borrowed: it must outlive the output, and codec output beyond room is
            // refused in make_room.
            PayloadOutput(std::uint8_t *region, std::size_t room) : region_(region), room_(room)
            {}

            PayloadOutput(std::ostream &stream, bool secret)
                : stream_(&stream), staging_(std::make_unique<ScratchBytes>(ZSTD_CStreamOutSize(), secret)),
                  region_(staging_->data()), room_(staging_->size())
            {}

            // Where the codec writes next, and how much fits there.
            std::uint8_t *next() const noexcept
            {
                return region_ + used_;
            }

            std::size_t room() const noexcept
            {
                return room_ - used_;
            }

            // The codec wrote size bytes at next().
            void advance(std::size_t size) noexcept
            {
                // used_ is the fill level of the region and returns to 0 at each flush to a
                // stream; total_ keeps counting over the whole payload.
                used_ += size;
                total_ += size;
            }

            // Makes room: a stream takes the staged bytes, a full region refuses.
            void make_room()
            {
                // Called ahead of every codec step, so the codec has space to write to. A fixed
                // region that the last step filled exactly is accepted; the refusal comes only
                // when another step is needed.
                if (room() != 0)
                {
                    return;
                }
                if (!stream_)
                {
                    throw std::invalid_argument("insufficient size");
                }
                flush();
            }

            // Does nothing for a fixed region, whose bytes are already in place and whose used_
            // must go on counting.
            void flush()
            {
                if (stream_ && used_ != 0)
                {
                    StreamOutput(*stream_).write(region_, used_);
                    used_ = 0;
                }
            }

            std::uint64_t total() const noexcept
            {
                return total_;
            }

        private:
            std::ostream *stream_ = nullptr;
            // Declared before region_ and room_, which are initialised from it. Holding it by
            // pointer keeps the scratch object at one address when a PayloadOutput is moved into
            // Impl, so region_ stays valid.
            std::unique_ptr<ScratchBytes> staging_;
            std::uint8_t *region_;
            std::size_t room_;
            std::size_t used_ = 0;
            std::uint64_t total_ = 0;
        };
    } // namespace

    // ----- Compressor -----

    struct Compressor::Impl
    {
        // Any mode but zstd is run through zlib, so a body stored uncompressed must not come here.
        // body_size matters to zstd alone, where the later writes must add up to exactly that many
        // bytes or ending the frame fails.
        Impl(compr_mode_type mode, std::uint64_t body_size, bool secret, PayloadOutput output)
            : mode(mode), output(std::move(output))
        {
            if (mode == compr_mode_type::zstd)
            {
                zstd.emplace(secret);
                ZSTD_CCtx *ctx = zstd->get();
                // The context may be a reused one with a half-written frame and old parameters.
                // The reset also forgets a pledged size, so it has to come before the settings
                // below.
                ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
                // The content size goes into the frame, as in SEAL's one-shot compression.
                if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, zstd_level)) ||
                    ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, zstd_window_log)) ||
                    ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(ctx, body_size)))
                {
                    throw std::runtime_error("zstd compression failed");
                }
                return;
            }
            set_zlib_allocator(zlib, secret);
            const int result =
                deflateInit2(&zlib, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
            if (result == Z_MEM_ERROR)
            {
                throw std::bad_alloc();
            }
            if (result != Z_OK)
            {
                throw std::runtime_error("zlib compression failed");
            }
            // Stays false in zstd mode, so that the destructor calls deflateEnd only on a stream
            // that was really opened.
            zlib_open = true;
        }

        ~Impl()
        {
            if (zlib_open)
            {
                deflateEnd(&zlib);
            }
        }

        // Repeats until the directive is met, making room before each turn. ZSTD_e_continue is
        // done once the input is taken, though compressed bytes may still sit in the context;
        // ZSTD_e_end is done when left, the bytes yet to be flushed, reaches 0.
        void zstd_step(const std::uint8_t *data, std::size_t size, ZSTD_EndDirective directive)
        {
            ZSTD_inBuffer in{ data, size, 0 };
            while (true)
            {
                output.make_room();
                ZSTD_outBuffer out{ output.next(), output.room(), 0 };
                const std::size_t left = ZSTD_compressStream2(zstd->get(), &out, &in, directive);
                output.advance(out.pos);
                throw_if_zstd_out_of_memory(left);
                if (ZSTD_isError(left))
                {
                    throw std::runtime_error("zstd compression failed");
                }
                const bool done = (directive == ZSTD_e_end) ? left == 0 : in.pos == in.size;
                if (done)
                {
                    return;
                }
            }
        }

        // Returns deflate's last result.
        int zlib_step(const std::uint8_t *data, std::size_t size, int flush)
        {
            // With slices of 1 GiB, a 2.5 GiB input goes in as 1, 1 and 0.5 GiB. The outer loop
            // runs once even for size 0, which is how finish, with no input, gets to call deflate.
            int result = Z_OK;
            do
            {
                const std::size_t slice = std::min(size, zlib_slice);
                zlib.next_in = const_cast<Bytef *>(data);
                zlib.avail_in = static_cast<uInt>(slice);
                do
                {
                    output.make_room();
                    const std::size_t room = std::min(output.room(), zlib_slice);
                    zlib.next_out = output.next();
                    zlib.avail_out = static_cast<uInt>(room);
                    // Only the last slice carries the caller's flush value; Z_FINISH on an earlier
                    // one would close the stream before the rest of the data.
                    result = deflate(&zlib, slice == size ? flush : Z_NO_FLUSH);
                    output.advance(room - zlib.avail_out);
                    // Z_BUF_ERROR is let through, since it only says that no progress was
                    // possible, as for an empty write. The loop ends when the input is used up
                    // and, when finishing, not before Z_STREAM_END.
                    if (result == Z_STREAM_ERROR)
                    {
                        throw std::runtime_error("zlib compression failed");
                    }
                } while (zlib.avail_in != 0 || (flush == Z_FINISH && slice == size && result != Z_STREAM_END));
                data += slice;
                size -= slice;
            } while (size != 0);
            return result;
        }

        compr_mode_type mode;
        PayloadOutput output;
        std::optional<ZstdCompression> zstd;
        // zlib's internal state points back to this struct, so it must not move once initialised.
        // Impl is allocated on the heap and never moved, which keeps its address fixed.
        z_stream zlib{};
        bool zlib_open = false;
    };

    Compressor::Compressor(
        compr_mode_type mode, std::uint64_t body_size, bool secret, std::uint8_t *region, std::size_t room)
        : impl_(std::make_unique<Impl>(mode, body_size, secret, PayloadOutput(region, room)))
    {}

    Compressor::Compressor(compr_mode_type mode, std::uint64_t body_size, bool secret, std::ostream &stream)
        : impl_(std::make_unique<Impl>(mode, body_size, secret, PayloadOutput(stream, secret)))
    {}

    Compressor::~Compressor() = default;

    void Compressor::write(const void *data, std::size_t size)
    {
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        if (impl_->mode == compr_mode_type::zstd)
        {
            impl_->zstd_step(bytes, size, ZSTD_e_continue);
        }
        else
        {
            impl_->zlib_step(bytes, size, Z_NO_FLUSH);
        }
    }

    // Ends the codec stream first, then flushes the staging buffer, and returns the compressed
    // size. The destructor flushes nothing, so leaving this call out loses the tail of the
    // payload.
    std::uint64_t Compressor::finish()
    {
        if (impl_->mode == compr_mode_type::zstd)
        {
            impl_->zstd_step(nullptr, 0, ZSTD_e_end);
        }
        else
        {
            impl_->zlib_step(nullptr, 0, Z_FINISH);
        }
        impl_->output.flush();
        return impl_->output.total();
    }

    // Gives the room to reserve for the worst case, where the result may be larger than the body.
    // compressBound assumes zlib's default window and memory settings, which are the 15 and 8
    // passed to deflateInit2.
    std::uint64_t Compressor::bound(compr_mode_type mode, std::uint64_t body_size)
    {
        if (mode == compr_mode_type::zstd)
        {
            const std::size_t bound = ZSTD_compressBound(static_cast<std::size_t>(body_size));
            if (ZSTD_isError(bound))
            {
                throw std::invalid_argument("body is too large to compress");
            }
            return bound;
        }
        return compressBound(static_cast<uLong>(body_size));
    }

    // ----- Decompressor -----

    struct Decompressor::Impl
    {
        // Sets up the codec only. The Decompressor constructors attach the payload afterwards and,
        // for zstd, check the magic once it is reachable.
        Impl(compr_mode_type mode, std::uint64_t payload_size, bool secret) : mode(mode), payload_size(payload_size)
        {
            if (mode == compr_mode_type::zstd)
            {
                zstd.emplace(secret);
                return;
            }
            set_zlib_allocator(zlib, secret);
            const int result = inflateInit(&zlib);
            if (result == Z_MEM_ERROR)
            {
                throw std::bad_alloc();
            }
            if (result != Z_OK)
            {
                throw std::runtime_error("zlib decompression failed");
            }
            zlib_open = true;
        }

        ~Impl()
        {
            if (zlib_open)
            {
                inflateEnd(&zlib);
            }
        }

        // Payload bytes not yet handed to the codec, and whether more can be read.
        std::size_t staged() const noexcept
        {
            return staged_size - staged_used;
        }

        // False for a payload in memory, as stream is null there; refill then has no effect.
        bool more_input() const noexcept
        {
            return stream && payload_read < payload_size;
        }

        // Reads only when the stage is empty and never past payload_size, so the stream is not
        // advanced into whatever follows the payload. With a 100-byte stage and a payload of 250
        // bytes, the reads are 100, 100 and 50.
        void refill()
        {
            if (staged() != 0 || !more_input())
            {
                return;
            }
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(staging->size(), payload_size - payload_read));
            stream->read(reinterpret_cast<char *>(staging->data()), static_cast<std::streamsize>(piece));
            if (stream->gcount() != static_cast<std::streamsize>(piece))
            {
                throw std::logic_error("loaded data is truncated");
            }
            payload_read += piece;
            input = staging->data();
            staged_size = piece;
            staged_used = 0;
        }

        // The payload bytes the codec has consumed: the cap counts these, never the size the header declares nor
        // what is left to read, so that every source gives the same answer.
        std::uint64_t consumed() const noexcept
        {
            // With 200 bytes staged so far and 30 of them not yet used, the codec has consumed
            // 170.
            return payload_read - staged();
        }

        std::uint64_t cap() const noexcept
        {
            // Before the codec has consumed anything the product is 0, so without min_cap no first
            // byte could be decoded. The division tests for overflow beforehand and lets the cap
            // stop at the largest value instead of wrapping to a small one.
            const std::uint64_t used = consumed();
            return std::max(min_cap, used > std::numeric_limits<std::uint64_t>::max() / cap_ratio
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : cap_ratio * used);
        }

        // Refuses size more bytes of memory beyond the cap.
        void require(std::uint64_t size) const
        {
            // produced never passes the cap: the difference cannot wrap.
            if (size > cap() - produced)
            {
                throw std::logic_error("decompressed size is out of bounds");
            }
        }

        void check_magic()
        {
            // Only the current frame format: the legacy decoders ignore the window limit.
            refill();
            std::uint32_t magic = 0;
            // One refill stages either a full buffer or the whole payload, so fewer than 4 bytes
            // here means that the payload itself is that short.
            if (staged() < sizeof(magic))
            {
                throw std::logic_error("compressed data is invalid");
            }
            // Only a peek: staged_used does not move, so the codec still sees the magic number as
            // the start of the frame.
            std::memcpy(&magic, input + staged_used, sizeof(magic));
            if (magic != ZSTD_MAGICNUMBER)
            {
                throw std::logic_error("compressed data is invalid");
            }
        }

        // Decodes into out; returns the bytes written. Sets ended at the end of the stream or frame.
        std::size_t step(std::uint8_t *out, std::size_t size)
        {
            refill();
            // Kept so that the test at the end can tell a step that merely consumed input, which
            // is normal, from one that got nowhere.
            const std::size_t used_before = staged_used;
            std::size_t written = 0;
            if (mode == compr_mode_type::zstd)
            {
                ZSTD_inBuffer in{ input, staged_size, staged_used };
                ZSTD_outBuffer o{ out, size, 0 };
                const std::size_t result = ZSTD_decompressStream(zstd->get(), &o, &in);
                throw_if_zstd_out_of_memory(result);
                if (ZSTD_isError(result))
                {
                    throw std::logic_error("compressed data is invalid");
                }
                staged_used = in.pos;
                written = o.pos;
                // ZSTD_decompressStream returns 0 only when a frame is fully decoded and flushed;
                // a positive value asks for another call.
                ended = result == 0;
            }
            else
            {
                zlib.next_in = const_cast<Bytef *>(input + staged_used);
                zlib.avail_in = static_cast<uInt>(std::min(staged(), zlib_slice));
                zlib.next_out = out;
                zlib.avail_out = static_cast<uInt>(std::min(size, zlib_slice));
                const uInt in_before = zlib.avail_in;
                const uInt out_before = zlib.avail_out;
                const int result = inflate(&zlib, Z_NO_FLUSH);
                if (result == Z_MEM_ERROR)
                {
                    throw std::bad_alloc();
                }
                // Z_BUF_ERROR means no progress with the input and room at hand, and the test
                // below decides whether more can come. A stream that asks for a preset dictionary
                // falls into the error branch.
                if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                {
                    throw std::logic_error("compressed data is invalid");
                }
                staged_used += in_before - zlib.avail_in;
                written = out_before - zlib.avail_out;
                ended = result == Z_STREAM_END;
            }
            // No progress with every byte of the payload given: it is cut short.
            if (written == 0 && staged_used == used_before && !ended && staged() == 0 && !more_input())
            {
                throw std::logic_error("compressed data is invalid");
            }
            return written;
        }

        compr_mode_type mode;
        // In memory this equals the buffer's size; for a stream it limits what refill may take.
        std::uint64_t payload_size;
        // Bytes inflated so far, and memory the load holds beyond them: together within the cap.
        std::uint64_t produced = 0;
        bool ended = false;

        // The payload: all in memory, or read from the stream into staging. payload_read counts the bytes staged
        // so far, in memory all of them.
        const std::uint8_t *input = nullptr;
        std::size_t staged_size = 0;
        std::size_t staged_used = 0;
        std::istream *stream = nullptr;
        std::unique_ptr<ScratchBytes> staging;
        std::uint64_t payload_read = 0;

        std::optional<ZstdDecompression> zstd;
        z_stream zlib{};
        bool zlib_open = false;
    };

    // The payload is borrowed and must outlive the object. Counting it as read from the start
    // makes consumed() begin at 0 and rise as the codec takes bytes, just as with a stream. These
    // fields must be set before check_magic looks at them.
    Decompressor::Decompressor(compr_mode_type mode, const std::uint8_t *payload, std::size_t size, bool secret)
        : impl_(std::make_unique<Impl>(mode, size, secret))
    {
        impl_->input = payload;
        impl_->staged_size = size;
        impl_->payload_read = size;
        if (mode == compr_mode_type::zstd)
        {
            impl_->check_magic();
        }
    }

    // The stream must stand at the first payload byte and outlive the object. For zstd,
    // construction already reads from it, since check_magic fills the stage.
    Decompressor::Decompressor(compr_mode_type mode, std::istream &stream, std::uint64_t payload_size, bool secret)
        : impl_(std::make_unique<Impl>(mode, payload_size, secret))
    {
        impl_->stream = &stream;
        impl_->staging = std::make_unique<ScratchBytes>(ZSTD_DStreamInSize(), secret);
        if (mode == compr_mode_type::zstd)
        {
            impl_->check_magic();
        }
    }

    Decompressor::~Decompressor() = default;

    void Decompressor::require(std::uint64_t size) const
    {
        impl_->require(size);
    }

    // Charges memory the caller is about to hold against the same cap as decoded bytes, with
    // nothing decoded. With a cap of 1000 and 300 produced, hold(500) leaves 200 until more
    // payload is consumed.
    void Decompressor::hold(std::uint64_t size)
    {
        impl_->require(size);
        impl_->produced += size;
    }

    // Fills out completely or throws, and out may be partly written when it throws. A step may
    // return 0 after only consuming input, so the loop runs on size and not on a single call.
    void Decompressor::read(void *out, std::size_t size)
    {
        Impl &d = *impl_;
        auto *bytes = static_cast<std::uint8_t *>(out);
        while (size != 0)
        {
            if (d.ended)
            {
                // The body needs more than the payload holds.
                throw std::logic_error("compressed data is invalid");
            }
            d.refill();
            // Recomputed on every turn because the cap rises as payload is consumed. If 1000 bytes
            // are wanted and 300 allowed, the step gets room for 300, and the next turn may allow
            // more. Limiting room this way keeps produced from passing the cap.
            const std::uint64_t allowed = d.cap() - d.produced;
            if (allowed == 0)
            {
                throw std::logic_error("decompressed size is out of bounds");
            }
            const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size, allowed));
            const std::size_t written = d.step(bytes, room);
            d.produced += written;
            bytes += written;
            size -= written;
        }
    }

    void Decompressor::finish()
    {
        // Call this after the last read. The codec may have delivered the whole body without
        // having processed the end of its stream, such as a checksum, so ended can still be false
        // here.
        Impl &d = *impl_;
        // The stream or frame must end with the body, and the payload with it.
        while (!d.ended)
        {
            std::uint8_t extra;
            // The one-byte buffer gives the codec somewhere to put surplus output: if a byte
            // arrives, the body is longer than expected. That byte may belong to a secret, so it
            // is wiped before throwing.
            if (d.step(&extra, 1) != 0)
            {
                cleanse(&extra, 1);
                throw std::logic_error("invalid data size");
            }
        }
        // Bytes after the end of the stream or frame are refused, whether already staged or still
        // unread. A payload with 3 bytes following a complete frame fails here.
        if (d.staged() != 0 || d.more_input())
        {
            throw std::logic_error("invalid data size");
        }
    }
} // namespace seal::util
