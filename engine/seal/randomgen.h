#pragma once

#include "seal/util/defines.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace seal
{
    using prng_seed_type = std::array<std::uint64_t, util::prng_seed_uint64_count>;

    // Bytes from the operating system's entropy source (getrandom, or OpenSSL where that call is not allowed).
    void random_bytes(seal_byte *buf, std::size_t count);

    enum class prng_type : std::uint8_t
    {
        unknown = 0,
        blake2xb = 1,
        shake256 = 2
    };

    // A deterministic byte stream expanded from a 64-byte seed, block by block. Threads may share one: each
    // call takes the next bytes of the stream under a lock.
    class UniformRandomGenerator
    {
    public:
        UniformRandomGenerator(const UniformRandomGenerator &) = delete;
        UniformRandomGenerator &operator=(const UniformRandomGenerator &) = delete;

        // Wipes the seed and the buffered stream.
        virtual ~UniformRandomGenerator();

        prng_seed_type seed() const noexcept
        {
            return seed_;
        }

        void generate(std::size_t byte_count, seal_byte *destination);

        std::uint32_t generate()
        {
            std::uint32_t result;
            generate(sizeof(result), reinterpret_cast<seal_byte *>(&result));
            return result;
        }

        std::uint64_t generate_uint64()
        {
            std::uint64_t result;
            generate(sizeof(result), reinterpret_cast<seal_byte *>(&result));
            return result;
        }

        // Restarts the output stream from the seed.
        void refresh();

        virtual prng_type type() const noexcept = 0;

    protected:
        UniformRandomGenerator(prng_seed_type seed, std::size_t block_size);

        // Writes block `counter` of the stream (block_size bytes) to out.
        virtual void fill_block(std::uint64_t counter, seal_byte *out) = 0;

        const prng_seed_type &stream_seed() const noexcept
        {
            return seed_;
        }

    private:
        std::mutex mutex_;
        prng_seed_type seed_;
        std::vector<seal_byte> buffer_;
        std::size_t buffer_position_;
        std::uint64_t counter_ = 0;
    };

    // SEAL's default stream: block c is the 4096-byte BLAKE2Xb output for the message LE64(c) keyed with the seed.
    class Blake2xbPRNG : public UniformRandomGenerator
    {
    public:
        explicit Blake2xbPRNG(prng_seed_type seed);

        prng_type type() const noexcept override
        {
            return prng_type::blake2xb;
        }

    private:
        void fill_block(std::uint64_t counter, seal_byte *out) override;
    };

    // Block c is 4096 bytes of SHAKE-256 of the seed followed by LE64(c).
    class Shake256PRNG : public UniformRandomGenerator
    {
    public:
        explicit Shake256PRNG(prng_seed_type seed);

        prng_type type() const noexcept override
        {
            return prng_type::shake256;
        }

    private:
        void fill_block(std::uint64_t counter, seal_byte *out) override;
    };

    // Hands out generators: with a default seed every generator gets that seed, else a fresh random one.
    class UniformRandomGeneratorFactory
    {
    public:
        UniformRandomGeneratorFactory() : use_random_seed_(true)
        {}

        UniformRandomGeneratorFactory(prng_seed_type default_seed)
            : default_seed_(default_seed), use_random_seed_(false)
        {}

        virtual ~UniformRandomGeneratorFactory();

        std::shared_ptr<UniformRandomGenerator> create() const;

        std::shared_ptr<UniformRandomGenerator> create(prng_seed_type seed) const
        {
            return create_impl(seed);
        }

        static std::shared_ptr<UniformRandomGeneratorFactory> DefaultFactory();

        bool use_random_seed() const noexcept
        {
            return use_random_seed_;
        }

        prng_seed_type default_seed() const noexcept
        {
            return default_seed_;
        }

    protected:
        virtual std::shared_ptr<UniformRandomGenerator> create_impl(prng_seed_type seed) const = 0;

    private:
        prng_seed_type default_seed_{};
        bool use_random_seed_ = true;
    };

    class Blake2xbPRNGFactory : public UniformRandomGeneratorFactory
    {
    public:
        using UniformRandomGeneratorFactory::UniformRandomGeneratorFactory;

    protected:
        std::shared_ptr<UniformRandomGenerator> create_impl(prng_seed_type seed) const override
        {
            return std::make_shared<Blake2xbPRNG>(seed);
        }
    };

    class Shake256PRNGFactory : public UniformRandomGeneratorFactory
    {
    public:
        using UniformRandomGeneratorFactory::UniformRandomGeneratorFactory;

    protected:
        std::shared_ptr<UniformRandomGenerator> create_impl(prng_seed_type seed) const override
        {
            return std::make_shared<Shake256PRNG>(seed);
        }
    };

    namespace util
    {
        // The engine's own generator for randomness that no record reproduces (secret keys, noise, and the
        // ephemeral values of encryption) when the parameters name no factory: AES-256 in counter mode under a
        // key derived from a seed, several times faster than BLAKE2Xb. Its stream is not SEAL's.
        class CtrPRNG : public UniformRandomGenerator
        {
        public:
            explicit CtrPRNG(prng_seed_type seed);

            ~CtrPRNG() override;

            prng_type type() const noexcept override
            {
                return prng_type::unknown;
            }

            // A generator seeded from the operating system's entropy.
            static std::shared_ptr<UniformRandomGenerator> FromEntropy();

        private:
            // Moves the cipher's counter first when the block is not the next one (after refresh).
            void fill_block(std::uint64_t counter, seal_byte *out) override;

            struct Cipher;
            std::unique_ptr<Cipher> cipher_;
        };
    } // namespace util
} // namespace seal
