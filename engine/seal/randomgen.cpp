/*
 * Produces random bytes in two ways: directly from the kernel, and as deterministic streams
 * expanded from a seed. The base generator owns the lock, block counter and buffer, and calls a
 * subclass's fill_block for each numbered block, so the subclasses hold just the expansion itself.
 * Two of them compute a block from seed and counter alone; CtrPRNG keeps a running cipher whose
 * position must match the counter. Factories choose the seed, either a fixed one or fresh bytes
 * from random_bytes, and seeds, buffers and keys are cleansed in the destructors.
 */
#include "seal/randomgen.h"
#include "seal/util/blake2.h"
#include "seal/util/forksafestatic.h"
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace seal
{
    namespace
    {
        constexpr std::size_t seal_block_size = 4096;
        // Has to stay a multiple of the 16-byte AES block, because start_at turns stream blocks
        // into AES blocks by dividing: 16384 / 16 = 1024.
        constexpr std::size_t ctr_block_size = 16384;

        // OpenSSL would free its state while the process exits, under threads that still encrypt; told so
        // before anything here uses it (a constructor of this priority runs before every static initializer
        // of the module), it keeps its state instead. A failure shows at the first use.
        [[gnu::constructor(101)]] void keep_openssl_until_the_end() noexcept
        {
            OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        }

        void openssl_random_bytes(seal_byte *buf, std::size_t count)
        {
            while (count > 0)
            {
                // RAND_bytes takes its length as an int, so larger requests are split.
                const std::size_t chunk = std::min<std::size_t>(count, std::numeric_limits<int>::max());
                if (RAND_bytes(reinterpret_cast<unsigned char *>(buf), static_cast<int>(chunk)) != 1)
                {
                    throw std::runtime_error("failed to read random bytes");
                }
                buf += chunk;
                count -= chunk;
            }
        }

        struct DigestContextDeleter
        {
            void operator()(EVP_MD_CTX *ctx) const noexcept
            {
                EVP_MD_CTX_free(ctx);
            }
        };

        struct CipherContextDeleter
        {
            void operator()(EVP_CIPHER_CTX *ctx) const noexcept
            {
                EVP_CIPHER_CTX_free(ctx);
            }
        };

        // SHAKE-256 of the parts, out_size bytes.
        void shake256(std::initializer_list<std::pair<const void *, std::size_t>> parts, void *out, std::size_t out_size)
        {
            // A failed allocation makes ok false, and the && chain then keeps the null context
            // from being used until the throw. Parts are absorbed back to back with no length
            // between them, so callers must keep their sizes fixed for the input to be
            // unambiguous.
            std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
            bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr) == 1;
            for (const auto &part : parts)
            {
                ok = ok && EVP_DigestUpdate(ctx.get(), part.first, part.second) == 1;
            }
            if (!ok || EVP_DigestFinalXOF(ctx.get(), static_cast<unsigned char *>(out), out_size) != 1)
            {
                throw std::runtime_error("SHAKE-256 failed");
            }
        }

        void store_le64(std::uint64_t value, std::uint8_t *out)
        {
            // Shifting gives the same bytes on any host: 0x0102 becomes 02 01 followed by six
            // zeros. Without this the streams would depend on the machine's byte order.
            for (int i = 0; i < 8; ++i)
            {
                out[i] = static_cast<std::uint8_t>(value >> (8 * i));
            }
        }
    } // namespace

    // Straight from the kernel: OpenSSL's generator takes process-wide locks (its primary generator's, when a
    // thread's own generator is made or reseeded, as in a child after fork), and a child forked while another
    // thread held one would wait for it for ever. OpenSSL serves where the call is not allowed (an old kernel,
    // a sandbox).
    void random_bytes(seal_byte *buf, std::size_t count)
    {
        while (count > 0)
        {
            // May return fewer bytes than asked or be interrupted by a signal; the loop goes on
            // from where it stopped, and the OpenSSL fallback fills just the remainder. errno is
            // read after a negative result only, since it means nothing otherwise.
            const ssize_t got = getrandom(buf, count, 0);
            if (got > 0)
            {
                buf += got;
                count -= static_cast<std::size_t>(got);
            }
            else if (got < 0 && (errno == ENOSYS || errno == EPERM))
            {
                openssl_random_bytes(buf, count);
                return;
            }
            else if (got == 0 || errno != EINTR)
            {
                throw std::runtime_error("failed to read random bytes");
            }
        }
    }

    // A position equal to the block size marks the buffer as used up, so the first generate call
    // fills it. block_size must not be zero, or generate would loop without progress.
    UniformRandomGenerator::UniformRandomGenerator(prng_seed_type seed, std::size_t block_size)
        : seed_(seed), buffer_(block_size), buffer_position_(block_size)
    {}

    UniformRandomGenerator::~UniformRandomGenerator()
    {
        OPENSSL_cleanse(seed_.data(), sizeof(seed_));
        OPENSSL_cleanse(buffer_.data(), buffer_.size());
    }

    void UniformRandomGenerator::refresh()
    {
        // Moving the position to the end discards buffered bytes, which belong to the old place in
        // the stream.
        std::lock_guard<std::mutex> lock(mutex_);
        counter_ = 0;
        buffer_position_ = buffer_.size();
    }

    void UniformRandomGenerator::generate(std::size_t byte_count, seal_byte *destination)
    {
        // Held for the whole request, so one caller's bytes are contiguous in the stream. With
        // 4096-byte blocks, a first request for 5000 bytes writes block 0 straight to the
        // destination, buffers block 1, copies 904 bytes from it and leaves 3192 for the next
        // call. Splitting the request differently yields the same bytes.
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t block_size = buffer_.size();
        while (byte_count > 0)
        {
            if (buffer_position_ == block_size)
            {
                if (byte_count >= block_size)
                {
                    // Whole blocks go straight to the destination.
                    fill_block(counter_++, destination);
                    destination += block_size;
                    byte_count -= block_size;
                    continue;
                }
                fill_block(counter_++, buffer_.data());
                buffer_position_ = 0;
            }
            const std::size_t chunk = std::min(byte_count, block_size - buffer_position_);
            std::memcpy(destination, buffer_.data() + buffer_position_, chunk);
            buffer_position_ += chunk;
            destination += chunk;
            byte_count -= chunk;
        }
    }

    Blake2xbPRNG::Blake2xbPRNG(prng_seed_type seed) : UniformRandomGenerator(seed, seal_block_size)
    {}

    void Blake2xbPRNG::fill_block(std::uint64_t counter, seal_byte *out)
    {
        // Nothing carries over between blocks, so resetting the counter is enough to restart this
        // stream.
        std::uint8_t message[8];
        store_le64(counter, message);
        util::blake2xb(out, seal_block_size, message, sizeof(message), stream_seed().data(), sizeof(prng_seed_type));
    }

    Shake256PRNG::Shake256PRNG(prng_seed_type seed) : UniformRandomGenerator(seed, seal_block_size)
    {}

    void Shake256PRNG::fill_block(std::uint64_t counter, seal_byte *out)
    {
        std::uint8_t suffix[8];
        store_le64(counter, suffix);
        shake256({ { stream_seed().data(), sizeof(prng_seed_type) }, { suffix, sizeof(suffix) } }, out, seal_block_size);
    }

    UniformRandomGeneratorFactory::~UniformRandomGeneratorFactory()
    {
        OPENSSL_cleanse(default_seed_.data(), sizeof(default_seed_));
    }

    std::shared_ptr<UniformRandomGenerator> UniformRandomGeneratorFactory::create() const
    {
        if (!use_random_seed_)
        {
            return create_impl(default_seed_);
        }
        // The generator takes the seed by value, so this local copy is cleansed once it has been
        // handed over.
        prng_seed_type seed;
        random_bytes(reinterpret_cast<seal_byte *>(seed.data()), sizeof(seed));
        auto generator = create_impl(seed);
        OPENSSL_cleanse(seed.data(), sizeof(seed));
        return generator;
    }

    std::shared_ptr<UniformRandomGeneratorFactory> UniformRandomGeneratorFactory::DefaultFactory()
    {
        // constinit rejects an initializer that would have to run at start-up, so other static
        // initializers can call this in any order. The factory is built without a default seed, so
        // each generator it creates gets a fresh one.
        static constinit util::ForkSafeStatic<const std::shared_ptr<UniformRandomGeneratorFactory>> factory;
        return factory.get([] { return std::make_shared<Blake2xbPRNGFactory>(); });
    }

    namespace util
    {
        // An AES-256 key and a 128-bit initial counter, with the cipher context that runs the stream in order.
        struct CtrPRNG::Cipher
        {
            // Bytes 0 to 31 are the key and bytes 32 to 47 the initial counter, most significant
            // byte first.
            std::array<unsigned char, 48> key_and_nonce{};
            std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx;
            // The stream block that the context will produce next; fill_block relies on it to tell
            // whether the cipher must be repositioned.
            std::uint64_t next_block = 0;

            ~Cipher()
            {
                OPENSSL_cleanse(key_and_nonce.data(), key_and_nonce.size());
            }

            // Starts the counter at the first AES block of stream block `block`.
            void start_at(std::uint64_t block)
            {
                unsigned char iv[16];
                uint128_t counter = 0;
                for (std::size_t i = 0; i < 16; ++i)
                {
                    counter = (counter << 8) | key_and_nonce[32 + i];
                }
                // Each stream block uses 1024 counter values, so block 3 starts 3072 past the
                // initial counter. The sum wraps at 128 bits, as the cipher's own counter does.
                counter += static_cast<uint128_t>(block) * (ctr_block_size / 16);
                for (int i = 15; i >= 0; --i)
                {
                    iv[i] = static_cast<unsigned char>(counter);
                    counter >>= 8;
                }
                const bool ok =
                    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key_and_nonce.data(), iv) == 1;
                OPENSSL_cleanse(iv, sizeof(iv));
                if (!ok)
                {
                    throw std::runtime_error("failed to expand the generator seed");
                }
                next_block = block;
            }
        };

        CtrPRNG::CtrPRNG(prng_seed_type seed) : UniformRandomGenerator(seed, ctr_block_size), cipher_(new Cipher)
        {
            // sizeof takes in the terminating zero byte, so it is part of the hashed input.
            // Changing this text changes the stream that every seed gives.
            static const char domain[] = "vostrine seeded generator v1";
            shake256({ { domain, sizeof(domain) }, { seed.data(), sizeof(seed) } }, cipher_->key_and_nonce.data(),
                     cipher_->key_and_nonce.size());
            cipher_->ctx.reset(EVP_CIPHER_CTX_new());
            if (!cipher_->ctx)
            {
                throw std::bad_alloc();
            }
            cipher_->start_at(0);
        }

        // Defined here because destroying the unique_ptr needs the complete Cipher type, which the
        // header only declares.
        CtrPRNG::~CtrPRNG() = default;

        std::shared_ptr<UniformRandomGenerator> CtrPRNG::FromEntropy()
        {
            prng_seed_type seed;
            random_bytes(reinterpret_cast<seal_byte *>(seed.data()), sizeof(seed));
            auto generator = std::make_shared<CtrPRNG>(seed);
            OPENSSL_cleanse(seed.data(), sizeof(seed));
            return generator;
        }

        void CtrPRNG::fill_block(std::uint64_t counter, seal_byte *out)
        {
            if (counter != cipher_->next_block)
            {
                cipher_->start_at(counter);
            }
            // The key stream is the encryption of zeros.
            auto *bytes = reinterpret_cast<unsigned char *>(out);
            std::memset(bytes, 0, ctr_block_size);
            int out_length = 0;
            // Encrypts in place. Counter mode adds no padding, so the output must be exactly as
            // long as the input.
            if (EVP_EncryptUpdate(cipher_->ctx.get(), bytes, &out_length, bytes, static_cast<int>(ctr_block_size)) !=
                    1 ||
                out_length != static_cast<int>(ctr_block_size))
            {
                throw std::runtime_error("failed to expand the generator seed");
            }
            // Advanced only after success. If the cipher fails, generate has already moved its own
            // counter on, so the next call sees a mismatch and sets the cipher up again.
            ++cipher_->next_block;
        }
    } // namespace util
} // namespace seal
