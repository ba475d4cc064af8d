/*
 * Runs number-theoretic transforms and modular vector arithmetic on 64-bit words, eight lanes at a
 * time. Inside the transforms values stay only partly reduced, below 4q going forward and below 2q
 * going back, and separate passes bring them below q when a caller needs that. Variable products
 * are kept as 52-bit high and low halves that can be summed before one reduction, while products
 * with a known constant use a precomputed quotient. Each transform direction is one template, used
 * with a 52-bit or a 64-bit multiplier. The loops advance by whole vectors and have no tail
 * handling, so lengths must be multiples of eight, or of sixteen where words are taken in pairs of
 * vectors.
 */
#include "seal/util/ifma.h"
#include <algorithm>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>

// Only this file's functions use AVX-512, each compiled for it by its own attribute; the dispatchers call
// them after checking the CPU.
#define VOSTRINE_IFMA_FUNCTION __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512ifma")))
#if !defined(__clang__)
// GCC 12 reports the undefined upper lanes of its own cast intrinsics as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace seal::util::ifma
{
    namespace
    {
        using vec = __m512i;
        // The 52-bit multiply instructions read the low 52 bits of each lane, so arithmetic around
        // them is done modulo 2^52 and masked with this.
        constexpr std::uint64_t low52_mask = (std::uint64_t(1) << 52) - 1;

        // Unaligned access: the buffers need no 64-byte alignment.
        VOSTRINE_IFMA_FUNCTION inline vec load(const std::uint64_t *p)
        {
            return _mm512_loadu_si512(p);
        }

        VOSTRINE_IFMA_FUNCTION inline void store(std::uint64_t *p, vec v)
        {
            _mm512_storeu_si512(p, v);
        }

        VOSTRINE_IFMA_FUNCTION inline vec splat(std::uint64_t x)
        {
            return _mm512_set1_epi64(static_cast<long long>(x));
        }

        VOSTRINE_IFMA_FUNCTION inline vec lanes(
            long long l0, long long l1, long long l2, long long l3, long long l4, long long l5, long long l6,
            long long l7)
        {
            return _mm512_setr_epi64(l0, l1, l2, l3, l4, l5, l6, l7);
        }

        // x - m where x >= m, else x: the wrapped difference is larger than x exactly when x < m.
        VOSTRINE_IFMA_FUNCTION inline vec sub_if_at_least(vec x, vec m)
        {
            return _mm512_min_epu64(x, _mm512_sub_epi64(x, m));
        }

        // Bits 0 to 51 of the product of the low 52 bits of each lane. Higher input bits are
        // ignored without notice, so operands must be below 2^52. For 2^51 times 4 = 2^53 this
        // gives 0 and mul_hi52 gives 2.
        VOSTRINE_IFMA_FUNCTION inline vec mul_lo52(vec a, vec b)
        {
            return _mm512_madd52lo_epu64(_mm512_setzero_si512(), a, b);
        }

        // Bits 52 to 103 of the same product, so that a b = mul_hi52 2^52 + mul_lo52 for operands
        // below 2^52.
        VOSTRINE_IFMA_FUNCTION inline vec mul_hi52(vec a, vec b)
        {
            return _mm512_madd52hi_epu64(_mm512_setzero_si512(), a, b);
        }

        // 2^52 - q: multiplying by it subtracts multiples of q modulo 2^52.
        VOSTRINE_IFMA_FUNCTION inline vec negated_modulus(std::uint64_t q)
        {
            return splat(low52_mask + 1 - q);
        }

        // x w mod q in [0, 2q) for x below 2^52, with wq = floor(w 2^52 / q) and neg_q = 2^52 - q:
        // x w - floor(x wq / 2^52) q lies in [0, 2q), so its value modulo 2^52 is exact.
        VOSTRINE_IFMA_FUNCTION inline vec shoup_lazy(vec x, vec w, vec wq, vec neg_q)
        {
            // The quotient may be one too small, which is why the result is only below 2q. With q
            // = 17 and w = 1, x = 17 gives quotient 0 and result 17, not 0; with w = 5, x = 10
            // gives quotient 2 and 50 - 34 = 16.
            const vec quotient = mul_hi52(x, wq);
            // The sum of two 52-bit halves can reach bit 52. Masking drops that carry, which is a
            // multiple of 2^52 and so does not change the value modulo 2^52.
            return _mm512_and_si512(_mm512_madd52lo_epu64(mul_lo52(x, w), quotient, neg_q), splat(low52_mask));
        }

        struct Constants
        {
            // Broadcast once before a loop, so that the loop body works on registers. For
            // reduce_wide to be right, r52 must be 2^52 modulo q, and the two quotients must be
            // the 52-bit ones belonging to r52 and to 1.
            VOSTRINE_IFMA_FUNCTION explicit Constants(const Modulus52 &m)
                : q(splat(m.q)), neg_q(negated_modulus(m.q)), two_q(splat(2 * m.q)), one(splat(1)),
                  one_quotient(splat(m.one_quotient)), r52(splat(m.r52)), r52_quotient(splat(m.r52_quotient))
            {}

            vec q, neg_q, two_q, one, one_quotient, r52, r52_quotient;
        };

        // hi 2^52 + lo modulo q, in [0, q); hi plus the carry of lo must stay below 2^52.
        VOSTRINE_IFMA_FUNCTION inline vec reduce_wide(vec hi, vec lo, const Constants &c)
        {
            // Accumulated low halves may have grown past 52 bits. Their excess moves to the high
            // half first, because the multiplications below would silently ignore it.
            hi = _mm512_add_epi64(hi, _mm512_srli_epi64(lo, 52));
            lo = _mm512_and_si512(lo, splat(low52_mask));
            // Uses hi 2^52 + lo = hi r52 + lo modulo q. Both lazy products are below 2q, so the
            // sum is below 4q and two conditional subtractions finish: with q = 17, a sum of 60
            // becomes 26 and then 9.
            vec r = _mm512_add_epi64(
                shoup_lazy(hi, c.r52, c.r52_quotient, c.neg_q), shoup_lazy(lo, c.one, c.one_quotient, c.neg_q));
            r = sub_if_at_least(r, c.two_q);
            return sub_if_at_least(r, c.q);
        }

        // High 64 bits of the 128-bit products, from four 32-bit products per lane.
        VOSTRINE_IFMA_FUNCTION inline vec mul_hi64(vec a, vec b)
        {
            const vec mask32 = splat(0xFFFFFFFFULL);
            const vec a_hi = _mm512_srli_epi64(a, 32), b_hi = _mm512_srli_epi64(b, 32);
            // This multiply reads only the low 32 bits of each lane, so a and b need no masking
            // here.
            const vec ll = _mm512_mul_epu32(a, b);
            const vec lh = _mm512_mul_epu32(a, b_hi);
            const vec hl = _mm512_mul_epu32(a_hi, b);
            const vec hh = _mm512_mul_epu32(a_hi, b_hi);
            // The three terms are below 2^32, so their sum cannot overflow the lane. Its upper
            // half is the carry from the low 64 bits into the high 64 bits, added in the return
            // expression.
            const vec mid = _mm512_add_epi64(
                _mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, mask32)),
                _mm512_and_si512(hl, mask32));
            return _mm512_add_epi64(
                _mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
        }

        // Shoup multiplication x w mod q in [0, 2q) with 52-bit quotients (IFMA, q < 2^50).
        struct ShoupIfma52
        {
            // The call takes quotients scaled by 2^52. The tables handed to a transform must match
            // the multiplier type it is instantiated with, because ShoupDq64 has the same call
            // signature but expects quotients scaled by 2^64.
            VOSTRINE_IFMA_FUNCTION explicit ShoupIfma52(std::uint64_t q) : neg_q(negated_modulus(q))
            {}

            VOSTRINE_IFMA_FUNCTION vec operator()(vec x, vec w, vec wq) const
            {
                return shoup_lazy(x, w, wq, neg_q);
            }

            vec neg_q;
        };

        // The same with 64-bit quotients floor(w 2^64 / q) (AVX-512F/DQ, any q below 2^62).
        struct ShoupDq64
        {
            VOSTRINE_IFMA_FUNCTION explicit ShoupDq64(std::uint64_t modulus) : q(splat(modulus))
            {}

            VOSTRINE_IFMA_FUNCTION vec operator()(vec x, vec w, vec wq) const
            {
                const vec quotient = mul_hi64(x, wq);
                // Both products wrap modulo 2^64, and so does the subtraction. The true difference
                // lies in [0, 2q), so the wrapped one is exact.
                return _mm512_sub_epi64(_mm512_mullo_epi64(x, w), _mm512_mullo_epi64(quotient, q));
            }

            vec q;
        };

        // Harvey's forward butterfly: x, y below 4q give x + w y, x - w y below 4q.
        template <typename Shoup>
        VOSTRINE_IFMA_FUNCTION inline void forward_butterfly(
            vec &x, vec &y, vec w, vec wq, const Shoup &shoup, vec two_q)
        {
            // Only x is reduced, to below 2q; y may go into the multiplication as it is, since 4q
            // still fits the multiplier's range. That is where the limits q < 2^50 and q < 2^62
            // come from.
            const vec u = sub_if_at_least(x, two_q);
            const vec v = shoup(y, w, wq);
            x = _mm512_add_epi64(u, v);
            // Adding 2q before subtracting v keeps the lane from going below zero. With q = 17, x
            // = 40 and v = 20: u = 6, the outputs are 26 and 6 + 34 - 20 = 20, and 20 = 6 - 20
            // modulo 17.
            y = _mm512_sub_epi64(_mm512_add_epi64(u, two_q), v);
        }

        // Inverse butterfly: x, y below 2q give x + y, w (x - y), both below 2q.
        template <typename Shoup>
        VOSTRINE_IFMA_FUNCTION inline void inverse_butterfly(
            vec &x, vec &y, vec w, vec wq, const Shoup &shoup, vec two_q)
        {
            // Kept in a temporary, because the next line still needs the old x. The 2q added there
            // keeps the difference positive and below 4q, which the multiplier accepts.
            const vec sum = sub_if_at_least(_mm512_add_epi64(x, y), two_q);
            y = shoup(_mm512_sub_epi64(_mm512_add_epi64(x, two_q), y), w, wq);
            x = sum;
        }

        // Two consecutive roots, each repeated over four lanes.
        VOSTRINE_IFMA_FUNCTION inline vec roots_by_four(const std::uint64_t *p)
        {
            // Reads exactly two words, so nothing beyond the end of the root table is touched. The
            // cast leaves the upper lanes undefined, and the index vector picks only lanes 0 and
            // 1.
            return _mm512_permutexvar_epi64(lanes(0, 0, 0, 0, 1, 1, 1, 1), _mm512_castsi128_si512(_mm_loadu_si128(
                                                                              reinterpret_cast<const __m128i *>(p))));
        }

        // Four consecutive roots, each repeated over two lanes.
        VOSTRINE_IFMA_FUNCTION inline vec roots_by_two(const std::uint64_t *p)
        {
            // Reads exactly four words; the index vector picks lanes 0 to 3 and never the
            // undefined upper ones.
            return _mm512_permutexvar_epi64(lanes(0, 0, 1, 1, 2, 2, 3, 3), _mm512_castsi256_si512(_mm256_loadu_si256(
                                                                              reinterpret_cast<const __m256i *>(p))));
        }
    } // namespace

    namespace
    {
        // The input step for passes whose words are already below 4q, so that the same stage
        // templates serve plain transforms and those that lift digits.
        struct Unchanged
        {
            VOSTRINE_IFMA_FUNCTION vec operator()(vec x) const
            {
                return x;
            }
        };

        // A digit below 2^52 lifted to q as a centred value: (x mod q) + q - (x > half ? shift : 0), below 3q.
        struct CentredLift
        {
            // The lift is centred when digit_shift is the digit's own modulus taken modulo q. For
            // digits modulo 13, half 6, q = 17 and shift 13, the digit 10 becomes 10 + 17 - 13 =
            // 14, which is -3 modulo 17, as 10 is -3 modulo 13.
            VOSTRINE_IFMA_FUNCTION CentredLift(const Modulus52 &m, std::uint64_t half_digit, std::uint64_t digit_shift)
                : q(splat(m.q)), neg_q(negated_modulus(m.q)), one(splat(1)), one_quotient(splat(m.one_quotient)),
                  half(splat(half_digit)), shift(splat(digit_shift))
            {}

            VOSTRINE_IFMA_FUNCTION vec operator()(vec x) const
            {
                // The comparison uses the digit before reduction, since its residue modulo q no
                // longer tells which half it came from.
                const __mmask8 upper = _mm512_cmpgt_epu64_mask(x, half);
                // The added q makes the lane at least q, so subtracting a shift of at most q
                // cannot wrap. The result below 3q is within the 4q that the forward butterfly
                // accepts.
                const vec r = _mm512_add_epi64(shoup_lazy(x, one, one_quotient, neg_q), q);
                return _mm512_mask_sub_epi64(r, upper, r, shift);
            }

            vec q, neg_q, one, one_quotient, half, shift;
        };

        // Two forward stages in one pass: half length t (blocks of 2t, roots m + i), then t / 2; the inputs
        // come from `in` through `prepare`.
        template <typename Shoup, typename Prepare>
        VOSTRINE_IFMA_FUNCTION void forward_two_stages(
            std::uint64_t *values, const std::uint64_t *in, std::size_t m, std::size_t t, const std::uint64_t *roots,
            const std::uint64_t *root_quotients, const Shoup &shoup, vec two_q, const Prepare &prepare)
        {
            // A block of 2t words is four quarters of t / 2 words. A quarter must hold at least
            // one vector, so t must be 16 or more.
            const std::size_t quarter = t >> 1;
            for (std::size_t i = 0; i < m; ++i)
            {
                // Block i of the stage with m blocks uses root m + i. Its halves are blocks 2i and
                // 2i + 1 of the next stage and use roots 2m + 2i and 2m + 2i + 1: for m = 1 that
                // is root 1, then roots 2 and 3.
                const vec w = splat(roots[m + i]), wq = splat(root_quotients[m + i]);
                const vec w0 = splat(roots[2 * m + 2 * i]), w0q = splat(root_quotients[2 * m + 2 * i]);
                const vec w1 = splat(roots[2 * m + 2 * i + 1]), w1q = splat(root_quotients[2 * m + 2 * i + 1]);
                const std::size_t base = 2 * i * t;
                std::uint64_t *p0 = values + base;
                std::uint64_t *p1 = p0 + quarter;
                std::uint64_t *p2 = p1 + quarter;
                std::uint64_t *p3 = p2 + quarter;
                const std::uint64_t *s0 = in + base;
                for (std::size_t j = 0; j < quarter; j += 8)
                {
                    // All four vectors are read before any is written, which lets in be the same
                    // array as values.
                    vec a = prepare(load(s0 + j)), b = prepare(load(s0 + quarter + j));
                    vec c = prepare(load(s0 + 2 * quarter + j)), d = prepare(load(s0 + 3 * quarter + j));
                    // The first stage pairs words two quarters apart, both pairs with the same
                    // root. The second pairs neighbouring quarters, and each half of the block has
                    // its own root, so the order of these four calls matters.
                    forward_butterfly(a, c, w, wq, shoup, two_q);
                    forward_butterfly(b, d, w, wq, shoup, two_q);
                    forward_butterfly(a, b, w0, w0q, shoup, two_q);
                    forward_butterfly(c, d, w1, w1q, shoup, two_q);
                    store(p0 + j, a);
                    store(p1 + j, b);
                    store(p2 + j, c);
                    store(p3 + j, d);
                }
            }
        }

        // Three forward stages in one pass: half length t (blocks of 2t, roots m + i), then t / 2 and t / 4.
        template <typename Shoup, typename Prepare>
        VOSTRINE_IFMA_FUNCTION void forward_three_stages(
            std::uint64_t *values, const std::uint64_t *in, std::size_t m, std::size_t t, const std::uint64_t *roots,
            const std::uint64_t *root_quotients, const Shoup &shoup, vec two_q, const Prepare &prepare)
        {
            // A block of 2t words is eight parts of t / 4 words, and a part must fill at least one
            // vector, so t must be 32 or more.
            const std::size_t eighth = t >> 2;
            for (std::size_t i = 0; i < m; ++i)
            {
                const vec w = splat(roots[m + i]), wq = splat(root_quotients[m + i]);
                vec wb[2], wbq[2], wc[4], wcq[4];
                // The roots form a small tree: one for the block, two for its halves, four for its
                // quarters. For m = 1 they are root 1, roots 2 and 3, and roots 4 to 7.
                for (std::size_t r = 0; r < 2; ++r)
                {
                    wb[r] = splat(roots[2 * m + 2 * i + r]);
                    wbq[r] = splat(root_quotients[2 * m + 2 * i + r]);
                }
                for (std::size_t r = 0; r < 4; ++r)
                {
                    wc[r] = splat(roots[4 * m + 4 * i + r]);
                    wcq[r] = splat(root_quotients[4 * m + 4 * i + r]);
                }
                std::uint64_t *out = values + 2 * i * t;
                const std::uint64_t *src = in + 2 * i * t;
                for (std::size_t j = 0; j < eighth; j += 8)
                {
                    vec v[8];
                    // The eight vectors stay in v through three stages, so each word is loaded and
                    // stored once for three rounds of butterflies. All loads precede the stores,
                    // so in may be values.
                    for (std::size_t r = 0; r < 8; ++r)
                    {
                        v[r] = prepare(load(src + r * eighth + j));
                    }
                    // The three rounds pair vectors at distances 4, 2 and 1, matching half lengths
                    // t, t / 2 and t / 4. Each round takes the outputs of the one before.
                    for (std::size_t r = 0; r < 4; ++r)
                    {
                        forward_butterfly(v[r], v[r + 4], w, wq, shoup, two_q);
                    }
                    for (std::size_t r = 0; r < 2; ++r)
                    {
                        forward_butterfly(v[r], v[r + 2], wb[0], wbq[0], shoup, two_q);
                        forward_butterfly(v[r + 4], v[r + 6], wb[1], wbq[1], shoup, two_q);
                    }
                    for (std::size_t r = 0; r < 4; ++r)
                    {
                        forward_butterfly(v[2 * r], v[2 * r + 1], wc[r], wcq[r], shoup, two_q);
                    }
                    for (std::size_t r = 0; r < 8; ++r)
                    {
                        store(out + r * eighth + j, v[r]);
                    }
                }
            }
        }

        // Forward transform of prepare(in) into values (in may be values).
        template <typename Shoup, typename Prepare>
        VOSTRINE_IFMA_FUNCTION void forward_ntt(
            std::uint64_t *values, const std::uint64_t *in, std::size_t n, std::uint64_t q, const std::uint64_t *roots,
            const std::uint64_t *root_quotients, const Prepare &prepare)
        {
            // n must be a power of two and at least 16, since the last three stages work on groups
            // of 16 words and the wide stages need t of at least 8. The input must be below 4q
            // after prepare; the output is below 4q and not reduced further.
            const Shoup shoup(q);
            const vec two_q = splat(2 * q);
            std::size_t m = 1;
            std::size_t t = n >> 1;
            // The wide stages (t = n/2 ... 8) number log2(t) - 2: the remainder modulo 3 first (reading the
            // input), then three per pass.
            const int wide = get_power_of_two(t) - 2;
            // For n = 1024, t starts at 512 and there are 7 wide stages: one here, then three at t
            // = 256 and three at t = 32, which leaves t = 4.
            if (wide % 3 == 1)
            {
                const vec w = splat(roots[1]);
                const vec wq = splat(root_quotients[1]);
                for (std::size_t j = 0; j < t; j += 8)
                {
                    vec a = prepare(load(in + j));
                    vec b = prepare(load(in + t + j));
                    forward_butterfly(a, b, w, wq, shoup, two_q);
                    store(values + j, a);
                    store(values + t + j, b);
                }
                m <<= 1;
                t >>= 1;
            }
            else if (wide % 3 == 2)
            {
                forward_two_stages(values, in, m, t, roots, root_quotients, shoup, two_q, prepare);
                m <<= 2;
                t >>= 2;
            }
            else
            {
                // With no remainder the first pass still has to read in and apply prepare, so a
                // three-stage pass is done here rather than in the loop below.
                forward_three_stages(values, in, m, t, roots, root_quotients, shoup, two_q, prepare);
                m <<= 3;
                t >>= 3;
            }
            // From here on the data is in values and already prepared, so applying prepare again
            // would be wrong. t is 4 times a power of 8 at this point, so the loop ends exactly at
            // t = 4.
            for (; t >= 32; m <<= 3, t >>= 3)
            {
                forward_three_stages(values, values, m, t, roots, root_quotients, shoup, two_q, Unchanged{});
            }
            // The last three stages (t = 4, 2, 1) on 16 values held in two registers.
            const vec pick_t2_x = lanes(0, 1, 8, 9, 4, 5, 12, 13);
            const vec pick_t2_y = lanes(2, 3, 10, 11, 6, 7, 14, 15);
            const vec out_low = lanes(0, 8, 1, 9, 2, 10, 3, 11);
            const vec out_high = lanes(4, 12, 5, 13, 6, 14, 7, 15);
            // The number of blocks in the stages t = 4, 2 and 1, which is also where the roots of
            // each stage begin.
            const std::size_t m4 = n >> 3, m2 = n >> 2, m1 = n >> 1;
            for (std::size_t c = 0; c < (n >> 4); ++c)
            {
                std::uint64_t *p = values + 16 * c;
                const vec a = load(p);
                const vec b = load(p + 8);
                // Words are numbered 0 to 15 within the group. x takes words 0-3 and 8-11, y takes
                // 4-7 and 12-15: the first and second halves of two blocks of eight, so each of
                // the two roots covers four lanes.
                vec x = _mm512_shuffle_i64x2(a, b, 0x44);
                vec y = _mm512_shuffle_i64x2(a, b, 0xEE);
                forward_butterfly(
                    x, y, roots_by_four(roots + m4 + 2 * c), roots_by_four(root_quotients + m4 + 2 * c), shoup, two_q);
                // Regroups for half length 2: x2 holds words 0, 1, 4, 5, 8, 9, 12, 13 and y2 the
                // words two places after them. Each root now covers two neighbouring lanes.
                vec x2 = _mm512_permutex2var_epi64(x, pick_t2_x, y);
                vec y2 = _mm512_permutex2var_epi64(x, pick_t2_y, y);
                forward_butterfly(
                    x2, y2, roots_by_two(roots + m2 + 4 * c), roots_by_two(root_quotients + m2 + 4 * c), shoup, two_q);
                // Regroups for half length 1: x1 gets the even-numbered words and y1 the
                // odd-numbered ones, so each lane has its own root and the roots load directly.
                vec x1 = _mm512_unpacklo_epi64(x2, y2);
                vec y1 = _mm512_unpackhi_epi64(x2, y2);
                forward_butterfly(x1, y1, load(roots + m1 + 8 * c), load(root_quotients + m1 + 8 * c), shoup, two_q);
                // Interleaves x1 and y1 again, giving words 0 to 7 here and 8 to 15 below, back in
                // memory order.
                store(p, _mm512_permutex2var_epi64(x1, out_low, y1));
                store(p + 8, _mm512_permutex2var_epi64(x1, out_high, y1));
            }
        }

        // Inverse transform of in into values (in may be values).
        template <typename Shoup>
        VOSTRINE_IFMA_FUNCTION void inverse_ntt(
            std::uint64_t *values, const std::uint64_t *in, std::size_t n, std::uint64_t q,
            const std::uint64_t *inv_roots, const std::uint64_t *inv_root_quotients, std::uint64_t inv_n,
            std::uint64_t inv_n_quotient, std::uint64_t scaled_root, std::uint64_t scaled_root_quotient)
        {
            // The inverse butterfly adds without reducing first, so the input words must be below
            // 2q. As in the forward direction, n must be a power of two and at least 16.
            const Shoup shoup(q);
            const vec two_q = splat(2 * q);
            // The first three stages (t = 1, 2, 4) on 16 values held in two registers.
            const vec evens = lanes(0, 2, 4, 6, 8, 10, 12, 14);
            const vec odds = lanes(1, 3, 5, 7, 9, 11, 13, 15);
            const vec pick_t4_x = lanes(0, 1, 8, 9, 4, 5, 12, 13);
            const vec pick_t4_y = lanes(2, 3, 10, 11, 6, 7, 14, 15);
            const std::size_t m1 = n >> 1, m2 = n >> 2, m4 = n >> 3;
            for (std::size_t c = 0; c < (n >> 4); ++c)
            {
                std::uint64_t *p = values + 16 * c;
                // Only this first loop reads in; the later stages work in place on values. Both
                // vectors are read before the group is stored, so the two arrays may be the same.
                const vec a = load(in + 16 * c);
                const vec b = load(in + 16 * c + 8);
                // Neighbouring words are paired first: even-numbered words go to x1 and
                // odd-numbered ones to y1, undoing the last stage of the forward transform.
                vec x1 = _mm512_permutex2var_epi64(a, evens, b);
                vec y1 = _mm512_permutex2var_epi64(a, odds, b);
                inverse_butterfly(
                    x1, y1, load(inv_roots + m1 + 8 * c), load(inv_root_quotients + m1 + 8 * c), shoup, two_q);
                // Now x2 holds words 0, 1, 4, 5, 8, 9, 12, 13 and y2 holds words 2, 3, 6, 7, 10,
                // 11, 14, 15, the pairs for half length 2.
                vec x2 = _mm512_unpacklo_epi64(x1, y1);
                vec y2 = _mm512_unpackhi_epi64(x1, y1);
                inverse_butterfly(
                    x2, y2, roots_by_two(inv_roots + m2 + 4 * c), roots_by_two(inv_root_quotients + m2 + 4 * c), shoup,
                    two_q);
                // Now x4 holds words 0-3 and 8-11 and y4 holds 4-7 and 12-15, the pairs for half
                // length 4. The two shuffles at the stores put the words back in memory order.
                vec x4 = _mm512_permutex2var_epi64(x2, pick_t4_x, y2);
                vec y4 = _mm512_permutex2var_epi64(x2, pick_t4_y, y2);
                inverse_butterfly(
                    x4, y4, roots_by_four(inv_roots + m4 + 2 * c), roots_by_four(inv_root_quotients + m4 + 2 * c),
                    shoup, two_q);
                store(p, _mm512_shuffle_i64x2(x4, y4, 0x44));
                store(p + 8, _mm512_shuffle_i64x2(x4, y4, 0xEE));
            }
            // The next stage has n/16 blocks of 16 words. From here m halves and t doubles with
            // each stage, so 2 m t stays equal to n.
            std::size_t m = n >> 4;
            std::size_t t = 8;
            // The stages before the last (m = n/16 ... 2) number log2(m): the remainder modulo 3 first, then
            // three per pass.
            const int middle = get_power_of_two(m);
            // For n = 1024, m is 64 and there are 6 middle stages, so neither remainder branch
            // runs and the loop below makes two passes. For n = 16, m is 1 and there are no middle
            // stages at all.
            if (middle % 3 == 1)
            {
                for (std::size_t i = 0; i < m; ++i)
                {
                    const vec w = splat(inv_roots[m + i]), wq = splat(inv_root_quotients[m + i]);
                    std::uint64_t *x = values + 2 * i * t;
                    for (std::size_t j = 0; j < t; j += 8)
                    {
                        vec a = load(x + j), b = load(x + t + j);
                        inverse_butterfly(a, b, w, wq, shoup, two_q);
                        store(x + j, a);
                        store(x + t + j, b);
                    }
                }
                m >>= 1;
                t <<= 1;
            }
            else if (middle % 3 == 2)
            {
                for (std::size_t i = 0; i < (m >> 1); ++i)
                {
                    // The roots mirror the forward layout in reverse: two from stage m, then their
                    // parent from stage m / 2. For m = 4 and i = 0 these are roots 4 and 5, then
                    // root 2.
                    const vec w0 = splat(inv_roots[m + 2 * i]), w0q = splat(inv_root_quotients[m + 2 * i]);
                    const vec w1 = splat(inv_roots[m + 2 * i + 1]), w1q = splat(inv_root_quotients[m + 2 * i + 1]);
                    const vec w = splat(inv_roots[(m >> 1) + i]), wq = splat(inv_root_quotients[(m >> 1) + i]);
                    std::uint64_t *p0 = values + 4 * i * t;
                    std::uint64_t *p1 = p0 + t;
                    std::uint64_t *p2 = p1 + t;
                    std::uint64_t *p3 = p2 + t;
                    for (std::size_t j = 0; j < t; j += 8)
                    {
                        vec a = load(p0 + j), b = load(p1 + j), c = load(p2 + j), d = load(p3 + j);
                        // Neighbouring parts are combined first and the distance doubles
                        // afterwards, the opposite order to the forward passes.
                        inverse_butterfly(a, b, w0, w0q, shoup, two_q);
                        inverse_butterfly(c, d, w1, w1q, shoup, two_q);
                        inverse_butterfly(a, c, w, wq, shoup, two_q);
                        inverse_butterfly(b, d, w, wq, shoup, two_q);
                        store(p0 + j, a);
                        store(p1 + j, b);
                        store(p2 + j, c);
                        store(p3 + j, d);
                    }
                }
                m >>= 2;
                t <<= 2;
            }
            // After the remainder passes m is a power of 8, so dividing by 8 reaches exactly 1,
            // where only the last stage is left.
            for (; m > 1; m >>= 3, t <<= 3)
            {
                // Stages m, m / 2 and m / 4 on blocks of 8t.
                for (std::size_t i = 0; i < (m >> 2); ++i)
                {
                    vec wa[4], waq[4], wb[2], wbq[2];
                    for (std::size_t r = 0; r < 4; ++r)
                    {
                        // For m = 8 and i = 0 the pass uses roots 8 to 11, then 4 and 5, then 2:
                        // each round has half as many roots as the one before.
                        wa[r] = splat(inv_roots[m + 4 * i + r]);
                        waq[r] = splat(inv_root_quotients[m + 4 * i + r]);
                    }
                    for (std::size_t r = 0; r < 2; ++r)
                    {
                        wb[r] = splat(inv_roots[(m >> 1) + 2 * i + r]);
                        wbq[r] = splat(inv_root_quotients[(m >> 1) + 2 * i + r]);
                    }
                    const vec w = splat(inv_roots[(m >> 2) + i]), wq = splat(inv_root_quotients[(m >> 2) + i]);
                    std::uint64_t *block = values + 8 * i * t;
                    for (std::size_t j = 0; j < t; j += 8)
                    {
                        vec v[8];
                        for (std::size_t r = 0; r < 8; ++r)
                        {
                            v[r] = load(block + r * t + j);
                        }
                        // Distances 1, 2 and 4 between vectors match half lengths t, 2t and 4t.
                        // The order cannot be changed, as each round combines the results of the
                        // previous one.
                        for (std::size_t r = 0; r < 4; ++r)
                        {
                            inverse_butterfly(v[2 * r], v[2 * r + 1], wa[r], waq[r], shoup, two_q);
                        }
                        for (std::size_t r = 0; r < 2; ++r)
                        {
                            inverse_butterfly(v[r], v[r + 2], wb[0], wbq[0], shoup, two_q);
                            inverse_butterfly(v[r + 4], v[r + 6], wb[1], wbq[1], shoup, two_q);
                        }
                        for (std::size_t r = 0; r < 4; ++r)
                        {
                            inverse_butterfly(v[r], v[r + 4], w, wq, shoup, two_q);
                        }
                        for (std::size_t r = 0; r < 8; ++r)
                        {
                            store(block + r * t + j, v[r]);
                        }
                    }
                }
            }
            // Last stage with the factor 1/n folded into both outputs.
            const vec vn = splat(inv_n), vnq = splat(inv_n_quotient);
            // scaled_root has to be the last stage's inverse root already multiplied by inv_n,
            // since the y half gets no other multiplication. Folding both factors into one saves a
            // separate scaling pass.
            const vec vr = splat(scaled_root), vrq = splat(scaled_root_quotient);
            std::uint64_t *x = values;
            std::uint64_t *y = values + t;
            for (std::size_t j = 0; j < t; j += 8)
            {
                const vec u = load(x + j);
                const vec v = load(y + j);
                // The sum is below 4q and goes in unreduced, as the multiplier accepts that range.
                // Both outputs are below 2q, so reduce_from_2q is enough to finish.
                store(x + j, shoup(_mm512_add_epi64(u, v), vn, vnq));
                store(y + j, shoup(_mm512_sub_epi64(_mm512_add_epi64(u, two_q), v), vr, vrq));
            }
        }
    } // namespace

    // Needs q below 2^50, words below 4q and quotients scaled by 2^52. The results are below 4q;
    // reduce_from_4q brings them to [0, q).
    VOSTRINE_IFMA_FUNCTION void forward_ntt_lazy(
        std::uint64_t *values, std::size_t n, std::uint64_t q, const std::uint64_t *roots,
        const std::uint64_t *root_quotients)
    {
        forward_ntt<ShoupIfma52>(values, values, n, q, roots, root_quotients, Unchanged{});
    }

    // The same transform for moduli up to 2^62, with root quotients scaled by 2^64 instead of
    // 2^52. Mixing the two kinds of table gives wrong results without any error.
    VOSTRINE_IFMA_FUNCTION void forward_ntt_lazy64(
        std::uint64_t *values, std::size_t n, std::uint64_t q, const std::uint64_t *roots,
        const std::uint64_t *root_quotients)
    {
        forward_ntt<ShoupDq64>(values, values, n, q, roots, root_quotients, Unchanged{});
    }

    // Lifting happens while the first pass reads the digits, so no separate pass or buffer is
    // needed and digits stays unchanged unless it is the same array as values. The digits must be
    // below 2^52 but may exceed q.
    VOSTRINE_IFMA_FUNCTION void lift_centered_forward_ntt_lazy(
        const std::uint64_t *digits, std::uint64_t *values, std::size_t n, const Modulus52 &m, std::uint64_t half,
        std::uint64_t shift, const std::uint64_t *roots, const std::uint64_t *root_quotients)
    {
        forward_ntt<ShoupIfma52>(values, digits, n, m.q, roots, root_quotients, CentredLift(m, half, shift));
    }

    // Takes words below 2q and leaves words below 2q, already scaled by inv_n. in is left
    // unchanged unless it is the same array as values.
    VOSTRINE_IFMA_FUNCTION void inverse_ntt_lazy(
        const std::uint64_t *in, std::uint64_t *values, std::size_t n, std::uint64_t q, const std::uint64_t *inv_roots,
        const std::uint64_t *inv_root_quotients, std::uint64_t inv_n, std::uint64_t inv_n_quotient,
        std::uint64_t scaled_root, std::uint64_t scaled_root_quotient)
    {
        inverse_ntt<ShoupIfma52>(
            values, in, n, q, inv_roots, inv_root_quotients, inv_n, inv_n_quotient, scaled_root, scaled_root_quotient);
    }

    // The same inverse with 64-bit quotients, which the root table, inv_n and scaled_root must all
    // be accompanied by.
    VOSTRINE_IFMA_FUNCTION void inverse_ntt_lazy64(
        const std::uint64_t *in, std::uint64_t *values, std::size_t n, std::uint64_t q, const std::uint64_t *inv_roots,
        const std::uint64_t *inv_root_quotients, std::uint64_t inv_n, std::uint64_t inv_n_quotient,
        std::uint64_t scaled_root, std::uint64_t scaled_root_quotient)
    {
        inverse_ntt<ShoupDq64>(
            values, in, n, q, inv_roots, inv_root_quotients, inv_n, inv_n_quotient, scaled_root, scaled_root_quotient);
    }

    VOSTRINE_IFMA_FUNCTION void reduce_from_4q(std::uint64_t *values, std::size_t n, std::uint64_t q)
    {
        const vec vq = splat(q), two_q = splat(2 * q);
        for (std::size_t k = 0; k < n; k += 8)
        {
            // 2q must come off before q: the first step leaves a value below 2q, the second one
            // below q. With q = 17, 60 goes to 26 and then to 9, while 50 goes to 16 and stays
            // there.
            store(values + k, sub_if_at_least(sub_if_at_least(load(values + k), two_q), vq));
        }
    }

    // One subtraction is enough only for words below 2q, such as the output of the inverse
    // transforms; words from the forward transforms need reduce_from_4q.
    VOSTRINE_IFMA_FUNCTION void reduce_from_2q(std::uint64_t *values, std::size_t n, std::uint64_t q)
    {
        const vec vq = splat(q);
        for (std::size_t k = 0; k < n; k += 8)
        {
            store(values + k, sub_if_at_least(load(values + k), vq));
        }
    }

    // Both operands must be below q, so that the sum is below 2q and one conditional subtraction
    // reduces it. out may be a or b, because a vector is loaded before its place is written.
    VOSTRINE_IFMA_FUNCTION void add_mod(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, std::uint64_t q, std::uint64_t *out)
    {
        const vec vq = splat(q);
        for (std::size_t k = 0; k < n; k += 8)
        {
            store(out + k, sub_if_at_least(_mm512_add_epi64(load(a + k), load(b + k)), vq));
        }
    }

    VOSTRINE_IFMA_FUNCTION void sub_mod(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, std::uint64_t q, std::uint64_t *out)
    {
        const vec vq = splat(q);
        for (std::size_t k = 0; k < n; k += 8)
        {
            // q is added before b is subtracted so that the lane cannot go below zero. Equal
            // operands give exactly q, which the conditional subtraction turns into 0.
            store(out + k, sub_if_at_least(_mm512_sub_epi64(_mm512_add_epi64(load(a + k), vq), load(b + k)), vq));
        }
    }

    // w must be below q, like the words of a, for the single subtraction to be enough.
    VOSTRINE_IFMA_FUNCTION void add_scalar_mod(
        const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t q, std::uint64_t *out)
    {
        const vec vq = splat(q), vw = splat(w);
        for (std::size_t k = 0; k < n; k += 8)
        {
            store(out + k, sub_if_at_least(_mm512_add_epi64(load(a + k), vw), vq));
        }
    }

    VOSTRINE_IFMA_FUNCTION void sub_scalar_mod(
        const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t q, std::uint64_t *out)
    {
        // Subtraction becomes addition of q - w, computed once. For w = 0 this adds q itself,
        // which the conditional subtraction takes off again; w must not exceed q.
        const vec vq = splat(q), q_minus_w = splat(q - w);
        for (std::size_t k = 0; k < n; k += 8)
        {
            store(out + k, sub_if_at_least(_mm512_add_epi64(load(a + k), q_minus_w), vq));
        }
    }

    VOSTRINE_IFMA_FUNCTION void negate_mod(const std::uint64_t *a, std::size_t n, std::uint64_t q, std::uint64_t *out)
    {
        const vec vq = splat(q);
        for (std::size_t k = 0; k < n; k += 8)
        {
            const vec x = load(a + k);
            // Zero lanes are masked to 0, since q - 0 = q would fall outside [0, q). The other
            // lanes get q - x.
            const __mmask8 nonzero = _mm512_test_epi64_mask(x, x);
            store(out + k, _mm512_maskz_sub_epi64(nonzero, vq, x));
        }
    }

    VOSTRINE_IFMA_FUNCTION void multiply_mod(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus52 &m, std::uint64_t *out)
    {
        const Constants c(m);
        for (std::size_t k = 0; k < n; k += 8)
        {
            const vec x = load(a + k), y = load(b + k);
            // For factors below q, with q below 2^50, the high half is below 2^48, well inside
            // what reduce_wide accepts. The result is fully reduced.
            store(out + k, reduce_wide(mul_hi52(x, y), mul_lo52(x, y), c));
        }
    }

    VOSTRINE_IFMA_FUNCTION void multiply_add_mod(
        const std::uint64_t *a, const std::uint64_t *b, const std::uint64_t *addend, std::size_t n,
        const Modulus52 &m, std::uint64_t *out)
    {
        const Constants c(m);
        for (std::size_t k = 0; k < n; k += 8)
        {
            const vec x = load(a + k), y = load(b + k);
            // The addend is accumulated into the low half before reduction, so the sum costs no
            // extra reduction. A carry past bit 52 is harmless, as reduce_wide moves it to the
            // high half.
            store(out + k, reduce_wide(mul_hi52(x, y), _mm512_madd52lo_epu64(load(addend + k), x, y), c));
        }
    }

    // Multiplies (a0 + a1 s)(b0 + b1 s) word by word into the coefficients of 1, s and s^2. With q
    // = 17, (2 + 3 s)(4 + 5 s) gives 8, 10 + 12 = 22 = 5, and 15.
    VOSTRINE_IFMA_FUNCTION void multiply_pair(
        const std::uint64_t *a0, const std::uint64_t *a1, const std::uint64_t *b0, const std::uint64_t *b1,
        std::size_t n, const Modulus52 &m, std::uint64_t *c0, std::uint64_t *c1, std::uint64_t *c2)
    {
        const Constants c(m);
        for (std::size_t k = 0; k < n; k += 8)
        {
            const vec x0 = load(a0 + k), x1 = load(a1 + k), y0 = load(b0 + k), y1 = load(b1 + k);
            // The two cross products are summed as halves and reduced once. For factors below q
            // the high sum stays below 2^49 and the low one below 2^53, so neither overflows.
            const vec hi = _mm512_madd52hi_epu64(mul_hi52(x0, y1), x1, y0);
            const vec lo = _mm512_madd52lo_epu64(mul_lo52(x0, y1), x1, y0);
            store(c0 + k, reduce_wide(mul_hi52(x0, y0), mul_lo52(x0, y0), c));
            store(c1 + k, reduce_wide(hi, lo, c));
            store(c2 + k, reduce_wide(mul_hi52(x1, y1), mul_lo52(x1, y1), c));
        }
    }

    // Computes the sums over j of x[j] k0[j] and x[j] k1[j] for each word. The key words must be
    // below q, while the words of x may be lazy ones below 4q. With no terms both outputs are
    // zero.
    VOSTRINE_IFMA_FUNCTION void inner_product_pair(
        const std::uint64_t *const *x, const std::uint64_t *const *k0, const std::uint64_t *const *k1,
        std::size_t terms, std::size_t n, const Modulus52 &m, std::uint64_t *o0, std::uint64_t *o1)
    {
        const Constants c(m);
        // Products of values below q have high parts below 2^48: eight of them, with the carries, fit 52 bits.
        constexpr std::size_t terms_per_reduction = 8;
        for (std::size_t k = 0; k < n; k += 8)
        {
            vec hi0 = _mm512_setzero_si512(), lo0 = hi0, hi1 = hi0, lo1 = hi0;
            for (std::size_t j = 0; j < terms; ++j)
            {
                // Folds the sums before the ninth, seventeenth and later such terms, never after
                // the last one, where the final reduction does the work. The residue goes back
                // into the low sum and the high sum restarts at zero.
                if (j != 0 && j % terms_per_reduction == 0)
                {
                    lo0 = reduce_wide(hi0, lo0, c);
                    lo1 = reduce_wide(hi1, lo1, c);
                    hi0 = _mm512_setzero_si512();
                    hi1 = hi0;
                }
                // Brings forward-transform output from below 4q to below q. The bound on the high
                // parts, and with it the limit of eight terms, depends on this.
                const vec v = sub_if_at_least(sub_if_at_least(load(x[j] + k), c.two_q), c.q);
                const vec key0 = load(k0[j] + k), key1 = load(k1[j] + k);
                lo0 = _mm512_madd52lo_epu64(lo0, v, key0);
                hi0 = _mm512_madd52hi_epu64(hi0, v, key0);
                lo1 = _mm512_madd52lo_epu64(lo1, v, key1);
                hi1 = _mm512_madd52hi_epu64(hi1, v, key1);
            }
            store(o0 + k, reduce_wide(hi0, lo0, c));
            store(o1 + k, reduce_wide(hi1, lo1, c));
        }
    }

    VOSTRINE_IFMA_FUNCTION void multiply_scalar_mod(
        const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t q, std::uint64_t *out)
    {
        // The quotient for w is computed once per call, so the loop needs no division. w must be
        // below q, while the words of a may be anything below 2^52.
        const vec vq = splat(q), nq = negated_modulus(q), vw = splat(w), vwq = splat(shoup52_quotient(w, q));
        for (std::size_t k = 0; k < n; k += 8)
        {
            store(out + k, sub_if_at_least(shoup_lazy(load(a + k), vw, vwq, nq), vq));
        }
    }

    VOSTRINE_IFMA_FUNCTION void reduce_lazy_add(
        const std::uint64_t *a, std::size_t n, const Modulus52 &m, std::uint64_t addend, std::uint64_t *out)
    {
        const Constants c(m);
        const vec add = splat(addend);
        for (std::size_t k = 0; k < n; k += 8)
        {
            // The result is congruent to a + addend but not reduced: it lies between addend and
            // addend + 2q. The next step must accept that range.
            store(out + k, _mm512_add_epi64(shoup_lazy(load(a + k), c.one, c.one_quotient, c.neg_q), add));
        }
    }

    // Computes (a - t) w + c modulo q, with the addition left out when c is null. With q = 17, a =
    // 5, t = 40, w = 3 and c = 10: t becomes 6, the difference 33, the product 99 = 14, and 14 +
    // 10 gives 7.
    VOSTRINE_IFMA_FUNCTION void sub_multiply_scalar_add_mod(
        const std::uint64_t *a, const std::uint64_t *t, const std::uint64_t *c, std::size_t n, std::uint64_t w,
        std::uint64_t q, std::uint64_t *out)
    {
        const vec vq = splat(q), nq = negated_modulus(q), two_q = splat(2 * q), vw = splat(w),
                  vwq = splat(shoup52_quotient(w, q));
        for (std::size_t k = 0; k < n; k += 8)
        {
            // t may be lazy, below 4q; one conditional subtraction makes it smaller than the 2q
            // added to a, so the difference stays positive. It must also stay below 2^52 for the
            // multiplication, which holds when a is below 2q.
            const vec d =
                _mm512_sub_epi64(_mm512_add_epi64(load(a + k), two_q), sub_if_at_least(load(t + k), two_q));
            vec r = sub_if_at_least(shoup_lazy(d, vw, vwq, nq), vq);
            if (c)
            {
                // r is already below q here, so with c below q as well one subtraction completes
                // the sum.
                r = sub_if_at_least(_mm512_add_epi64(r, load(c + k)), vq);
            }
            store(out + k, r);
        }
    }

    // q is added once at most, so the magnitudes must be below q. For q = 17, -3 becomes 14 and 3
    // stays 3.
    VOSTRINE_IFMA_FUNCTION void small_signed_to_residues(
        const std::int64_t *values, std::size_t n, std::uint64_t q, std::uint64_t *out)
    {
        const vec vq = splat(q);
        for (std::size_t k = 0; k < n; k += 8)
        {
            const vec v = _mm512_loadu_si512(values + k);
            // The arithmetic shift spreads the sign: all ones selects q.
            store(out + k, _mm512_add_epi64(v, _mm512_and_si512(_mm512_srai_epi64(v, 63), vq)));
        }
    }

    VOSTRINE_IFMA_FUNCTION void integral_doubles_to_residues(
        const double *values, std::size_t n, const Modulus52 &m, std::uint64_t *out)
    {
        const Constants c(m);
        for (std::size_t k = 0; k < n; k += 8)
        {
            // The conversion truncates, so the doubles should hold whole numbers. Their magnitude
            // must be below 2^52, because the reduction below reads only 52 bits.
            const vec x = _mm512_cvttpd_epi64(_mm512_loadu_pd(values + k));
            const __mmask8 negative = _mm512_cmplt_epi64_mask(x, _mm512_setzero_si512());
            // The reduction works on unsigned values, so the magnitude is reduced first and the
            // sign applied after it. With q = 17, -20 gives 20, then 3, then 17 - 3 = 14.
            const vec r = sub_if_at_least(shoup_lazy(_mm512_abs_epi64(x), c.one, c.one_quotient, c.neg_q), c.q);
            // -r mod q is q - r, except 0 for r = 0.
            const __mmask8 negate = _kand_mask8(negative, _mm512_test_epi64_mask(r, r));
            store(out + k, _mm512_mask_sub_epi64(r, negate, c.q, r));
        }
    }

    // Rebuilds centred integers from their residues by mixed-radix digits, with no wide integers.
    // For moduli 5 and 7, the residues 1 and 3 give digit 1, then (3 - 1) times the inverse 3 of
    // 5, which is 6, balanced to -1; the value is -1 * 5 + 1 = -4.
    VOSTRINE_IFMA_FUNCTION void compose_centered_to_double(
        const std::uint64_t *data, std::size_t n, std::size_t count, const std::uint64_t *moduli,
        const std::uint64_t *prefix, const std::uint64_t *prefix_quotients, const std::uint64_t *inv_prefix,
        const std::uint64_t *inv_prefix_quotients, double *destination)
    {
        // Holds one vector per modulus, so count must be from 1 to 64.
        vec digits[64];
        for (std::size_t k = 0; k < n; k += 8)
        {
            for (std::size_t i = 0; i < count; ++i)
            {
                const vec q = splat(moduli[i]);
                const vec nq = negated_modulus(moduli[i]);
                // Digit i makes the partial sum right modulo q_i; balanced digits give the centred value.
                vec partial = _mm512_setzero_si512();
                for (std::size_t j = 0; j < i; ++j)
                {
                    // Adds digit j times the product of the moduli before q_j, which prefix must
                    // supply modulo q_i in row i.
                    const vec d = digits[j];
                    const vec term = sub_if_at_least(
                        shoup_lazy(_mm512_abs_epi64(d), splat(prefix[i * count + j]),
                                   splat(prefix_quotients[i * count + j]), nq),
                        q);
                    // A negative digit is multiplied by its magnitude and the term then negated. A
                    // zero term becomes q instead of 0, which the conditional subtraction in the
                    // next sum removes.
                    const __mmask8 negative = _mm512_cmplt_epi64_mask(d, _mm512_setzero_si512());
                    const vec signed_term = _mm512_mask_sub_epi64(term, negative, q, term);
                    partial = sub_if_at_least(_mm512_add_epi64(partial, signed_term), q);
                }
                const vec difference =
                    sub_if_at_least(_mm512_sub_epi64(_mm512_add_epi64(load(data + i * n + k), q), partial), q);
                // Dividing the remaining difference by the product of the earlier moduli gives the
                // digit, so inv_prefix[i] must be the inverse of that product modulo q_i.
                const vec digit = sub_if_at_least(
                    shoup_lazy(difference, splat(inv_prefix[i]), splat(inv_prefix_quotients[i]), nq), q);
                // Digits above half the modulus become negative: for modulus 5 they run from -2 to
                // 2. This is what makes the composed value centred around zero.
                const __mmask8 upper = _mm512_cmpgt_epu64_mask(digit, splat(moduli[i] >> 1));
                digits[i] = _mm512_mask_sub_epi64(digit, upper, digit, q);
            }
            // Horner's rule from the highest digit down. The digits convert exactly, but the
            // running value is a double, so large results are rounded.
            __m512d value = _mm512_cvtepi64_pd(digits[count - 1]);
            // Visits count - 2 down to 0. With a single modulus it does not run at all, and the
            // first digit is the result.
            for (std::size_t i = count - 1; i-- > 0;)
            {
                value = _mm512_add_pd(
                    _mm512_mul_pd(value, _mm512_set1_pd(static_cast<double>(moduli[i]))),
                    _mm512_cvtepi64_pd(digits[i]));
            }
            _mm512_storeu_pd(destination + k, value);
        }
    }

    std::size_t constant_sum_terms_per_reduction(std::uint64_t q)
    {
        // Products of words below q have high halves of at most (q - 1)^2 / 2^52. After a reduction the low
        // sum holds a residue, one term's worth: t more terms keep it below 2^64 when t + 1 <= 2^12, and the
        // high sum with the low sum's carries below 2^52 when t (high + 1) < 2^52.
        const std::uint64_t high = static_cast<std::uint64_t>((static_cast<uint128_t>(q - 1) * (q - 1)) >> 52);
        // For q just below 2^50, high is 2^48 - 1 and this allows 15 terms. For q just below 2^40
        // it allows far more, and the low sum's limit of 4095 applies. The + 1 counts the carries
        // and also keeps the divisor from being zero when q is small.
        const std::uint64_t by_high = ((std::uint64_t(1) << 52) - 1) / (high + 1);
        return static_cast<std::size_t>(std::min<std::uint64_t>(by_high, (std::uint64_t(1) << 12) - 1));
    }

    namespace
    {
        // Outputs sums of constant products side by side over the packed words (groups of 16 words, the
        // terms' words of a group one after the other), in 52-bit halves: the two vectors of each term are
        // loaded once for the outputs, and the sums stay in registers across the terms.
        template <std::size_t Outputs>
        VOSTRINE_IFMA_FUNCTION void sum_constant_products_group(
            const std::uint64_t *packed, std::size_t terms, const std::uint64_t *weights, std::size_t n,
            const Constants &c, std::size_t per_reduction, std::uint64_t *const *out)
        {
            for (std::size_t k = 0; k < n; k += 16)
            {
                // The groups before k hold k words of each term, so this group starts at k *
                // terms. With 3 terms and k = 32 it starts at word 96, and its terms at 96, 112
                // and 128. n must be a multiple of 16.
                const std::uint64_t *words = packed + k * terms;
                vec lo[Outputs][2], hi[Outputs][2];
                for (std::size_t g = 0; g < Outputs; ++g)
                {
                    lo[g][0] = _mm512_setzero_si512();
                    lo[g][1] = lo[g][0];
                    hi[g][0] = lo[g][0];
                    hi[g][1] = lo[g][0];
                }
                // Counts down the terms that may still be added before the sums could outgrow
                // their limits.
                std::size_t left = per_reduction;
                for (std::size_t j = 0; j < terms; ++j)
                {
                    // Reducing just before the term that would go too far, not after a full
                    // stretch, leaves the last stretch to the final reduction.
                    if (left == 0)
                    {
                        for (std::size_t g = 0; g < Outputs; ++g)
                        {
                            for (std::size_t v = 0; v < 2; ++v)
                            {
                                // The residue left in the low sum is the one term's worth already
                                // allowed for in per_reduction, so the counter can restart at its
                                // full value.
                                lo[g][v] = reduce_wide(hi[g][v], lo[g][v], c);
                                hi[g][v] = _mm512_setzero_si512();
                            }
                        }
                        left = per_reduction;
                    }
                    --left;
                    const vec x0 = load(words + 16 * j), x1 = load(words + 16 * j + 8);
                    for (std::size_t g = 0; g < Outputs; ++g)
                    {
                        // Row g of the weights belongs to output g, and one weight applies to the
                        // whole of term j. Weights and packed words must be below q for the term
                        // limit to hold.
                        const vec w = splat(weights[g * terms + j]);
                        lo[g][0] = _mm512_madd52lo_epu64(lo[g][0], x0, w);
                        hi[g][0] = _mm512_madd52hi_epu64(hi[g][0], x0, w);
                        lo[g][1] = _mm512_madd52lo_epu64(lo[g][1], x1, w);
                        hi[g][1] = _mm512_madd52hi_epu64(hi[g][1], x1, w);
                    }
                }
                for (std::size_t g = 0; g < Outputs; ++g)
                {
                    // Every path ends in this reduction, so the outputs are below q; with no terms
                    // they are zero.
                    store(out[g] + k, reduce_wide(hi[g][0], lo[g][0], c));
                    store(out[g] + k + 8, reduce_wide(hi[g][1], lo[g][1], c));
                }
            }
        }
    } // namespace

    // Output o is the sum over j of term j times weights[o * terms + j]. The outputs are handled
    // four at a time, and each group walks through the packed words once.
    VOSTRINE_IFMA_FUNCTION void sum_constant_products(
        const std::uint64_t *packed, std::size_t terms, const std::uint64_t *weights, std::size_t outputs,
        std::size_t n, const Modulus52 &m, std::uint64_t *const *out)
    {
        const Constants c(m);
        const std::size_t per_reduction = constant_sum_terms_per_reduction(m.q);
        constexpr std::size_t group = 4;
        for (std::size_t o = 0; o < outputs; o += group)
        {
            const std::uint64_t *w = weights + o * terms;
            // The group size is a template argument, so the last, smaller group needs its own
            // instantiation: six outputs run as four and then two. With no outputs the loop does
            // nothing.
            switch (std::min(group, outputs - o))
            {
            case 1:
                sum_constant_products_group<1>(packed, terms, w, n, c, per_reduction, out + o);
                break;
            case 2:
                sum_constant_products_group<2>(packed, terms, w, n, c, per_reduction, out + o);
                break;
            case 3:
                sum_constant_products_group<3>(packed, terms, w, n, c, per_reduction, out + o);
                break;
            default:
                sum_constant_products_group<4>(packed, terms, w, n, c, per_reduction, out + o);
                break;
            }
        }
    }
} // namespace seal::util::ifma

#undef VOSTRINE_IFMA_FUNCTION
#endif
