#pragma once

#include "seal/modulus.h"
#include "seal/randomgen.h"
#include "seal/util/uintarithsmallmod.h"
#include <cstddef>
#include <cstdint>
#include <vector>

namespace seal::util
{
    // Element-wise operations on RNS polynomials: `count` blocks of n words, block i modulo moduli[i].

    void add_poly(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result);

    void sub_poly(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result);

    void negate_poly(
        const std::uint64_t *a, std::size_t n, const Modulus *moduli, std::size_t count, std::uint64_t *result);

    inline void dyadic_product(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result) noexcept
    {
        for (std::size_t i = 0; i < count; ++i, a += n, b += n, result += n)
        {
            const Modulus modulus = moduli[i]; // a local copy: stores through uint64_t pointers cannot alias it
            for (std::size_t k = 0; k < n; ++k)
            {
                result[k] = multiply_uint_mod(a[k], b[k], modulus);
            }
        }
    }

    // result += a * b
    inline void dyadic_product_accumulate(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result) noexcept
    {
        for (std::size_t i = 0; i < count; ++i, a += n, b += n, result += n)
        {
            const Modulus modulus = moduli[i]; // a local copy: stores through uint64_t pointers cannot alias it
            const std::uint64_t q = modulus.value();
            for (std::size_t k = 0; k < n; ++k)
            {
                const std::uint64_t sum = multiply_uint_mod(a[k], b[k], modulus) + result[k];
                result[k] = sum - ((sum >= q) ? q : 0);
            }
        }
    }

    // Each block times a per-prime scalar.
    inline void multiply_poly_scalar(
        const std::uint64_t *a, std::size_t n, const MultiplyUIntModOperand *scalars, const Modulus *moduli,
        std::size_t count, std::uint64_t *result) noexcept
    {
        for (std::size_t i = 0; i < count; ++i, a += n, result += n)
        {
            const Modulus modulus = moduli[i];
            for (std::size_t k = 0; k < n; ++k)
            {
                result[k] = multiply_uint_mod(a[k], scalars[i], modulus);
            }
        }
    }

    // Signed small coefficients to residues modulo each prime.
    void signed_to_rns(
        const std::int64_t *values, std::size_t n, const Modulus *moduli, std::size_t count, std::uint64_t *result);

    // Bound on the magnitude of sampled values (ternary and centred binomial).
    constexpr std::uint64_t small_value_bound = 64;

    // The same for sampled values, of magnitude below small_value_bound.
    void small_signed_to_rns(
        const std::int64_t *values, std::size_t n, const Modulus *moduli, std::size_t count, std::uint64_t *result);

    // Per-thread scratch words; each Tag names one call site so that nested users never share.
    template <int Tag>
    std::uint64_t *thread_scratch(std::size_t words)
    {
        thread_local std::vector<std::uint64_t> buffer;
        if (buffer.size() < words)
        {
            buffer.resize(words);
        }
        return buffer.data();
    }

    // Samplers writing signed coefficients.
    void sample_ternary(UniformRandomGenerator &generator, std::size_t n, std::int64_t *destination);

    // Centred binomial with 21 + 21 bits: standard deviation sqrt(10.5), about 3.24.
    void sample_centered_binomial(UniformRandomGenerator &generator, std::size_t n, std::int64_t *destination);

    // Uniform residues modulo each prime by rejection sampling.
    void sample_uniform(
        UniformRandomGenerator &generator, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *destination);
} // namespace seal::util
