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

    // A deterministic generator expanding its 64-byte seed. Threads may share one: each call takes the next
    // bytes of the stream under a lock.
    class UniformRandomGenerator
    {
    public:
        explicit UniformRandomGenerator(prng_seed_type seed);

        UniformRandomGenerator(const UniformRandomGenerator &) = delete;
        UniformRandomGenerator &operator=(const UniformRandomGenerator &) = delete;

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

    private:
        void refill_buffer();

        std::mutex mutex_;
        prng_seed_type seed_;
        std::vector<seal_byte> buffer_;
        std::size_t buffer_position_ = 0;
        std::uint64_t block_counter_ = 0;
        std::array<unsigned char, 48> stream_key_{};
    };

    class Blake2xbPRNG : public UniformRandomGenerator
    {
    public:
        using UniformRandomGenerator::UniformRandomGenerator;

        prng_type type() const noexcept override
        {
            return prng_type::blake2xb;
        }
    };

    class Shake256PRNG : public UniformRandomGenerator
    {
    public:
        using UniformRandomGenerator::UniformRandomGenerator;

        prng_type type() const noexcept override
        {
            return prng_type::shake256;
        }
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
} // namespace seal
