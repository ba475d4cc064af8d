#include "seal/randomgen.h"
#include "seal/util/forksafestatic.h"
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace seal
{
    namespace
    {
        constexpr std::size_t buffer_byte_count = 8192;

        // OpenSSL would free its state while the process exits, under threads that still encrypt; told so
        // before anything here uses it (a constructor of this priority runs before every static initializer
        // of the module), it keeps its state instead. A failure shows at the first use.
        [[gnu::constructor(101)]] void keep_openssl_until_the_end() noexcept
        {
            OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        }

        struct CipherContextDeleter
        {
            void operator()(EVP_CIPHER_CTX *ctx) const noexcept
            {
                EVP_CIPHER_CTX_free(ctx);
            }
        };

        struct DigestContextDeleter
        {
            void operator()(EVP_MD_CTX *ctx) const noexcept
            {
                EVP_MD_CTX_free(ctx);
            }
        };

        // SHAKE256 of the seed gives an AES-256 key and a 128-bit nonce for the CTR key stream.
        void derive_stream_key(const prng_seed_type &seed, std::array<unsigned char, 48> &key)
        {
            std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
            static const char domain[] = "vostrine seeded generator v1";
            if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr) != 1 ||
                EVP_DigestUpdate(ctx.get(), domain, sizeof(domain)) != 1 ||
                EVP_DigestUpdate(ctx.get(), seed.data(), sizeof(seed)) != 1 ||
                EVP_DigestFinalXOF(ctx.get(), key.data(), key.size()) != 1)
            {
                throw std::runtime_error("failed to derive the generator key");
            }
        }

        void openssl_random_bytes(seal_byte *buf, std::size_t count)
        {
            while (count > 0)
            {
                const std::size_t chunk = std::min<std::size_t>(count, std::numeric_limits<int>::max());
                if (RAND_bytes(reinterpret_cast<unsigned char *>(buf), static_cast<int>(chunk)) != 1)
                {
                    throw std::runtime_error("failed to read random bytes");
                }
                buf += chunk;
                count -= chunk;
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

    UniformRandomGenerator::UniformRandomGenerator(prng_seed_type seed) : seed_(seed)
    {
        derive_stream_key(seed_, stream_key_);
    }

    UniformRandomGenerator::~UniformRandomGenerator()
    {
        OPENSSL_cleanse(seed_.data(), sizeof(seed_));
        OPENSSL_cleanse(stream_key_.data(), stream_key_.size());
        if (!buffer_.empty())
        {
            OPENSSL_cleanse(buffer_.data(), buffer_.size());
        }
    }

    void UniformRandomGenerator::refresh()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        block_counter_ = 0;
        buffer_position_ = buffer_.size();
    }

    void UniformRandomGenerator::refill_buffer()
    {
        buffer_.resize(buffer_byte_count);
        // The CTR counter is a 128-bit big-endian number: continue where the last buffer ended.
        unsigned char iv[16];
        std::memcpy(iv, stream_key_.data() + 32, 16);
        util::uint128_t counter = 0;
        for (unsigned char byte : iv)
        {
            counter = (counter << 8) | byte;
        }
        counter += static_cast<util::uint128_t>(block_counter_) * (buffer_byte_count / 16);
        for (int i = 15; i >= 0; --i)
        {
            iv[i] = static_cast<unsigned char>(counter);
            counter >>= 8;
        }

        std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
        std::memset(buffer_.data(), 0, buffer_.size());
        int out_length = 0;
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, stream_key_.data(), iv) != 1 ||
            EVP_EncryptUpdate(
                ctx.get(), reinterpret_cast<unsigned char *>(buffer_.data()), &out_length,
                reinterpret_cast<const unsigned char *>(buffer_.data()), static_cast<int>(buffer_.size())) != 1)
        {
            throw std::runtime_error("failed to expand the generator seed");
        }
        OPENSSL_cleanse(iv, sizeof(iv));
        ++block_counter_;
        buffer_position_ = 0;
    }

    void UniformRandomGenerator::generate(std::size_t byte_count, seal_byte *destination)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (byte_count > 0)
        {
            if (buffer_position_ >= buffer_.size())
            {
                refill_buffer();
            }
            const std::size_t chunk = std::min(byte_count, buffer_.size() - buffer_position_);
            std::memcpy(destination, buffer_.data() + buffer_position_, chunk);
            buffer_position_ += chunk;
            destination += chunk;
            byte_count -= chunk;
        }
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
        prng_seed_type seed;
        random_bytes(reinterpret_cast<seal_byte *>(seed.data()), sizeof(seed));
        auto generator = create_impl(seed);
        OPENSSL_cleanse(seed.data(), sizeof(seed));
        return generator;
    }

    std::shared_ptr<UniformRandomGeneratorFactory> UniformRandomGeneratorFactory::DefaultFactory()
    {
        static constinit util::ForkSafeStatic<const std::shared_ptr<UniformRandomGeneratorFactory>> factory;
        return factory.get([] { return std::make_shared<Blake2xbPRNGFactory>(); });
    }
} // namespace seal
