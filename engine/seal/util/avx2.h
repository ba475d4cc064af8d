#pragma once

#include "seal/util/uintarithsmallmod.h"
#include <cstddef>
#include <cstdint>
#include <vector>

// AVX2 + FMA kernels for prime moduli q below 2^50 (avx2_modulus_bound), in double-precision arithmetic.
// Callers check use_avx2(q, n) (transforms: NTTTables::has_avx2_tables() with avx2_kernels()) first;
// element-wise blocks are multiples of 4 words, transforms at least 16.
//
// Why the results are exact. Every value is an integer held in a double, of magnitude at most 2^53, so it is
// exact, and words below 2^52 convert both ways exactly through the bits of 2^52 + x. Three operations
// carry all the modular arithmetic:
//
// - The exact product. For integers a, b, h = fl(a b) and l = fma(a, b, -h) give a b = h + l exactly (the
//   error of a rounded product is representable), with |l| <= ulp(h) / 2.
// - Rounding to an integer. fma(a, b, 1.5 2^52) - 1.5 2^52 is the integer nearest to the exact a b when
//   |a b| < 2^51: the sum lies in [2^52, 2^53), where doubles are the integers, and is rounded once.
// - The remainder. With c an integer near a b / q, r = fma(-c, q, h) + l = a b - c q: the exact value of
//   h - c q is r - l, an integer of magnitude below 2^53 whenever |r| and |l| are below 2^52, so the fma
//   returns it unrounded, and the sum with l is exact for the same reason.
//
// What is left is the size of r, from how far c is from a b / q:
//
// - Shoup products (a fixed factor w: roots, constants). Tables hold w centred in (-q/2, q/2) and w' =
//   fl(w / q), |w / q - w'| <= 2^-55 (half an ulp below 1/2). c = round(y w') for |y| < 2^52 (so
//   |y w'| < 2^51) is within 1/2 + |y| 2^-55 of y w / q: |r| <= q/2 + q |y| 2^-55 < 5q/8.
// - General products a b with |a b / q| < 2^51: c = round(h fl(1/q)) is within 1/2 + |a b / q| 2^-52 (two
//   roundings) of a b / q. For a, b in [0, q) that is below 3/4, so |r| < 3q/4; for |a| <= 2q and b in
//   [0, q) (a lazy transform output, centred, times a key), |r| <= q.
// - Reduction x - round(x fl(1/q)) q lies within q/2 + |x| 2^-53 of zero. For |x| < 2^52 that is below
//   (q + 1)/2: the balanced residue in [-(q-1)/2, (q-1)/2], the same for every x of the class, and adding q
//   when it is negative gives the residue in [0, q), the scalar path's value. For |x| <= 2^53 it is within
//   (q + 1)/2.
//
// Sums of remainders stay exact while they stay within 2^53: the key-switching inner products reduce their
// sums after every 7 terms (each within q, on a sum within (q + 1)/2), the decoder's mixed-radix partial
// sums after every 4 (each within 9q/16: the difference they enter stays below 4q, a Shoup input).
//
// Transforms keep values signed and lazy: a forward butterfly's outputs grow by at most 5q/8 over its
// unmultiplied input, an inverse butterfly's sum doubles. make_transform_tables follows these bounds
// stage by stage from the input ranges of ntt.h (forward below 4q, inverse below 2q) and marks the stages
// whose unmultiplied input (forward) or sum (inverse) must be reduced first so that every value stays below
// 2^52; the forward's last stage also keeps its outputs within 2q, which map to [0, 4q). For a 40-bit prime
// the forward transform reduces only in its last stage and the inverse at most once; just below 2^50, about
// one forward stage in five and every second inverse stage reduce. Reduced outputs are the unique residues
// in [0, q), equal word for word to the scalar path's; lazy outputs are within the ranges ntt.h states and
// equal to the scalar ones modulo q.
//
// All of it assumes rounding to nearest: the kernels and the tables' making set it for their duration when the
// caller's thread is in another mode (fesetround), and put the caller's mode back.
//
// The encoder's FFT and the decoder's Horner steps take no FMA: the same operations in the same order as the
// scalar path (the engine builds with -ffp-contract=off), so the same doubles.
//
// Memory: the transform tables hold the root powers and inverse root powers as centred doubles with their
// quotients, 32 bytes a coefficient: 512 KiB per prime at n = 16384, beside the scalar tables' 32 bytes
// (operands and 64-bit quotients). They are built only on CPUs with AVX2 and FMA; the decoder's constants
// take 16 (count^2 + 2 count) bytes per level of count primes.
namespace seal::util::avx2
{
    // The double tables of the transforms modulo one prime, n coefficients.
    struct TransformTables
    {
        // Roots, their quotients, inverse roots, their quotients: four blocks of n, bit-reversed order as in the
        // scalar tables; empty when the prime or the size has no AVX2 transforms.
        std::vector<double> roots;
        double inv_n = 0, inv_n_quotient = 0, scaled_root = 0, scaled_root_quotient = 0;
        // Bit s: stage s (from the first) reduces its unmultiplied input (forward) or its sum (inverse).
        std::uint32_t forward_reductions = 0, inverse_reductions = 0;
    };

    // Tables for a prime q below 2^50 and n = 2^log_n >= 16 from the scalar tables' operands (bit-reversed
    // roots, inverse roots, 1/n and the inverse's last root times 1/n).
    TransformTables make_transform_tables(
        std::uint64_t q, int log_n, const MultiplyUIntModOperand *roots, const MultiplyUIntModOperand *inv_roots,
        std::uint64_t inv_n, std::uint64_t scaled_root);

    // The stages that reduce, bit s for stage s, as make_transform_tables sets them.
    std::uint32_t forward_reduction_stages(std::uint64_t q, int log_n);
    std::uint32_t inverse_reduction_stages(std::uint64_t q, int log_n);

    // Forward negacyclic NTT in place: input below 4q, output in [0, 4q), or in [0, q) when reduced.
    void forward_ntt(std::uint64_t *values, std::size_t n, std::uint64_t q, const TransformTables &tables, bool reduced);

    // Inverse NTT of in (below 2q; it may be values) into values: output in [0, 2q), or in [0, q) when reduced.
    void inverse_ntt(
        const std::uint64_t *in, std::uint64_t *values, std::size_t n, std::uint64_t q, const TransformTables &tables,
        bool reduced);

    // Forward NTT of digits in [0, digit_modulus), digit_modulus below 2^50 another prime, lifted to q as the
    // centred values digit - (digit > digit_modulus / 2 ? digit_modulus : 0). Output in [0, 4q).
    void lift_centered_forward_ntt_lazy(
        const std::uint64_t *digits, std::uint64_t digit_modulus, std::uint64_t *values, std::size_t n, std::uint64_t q,
        const TransformTables &tables);

    // Forward NTT of (in + offset) mod q for in + offset below 2^52. Output in [0, 4q).
    void offset_forward_ntt_lazy(
        const std::uint64_t *in, std::uint64_t offset, std::uint64_t *values, std::size_t n, std::uint64_t q,
        const TransformTables &tables);

    // out = (a - t) w + c mod q for a and c in [0, q) (c may be null: no addend), t below 4q and w < q.
    void sub_multiply_scalar_add_mod(
        const std::uint64_t *a, const std::uint64_t *t, const std::uint64_t *c, std::size_t n, std::uint64_t w,
        std::uint64_t q, std::uint64_t *out);

    // out = a b mod q and out = a b + c mod q; a, b, c in [0, q).
    void multiply_mod(const std::uint64_t *a, const std::uint64_t *b, std::size_t n, std::uint64_t q, std::uint64_t *out);
    // out = a w mod q for a in [0, q) and one word w < q.
    void multiply_scalar_mod(const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t q, std::uint64_t *out);
    void multiply_add_mod(
        const std::uint64_t *a, const std::uint64_t *b, const std::uint64_t *c, std::size_t n, std::uint64_t q,
        std::uint64_t *out);

    // The three products of two size-2 ciphertexts: a0 b0, a0 b1 + a1 b0, a1 b1; inputs in [0, q).
    void multiply_pair(
        const std::uint64_t *a0, const std::uint64_t *a1, const std::uint64_t *b0, const std::uint64_t *b1,
        std::size_t n, std::uint64_t q, std::uint64_t *c0, std::uint64_t *c1, std::uint64_t *c2);

    // o0 = sum_j x_j k0_j, o1 = sum_j x_j k1_j modulo q; x_j below 4q, keys below q.
    void inner_product_pair(
        const std::uint64_t *const *x, const std::uint64_t *const *k0, const std::uint64_t *const *k1,
        std::size_t terms, std::size_t n, std::uint64_t q, std::uint64_t *out0, std::uint64_t *out1);

    // Terms sum_ciphertext_products adds between two reductions: the middle sum takes two products a term, each
    // within 3q/4 of zero, and a reduced sum plus that many pairs stays within 2^53.
    std::size_t ciphertext_sum_terms_per_reduction(std::uint64_t q);

    // Sums of ciphertext products (seal/ciphertextproductsums.h): over terms j, d0 = sum a0_j b0_j,
    // d1 = sum a0_j b1_j + a1_j b0_j, d2 = sum a1_j b1_j modulo q; words in [0, q), n a multiple of 4.
    void sum_ciphertext_products(
        const std::uint64_t *const *a0, const std::uint64_t *const *a1, const std::uint64_t *const *b0,
        const std::uint64_t *const *b1, std::size_t terms, std::size_t n, std::uint64_t q, std::uint64_t *d0,
        std::uint64_t *d1, std::uint64_t *d2);

    // Terms sum_ciphertext_products_small adds in 64-bit integer lanes between two reductions modulo q below 2^32:
    // a residue plus that many pairs of products below (q - 1)^2 stays below 2^64.
    std::size_t ciphertext_sum_small_terms_per_reduction(std::uint64_t q);

    // sum_ciphertext_products for q below 2^32 with exact integer products (fewer operations a term where
    // ciphertext_sum_small_terms_per_reduction is large).
    void sum_ciphertext_products_small(
        const std::uint64_t *const *a0, const std::uint64_t *const *a1, const std::uint64_t *const *b0,
        const std::uint64_t *const *b1, std::size_t terms, std::size_t n, std::uint64_t q, std::uint64_t *d0,
        std::uint64_t *d1, std::uint64_t *d2);

    // Sums of constant products (seal/constantproductsums.h). The weights as centred doubles w and fl(w / q), from
    // words below q.
    void centred_factors(
        const std::uint64_t *words, std::size_t count, std::uint64_t q, double *factors, double *quotients);

    // Terms sum_constant_products adds between two reductions: each Shoup product is within
    // shoup_product_bound of zero, and a reduced sum plus that many of them stays within 2^53.
    std::size_t constant_sum_terms_per_reduction(std::uint64_t q);

    // out[o][k] = sum over j < terms of x_j[k] w(o, j) mod q for o < outputs and k < n (a multiple of 16); x
    // below q and packed by groups of 16 words, x_j[k] at packed[(k / 16) 16 terms + 16 j + k % 16] (every
    // term's words of a group side by side: the kernels read them in order); w(o, j) from centred_factors at
    // factors[o * terms + j] and quotients[o * terms + j].
    void sum_constant_products(
        const std::uint64_t *packed, std::size_t terms, const double *factors, const double *quotients,
        std::size_t outputs, std::size_t n, std::uint64_t q, std::uint64_t *const *out);

    // Terms a sum of constant products modulo q below 2^32 adds in 64-bit integer lanes between two
    // reductions: a residue plus that many products below (q - 1)^2 stays below 2^64.
    std::size_t constant_sum_small_terms_per_reduction(std::uint64_t q);

    // sum_constant_products for q below 2^32 with exact integer products (fewer operations a term where
    // constant_sum_small_terms_per_reduction is large): the weights as words below q, weights[o * terms + j].
    void sum_constant_products_small(
        const std::uint64_t *packed, std::size_t terms, const std::uint64_t *weights, std::size_t outputs,
        std::size_t n, std::uint64_t q, std::uint64_t *const *out);

    // Residues in [0, q) of integral doubles of magnitude below 2^52.
    void integral_doubles_to_residues(const double *values, std::size_t n, std::uint64_t q, std::uint64_t *out);

    // The constants of compose_centered_to_double for count primes below 2^50.
    struct ComposeTables
    {
        std::size_t count = 0;
        // Per prime i: q_i, fl(1/q_i), (q_0 ... q_{i-1})^-1 mod q_i centred and its quotient; then at
        // [i * count + j], j < i, (q_0 ... q_{j-1}) mod q_i centred and its quotient.
        std::vector<double> moduli, inverses, inv_prefix, inv_prefix_quotients, prefix, prefix_quotients;
    };

    ComposeTables make_compose_tables(
        const std::uint64_t *moduli, std::size_t count, const MultiplyUIntModOperand *prefix,
        const MultiplyUIntModOperand *inv_prefix);

    // Centred integers from residues (block i modulo prime i) as doubles through balanced mixed-radix digits;
    // the Horner steps are the scalar path's operations in its order, so the doubles are the same.
    void compose_centered_to_double(const std::uint64_t *data, std::size_t n, const ComposeTables &tables, double *out);
} // namespace seal::util::avx2
