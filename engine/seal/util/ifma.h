#pragma once

#include "seal/util/defines.h"
#include <cstddef>
#include <cstdint>

// AVX-512 kernels with IFMA (52-bit multiply-add) for moduli below 2^50, and AVX-512F/DQ transforms for
// larger ones. Callers check use_ifma(q) (or avx512_kernels()) first; block lengths are multiples
// of 8 (the NTTs need at least 16).
namespace seal::util::ifma
{
    // floor(w 2^52 / q): the quotient of a 52-bit Shoup multiplication by w < q.
    inline std::uint64_t shoup52_quotient(std::uint64_t w, std::uint64_t q) noexcept
    {
        return static_cast<std::uint64_t>((static_cast<uint128_t>(w) << 52) / q);
    }

    // Constants for reducing values of up to 104 bits modulo q.
    struct Modulus52
    {
        explicit Modulus52(std::uint64_t modulus) noexcept
            : q(modulus), one_quotient(shoup52_quotient(1, modulus)),
              r52(static_cast<std::uint64_t>((uint128_t(1) << 52) % modulus)),
              r52_quotient(shoup52_quotient(r52, modulus))
        {}

        std::uint64_t q;
        std::uint64_t one_quotient; // floor(2^52 / q)
        std::uint64_t r52;          // 2^52 mod q
        std::uint64_t r52_quotient;
    };

    // Forward negacyclic NTT, input below 4q, output in [0, 4q); roots in bit-reversed order.
    void forward_ntt_lazy(
        std::uint64_t *values, std::size_t n, std::uint64_t q, const std::uint64_t *roots,
        const std::uint64_t *root_quotients);

    // Inverse NTT of in (below 2q; it may be values) into values, in [0, 2q), scaled by 1/n: inv_n and the
    // last stage's root times 1/n come with their 52-bit quotients.
    void inverse_ntt_lazy(
        const std::uint64_t *in, std::uint64_t *values, std::size_t n, std::uint64_t q, const std::uint64_t *inv_roots,
        const std::uint64_t *inv_root_quotients, std::uint64_t inv_n, std::uint64_t inv_n_quotient,
        std::uint64_t scaled_root, std::uint64_t scaled_root_quotient);

    // Forward NTT of the digits (below 2^52, from another prime) lifted to q as centred values:
    // (x mod q) + q - (x > half ? shift : 0). Output in [0, 4q).
    void lift_centered_forward_ntt_lazy(
        const std::uint64_t *digits, std::uint64_t *values, std::size_t n, const Modulus52 &m, std::uint64_t half,
        std::uint64_t shift, const std::uint64_t *roots, const std::uint64_t *root_quotients);

    // The same transforms for 50- to 61-bit moduli on AVX-512F/DQ, with 64-bit Shoup quotients
    // floor(w 2^64 / q); inputs and outputs as above.
    void forward_ntt_lazy64(
        std::uint64_t *values, std::size_t n, std::uint64_t q, const std::uint64_t *roots,
        const std::uint64_t *root_quotients);
    void inverse_ntt_lazy64(
        const std::uint64_t *in, std::uint64_t *values, std::size_t n, std::uint64_t q, const std::uint64_t *inv_roots,
        const std::uint64_t *inv_root_quotients, std::uint64_t inv_n, std::uint64_t inv_n_quotient,
        std::uint64_t scaled_root, std::uint64_t scaled_root_quotient);

    // Values below 4q (or 2q) brought into [0, q); any q below 2^62.
    void reduce_from_4q(std::uint64_t *values, std::size_t n, std::uint64_t q);
    void reduce_from_2q(std::uint64_t *values, std::size_t n, std::uint64_t q);

    // Element-wise modular arithmetic on inputs in [0, q); any q below 2^63.
    void add_mod(const std::uint64_t *a, const std::uint64_t *b, std::size_t n, std::uint64_t q, std::uint64_t *out);
    void sub_mod(const std::uint64_t *a, const std::uint64_t *b, std::size_t n, std::uint64_t q, std::uint64_t *out);
    void negate_mod(const std::uint64_t *a, std::size_t n, std::uint64_t q, std::uint64_t *out);
    // The same with one word w < q in place of b.
    void add_scalar_mod(const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t q, std::uint64_t *out);
    void sub_scalar_mod(const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t q, std::uint64_t *out);

    // out = a b mod q, and out = a b + c mod q; a, b, c in [0, q).
    void multiply_mod(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus52 &m, std::uint64_t *out);
    void multiply_add_mod(
        const std::uint64_t *a, const std::uint64_t *b, const std::uint64_t *c, std::size_t n, const Modulus52 &m,
        std::uint64_t *out);

    // The three products of two size-2 ciphertexts: a0 b0, a0 b1 + a1 b0, a1 b1.
    void multiply_pair(
        const std::uint64_t *a0, const std::uint64_t *a1, const std::uint64_t *b0, const std::uint64_t *b1,
        std::size_t n, const Modulus52 &m, std::uint64_t *c0, std::uint64_t *c1, std::uint64_t *c2);

    // o0 = sum_j x_j k0_j, o1 = sum_j x_j k1_j modulo q; x_j below 4q, keys below q.
    void inner_product_pair(
        const std::uint64_t *const *x, const std::uint64_t *const *k0, const std::uint64_t *const *k1,
        std::size_t terms, std::size_t n, const Modulus52 &m, std::uint64_t *o0, std::uint64_t *o1);

    // Terms sum_constant_products adds between two reductions: the low halves stay within 64 bits and the
    // high halves with their carries within 52.
    std::size_t constant_sum_terms_per_reduction(std::uint64_t q);

    // out[o][k] = sum over j < terms of x_j[k] weights[o * terms + j] mod q for o < outputs and k < n (a
    // multiple of 16); x and weights below q, x packed as avx2::sum_constant_products takes it.
    void sum_constant_products(
        const std::uint64_t *packed, std::size_t terms, const std::uint64_t *weights, std::size_t outputs,
        std::size_t n, const Modulus52 &m, std::uint64_t *const *out);

    // out = a w mod q for a below 2^52 and a fixed w < q.
    void multiply_scalar_mod(
        const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t q, std::uint64_t *out);

    // out = (a mod q) + addend, for a below 2^52; the result is below 2q + addend.
    void reduce_lazy_add(
        const std::uint64_t *a, std::size_t n, const Modulus52 &m, std::uint64_t addend, std::uint64_t *out);

    // out = (a - t) w + c mod q for a and c below q (c may be null: no addend) and t below 4q.
    void sub_multiply_scalar_add_mod(
        const std::uint64_t *a, const std::uint64_t *t, const std::uint64_t *c, std::size_t n, std::uint64_t w,
        std::uint64_t q, std::uint64_t *out);

    // Residues of signed values of magnitude below q: v, or v + q for negative v.
    void small_signed_to_residues(const std::int64_t *values, std::size_t n, std::uint64_t q, std::uint64_t *out);

    // Residues of integral doubles of magnitude below 2^52 (q below 2^50).
    void integral_doubles_to_residues(const double *values, std::size_t n, const Modulus52 &m, std::uint64_t *out);

    // Centred integers from residues (block i modulo moduli[i]) as doubles, through balanced mixed-radix
    // digits; prefix[i * count + j] = (q_0 ... q_{j-1}) mod q_i for j < i, inv_prefix[i] its inverse for j = i,
    // each with its 52-bit quotient. Requires count <= 64.
    void compose_centered_to_double(
        const std::uint64_t *data, std::size_t n, std::size_t count, const std::uint64_t *moduli,
        const std::uint64_t *prefix, const std::uint64_t *prefix_quotients, const std::uint64_t *inv_prefix,
        const std::uint64_t *inv_prefix_quotients, double *destination);
} // namespace seal::util::ifma
