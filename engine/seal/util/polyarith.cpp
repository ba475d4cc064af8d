#include "seal/util/polyarith.h"
#include <cstring>

namespace seal::util
{
    namespace
    {
        // Portable bit count: without -mpopcnt std::popcount becomes a library call.
        inline std::uint64_t popcount(std::uint64_t x) noexcept
        {
            x = x - ((x >> 1) & 0x5555555555555555ULL);
            x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
            x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
            return (x * 0x0101010101010101ULL) >> 56;
        }
    } // namespace

    // Element-wise loops: the compiler vectorises an AVX2 clone, chosen at run time; the default stays scalar.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define VOSTRINE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VOSTRINE_VECTOR_CLONES
#endif

    VOSTRINE_VECTOR_CLONES void add_poly(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, a += n, b += n, result += n)
        {
            const std::uint64_t q = moduli[i].value();
            for (std::size_t k = 0; k < n; ++k)
            {
                const std::uint64_t sum = a[k] + b[k];
                result[k] = sum - ((sum >= q) ? q : 0);
            }
        }
    }

    VOSTRINE_VECTOR_CLONES void sub_poly(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, a += n, b += n, result += n)
        {
            const std::uint64_t q = moduli[i].value();
            for (std::size_t k = 0; k < n; ++k)
            {
                const std::uint64_t diff = a[k] + q - b[k];
                result[k] = diff - ((diff >= q) ? q : 0);
            }
        }
    }

    VOSTRINE_VECTOR_CLONES void negate_poly(
        const std::uint64_t *a, std::size_t n, const Modulus *moduli, std::size_t count, std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, a += n, result += n)
        {
            const std::uint64_t q = moduli[i].value();
            for (std::size_t k = 0; k < n; ++k)
            {
                result[k] = a[k] ? q - a[k] : 0;
            }
        }
    }

    void signed_to_rns(
        const std::int64_t *values, std::size_t n, const Modulus *moduli, std::size_t count, std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, result += n)
        {
            const Modulus modulus = moduli[i]; // a local copy: stores through uint64_t pointers cannot alias it
            const std::uint64_t q = modulus.value();
            for (std::size_t k = 0; k < n; ++k)
            {
                // Branch-free: the signs of sampled values are random.
                const std::uint64_t negative = static_cast<std::uint64_t>(values[k] < 0);
                const std::uint64_t mask = 0 - negative;
                const std::uint64_t magnitude = (static_cast<std::uint64_t>(values[k]) ^ mask) + negative;
                const std::uint64_t r = barrett_reduce_64(magnitude, modulus);
                const std::uint64_t negated = (q - r) & (0 - static_cast<std::uint64_t>(r != 0));
                result[k] = (negated & mask) | (r & ~mask);
            }
        }
    }

    void small_signed_to_rns(
        const std::int64_t *values, std::size_t n, const Modulus *moduli, std::size_t count, std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, result += n)
        {
            const std::uint64_t q = moduli[i].value();
            if (q <= small_value_bound)
            {
                signed_to_rns(values, n, moduli + i, 1, result);
                continue;
            }
            for (std::size_t k = 0; k < n; ++k)
            {
                const std::uint64_t v = static_cast<std::uint64_t>(values[k]);
                result[k] = v + (q & (0 - static_cast<std::uint64_t>(values[k] < 0)));
            }
        }
    }

    void sample_ternary(UniformRandomGenerator &generator, std::size_t n, std::int64_t *destination)
    {
        std::vector<std::uint8_t> bytes(n);
        generator.generate(n, reinterpret_cast<seal_byte *>(bytes.data()));
        for (std::size_t k = 0; k < n; ++k)
        {
            std::uint8_t b = bytes[k];
            // 255 would bias the residue modulo 3.
            while (b == 255)
            {
                generator.generate(1, reinterpret_cast<seal_byte *>(&b));
            }
            destination[k] = static_cast<std::int64_t>(b % 3) - 1;
        }
        std::memset(bytes.data(), 0, bytes.size());
    }

    void sample_centered_binomial(UniformRandomGenerator &generator, std::size_t n, std::int64_t *destination)
    {
        constexpr std::uint64_t mask21 = (std::uint64_t(1) << 21) - 1;
        std::vector<std::uint8_t> bytes(6 * n);
        generator.generate(bytes.size(), reinterpret_cast<seal_byte *>(bytes.data()));
        for (std::size_t k = 0; k < n; ++k)
        {
            std::uint64_t bits = 0;
            std::memcpy(&bits, bytes.data() + 6 * k, 6);
            destination[k] = static_cast<std::int64_t>(popcount(bits & mask21)) -
                             static_cast<std::int64_t>(popcount((bits >> 21) & mask21));
        }
    }

    void sample_uniform(
        UniformRandomGenerator &generator, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *destination)
    {
        generator.generate(n * count * sizeof(std::uint64_t), reinterpret_cast<seal_byte *>(destination));
        for (std::size_t i = 0; i < count; ++i, destination += n)
        {
            const std::uint64_t q = moduli[i].value();
            // Largest multiple of q representable in 64 bits.
            const std::uint64_t bound = static_cast<std::uint64_t>(((uint128_t(1) << 64) / q) * q);
            for (std::size_t k = 0; k < n; ++k)
            {
                std::uint64_t r = destination[k];
                while (r >= bound && bound != 0)
                {
                    r = generator.generate_uint64();
                }
                destination[k] = barrett_reduce_64(r, moduli[i]);
            }
        }
    }
} // namespace seal::util
