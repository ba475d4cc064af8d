/*
 * Does arithmetic modulo q on arrays of 64-bit words in vectors of four lanes: forward and inverse
 * number-theoretic transforms, products, sums of products and the recombination of residues into
 * doubles. The scalar part prepares centred factors with their rounded quotients and works out
 * from worst-case bounds where a reduction is needed; the vector part follows those decisions
 * without testing values again. On the double path, words become signed integral doubles, stay
 * exact through fused multiply-adds and delayed reductions, and go back to words at the end.
 * Tables must therefore be made for the same modulus and length as the call that uses them. Moduli
 * up to 2^32 also have sum kernels that add whole products in integer lanes.
 */
#include "seal/util/avx2.h"
#include "seal/util/simd.h"
#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace seal::util::avx2
{
    namespace
    {
        // The bounds below hold with the default rounding to nearest; a caller's thread in another mode (fesetround)
        // has it for the duration of a kernel or a table's making, and gets its own back after.
        class NearestRounding
        {
        public:
#if defined(__x86_64__)
            // MXCSR belongs to the thread, so the object has to be created and destroyed on the
            // thread that runs the kernel, around all of its floating-point work.
            NearestRounding() noexcept : saved_(_mm_getcsr())
            {
                // Both control bits are zero for rounding to nearest, so in the default mode the
                // register is read once and not written at all.
                if ((saved_ & rounding_control) != 0)
                {
                    // Clears only the two rounding bits; the exception masks and the other mode
                    // bits of the caller stay in force during the kernel.
                    _mm_setcsr(saved_ & ~rounding_control);
                }
            }

            // Runs on an exception too, so a throw from the bound checks while tables are made
            // still gives the caller its mode back.
            ~NearestRounding()
            {
                if ((saved_ & rounding_control) != 0)
                {
                    // Writes back the whole saved word, not just the rounding bits, so the status
                    // flags also return to what they were at construction.
                    _mm_setcsr(saved_);
                }
            }

            // A copy would restore the register a second time, at a moment unrelated to the scope
            // that changed it.
            NearestRounding(const NearestRounding &) = delete;
            NearestRounding &operator=(const NearestRounding &) = delete;

        private:
            static constexpr unsigned rounding_control = 0x6000; // MXCSR bits 13-14
            // The register as found at construction; the destructor tests it again to know whether
            // the constructor changed anything.
            unsigned saved_;
#endif
        };

        // Bounds of the exactness argument in avx2.h, as integers.
        constexpr std::uint64_t exact_bound = (std::uint64_t(1) << 52) - 1; // largest value multiplied or reduced

        // Largest |y w - round(y w') q| for |y| <= bound with a centred w.
        std::uint64_t shoup_product_bound(std::uint64_t q, std::uint64_t bound)
        {
            // The rounded quotient leaves at most q / 2. A centred w has |w / q| <= 1/2, so w' is
            // off by at most 2^-55, which over |y| <= bound adds q bound 2^-55. Both parts are
            // floored, and the 1 makes up for the fractions lost. The product q bound can pass 64
            // bits, hence uint128_t. For q = 17 and bound = 34 the result is 8 + 0 + 1 = 9.
            return (q >> 1) + static_cast<std::uint64_t>((static_cast<uint128_t>(q) * bound) >> 55) + 1;
        }

        // Largest balanced residue.
        std::uint64_t reduced_bound(std::uint64_t q)
        {
            return q >> 1;
        }

        // Stops the making of tables instead of letting a transform run with inexact sums. A value
        // equal to the bound passes.
        void check_bound(std::uint64_t value, std::uint64_t bound)
        {
            if (value > bound)
            {
                throw std::logic_error("modulus too large for the AVX2 transforms");
            }
        }

        // A root w < q centred, with fl(w / q).
        std::pair<double, double> centred_factor(std::uint64_t w, std::uint64_t q)
        {
            // Takes the representative nearest to zero, subtracting as integers before the
            // conversion. With q = 17, 8 stays 8, 9 becomes -8 and 16 becomes -1. The halved size
            // is what gives the quotient the 2^-55 error that shoup_product_bound counts on.
            const double centred = (w > (q >> 1)) ? -static_cast<double>(q - w) : static_cast<double>(w);
            // One division, rounded once. It needs rounding to nearest, so a caller holds a
            // NearestRounding before coming here.
            return { centred, centred / static_cast<double>(q) };
        }
    } // namespace

    // Follows the largest possible magnitude through the butterflies x + w y and x - w y, and sets
    // bit s where stage s has to reduce x first. For q = 17 and log_n = 4 the bound goes 34, 43,
    // 52, 61; the last stage would give 70, above its limit of 33, so x is reduced to 8 there, the
    // final bound is 17 and the mask is 8.
    std::uint32_t forward_reduction_stages(std::uint64_t q, int log_n)
    {
        // Inputs below 4q, centred: |x| <= 2q.
        std::uint64_t bound = 2 * q;
        // One bit per stage, stage 0 being the one with a single block. forward_transform shifts
        // the mask down as it goes and picks its butterflies from it.
        std::uint32_t stages = 0;
        for (int s = 0; s < log_n; ++s)
        {
            // y is as large as x at this point, so the same bound feeds the product. The
            // multiplication brings y close to q / 2 by itself, which is why only x may need a
            // reduction.
            const std::uint64_t product = shoup_product_bound(q, bound);
            // The last stage's outputs stay within 2q - 1, the lazy range once 2q is added.
            const std::uint64_t limit = (s == log_n - 1) ? 2 * q - 1 : exact_bound;
            std::uint64_t unmultiplied = bound;
            // Reductions are put off until the sum would leave the permitted range, since each one
            // costs a multiplication, a rounding and a fused step on half of the values.
            if (bound + product > limit)
            {
                unmultiplied = reduced_bound(q);
                stages |= std::uint32_t(1) << s;
            }
            bound = unmultiplied + product;
            // Even with x reduced the sum may be too large for a big modulus; then no mask can
            // make the stage exact and the function throws.
            check_bound(bound, limit);
        }
        return stages;
    }

    // The counterpart for the inverse butterflies, x + y and w (x - y): bit s tells stage s to
    // reduce its sum. The last stage has no bit, as it multiplies both of its outputs. For q = 17
    // and log_n = 4 the bound goes 17, 34, 68, 136, no reduction is needed and the mask is 0.
    std::uint32_t inverse_reduction_stages(std::uint64_t q, int log_n)
    {
        // Inputs below 2q, centred: |x| <= q.
        std::uint64_t bound = q;
        std::uint32_t stages = 0;
        for (int s = 0; s + 1 < log_n; ++s)
        {
            // Bounds the difference x - y as well as the sum, so the product's bound on the next
            // lines starts from it.
            const std::uint64_t sum = 2 * bound;
            // The sum is formed before it can be reduced, so it must already be exact at this
            // point.
            check_bound(sum, exact_bound);
            const std::uint64_t product = shoup_product_bound(q, sum);
            std::uint64_t kept_sum = sum;
            // The next stage adds two of these.
            if (2 * std::max(sum, product) > exact_bound)
            {
                // Looks one stage ahead: the sum itself is still exact here, but two values of
                // this size added in the next stage would not be, so it is reduced now.
                kept_sum = reduced_bound(q);
                stages |= std::uint32_t(1) << s;
            }
            // The next stage mixes sums and products, so the larger of the two bounds carries on.
            bound = std::max(kept_sum, product);
        }
        // The last stage multiplies both outputs; their bound must stay below q for the output ranges.
        check_bound(2 * bound, exact_bound);
        // Staying below q is what lets ReducedFromWithinQ finish with one conditional addition,
        // and lets the lazy output v + q stay between 1 and 2q - 1.
        check_bound(shoup_product_bound(q, 2 * bound), q - 1);
        return stages;
    }

    // Converts integer root tables into centred doubles with quotients and adds the two reduction
    // masks. The operands must be below q, and roots and inv_roots must hold n entries each. The
    // two masks throw for a modulus whose bounds cannot be met.
    TransformTables make_transform_tables(
        std::uint64_t q, int log_n, const MultiplyUIntModOperand *roots, const MultiplyUIntModOperand *inv_roots,
        std::uint64_t inv_n, std::uint64_t scaled_root)
    {
        const NearestRounding nearest;
        TransformTables tables;
        const std::size_t n = std::size_t(1) << log_n;
        if (q >= avx2_modulus_bound || n < 16)
        {
            // Returns with no roots filled in. The register passes take two groups of 8 values at
            // once and the inverse starts its middle stages from n / 16 blocks, so 16 is the
            // smallest length they can handle.
            return tables;
        }
        // One allocation holds four runs of n doubles: forward roots, their quotients, inverse
        // roots, their quotients. forward_transform starts at 0 and inverse_transform at 2n, so
        // the order here and the offsets there must change together.
        tables.roots.resize(4 * n);
        double *w = tables.roots.data();
        double *wq = w + n;
        double *inv_w = wq + n;
        double *inv_wq = inv_w + n;
        // The tables keep the order of the input: the stage with m blocks finds the root of block
        // i at index m + i. Entry 0 is converted with the rest, though no stage indexes it.
        for (std::size_t k = 0; k < n; ++k)
        {
            std::tie(w[k], wq[k]) = centred_factor(roots[k].operand, q);
            std::tie(inv_w[k], inv_wq[k]) = centred_factor(inv_roots[k].operand, q);
        }
        // These two serve the last inverse stage, which multiplies the sum by inv_n and the
        // difference by scaled_root. The scaling by 1/n thus costs no pass of its own, and the
        // inverse stages do not read entry 1 of their root table.
        std::tie(tables.inv_n, tables.inv_n_quotient) = centred_factor(inv_n, q);
        std::tie(tables.scaled_root, tables.scaled_root_quotient) = centred_factor(scaled_root, q);
        tables.forward_reductions = forward_reduction_stages(q, log_n);
        tables.inverse_reductions = inverse_reduction_stages(q, log_n);
        return tables;
    }

    // Prepares the mixed-radix conversion of compose_centered_to_double. Row i of prefix holds,
    // modulo q_i, the weights of the earlier digits j < i, and inv_prefix[i] undoes the weight of
    // digit i itself.
    ComposeTables make_compose_tables(
        const std::uint64_t *moduli, std::size_t count, const MultiplyUIntModOperand *prefix,
        const MultiplyUIntModOperand *inv_prefix)
    {
        const NearestRounding nearest;
        ComposeTables tables;
        tables.count = count;
        // Square, row by row, with only the part below the diagonal filled; the rest stays zero
        // and is not read.
        tables.prefix.resize(count * count);
        tables.prefix_quotients.resize(count * count);
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::uint64_t q = moduli[i];
            tables.moduli.push_back(static_cast<double>(q));
            // Stored so that the kernel can build its Modulus from two doubles, without a division
            // for each modulus in each block of four values.
            tables.inverses.push_back(1.0 / static_cast<double>(q));
            // Row i is reduced modulo q_i, so the inverse and the weights of this row are all
            // centred with that same q.
            const auto [inv, inv_quotient] = centred_factor(inv_prefix[i].operand, q);
            tables.inv_prefix.push_back(inv);
            tables.inv_prefix_quotients.push_back(inv_quotient);
            for (std::size_t j = 0; j < i; ++j)
            {
                std::tie(tables.prefix[i * count + j], tables.prefix_quotients[i * count + j]) =
                    centred_factor(prefix[i * count + j].operand, q);
            }
        }
        return tables;
    }

    // Puts words below q into the paired form, factor and quotient, that sum_constant_products
    // reads. The two outputs need room for count doubles each.
    void centred_factors(
        const std::uint64_t *words, std::size_t count, std::uint64_t q, double *factors, double *quotients)
    {
        const NearestRounding nearest;
        for (std::size_t i = 0; i < count; ++i)
        {
            std::tie(factors[i], quotients[i]) = centred_factor(words[i], q);
        }
    }

    // Tells how many Shoup products of words below q can be added to a reduced sum before the next
    // reduction. For q = 2^50 a product is within 17 * 2^45 and the room left is 240 * 2^45, which
    // gives 14 terms.
    std::size_t constant_sum_terms_per_reduction(std::uint64_t q)
    {
        // A reduced sum is within (q + 1) / 2; the sum stays exact and reducible within 2^53.
        const std::uint64_t limit = std::uint64_t(1) << 53;
        const std::uint64_t product = shoup_product_bound(q, q - 1);
        return static_cast<std::size_t>((limit - (q + 1) / 2) / product);
    }

    std::size_t constant_sum_small_terms_per_reduction(std::uint64_t q)
    {
        // The integer kernels multiply the low 32 bits of each lane, so residues have to fit
        // there. A larger modulus gets 0, which means that the integer path cannot be used.
        if (q > (std::uint64_t(1) << 32))
        {
            return 0;
        }
        const std::uint64_t square = (q - 1) * (q - 1);
        // After a reduction the sum holds at most q - 1, so that much of the 64-bit range is set
        // aside. For q = 2^31, four products of (2^31 - 1)^2 fit. The maximum with 1 avoids a
        // division by zero when q is 1.
        return static_cast<std::size_t>((~std::uint64_t(0) - (q - 1)) / std::max<std::uint64_t>(square, 1));
    }
} // namespace seal::util::avx2

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>

// Only the functions below use AVX2 and FMA, each compiled for them by its own attribute; the dispatchers call
// them after checking the CPU. The engine builds with -ffp-contract=off: every fma here is written out.
#define VOSTRINE_AVX2_FUNCTION __attribute__((target("avx2,fma")))

namespace seal::util::avx2
{
    namespace
    {
        using vd = __m256d;
        using vi = __m256i;

        // From 2^52 up to 2^53 neighbouring doubles differ by exactly 1, so the low 52 bits of
        // such a double are an integer. The word conversions rest on this.
        constexpr double two_pow_52 = 4503599627370496.0;
        // Lies in the middle of that range, so adding a value of either sign below 2^51 in
        // magnitude stays inside it and rounds to an integer.
        constexpr double rounding_constant = 6755399441055744.0; // 1.5 2^52
        // The bit pattern of the double 2^52: the exponent field set and all 52 fraction bits
        // zero.
        constexpr long long two_pow_52_bits = 0x4330000000000000LL;

        VOSTRINE_AVX2_FUNCTION inline vd splat(double x)
        {
            return _mm256_set1_pd(x);
        }

        // Unaligned accesses, here and in the other load and store helpers, so callers' arrays
        // need no particular alignment.
        VOSTRINE_AVX2_FUNCTION inline vd load(const double *p)
        {
            return _mm256_loadu_pd(p);
        }

        VOSTRINE_AVX2_FUNCTION inline void store(double *p, vd v)
        {
            _mm256_storeu_pd(p, v);
        }

        VOSTRINE_AVX2_FUNCTION inline vi load_words(const std::uint64_t *p)
        {
            return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        }

        VOSTRINE_AVX2_FUNCTION inline void store_words(std::uint64_t *p, vi v)
        {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
        }

        // Words below 2^52 as the doubles x - offset; shifted = 2^52 + offset.
        VOSTRINE_AVX2_FUNCTION inline vd words_to_doubles(vi x, vd shifted)
        {
            // The OR places x in the fraction bits of 2^52, which makes the double 2^52 + x; the
            // subtraction then removes 2^52 and the offset together, exactly. With x = 5 and
            // offset 3 the lane becomes 2. A word of 2^52 or more would spill into the exponent
            // bits and give a wrong value.
            return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(x, _mm256_set1_epi64x(two_pow_52_bits))), shifted);
        }

        // Integral doubles v with v + offset in [0, 2^52) as the words v + offset; shifted = 2^52 + offset.
        VOSTRINE_AVX2_FUNCTION inline vi doubles_to_words(vd v, vd shifted)
        {
            // The reverse step: the addition moves v + offset into the fraction bits and the XOR
            // clears the exponent. With v = -3 and offset 34 the word is 31. A negative zero comes
            // out as the word 0 when the offset is 0.
            return _mm256_xor_si256(_mm256_castpd_si256(_mm256_add_pd(v, shifted)), _mm256_set1_epi64x(two_pow_52_bits));
        }

        // The constants of one modulus in registers.
        struct Modulus
        {
            // Divides once per kernel call; inside the loops every quotient is a multiplication by
            // this rounded inverse.
            VOSTRINE_AVX2_FUNCTION explicit Modulus(std::uint64_t modulus)
                : Modulus(static_cast<double>(modulus), 1.0 / static_cast<double>(modulus))
            {}

            VOSTRINE_AVX2_FUNCTION Modulus(double modulus, double modulus_inverse)
                : q(splat(modulus)), inverse(splat(modulus_inverse)), rounding(splat(rounding_constant))
            {}

            // The inverse is only fl(1 / q), so a rounded quotient may be off near a half; the
            // ranges given for multiply and reduce already allow for that.
            vd q, inverse, rounding;
        };

        // The integer nearest to the exact a b, |a b| < 2^51.
        VOSTRINE_AVX2_FUNCTION inline vd round_product(vd a, vd b, vd rounding)
        {
            // The fused step rounds the exact a b plus the constant once, to an integer, and the
            // subtraction takes the constant away again. For a b = 2.6 the result is 3. The two
            // steps must stay in this order: cancelling the constant would leave a b unrounded.
            return _mm256_sub_pd(_mm256_fmadd_pd(a, b, rounding), rounding);
        }

        // h + l - c q exactly, for h + l the exact product.
        VOSTRINE_AVX2_FUNCTION inline vd remainder(vd h, vd l, vd c, vd q)
        {
            // h and c q nearly cancel, so the small l still counts when it is added afterwards.
            // Adding l to h first would round straight back to h and lose it.
            return _mm256_add_pd(_mm256_fnmadd_pd(c, q, h), l);
        }

        // y w mod q in (-5q/8, 5q/8) for |y| < 2^52, w centred and wq = fl(w / q).
        VOSTRINE_AVX2_FUNCTION inline vd shoup_multiply(vd y, vd w, vd wq, const Modulus &m)
        {
            // h is the rounded product and l its exact rounding error, so that h + l equals y w
            // though the product has up to about twice as many bits as a double holds.
            const vd h = _mm256_mul_pd(y, w);
            const vd l = _mm256_fmsub_pd(y, w, h);
            // The quotient comes from the precomputed wq, not from h. With q = 17, w = 16 centred
            // to -1 and y = 40: y wq is about -2.35, c = -2, and -40 + 34 = -6, which is 640 mod
            // 17 = 11 less 17.
            return remainder(h, l, round_product(y, wq, m.rounding), m.q);
        }

        // a b mod q for |a b / q| below 2^51: within q / 2 + |a b / q| 2^-52 q of zero.
        VOSTRINE_AVX2_FUNCTION inline vd multiply(vd a, vd b, const Modulus &m)
        {
            // For two varying operands, where no quotient of b is at hand. With a = 10, b = 15 and
            // q = 17: h = 150, c = round(8.82) = 9 and the result is -3, which a conditional
            // addition of q turns into 14.
            const vd h = _mm256_mul_pd(a, b);
            const vd l = _mm256_fmsub_pd(a, b, h);
            return remainder(h, l, round_product(h, m.inverse, m.rounding), m.q);
        }

        // The balanced residue of x, in [-(q-1)/2, (q-1)/2], for |x| < 2^52; within (q+1)/2 for |x| <= 2^53.
        VOSTRINE_AVX2_FUNCTION inline vd reduce(vd x, const Modulus &m)
        {
            // One fused step suffices, since x is already exact and there is no low part to add.
            // With x = 30 and q = 17, c = round(1.76) = 2 and the result is -4.
            return _mm256_fnmadd_pd(round_product(x, m.inverse, m.rounding), m.q, x);
        }

        // x + q where x < 0: (-q, q) to [0, q). A compare, not the sign bit: -0 stays 0.
        VOSTRINE_AVX2_FUNCTION inline vd add_q_if_negative(vd x, vd q)
        {
            return _mm256_add_pd(x, _mm256_and_pd(_mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ), q));
        }

        // x - q where x >= q.
        VOSTRINE_AVX2_FUNCTION inline vd sub_q_if_at_least(vd x, vd q)
        {
            return _mm256_sub_pd(x, _mm256_and_pd(_mm256_cmp_pd(x, q, _CMP_GE_OQ), q));
        }

        // The residue in [0, q) of |x| < 2^52, as words.
        VOSTRINE_AVX2_FUNCTION inline vi residue_words(vd x, const Modulus &m)
        {
            // The general way out of the signed form: reduce, lift the negative half by q,
            // convert. With q = 17, x = 30 goes to -4 and then to the word 13.
            return doubles_to_words(add_q_if_negative(reduce(x, m), m.q), splat(two_pow_52));
        }

        VOSTRINE_AVX2_FUNCTION inline vd broadcast(const double *p)
        {
            return _mm256_broadcast_sd(p);
        }

        // p[0], p[0], p[1], p[1].
        VOSTRINE_AVX2_FUNCTION inline vd broadcast_pairs(const double *p)
        {
            // The 128-bit broadcast gives p[0], p[1], p[0], p[1]; the control bits then pick the
            // low element twice in the lower half and the high element twice in the upper half.
            return _mm256_permute_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d *>(p)), 0b1100);
        }

        // A root and its quotient.
        struct Factor
        {
            // w is centred, within q / 2 of zero, and wq is its rounded quotient by q;
            // shoup_multiply needs both, made for the same modulus.
            vd w, wq;
        };

        VOSTRINE_AVX2_FUNCTION inline Factor broadcast_factor(const double *w, const double *wq, std::size_t k)
        {
            return { broadcast(w + k), broadcast(wq + k) };
        }

        // Harvey's butterflies in signed form. Forward: x + w y, x - w y; Reduce first brings x to its balanced
        // residue.
        template <bool Reduce>
        VOSTRINE_AVX2_FUNCTION inline void forward_butterfly(vd &x, vd &y, const Factor &f, const Modulus &m)
        {
            if constexpr (Reduce)
            {
                // Only x is brought down. y needs no reduction of its own, because the
                // multiplication below already returns it near q / 2.
                x = reduce(x, m);
            }
            const vd t = shoup_multiply(y, f.w, f.wq, m);
            // y is written first because both outputs need the old x.
            y = _mm256_sub_pd(x, t);
            x = _mm256_add_pd(x, t);
        }

        // Inverse: x + y (reduced when Reduce), w (x - y).
        template <bool Reduce>
        VOSTRINE_AVX2_FUNCTION inline void inverse_butterfly(vd &x, vd &y, const Factor &f, const Modulus &m)
        {
            // Kept aside, as y is overwritten below while the difference still needs both old
            // values.
            vd sum = _mm256_add_pd(x, y);
            if constexpr (Reduce)
            {
                sum = reduce(sum, m);
            }
            // The difference may be as large as the sum but is never reduced first: shoup_multiply
            // takes any value below 2^52 and brings it near q / 2.
            y = shoup_multiply(_mm256_sub_pd(x, y), f.w, f.wq, m);
            x = sum;
        }

        // Being constexpr, it can turn one bit of a mask constant into the template argument that
        // switches a stage's reduction.
        constexpr bool bit(unsigned mask, int s)
        {
            return ((mask >> s) & 1u) != 0;
        }

        // Calls f with the constant std::integral_constant<unsigned, mask> for mask below 2^Bits.
        template <int Bits, unsigned K = 0, typename F>
        inline void with_constant_mask(unsigned mask, F &&f)
        {
            // Compares the runtime mask with K = 0, 1, 2 and so on until it matches, then calls f
            // once with that constant. Each reduction pattern so gets its own instantiation and
            // the loops inside have no branch on it. For Bits = 2 and mask = 2 the third level
            // makes the call. The last K is taken without a test, so callers cut the mask to Bits
            // bits.
            if constexpr (K + 1 < (1u << Bits))
            {
                if (mask != K)
                {
                    with_constant_mask<Bits, K + 1>(mask, f);
                    return;
                }
            }
            f(std::integral_constant<unsigned, K>{});
        }

        // Sources of a transform's first pass: value k as a centred double.
        struct Doubles
        {
            // Used by the forward passes after the first, when the array already holds doubles.
            VOSTRINE_AVX2_FUNCTION vd operator()(std::size_t k) const
            {
                return load(p + k);
            }

            const double *p;
        };

        // Words below 4q (forward) or 2q (inverse) less 2q or q: |x| <= 2q or q.
        struct CentredWords
        {
            // Conversion and centring are one subtraction, since the offset is part of shifted.
            // Starting from signed values halves the magnitude the stage bounds begin with.
            VOSTRINE_AVX2_FUNCTION vd operator()(std::size_t k) const
            {
                return words_to_doubles(load_words(p + k), shifted);
            }

            const std::uint64_t *p;
            // 2^52 + 2q for the forward transform and 2^52 + q for the inverse; the lazy sinks
            // reuse the same constant to add the offset back.
            vd shifted;
        };

        // Digits modulo another prime as centred values, reduced modulo q when they would pass 2q.
        template <bool Reduce>
        struct CentredLift
        {
            VOSTRINE_AVX2_FUNCTION vd operator()(std::size_t k) const
            {
                const vd d = words_to_doubles(load_words(p + k), splat(two_pow_52));
                // Digits above half of their modulus become negative, by a mask instead of a
                // branch. With a digit modulus of 17, half is 8: 8 stays 8 and 9 becomes -8.
                const vd v = _mm256_sub_pd(d, _mm256_and_pd(_mm256_cmp_pd(d, half, _CMP_GT_OQ), digit_modulus));
                if constexpr (Reduce)
                {
                    // Needed when half the digit modulus is larger than 2q, the magnitude from
                    // which forward_reduction_stages starts.
                    return reduce(v, *m);
                }
                return v;
            }

            const std::uint64_t *p;
            // half is rounded down, so for an odd digit modulus the lifted values run from -half
            // to half.
            vd half, digit_modulus;
            // Points to the target modulus q, not the digits' one. It is read only when Reduce is
            // set and must outlive the pass.
            const Modulus *m;
        };

        // Words plus an offset, reduced.
        struct OffsetWords
        {
            VOSTRINE_AVX2_FUNCTION vd operator()(std::size_t k) const
            {
                // The offset is added before the reduction, so the transform sees the balanced
                // residue of the sum and not of the word alone. The sum has to stay below 2^52 in
                // magnitude for that.
                return reduce(words_to_doubles(load_words(p + k), shifted), *m);
            }

            const std::uint64_t *p;
            // Subtracting 2^52 - offset is the same as subtracting 2^52 and adding the offset.
            vd shifted; // 2^52 - offset
            const Modulus *m;
        };

        // Outputs of a transform's last pass: lazy (v + offset, offset 2q forward or q inverse) or reduced.
        struct LazyWords
        {
            // Leaves the residue unreduced and only makes it non-negative. Forward outputs within
            // 2q - 1 become words from 1 to 4q - 1, inverse outputs within q - 1 become words from
            // 1 to 2q - 1.
            VOSTRINE_AVX2_FUNCTION void operator()(std::uint64_t *p, vd v) const
            {
                store_words(p, doubles_to_words(v, shifted));
            }

            vd shifted; // 2^52 + offset
        };

        struct ReducedWords
        {
            // A full reduction, needed after the forward transform: its outputs reach 2q - 1 in
            // magnitude, and one addition of q would not bring those into [0, q).
            VOSTRINE_AVX2_FUNCTION void operator()(std::uint64_t *p, vd v) const
            {
                store_words(p, residue_words(v, *m));
            }

            const Modulus *m;
        };

        // Reduced outputs of values within q of zero: adding q to the negative ones is the whole reduction.
        struct ReducedFromWithinQ
        {
            // Relies on the last check in inverse_reduction_stages, which keeps the inverse
            // transform's outputs within q - 1.
            VOSTRINE_AVX2_FUNCTION void operator()(std::uint64_t *p, vd v) const
            {
                store_words(p, doubles_to_words(add_q_if_negative(v, m->q), splat(two_pow_52)));
            }

            const Modulus *m;
        };

        // One forward stage: m blocks of 2t, half length t >= 4, roots m + i.
        template <bool R, typename Source>
        VOSTRINE_AVX2_FUNCTION void forward_stage(
            double *out, const Source &source, std::size_t m, std::size_t t, const double *w, const double *wq,
            const Modulus &mod)
        {
            for (std::size_t i = 0; i < m; ++i)
            {
                const Factor f = broadcast_factor(w, wq, m + i);
                const std::size_t base = 2 * i * t;
                for (std::size_t j = 0; j < t; j += 4)
                {
                    // Both vectors are read before either is stored, at the same positions, so
                    // source and out may be the same array.
                    vd x = source(base + j), y = source(base + t + j);
                    forward_butterfly<R>(x, y, f, mod);
                    store(out + base + j, x);
                    store(out + base + t + j, y);
                }
            }
        }

        // Two forward stages in one pass: half lengths t and t / 2 (t >= 8).
        template <bool R0, bool R1, typename Source>
        VOSTRINE_AVX2_FUNCTION void forward_two_stages(
            double *out, const Source &source, std::size_t m, std::size_t t, const double *w, const double *wq,
            const Modulus &mod)
        {
            // The second stage's half length. A block of 2t values is four runs of this size, and
            // at t = 8 each run is exactly one vector.
            const std::size_t quarter = t >> 1;
            for (std::size_t i = 0; i < m; ++i)
            {
                const Factor f = broadcast_factor(w, wq, m + i);
                // Block i of the stage with m blocks splits into blocks 2i and 2i + 1 of the next,
                // which has 2m blocks, hence the indices 2m + 2i and the one after it.
                const Factor f0 = broadcast_factor(w, wq, 2 * m + 2 * i);
                const Factor f1 = broadcast_factor(w, wq, 2 * m + 2 * i + 1);
                const std::size_t base = 2 * i * t;
                double *p = out + base;
                for (std::size_t j = 0; j < quarter; j += 4)
                {
                    // Taking two stages together reads and writes each value once instead of
                    // twice, which halves the memory traffic of a long transform.
                    vd a = source(base + j), b = source(base + quarter + j);
                    vd c = source(base + 2 * quarter + j), d = source(base + 3 * quarter + j);
                    // The first stage pairs values t apart, a with c and b with d. Both must be
                    // finished before the second stage pairs their results t / 2 apart.
                    forward_butterfly<R0>(a, c, f, mod);
                    forward_butterfly<R0>(b, d, f, mod);
                    forward_butterfly<R1>(a, b, f0, mod);
                    forward_butterfly<R1>(c, d, f1, mod);
                    store(p + j, a);
                    store(p + quarter + j, b);
                    store(p + 2 * quarter + j, c);
                    store(p + 3 * quarter + j, d);
                }
            }
        }

        // Groups of 8 values the register passes take at once: independent chains of dependent butterflies. The
        // smallest transform, of 16 values, has two.
        constexpr std::size_t groups_per_step = 2;

        // The last three forward stages (t = 4, 2, 1) on groups of 8 values, each held in two registers.
        template <bool R0, bool R1, bool R2, typename Sink>
        VOSTRINE_AVX2_FUNCTION void forward_last_three_stages(
            std::uint64_t *values, std::size_t n, const double *w, const double *wq, const Modulus &mod,
            const Sink &sink)
        {
            // The passes before left doubles in the word array; this pass reads them and
            // overwrites them with the final words.
            const double *v = reinterpret_cast<const double *>(values);
            // The numbers of blocks of the three stages, which are also where their roots start in
            // the table. For n = 16 they are 2, 4 and 8.
            const std::size_t m4 = n >> 3, m2 = n >> 2, m1 = n >> 1;
            // n is a power of two of at least 16, so the number of groups is even and no single
            // group is left over.
            for (std::size_t first = 0; first < (n >> 3); first += groups_per_step)
            {
                vd a[groups_per_step], b[groups_per_step];
                // Each stage runs over both groups before the next begins. The groups do not
                // depend on each other, so one can proceed while the other waits for its
                // multiplications.
                for (std::size_t g = 0; g < groups_per_step; ++g)
                {
                    const std::size_t c = first + g;
                    a[g] = load(v + 8 * c);
                    b[g] = load(v + 8 * c + 4);
                    forward_butterfly<R0>(a[g], b[g], broadcast_factor(w, wq, m4 + c), mod);
                }
                for (std::size_t g = 0; g < groups_per_step; ++g)
                {
                    const std::size_t c = first + g;
                    // (0, 1, 4, 5) and (2, 3, 6, 7)
                    vd x = _mm256_permute2f128_pd(a[g], b[g], 0x20), y = _mm256_permute2f128_pd(a[g], b[g], 0x31);
                    // Group c has two blocks of half length 2, each with its own root. The pair
                    // broadcast lines the first root up with lanes 0 and 1 and the second with
                    // lanes 2 and 3, matching positions (0, 1) and (4, 5).
                    forward_butterfly<R1>(
                        x, y, Factor{ broadcast_pairs(w + m2 + 2 * c), broadcast_pairs(wq + m2 + 2 * c) }, mod);
                    // (0, 2, 4, 6) and (1, 3, 5, 7)
                    a[g] = _mm256_unpacklo_pd(x, y);
                    b[g] = _mm256_unpackhi_pd(x, y);
                }
                for (std::size_t g = 0; g < groups_per_step; ++g)
                {
                    const std::size_t c = first + g;
                    // With half length 1 every pair has its own root, so four consecutive roots
                    // are loaded, in the order of the pairs.
                    forward_butterfly<R2>(a[g], b[g], Factor{ load(w + m1 + 4 * c), load(wq + m1 + 4 * c) }, mod);
                    // Undoes the shuffles. From (0, 2, 4, 6) and (1, 3, 5, 7) the unpacking gives
                    // (0, 1, 4, 5) and (2, 3, 6, 7), and the two permutations below give 0 to 3
                    // and 4 to 7.
                    const vd x = _mm256_unpacklo_pd(a[g], b[g]), y = _mm256_unpackhi_pd(a[g], b[g]);
                    sink(values + 8 * c, _mm256_permute2f128_pd(x, y, 0x20));
                    sink(values + 8 * c + 4, _mm256_permute2f128_pd(x, y, 0x31));
                }
            }
        }

        // The forward transform of source into values; sink writes the last pass's outputs.
        template <typename Source, typename Sink>
        VOSTRINE_AVX2_FUNCTION void forward_transform(
            std::uint64_t *values, const Source &source, std::size_t n, const TransformTables &tables,
            const Modulus &mod, const Sink &sink)
        {
            // values is the working storage too: it holds doubles between the first pass and the
            // last one.
            double *v = reinterpret_cast<double *>(values);
            const double *w = tables.roots.data();
            const double *wq = w + n;
            // Bit s belongs to stage s; s below counts the stages already done, so shifting by it
            // brings the next stage's bit to the bottom.
            const unsigned reductions = tables.forward_reductions;
            const int log_n = get_power_of_two(n);
            std::size_t m = 1;
            std::size_t t = n >> 1;
            int s = 0;
            // The stages with t >= 8 number log_n - 3: an odd count starts with one alone (reading the
            // source), then two per pass.
            if ((log_n - 3) % 2 == 1)
            {
                // The first pass has to be the one that reads through source, since only it
                // converts the input. For n = 16 it is the single stage with t = 8, and the last
                // three stages follow directly.
                with_constant_mask<1>(reductions & 1u, [&](auto r) {
                    forward_stage<bit(r, 0)>(v, source, m, t, w, wq, mod);
                });
                m <<= 1;
                t >>= 1;
                s = 1;
            }
            else
            {
                // Here the first pass already covers two stages. For n = 32 it does t = 16 and t =
                // 8, leaves m = 4, t = 4 and s = 2, and the loop below does not run.
                with_constant_mask<2>(reductions & 3u, [&](auto r) {
                    forward_two_stages<bit(r, 0), bit(r, 1)>(v, source, m, t, w, wq, mod);
                });
                m <<= 2;
                t >>= 2;
                s = 2;
            }
            // The parity was settled above, so the loop ends at exactly t = 4, where values in one
            // register start to interact and forward_last_three_stages takes over.
            for (; t >= 8; m <<= 2, t >>= 2, s += 2)
            {
                with_constant_mask<2>((reductions >> s) & 3u, [&](auto r) {
                    forward_two_stages<bit(r, 0), bit(r, 1)>(v, Doubles{ v }, m, t, w, wq, mod);
                });
            }
            // s equals log_n - 3 here, so the three remaining bits belong to half lengths 4, 2 and
            // 1.
            with_constant_mask<3>((reductions >> s) & 7u, [&](auto r) {
                forward_last_three_stages<bit(r, 0), bit(r, 1), bit(r, 2)>(values, n, w, wq, mod, sink);
            });
        }

        // The first three inverse stages (t = 1, 2, 4) on groups of 8 values, each held in two registers.
        template <bool R0, bool R1, bool R2, typename Source>
        VOSTRINE_AVX2_FUNCTION void inverse_first_three_stages(
            double *out, const Source &source, std::size_t n, const double *w, const double *wq, const Modulus &mod)
        {
            // The same positions in the root table as in the forward passes, used in the opposite
            // order: half length 1 first.
            const std::size_t m1 = n >> 1, m2 = n >> 2, m4 = n >> 3;
            for (std::size_t first = 0; first < (n >> 3); first += groups_per_step)
            {
                vd x[groups_per_step], y[groups_per_step];
                for (std::size_t g = 0; g < groups_per_step; ++g)
                {
                    const std::size_t c = first + g;
                    // Both groups of the step are loaded by this loop before the last loop stores
                    // anything, so the input may be the output array.
                    const vd a = source(8 * c), b = source(8 * c + 4);
                    // (0, 1, 4, 5) and (2, 3, 6, 7), then (0, 2, 4, 6) and (1, 3, 5, 7)
                    const vd lo = _mm256_permute2f128_pd(a, b, 0x20), hi = _mm256_permute2f128_pd(a, b, 0x31);
                    // Separates the even positions from the odd ones, so that the neighbours 2i
                    // and 2i + 1 meet in the same lane and take root m1 + i.
                    x[g] = _mm256_unpacklo_pd(lo, hi);
                    y[g] = _mm256_unpackhi_pd(lo, hi);
                    inverse_butterfly<R0>(x[g], y[g], Factor{ load(w + m1 + 4 * c), load(wq + m1 + 4 * c) }, mod);
                }
                for (std::size_t g = 0; g < groups_per_step; ++g)
                {
                    const std::size_t c = first + g;
                    // (0, 1, 4, 5) and (2, 3, 6, 7)
                    const vd e = x[g], o = y[g];
                    // From (0, 2, 4, 6) and (1, 3, 5, 7) back to pairs, so that the next butterfly
                    // joins values two apart.
                    x[g] = _mm256_unpacklo_pd(e, o);
                    y[g] = _mm256_unpackhi_pd(e, o);
                    inverse_butterfly<R1>(
                        x[g], y[g], Factor{ broadcast_pairs(w + m2 + 2 * c), broadcast_pairs(wq + m2 + 2 * c) }, mod);
                }
                for (std::size_t g = 0; g < groups_per_step; ++g)
                {
                    const std::size_t c = first + g;
                    // Restores the natural order, 0 to 3 and 4 to 7. The last butterfly joins
                    // values four apart with one root per group, and the stores need no further
                    // shuffle.
                    vd lo = _mm256_permute2f128_pd(x[g], y[g], 0x20), hi = _mm256_permute2f128_pd(x[g], y[g], 0x31);
                    inverse_butterfly<R2>(lo, hi, broadcast_factor(w, wq, m4 + c), mod);
                    store(out + 8 * c, lo);
                    store(out + 8 * c + 4, hi);
                }
            }
        }

        // One inverse stage: m blocks of 2t, half length t >= 4, roots m + i.
        template <bool R>
        VOSTRINE_AVX2_FUNCTION void inverse_stage(
            double *v, std::size_t m, std::size_t t, const double *w, const double *wq, const Modulus &mod)
        {
            for (std::size_t i = 0; i < m; ++i)
            {
                const Factor f = broadcast_factor(w, wq, m + i);
                double *x = v + 2 * i * t;
                for (std::size_t j = 0; j < t; j += 4)
                {
                    // Works in place on doubles. The input words were converted by
                    // inverse_first_three_stages, so no source is needed here.
                    vd a = load(x + j), b = load(x + t + j);
                    inverse_butterfly<R>(a, b, f, mod);
                    store(x + j, a);
                    store(x + t + j, b);
                }
            }
        }

        // Two inverse stages in one pass: half lengths t and 2t (t >= 4), m blocks of 2t before it.
        template <bool R0, bool R1>
        VOSTRINE_AVX2_FUNCTION void inverse_two_stages(
            double *v, std::size_t m, std::size_t t, const double *w, const double *wq, const Modulus &mod)
        {
            // Two neighbouring blocks of this stage merge into one of the next, so the loop runs
            // over m / 2 merged blocks of 4t values.
            for (std::size_t i = 0; i < (m >> 1); ++i)
            {
                // f0 and f1 are the roots of the two blocks to be merged; f is the root of the
                // merged block, from the stage with m / 2 blocks.
                const Factor f0 = broadcast_factor(w, wq, m + 2 * i);
                const Factor f1 = broadcast_factor(w, wq, m + 2 * i + 1);
                const Factor f = broadcast_factor(w, wq, (m >> 1) + i);
                double *p = v + 4 * i * t;
                for (std::size_t j = 0; j < t; j += 4)
                {
                    vd a = load(p + j), b = load(p + t + j), c = load(p + 2 * t + j), d = load(p + 3 * t + j);
                    // The reverse of the forward order: neighbours t apart first, then their
                    // results 2t apart.
                    inverse_butterfly<R0>(a, b, f0, mod);
                    inverse_butterfly<R0>(c, d, f1, mod);
                    inverse_butterfly<R1>(a, c, f, mod);
                    inverse_butterfly<R1>(b, d, f, mod);
                    store(p + j, a);
                    store(p + t + j, b);
                    store(p + 2 * t + j, c);
                    store(p + 3 * t + j, d);
                }
            }
        }

        // The inverse transform of source into values; the last stage folds in 1/n and writes through sink.
        template <typename Source, typename Sink>
        VOSTRINE_AVX2_FUNCTION void inverse_transform(
            std::uint64_t *values, const Source &source, std::size_t n, const TransformTables &tables,
            const Modulus &mod, const Sink &sink)
        {
            double *v = reinterpret_cast<double *>(values);
            // Skips the forward roots and their quotients, the first two of the four runs laid out
            // by make_transform_tables.
            const double *w = tables.roots.data() + 2 * n;
            const double *wq = w + n;
            const unsigned reductions = tables.inverse_reductions;
            with_constant_mask<3>(reductions & 7u, [&](auto r) {
                inverse_first_three_stages<bit(r, 0), bit(r, 1), bit(r, 2)>(v, source, n, w, wq, mod);
            });
            // Three stages are done, so blocks of 16 values, half length 8, come next. For n = 16
            // that is already the final stage and neither branch below runs.
            std::size_t m = n >> 4;
            std::size_t t = 8;
            int s = 3;
            // The stages between number log2(m): an odd count starts with one alone, then two per pass.
            if (get_power_of_two(m) % 2 == 1)
            {
                // Doing the odd stage alone makes log2(m) even, so the loop below, which divides m
                // by 4, ends at exactly 1. For n = 32, m = 2: this stage runs and leaves m = 1, t
                // = 16.
                with_constant_mask<1>((reductions >> s) & 1u, [&](auto r) {
                    inverse_stage<bit(r, 0)>(v, m, t, w, wq, mod);
                });
                m >>= 1;
                t <<= 1;
                ++s;
            }
            // m = 1 is left for the code after the loop, because the last stage uses the factors
            // scaled by 1/n in place of a table root.
            for (; m > 1; m >>= 2, t <<= 2, s += 2)
            {
                with_constant_mask<2>((reductions >> s) & 3u, [&](auto r) {
                    inverse_two_stages<bit(r, 0), bit(r, 1)>(v, m, t, w, wq, mod);
                });
            }
            const Factor inv_n{ splat(tables.inv_n), splat(tables.inv_n_quotient) };
            const Factor scaled_root{ splat(tables.scaled_root), splat(tables.scaled_root_quotient) };
            for (std::size_t j = 0; j < t; j += 4)
            {
                const vd x = load(v + j), y = load(v + t + j);
                // Sum and difference are both multiplied, so neither needs a separate reduction,
                // and both outputs obey the bound below q that was checked when the mask was made.
                sink(values + j, shoup_multiply(_mm256_add_pd(x, y), inv_n.w, inv_n.wq, mod));
                sink(values + t + j, shoup_multiply(_mm256_sub_pd(x, y), scaled_root.w, scaled_root.wq, mod));
            }
        }
    } // namespace

    // Transforms in place. Input words may be as large as 4q - 1; outputs are below q when reduced
    // is set and below 4q otherwise. n and q must be those the tables were made for, and the
    // tables must have been filled.
    VOSTRINE_AVX2_FUNCTION void forward_ntt(
        std::uint64_t *values, std::size_t n, std::uint64_t q, const TransformTables &tables, bool reduced)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const CentredWords source{ values, splat(two_pow_52 + 2.0 * static_cast<double>(q)) };
        if (reduced)
        {
            forward_transform(values, source, n, tables, mod, ReducedWords{ &mod });
            return;
        }
        // The offset of 2q subtracted on the way in is added again on the way out, so one constant
        // serves both.
        forward_transform(values, source, n, tables, mod, LazyWords{ source.shifted });
    }

    // Takes words below 2q and gives words below q when reduced is set, below 2q otherwise, with
    // the factor 1/n already applied. in and values may be the same array.
    VOSTRINE_AVX2_FUNCTION void inverse_ntt(
        const std::uint64_t *in, std::uint64_t *values, std::size_t n, std::uint64_t q, const TransformTables &tables,
        bool reduced)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const CentredWords source{ in, splat(two_pow_52 + static_cast<double>(q)) };
        if (reduced)
        {
            // Cheaper than the forward case's ReducedWords: the last multiplication already leaves
            // values within q of zero.
            inverse_transform(values, source, n, tables, mod, ReducedFromWithinQ{ &mod });
            return;
        }
        inverse_transform(values, source, n, tables, mod, LazyWords{ source.shifted });
    }

    // Carries digits from one modulus to another: each digit below digit_modulus is read as a
    // signed value around zero, then transformed modulo q. Outputs are below 4q. The digits are
    // not changed when values is a separate array.
    VOSTRINE_AVX2_FUNCTION void lift_centered_forward_ntt_lazy(
        const std::uint64_t *digits, std::uint64_t digit_modulus, std::uint64_t *values, std::size_t n, std::uint64_t q,
        const TransformTables &tables)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const LazyWords sink{ splat(two_pow_52 + 2.0 * static_cast<double>(q)) };
        const vd half = splat(static_cast<double>(digit_modulus >> 1));
        const vd digit_q = splat(static_cast<double>(digit_modulus));
        // The transform's bounds start from |x| <= 2q.
        if ((digit_modulus >> 1) > 2 * q)
        {
            // Chosen for digit moduli more than about four times q; the extra reduction happens
            // once per value, in the first pass only.
            forward_transform(values, CentredLift<true>{ digits, half, digit_q, &mod }, n, tables, mod, sink);
            return;
        }
        forward_transform(values, CentredLift<false>{ digits, half, digit_q, &mod }, n, tables, mod, sink);
    }

    // Transforms in[k] + offset without writing the shifted values anywhere first. The outputs are
    // lazy, below 4q.
    VOSTRINE_AVX2_FUNCTION void offset_forward_ntt_lazy(
        const std::uint64_t *in, std::uint64_t offset, std::uint64_t *values, std::size_t n, std::uint64_t q,
        const TransformTables &tables)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const OffsetWords source{ in, splat(two_pow_52 - static_cast<double>(offset)), &mod };
        forward_transform(values, source, n, tables, mod, LazyWords{ splat(two_pow_52 + 2.0 * static_cast<double>(q)) });
    }

    // Computes (a - t) w + c modulo q, or without the last term when c is null. With q = 17, a =
    // 5, t = 40, w = 3 and c = 10: the product -105 reduces to -3, becomes 14, and 14 + 10 = 24
    // ends as 7.
    VOSTRINE_AVX2_FUNCTION void sub_multiply_scalar_add_mod(
        const std::uint64_t *a, const std::uint64_t *t, const std::uint64_t *c, std::size_t n, std::uint64_t w,
        std::uint64_t q, std::uint64_t *out)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        // w has to be below q. Its quotient is worked out once per call, so the loop can use the
        // Shoup form.
        const auto [centred, quotient] = centred_factor(w, q);
        const vd vw = splat(centred), vwq = splat(quotient);
        const vd plain = splat(two_pow_52);
        // Whole vectors are read and written, here and in the other elementwise kernels, so n has
        // to be a multiple of 4.
        for (std::size_t k = 0; k < n; k += 4)
        {
            // a - t in (-4q, q): the product is within 5q/8 of zero.
            const vd d = _mm256_sub_pd(words_to_doubles(load_words(a + k), plain), words_to_doubles(load_words(t + k), plain));
            vd r = add_q_if_negative(shoup_multiply(d, vw, vwq, mod), mod.q);
            if (c)
            {
                // Both addends are in [0, q), so the sum is below 2q and one subtraction is
                // enough.
                r = sub_q_if_at_least(_mm256_add_pd(r, words_to_doubles(load_words(c + k), plain)), mod.q);
            }
            store_words(out + k, doubles_to_words(r, plain));
        }
    }

    // Elementwise products of words below q, fully reduced. The error term q^2 2^-52 is q / 4 at q
    // = 2^50, which with the q / 2 from rounding gives the 3q / 4 used below.
    VOSTRINE_AVX2_FUNCTION void multiply_mod(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, std::uint64_t q, std::uint64_t *out)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const vd plain = splat(two_pow_52);
        for (std::size_t k = 0; k < n; k += 4)
        {
            const vd x = words_to_doubles(load_words(a + k), plain), y = words_to_doubles(load_words(b + k), plain);
            // Within 3q/4 of zero.
            store_words(out + k, doubles_to_words(add_q_if_negative(multiply(x, y, mod), mod.q), plain));
        }
    }

    // w needs no centring and no quotient here, because multiply derives the quotient from the
    // product itself.
    VOSTRINE_AVX2_FUNCTION void multiply_scalar_mod(
        const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t q, std::uint64_t *out)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const vd plain = splat(two_pow_52);
        // multiply_mod's arithmetic with every b the same word: its results.
        const vd y = splat(static_cast<double>(w));
        for (std::size_t k = 0; k < n; k += 4)
        {
            const vd x = words_to_doubles(load_words(a + k), plain);
            store_words(out + k, doubles_to_words(add_q_if_negative(multiply(x, y, mod), mod.q), plain));
        }
    }

    VOSTRINE_AVX2_FUNCTION void multiply_add_mod(
        const std::uint64_t *a, const std::uint64_t *b, const std::uint64_t *c, std::size_t n, std::uint64_t q,
        std::uint64_t *out)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const vd plain = splat(two_pow_52);
        for (std::size_t k = 0; k < n; k += 4)
        {
            const vd x = words_to_doubles(load_words(a + k), plain), y = words_to_doubles(load_words(b + k), plain);
            // (-3q/4, 3q/4) plus [0, q): one correction each way.
            const vd sum = _mm256_add_pd(multiply(x, y, mod), words_to_doubles(load_words(c + k), plain));
            // A sum above -3q/4 is at least q / 4 after the addition, and one below 7q/4 is under
            // 3q/4 after the subtraction, so the result is in [0, q).
            store_words(out + k, doubles_to_words(sub_q_if_at_least(add_q_if_negative(sum, mod.q), mod.q), plain));
        }
    }

    // Multiplies two pairs as polynomials of degree one: c0 = a0 b0, c1 = a0 b1 + a1 b0 and c2 =
    // a1 b1, elementwise modulo q.
    VOSTRINE_AVX2_FUNCTION void multiply_pair(
        const std::uint64_t *a0, const std::uint64_t *a1, const std::uint64_t *b0, const std::uint64_t *b1,
        std::size_t n, std::uint64_t q, std::uint64_t *c0, std::uint64_t *c1, std::uint64_t *c2)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const vd plain = splat(two_pow_52);
        for (std::size_t k = 0; k < n; k += 4)
        {
            // All four inputs are loaded before the first store of the step, so an output may be
            // the same array as an input.
            const vd x0 = words_to_doubles(load_words(a0 + k), plain), x1 = words_to_doubles(load_words(a1 + k), plain);
            const vd y0 = words_to_doubles(load_words(b0 + k), plain), y1 = words_to_doubles(load_words(b1 + k), plain);
            store_words(c0 + k, doubles_to_words(add_q_if_negative(multiply(x0, y0, mod), mod.q), plain));
            // Two terms within 3q/4 of zero each: their sum is below 2^52.
            const vd middle = _mm256_add_pd(multiply(x0, y1, mod), multiply(x1, y0, mod));
            // The middle sum can reach 3q/2 in magnitude, more than one added q can correct, so it
            // gets a full reduction unlike the other two.
            store_words(c1 + k, residue_words(middle, mod));
            store_words(c2 + k, doubles_to_words(add_q_if_negative(multiply(x1, y1, mod), mod.q), plain));
        }
    }

    // Two sums of products that share the x operands: x[j] times k0[j] into out0 and x[j] times
    // k1[j] into out1. The x words may be lazy, below 4q; the key words are below q. With no terms
    // the outputs are zero.
    VOSTRINE_AVX2_FUNCTION void inner_product_pair(
        const std::uint64_t *const *x, const std::uint64_t *const *k0, const std::uint64_t *const *k1,
        std::size_t terms, std::size_t n, std::uint64_t q, std::uint64_t *out0, std::uint64_t *out1)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const vd plain = splat(two_pow_52);
        const vd centred = splat(two_pow_52 + 2.0 * static_cast<double>(q));
        // Each term, |x| <= 2q times a key below q, is within q of zero: a reduced sum, within (q+1)/2, plus
        // seven terms stays within 2^53.
        constexpr std::size_t terms_per_reduction = 7;
        for (std::size_t k = 0; k < n; k += 4)
        {
            // All terms of four positions are summed before moving on, so the two sums stay in
            // registers.
            vd s0 = _mm256_setzero_pd(), s1 = s0;
            for (std::size_t j = 0; j < terms; ++j)
            {
                // Reduces before terms 7, 14 and so on; 15 terms take two reductions of each sum.
                // The first seven start from zero and need none.
                if (j != 0 && j % terms_per_reduction == 0)
                {
                    s0 = reduce(s0, mod);
                    s1 = reduce(s1, mod);
                }
                const vd v = words_to_doubles(load_words(x[j] + k), centred);
                s0 = _mm256_add_pd(s0, multiply(v, words_to_doubles(load_words(k0[j] + k), plain), mod));
                s1 = _mm256_add_pd(s1, multiply(v, words_to_doubles(load_words(k1[j] + k), plain), mod));
            }
            store_words(out0 + k, residue_words(s0, mod));
            store_words(out1 + k, residue_words(s1, mod));
        }
    }

    // Gives the number of terms sum_ciphertext_products may add between reductions. The middle sum
    // sets it, as it gains two products per term while the outer sums gain one.
    std::size_t ciphertext_sum_terms_per_reduction(std::uint64_t q)
    {
        // Twice the bound 3q/4, each rounded up. For q = 2^50 this is 3 * 2^49 and the room left
        // in 2^53 is 15 * 2^49, so five terms fit.
        const std::uint64_t pair = 2 * ((3 * q + 3) / 4);
        // The cap of 2^30 only matters for small moduli, where the quotient would be far larger.
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(((std::uint64_t(1) << 53) - (q + 1) / 2) / pair, std::uint64_t(1) << 30));
    }

    // Adds up the three outputs of multiply_pair over many pairs, delaying the reductions: d0 sums
    // a0 b0, d1 sums a0 b1 + a1 b0, d2 sums a1 b1. Inputs are below q and outputs fully reduced.
    // At least one term is required, because the first one gives the sums their starting values.
    VOSTRINE_AVX2_FUNCTION void sum_ciphertext_products(
        const std::uint64_t *const *a0, const std::uint64_t *const *a1, const std::uint64_t *const *b0,
        const std::uint64_t *const *b1, std::size_t terms, std::size_t n, std::uint64_t q, std::uint64_t *d0,
        std::uint64_t *d1, std::uint64_t *d2)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const vd plain = splat(two_pow_52);
        const std::size_t per_reduction = ciphertext_sum_terms_per_reduction(q);
        // The sums of a chunk of words stay in L1 while each term's four runs of words are read in order: reading
        // every term at each word would touch more lines at once than the prefetchers follow.
        constexpr std::size_t chunk = 256;
        // Three times 256 doubles, 6144 bytes on the stack; the alignment matches the vector size.
        alignas(32) double s0[chunk], s1[chunk], s2[chunk];
        for (std::size_t start = 0; start < n; start += chunk)
        {
            const std::size_t length = std::min(chunk, n - start);
            // Starts again for each chunk, since the sums of a new chunk start again too.
            std::size_t left = per_reduction;
            for (std::size_t j = 0; j < terms; ++j)
            {
                // The buffers hold nothing yet, or the sums of the chunk before, so term 0 is
                // stored over them instead of added.
                const bool first = j == 0;
                // Decided per term and carried out in the same loop that adds the term, so a
                // reduction needs no extra pass over the buffers. With per_reduction = 5 it
                // happens at terms 5, 10, 15 and so on.
                const bool reduce_first = left == 0;
                if (reduce_first)
                {
                    left = per_reduction;
                }
                --left;
                const std::uint64_t *x0 = a0[j] + start, *x1 = a1[j] + start;
                const std::uint64_t *y0 = b0[j] + start, *y1 = b1[j] + start;
                for (std::size_t k = 0; k < length; k += 4)
                {
                    const vd u0 = words_to_doubles(load_words(x0 + k), plain);
                    const vd u1 = words_to_doubles(load_words(x1 + k), plain);
                    const vd v0 = words_to_doubles(load_words(y0 + k), plain);
                    const vd v1 = words_to_doubles(load_words(y1 + k), plain);
                    vd t0 = multiply(u0, v0, mod);
                    vd t1 = _mm256_add_pd(multiply(u0, v1, mod), multiply(u1, v0, mod));
                    vd t2 = multiply(u1, v1, mod);
                    if (!first)
                    {
                        const vd r0 = load(s0 + k), r1 = load(s1 + k), r2 = load(s2 + k);
                        // The old sum is reduced, not the new product, so the limit counts full
                        // terms on top of one reduced sum.
                        t0 = _mm256_add_pd(t0, reduce_first ? reduce(r0, mod) : r0);
                        t1 = _mm256_add_pd(t1, reduce_first ? reduce(r1, mod) : r1);
                        t2 = _mm256_add_pd(t2, reduce_first ? reduce(r2, mod) : r2);
                    }
                    store(s0 + k, t0);
                    store(s1 + k, t1);
                    store(s2 + k, t2);
                }
            }
            // Within 2^53: one reduction brings the sums within 2^52, where residue_words is exact.
            for (std::size_t k = 0; k < length; k += 4)
            {
                store_words(d0 + start + k, residue_words(reduce(load(s0 + k), mod), mod));
                store_words(d1 + start + k, residue_words(reduce(load(s1 + k), mod), mod));
                store_words(d2 + start + k, residue_words(reduce(load(s2 + k), mod), mod));
            }
        }
    }

    // Maps signed integral doubles to residues in [0, q). The values must be whole numbers below
    // 2^52 in magnitude; with q = 17, -3 becomes 14.
    VOSTRINE_AVX2_FUNCTION void integral_doubles_to_residues(
        const double *values, std::size_t n, std::uint64_t q, std::uint64_t *out)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        for (std::size_t k = 0; k < n; k += 4)
        {
            store_words(out + k, residue_words(load(values + k), mod));
        }
    }

    // Rebuilds each number from its residues as a signed double. It finds balanced digits d_i with
    // value = d_0 + q_0 (d_1 + q_1 (d_2 + ...)), then evaluates that form. For moduli 5 and 7 and
    // residues 1 and 3: d_0 = 1, d_1 = (3 - 1) * 3 = 6, balanced to -1, and the result is -1 * 5 +
    // 1 = -4.
    VOSTRINE_AVX2_FUNCTION void compose_centered_to_double(
        const std::uint64_t *data, std::size_t n, const ComposeTables &tables, double *out)
    {
        const NearestRounding nearest;
        const std::size_t count = tables.count;
        const vd plain = splat(two_pow_52);
        // Balanced digits, |d| <= (q-1)/2: each product term is within 9q/16 of zero; four of them on a
        // reduced partial sum stay within 3q < 2^52.
        constexpr std::size_t terms_per_reduction = 4;
        // Sized for the largest number of moduli, so tables.count may not exceed that; it must
        // also be at least 1 for the last digit read below.
        vd digits[coeff_mod_count_max];
        for (std::size_t k = 0; k < n; k += 4)
        {
            for (std::size_t i = 0; i < count; ++i)
            {
                const Modulus mod(tables.moduli[i], tables.inverses[i]);
                // Gathers what the digits already found contribute modulo q_i. For i = 0 there are
                // none and it stays zero.
                vd partial = _mm256_setzero_pd();
                for (std::size_t j = 0; j < i; ++j)
                {
                    if (j != 0 && j % terms_per_reduction == 0)
                    {
                        // Runs before terms 4, 8 and so on, which keeps the range described above
                        // however many moduli there are.
                        partial = reduce(partial, mod);
                    }
                    partial = _mm256_add_pd(
                        partial, shoup_multiply(
                                     digits[j], splat(tables.prefix[i * count + j]),
                                     splat(tables.prefix_quotients[i * count + j]), mod));
                }
                // data - partial is within 4q of zero; the digit makes the partial sum right modulo q_i.
                const vd difference = _mm256_sub_pd(words_to_doubles(load_words(data + i * n + k), plain), partial);
                // The product alone may reach 5q/8; the extra reduction makes the digit balanced,
                // which the term bound and the signed result depend on.
                digits[i] = reduce(
                    shoup_multiply(difference, splat(tables.inv_prefix[i]), splat(tables.inv_prefix_quotients[i]), mod),
                    mod);
            }
            // The scalar path's Horner steps, no contraction.
            vd value = digits[count - 1];
            // Counts from count - 2 down to 0. The test comes before the decrement, so the
            // unsigned index ends the loop properly and a single modulus skips it.
            for (std::size_t i = count - 1; i-- > 0;)
            {
                // Multiplication and addition each round. A fused step would round once and could
                // differ from the scalar path in the last bit.
                value = _mm256_add_pd(_mm256_mul_pd(value, splat(tables.moduli[i])), digits[i]);
            }
            _mm256_storeu_pd(out + k, value);
        }
    }

    namespace
    {
        // Outputs sums of constant products side by side over the packed words (groups of 16 words, the
        // terms' words of a group one after the other), half a group at a time: two vectors of each term are
        // loaded once for the outputs, and the sums stay in registers across the terms.
        template <std::size_t Outputs>
        VOSTRINE_AVX2_FUNCTION void sum_constant_products_group(
            const std::uint64_t *packed, std::size_t terms, const double *factors, const double *quotients,
            std::size_t n, const Modulus &m, std::size_t per_reduction, std::uint64_t *const *out)
        {
            // The words are below q and stay uncentred, which is the range
            // constant_sum_terms_per_reduction assumes.
            const vd plain = splat(two_pow_52);
            // Each step writes eight words per output, so n has to be a multiple of 8.
            for (std::size_t k = 0; k < n; k += 8)
            {
                // A group takes 16 words for each term; k % 16 is 0 or 8 and selects its half.
                // With 3 terms and k = 24 the start is 1 * 48 + 8 = 56, and term j is read from 56
                // + 16 j.
                const std::uint64_t *words = packed + (k / 16) * 16 * terms + k % 16;
                vd s[Outputs][2];
                for (std::size_t g = 0; g < Outputs; ++g)
                {
                    s[g][0] = _mm256_setzero_pd();
                    s[g][1] = s[g][0];
                }
                std::size_t left = per_reduction;
                for (std::size_t j = 0; j < terms; ++j)
                {
                    if (left == 0)
                    {
                        // All outputs have added the same number of terms, so one counter serves
                        // them and they are reduced together.
                        for (std::size_t g = 0; g < Outputs; ++g)
                        {
                            s[g][0] = reduce(s[g][0], m);
                            s[g][1] = reduce(s[g][1], m);
                        }
                        left = per_reduction;
                    }
                    --left;
                    const vd x0 = words_to_doubles(load_words(words + 16 * j), plain);
                    const vd x1 = words_to_doubles(load_words(words + 16 * j + 4), plain);
                    for (std::size_t g = 0; g < Outputs; ++g)
                    {
                        // The factors form a matrix with one row of terms entries per output; the
                        // quotients have the same layout.
                        const vd w = broadcast(factors + g * terms + j);
                        const vd wq = broadcast(quotients + g * terms + j);
                        s[g][0] = _mm256_add_pd(s[g][0], shoup_multiply(x0, w, wq, m));
                        s[g][1] = _mm256_add_pd(s[g][1], shoup_multiply(x1, w, wq, m));
                    }
                }
                // Within 2^53: one reduction brings the sums within 2^52, where residue_words is exact.
                for (std::size_t g = 0; g < Outputs; ++g)
                {
                    store_words(out[g] + k, residue_words(reduce(s[g][0], m), m));
                    store_words(out[g] + k + 4, residue_words(reduce(s[g][1], m), m));
                }
            }
        }
    } // namespace

    // Multiplies the packed words by a matrix of constants: output g gets the sum over j of factor
    // (g, j) times term j, reduced to [0, q). factors and quotients are in the form
    // centred_factors makes, for the same q.
    VOSTRINE_AVX2_FUNCTION void sum_constant_products(
        const std::uint64_t *packed, std::size_t terms, const double *factors, const double *quotients,
        std::size_t outputs, std::size_t n, std::uint64_t q, std::uint64_t *const *out)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const std::size_t per_reduction = constant_sum_terms_per_reduction(q);
        // Four outputs with two vectors each make eight running sums, which leaves registers for
        // the operands and constants.
        constexpr std::size_t group = 4;
        for (std::size_t o = 0; o < outputs; o += group)
        {
            const double *w = factors + o * terms;
            const double *wq = quotients + o * terms;
            // The number of outputs is a template argument, so the inner loops have a fixed
            // length. Seven outputs are done as four and then three, and the packed words are read
            // once for each such batch.
            switch (std::min(group, outputs - o))
            {
            case 1:
                sum_constant_products_group<1>(packed, terms, w, wq, n, mod, per_reduction, out + o);
                break;
            case 2:
                sum_constant_products_group<2>(packed, terms, w, wq, n, mod, per_reduction, out + o);
                break;
            case 3:
                sum_constant_products_group<3>(packed, terms, w, wq, n, mod, per_reduction, out + o);
                break;
            default:
                sum_constant_products_group<4>(packed, terms, w, wq, n, mod, per_reduction, out + o);
                break;
            }
        }
    }

    namespace
    {
        // The residue in [0, q) of 64-bit lanes: hi 2^32 + lo, the high half by a Shoup product with 2^32 mod q
        // (within 5q/8 for hi below 2^32), plus the low half, within 2^34.
        VOSTRINE_AVX2_FUNCTION inline vi reduce_wide_words(vi x, const Modulus &m, vd r32, vd r32_quotient)
        {
            // Each half is below 2^32, so it fits the conversion, which a full 64-bit lane would
            // not. With q = 17, 2^32 is 1 modulo q, so x = 3 * 2^32 + 20 becomes 3 + 20 = 23 and
            // then 6.
            const vd plain = splat(two_pow_52);
            const vd hi = words_to_doubles(_mm256_srli_epi64(x, 32), plain);
            const vd lo = words_to_doubles(_mm256_and_si256(x, _mm256_set1_epi64x(0xFFFFFFFFLL)), plain);
            return residue_words(_mm256_add_pd(shoup_multiply(hi, r32, r32_quotient, m), lo), m);
        }

        // As sum_constant_products_group, with exact products of words below 2^32 summed in integer lanes.
        template <std::size_t Outputs>
        VOSTRINE_AVX2_FUNCTION void sum_constant_products_small_group(
            const std::uint64_t *packed, std::size_t terms, const std::uint64_t *weights, std::size_t n,
            const Modulus &m, vd r32, vd r32_quotient, std::size_t per_reduction, std::uint64_t *const *out)
        {
            for (std::size_t k = 0; k < n; k += 8)
            {
                const std::uint64_t *words = packed + (k / 16) * 16 * terms + k % 16;
                // Unsigned 64-bit sums, exact as long as they do not wrap; per_reduction is chosen
                // to prevent that.
                vi s[Outputs][2];
                for (std::size_t g = 0; g < Outputs; ++g)
                {
                    s[g][0] = _mm256_setzero_si256();
                    s[g][1] = s[g][0];
                }
                std::size_t left = per_reduction;
                for (std::size_t j = 0; j < terms; ++j)
                {
                    if (left == 0)
                    {
                        for (std::size_t g = 0; g < Outputs; ++g)
                        {
                            // Leaves a word below q, the amount
                            // constant_sum_small_terms_per_reduction sets aside, so the next run
                            // of terms can be added to it.
                            s[g][0] = reduce_wide_words(s[g][0], m, r32, r32_quotient);
                            s[g][1] = reduce_wide_words(s[g][1], m, r32, r32_quotient);
                        }
                        left = per_reduction;
                    }
                    --left;
                    const vi x0 = load_words(words + 16 * j);
                    const vi x1 = load_words(words + 16 * j + 4);
                    for (std::size_t g = 0; g < Outputs; ++g)
                    {
                        // The weights are plain residues: integer products need neither centring
                        // nor a quotient.
                        const vi w = _mm256_set1_epi64x(static_cast<long long>(weights[g * terms + j]));
                        // _mm256_mul_epu32 reads only the low 32 bits of each lane, so the packed
                        // words and the weights both have to be below 2^32.
                        s[g][0] = _mm256_add_epi64(s[g][0], _mm256_mul_epu32(x0, w));
                        s[g][1] = _mm256_add_epi64(s[g][1], _mm256_mul_epu32(x1, w));
                    }
                }
                for (std::size_t g = 0; g < Outputs; ++g)
                {
                    store_words(out[g] + k, reduce_wide_words(s[g][0], m, r32, r32_quotient));
                    store_words(out[g] + k + 4, reduce_wide_words(s[g][1], m, r32, r32_quotient));
                }
            }
        }
    } // namespace

    // Same layout and result as sum_constant_products, with weights as plain words below q. It is
    // for moduli of at most 2^32; above that the term limit is 0 and the loop's counter has no
    // meaning.
    VOSTRINE_AVX2_FUNCTION void sum_constant_products_small(
        const std::uint64_t *packed, std::size_t terms, const std::uint64_t *weights, std::size_t outputs,
        std::size_t n, std::uint64_t q, std::uint64_t *const *out)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        // 2^32 modulo q, centred, is what reduce_wide_words multiplies the high half by. It
        // depends on q alone, so it is made once per call.
        const auto [r32, r32_quotient] = centred_factor((std::uint64_t(1) << 32) % q, q);
        const vd factor = splat(r32), quotient = splat(r32_quotient);
        const std::size_t per_reduction = constant_sum_small_terms_per_reduction(q);
        constexpr std::size_t group = 4;
        for (std::size_t o = 0; o < outputs; o += group)
        {
            // Only one matrix has to be advanced to the batch's first row here, as there are no
            // quotients.
            const std::uint64_t *w = weights + o * terms;
            switch (std::min(group, outputs - o))
            {
            case 1:
                sum_constant_products_small_group<1>(packed, terms, w, n, mod, factor, quotient, per_reduction, out + o);
                break;
            case 2:
                sum_constant_products_small_group<2>(packed, terms, w, n, mod, factor, quotient, per_reduction, out + o);
                break;
            case 3:
                sum_constant_products_small_group<3>(packed, terms, w, n, mod, factor, quotient, per_reduction, out + o);
                break;
            default:
                sum_constant_products_small_group<4>(packed, terms, w, n, mod, factor, quotient, per_reduction, out + o);
                break;
            }
        }
    }

    std::size_t ciphertext_sum_small_terms_per_reduction(std::uint64_t q)
    {
        if (q > (std::uint64_t(1) << 32))
        {
            // As for the constant sums, 0 marks a modulus whose residues do not fit the 32-bit
            // multiplication.
            return 0;
        }
        const std::uint64_t pair = 2 * (q - 1) * (q - 1);
        return static_cast<std::size_t>((~std::uint64_t(0) - (q - 1)) / std::max<std::uint64_t>(pair, 1));
    }

    // The integer counterpart of sum_ciphertext_products, with the same three sums. Products are
    // added whole and reduced only now and then, so most terms need no rounding or quotient. It
    // too needs at least one term.
    VOSTRINE_AVX2_FUNCTION void sum_ciphertext_products_small(
        const std::uint64_t *const *a0, const std::uint64_t *const *a1, const std::uint64_t *const *b0,
        const std::uint64_t *const *b1, std::size_t terms, std::size_t n, std::uint64_t q, std::uint64_t *d0,
        std::uint64_t *d1, std::uint64_t *d2)
    {
        const NearestRounding nearest;
        const Modulus mod(q);
        const auto [r32, r32_quotient] = centred_factor((std::uint64_t(1) << 32) % q, q);
        const vd factor = splat(r32), quotient = splat(r32_quotient);
        const std::size_t per_reduction = ciphertext_sum_small_terms_per_reduction(q);
        // As sum_ciphertext_products: the sums of a chunk of words in L1, each term's runs read in order.
        constexpr std::size_t chunk = 256;
        // Words instead of doubles, but the same 6144 bytes and the same use: each term adds its
        // products to the sums of the current chunk.
        alignas(32) std::uint64_t s0[chunk], s1[chunk], s2[chunk];
        for (std::size_t start = 0; start < n; start += chunk)
        {
            const std::size_t length = std::min(chunk, n - start);
            std::size_t left = per_reduction;
            for (std::size_t j = 0; j < terms; ++j)
            {
                const bool first = j == 0;
                // When the counter has run out, the stored sums are reduced while this term is
                // added, not in a pass of their own.
                const bool reduce_first = left == 0;
                if (reduce_first)
                {
                    left = per_reduction;
                }
                --left;
                const std::uint64_t *x0 = a0[j] + start, *x1 = a1[j] + start;
                const std::uint64_t *y0 = b0[j] + start, *y1 = b1[j] + start;
                for (std::size_t k = 0; k < length; k += 4)
                {
                    // Words below 2^32: the low halves' products are exact.
                    const vi u0 = load_words(x0 + k), u1 = load_words(x1 + k);
                    const vi v0 = load_words(y0 + k), v1 = load_words(y1 + k);
                    vi t0 = _mm256_mul_epu32(u0, v0);
                    vi t1 = _mm256_add_epi64(_mm256_mul_epu32(u0, v1), _mm256_mul_epu32(u1, v0));
                    vi t2 = _mm256_mul_epu32(u1, v1);
                    if (!first)
                    {
                        // Only the stored sum goes through reduce_wide_words, which returns it as
                        // a word below q; the fresh products are added to it unreduced.
                        t0 = _mm256_add_epi64(t0, reduce_first ? reduce_wide_words(load_words(s0 + k), mod, factor, quotient) : load_words(s0 + k));
                        t1 = _mm256_add_epi64(t1, reduce_first ? reduce_wide_words(load_words(s1 + k), mod, factor, quotient) : load_words(s1 + k));
                        t2 = _mm256_add_epi64(t2, reduce_first ? reduce_wide_words(load_words(s2 + k), mod, factor, quotient) : load_words(s2 + k));
                    }
                    store_words(s0 + k, t0);
                    store_words(s1 + k, t1);
                    store_words(s2 + k, t2);
                }
            }
            for (std::size_t k = 0; k < length; k += 4)
            {
                // The sums still hold up to 64 bits here; one pass of reduce_wide_words splits,
                // folds and reduces them to [0, q).
                store_words(d0 + start + k, reduce_wide_words(load_words(s0 + k), mod, factor, quotient));
                store_words(d1 + start + k, reduce_wide_words(load_words(s1 + k), mod, factor, quotient));
                store_words(d2 + start + k, reduce_wide_words(load_words(s2 + k), mod, factor, quotient));
            }
        }
    }
} // namespace seal::util::avx2

#undef VOSTRINE_AVX2_FUNCTION
#endif
