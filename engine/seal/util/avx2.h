#pragma once

#include "seal/util/uintarithsmallmod.h"
#include <cstddef>
#include <cstdint>
#include <vector>

// AVX2 + FMA kernels for prime moduli q below 2^50 (avx2_modulus_bound), in double-precision arithmetic.
// Callers check NTTTables::has_avx2_tables() with avx2_kernels() first; transforms take at least 16
// coefficients.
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
// - Reduction x - round(x fl(1/q)) q for |x| < 2^52 lies within q/2 + |x| 2^-53 < (q + 1)/2 of zero: it is
//   the balanced residue in [-(q-1)/2, (q-1)/2], the same one for every x of the class. Adding q when it is
//   negative gives the residue in [0, q), the scalar path's value.
//
// Transforms keep values signed and lazy: a forward butterfly's outputs grow by at most 5q/8 over its
// unmultiplied input, an inverse butterfly's sum doubles. make_transform_tables follows these bounds
// stage by stage from the input ranges of ntt.h (forward below 4q, inverse below 2q) and marks the stages
// whose unmultiplied input (forward) or sum (inverse) must be reduced first so that every value stays below
// 2^52; the forward's last stage also keeps its outputs within 2q, which map to [0, 4q). For a 40-bit prime
// no stage reduces before the last; just below 2^50, about one forward stage in five and every second
// inverse stage do. Reduced outputs are the unique residues in [0, q), equal word for word to the scalar
// path's; lazy outputs are within the ranges ntt.h states and equal to the scalar ones modulo q.
//
// Memory: the transform tables hold the root powers and inverse root powers as centred doubles with their
// quotients, 32 bytes a coefficient: 512 KiB per prime at n = 16384, beside the scalar tables' 32 bytes
// (operands and 64-bit quotients). They are built only on CPUs with AVX2 and FMA.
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

} // namespace seal::util::avx2
