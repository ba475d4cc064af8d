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

    void dyadic_product(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result);

    // result += a * b
    void dyadic_product_accumulate(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result);

    // result = a * b + c
    void dyadic_product_add(
        const std::uint64_t *a, const std::uint64_t *b, const std::uint64_t *c, std::size_t n, const Modulus *moduli,
        std::size_t count, std::uint64_t *result);

    // Each block plus, or minus, a per-prime word below its prime.
    void add_poly_scalar(
        const std::uint64_t *a, std::size_t n, const std::uint64_t *scalars, const Modulus *moduli, std::size_t count,
        std::uint64_t *result);

    void sub_poly_scalar(
        const std::uint64_t *a, std::size_t n, const std::uint64_t *scalars, const Modulus *moduli, std::size_t count,
        std::uint64_t *result);

    // Each block times a per-prime scalar.
    void multiply_poly_scalar(
        const std::uint64_t *a, std::size_t n, const MultiplyUIntModOperand *scalars, const Modulus *moduli,
        std::size_t count, std::uint64_t *result);

    // Signed small coefficients to residues modulo each prime.
    void signed_to_rns(
        const std::int64_t *values, std::size_t n, const Modulus *moduli, std::size_t count, std::uint64_t *result);

    // Bound on the magnitude of sampled values (ternary and centred binomial).
    constexpr std::uint64_t small_value_bound = 64;

    // The same for sampled values, of magnitude below small_value_bound.
    void small_signed_to_rns(
        const std::int64_t *values, std::size_t n, const Modulus *moduli, std::size_t count, std::uint64_t *result);

    // Per-thread scratch words; each Tag names one call site so that nested users never share:
    // 0 key switching, 1 noise sampling, 2 Galois permutation, 3 rescaling, 4 public-key encryption,
    // 5 encoding, 6 and 7 decoding.
    template <int Tag, typename T = std::uint64_t>
    T *thread_scratch(std::size_t count)
    {
        thread_local std::vector<T> buffer;
        if (buffer.size() < count)
        {
            buffer.resize(count);
        }
        return buffer.data();
    }

    // Samplers writing signed coefficients.
    void sample_ternary(UniformRandomGenerator &generator, std::size_t n, std::int64_t *destination);

    // Centred binomial with 21 + 21 bits: standard deviation sqrt(10.5), about 3.24.
    void sample_centered_binomial(UniformRandomGenerator &generator, std::size_t n, std::int64_t *destination);

    // Uniform residues modulo each prime by rejection sampling, as SEAL samples them: n * count words drawn at
    // once, each rejected word replaced by the next word of the stream.
    void sample_uniform(
        UniformRandomGenerator &generator, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *destination);
} // namespace seal::util
