/*
 * Arithmetic and sampling for polynomials held as residues: count consecutive blocks of n words,
 * block i modulo moduli[i]. The arithmetic functions walk the blocks, and most choose for each one
 * between a vector kernel and a scalar loop. The ternary and centered binomial samplers produce
 * small signed coefficients, which the signed conversions can turn into such blocks, while the
 * uniform sampler fills the blocks directly. Samplers advance the generator they are given, so the
 * order of their draws decides what a seed yields.
 */
#include "seal/util/polyarith.h"
#include "seal/util/avx2.h"
#include "seal/util/ifma.h"
#include "seal/util/simd.h"
#include <cstring>
#include <openssl/crypto.h>

namespace seal::util
{
    namespace
    {
        // The scalar loops; the compiler vectorises an AVX2 clone of them, chosen at run time. Not under
        // ThreadSanitizer: the clones' ifunc resolvers run before its runtime is initialised.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VOSTRINE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VOSTRINE_VECTOR_CLONES
#endif
        // Both operands must already be below q: the sum is then below 2q and one conditional
        // subtraction reduces it. With q = 17, 9 + 12 = 21 becomes 4. Unreduced input would give
        // unreduced output.
        VOSTRINE_VECTOR_CLONES void add_block(
            const std::uint64_t *a, const std::uint64_t *b, std::size_t n, std::uint64_t q, std::uint64_t *result)
        {
            for (std::size_t k = 0; k < n; ++k)
            {
                const std::uint64_t sum = a[k] + b[k];
                result[k] = sum - ((sum >= q) ? q : 0);
            }
        }

        VOSTRINE_VECTOR_CLONES void sub_block(
            const std::uint64_t *a, const std::uint64_t *b, std::size_t n, std::uint64_t q, std::uint64_t *result)
        {
            for (std::size_t k = 0; k < n; ++k)
            {
                // Adding q before subtracting keeps the unsigned value from wrapping below zero.
                // With q = 17, 3 - 5 gives 15 directly, and 5 - 3 gives 19, which the next line
                // brings to 2.
                const std::uint64_t diff = a[k] + q - b[k];
                result[k] = diff - ((diff >= q) ? q : 0);
            }
        }

        VOSTRINE_VECTOR_CLONES void add_scalar_block(
            const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t q, std::uint64_t *result)
        {
            for (std::size_t k = 0; k < n; ++k)
            {
                // The scalar w has to be below q as well, or the single subtraction would not
                // suffice.
                const std::uint64_t sum = a[k] + w;
                result[k] = sum - ((sum >= q) ? q : 0);
            }
        }

        VOSTRINE_VECTOR_CLONES void sub_scalar_block(
            const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t q, std::uint64_t *result)
        {
            for (std::size_t k = 0; k < n; ++k)
            {
                const std::uint64_t diff = a[k] + q - w;
                result[k] = diff - ((diff >= q) ? q : 0);
            }
        }

        VOSTRINE_VECTOR_CLONES void negate_block(
            const std::uint64_t *a, std::size_t n, std::uint64_t q, std::uint64_t *result)
        {
            for (std::size_t k = 0; k < n; ++k)
            {
                // Zero is its own negative; q - 0 would store q, which is outside the reduced
                // range.
                result[k] = a[k] ? q - a[k] : 0;
            }
        }
#undef VOSTRINE_VECTOR_CLONES
    } // namespace

    void add_poly(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, a += n, b += n, result += n)
        {
            // This choice depends on the length alone, not on the modulus, so every block of a
            // call takes the same path.
            if (use_avx512_add(n))
            {
                ifma::add_mod(a, b, n, moduli[i].value(), result);
            }
            else
            {
                add_block(a, b, n, moduli[i].value(), result);
            }
        }
    }

    void sub_poly(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, a += n, b += n, result += n)
        {
            if (use_avx512_add(n))
            {
                ifma::sub_mod(a, b, n, moduli[i].value(), result);
            }
            else
            {
                sub_block(a, b, n, moduli[i].value(), result);
            }
        }
    }

    void add_poly_scalar(
        const std::uint64_t *a, std::size_t n, const std::uint64_t *scalars, const Modulus *moduli, std::size_t count,
        std::uint64_t *result)
    {
        // There is one scalar per modulus, and scalars[i] is added to all n words of block i. It
        // must be given already reduced modulo moduli[i].
        for (std::size_t i = 0; i < count; ++i, a += n, result += n)
        {
            if (use_avx512_add(n))
            {
                ifma::add_scalar_mod(a, n, scalars[i], moduli[i].value(), result);
            }
            else
            {
                add_scalar_block(a, n, scalars[i], moduli[i].value(), result);
            }
        }
    }

    void sub_poly_scalar(
        const std::uint64_t *a, std::size_t n, const std::uint64_t *scalars, const Modulus *moduli, std::size_t count,
        std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, a += n, result += n)
        {
            if (use_avx512_add(n))
            {
                ifma::sub_scalar_mod(a, n, scalars[i], moduli[i].value(), result);
            }
            else
            {
                sub_scalar_block(a, n, scalars[i], moduli[i].value(), result);
            }
        }
    }

    void negate_poly(
        const std::uint64_t *a, std::size_t n, const Modulus *moduli, std::size_t count, std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, a += n, result += n)
        {
            if (use_avx512_add(n))
            {
                ifma::negate_mod(a, n, moduli[i].value(), result);
            }
            else
            {
                negate_block(a, n, moduli[i].value(), result);
            }
        }
    }

    void dyadic_product(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, a += n, b += n, result += n)
        {
            const Modulus modulus = moduli[i]; // a local copy: stores through uint64_t pointers cannot alias it
            // The multiplication kernels are chosen by modulus as well as length, so blocks of one
            // call may take different paths. IFMA is tried first, then AVX2, and the scalar loop
            // takes what remains.
            if (use_ifma(modulus.value(), n))
            {
                ifma::multiply_mod(a, b, n, ifma::Modulus52(modulus.value()), result);
                continue;
            }
            if (use_avx2(modulus.value(), n))
            {
                avx2::multiply_mod(a, b, n, modulus.value(), result);
                continue;
            }
            for (std::size_t k = 0; k < n; ++k)
            {
                result[k] = multiply_uint_mod(a[k], b[k], modulus);
            }
        }
    }

    void dyadic_product_accumulate(
        const std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *result)
    {
        // The result doubles as the addend, so every kernel behind dyadic_product_add must read
        // c[k] before it overwrites result[k].
        dyadic_product_add(a, b, result, n, moduli, count, result);
    }

    void dyadic_product_add(
        const std::uint64_t *a, const std::uint64_t *b, const std::uint64_t *c, std::size_t n, const Modulus *moduli,
        std::size_t count, std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, a += n, b += n, c += n, result += n)
        {
            const Modulus modulus = moduli[i]; // a local copy: stores through uint64_t pointers cannot alias it
            const std::uint64_t q = modulus.value();
            if (use_ifma(q, n))
            {
                ifma::multiply_add_mod(a, b, c, n, ifma::Modulus52(q), result);
                continue;
            }
            if (use_avx2(q, n))
            {
                avx2::multiply_add_mod(a, b, c, n, q, result);
                continue;
            }
            for (std::size_t k = 0; k < n; ++k)
            {
                // The product is reduced and c[k] must be below q, so one subtraction finishes the
                // sum. With q = 17, 5 * 7 = 35 reduces to 1, and adding 16 gives 17, stored as 0.
                const std::uint64_t sum = multiply_uint_mod(a[k], b[k], modulus) + c[k];
                result[k] = sum - ((sum >= q) ? q : 0);
            }
        }
    }

    void multiply_poly_scalar(
        const std::uint64_t *a, std::size_t n, const MultiplyUIntModOperand *scalars, const Modulus *moduli,
        std::size_t count, std::uint64_t *result)
    {
        for (std::size_t i = 0; i < count; ++i, a += n, result += n)
        {
            const Modulus modulus = moduli[i];
            if (use_ifma(modulus.value(), n))
            {
                // The vector kernels receive only the operand, whereas the scalar loop passes the
                // whole MultiplyUIntModOperand with its precomputed quotient. Each entry must
                // therefore have been prepared for the modulus of its own block.
                ifma::multiply_scalar_mod(a, n, scalars[i].operand, modulus.value(), result);
                continue;
            }
            if (use_avx2(modulus.value(), n))
            {
                avx2::multiply_scalar_mod(a, n, scalars[i].operand, modulus.value(), result);
                continue;
            }
            for (std::size_t k = 0; k < n; ++k)
            {
                result[k] = multiply_uint_mod(a[k], scalars[i], modulus);
            }
        }
    }

    void signed_to_rns(
        const std::int64_t *values, std::size_t n, const Modulus *moduli, std::size_t count, std::uint64_t *result)
    {
        // Only result advances: the same n signed values are reduced again for each modulus.
        for (std::size_t i = 0; i < count; ++i, result += n)
        {
            const Modulus modulus = moduli[i]; // a local copy: stores through uint64_t pointers cannot alias it
            const std::uint64_t q = modulus.value();
            for (std::size_t k = 0; k < n; ++k)
            {
                // Branch-free: the signs of sampled values are random.
                const std::uint64_t negative = static_cast<std::uint64_t>(values[k] < 0);
                // The mask is all ones for a negative value and zero otherwise. XOR with it and
                // adding the sign bit is a two's complement negation in unsigned arithmetic, so
                // even the smallest int64_t gets its magnitude, 2^63, without signed overflow.
                const std::uint64_t mask = 0 - negative;
                const std::uint64_t magnitude = (static_cast<std::uint64_t>(values[k]) ^ mask) + negative;
                const std::uint64_t r = barrett_reduce_64(magnitude, modulus);
                // The second factor clears the result when r is 0, as q - 0 would not be a reduced
                // residue. For -20 and q = 17, the magnitude 20 gives r = 3 and negated = 14,
                // which the mask then selects.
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
            // The short path below adds q at most once, so it needs every magnitude to be below q.
            // Callers must keep the values within small_value_bound; a modulus not above that
            // bound goes through the full reduction, one block at a time.
            if (q <= small_value_bound)
            {
                signed_to_rns(values, n, moduli + i, 1, result);
                continue;
            }
            if (use_avx512_add(n))
            {
                ifma::small_signed_to_residues(values, n, q, result);
                continue;
            }
            for (std::size_t k = 0; k < n; ++k)
            {
                const std::uint64_t v = static_cast<std::uint64_t>(values[k]);
                // A negative value converted to unsigned is 2^64 minus its magnitude, and adding q
                // wraps it round to the residue: -3 becomes q - 3. The mask built from the sign
                // avoids a branch on the value.
                result[k] = v + (q & (0 - static_cast<std::uint64_t>(values[k] < 0)));
            }
        }
    }

    // Draws coefficients from -1, 0 and 1 with equal weight, using one byte each. The 255 accepted
    // byte values, 0 to 254, split into 85 for each remainder modulo 3; a byte of 200 has
    // remainder 2 and gives 1.
    void sample_ternary(UniformRandomGenerator &generator, std::size_t n, std::int64_t *destination)
    {
        std::vector<std::uint8_t> bytes(n);
        // All n bytes are drawn in one call before any replacement, so redraws come from later in
        // the generator's stream.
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
        // The bytes determine the coefficients, so they are wiped before the vector frees its
        // memory; unlike a plain memset, OPENSSL_cleanse is not optimised away.
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }

    namespace
    {
        // Differences of the bit counts of two 21-bit halves of 6-byte words (8 readable bytes each); in the
        // popcnt clone each count is one instruction.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
        __attribute__((target_clones("popcnt", "default")))
#endif
        void centered_binomial_from_bytes(const std::uint8_t *bytes, std::size_t n, std::int64_t *destination)
        {
            // Each coefficient uses 42 of its 48 bits. The difference of two counts from 0 to 21
            // lies in [-21, 21] and has variance 21/2.
            constexpr std::uint64_t mask21 = (std::uint64_t(1) << 21) - 1;
            for (std::size_t k = 0; k < n; ++k)
            {
                // One 8-byte load (the buffer has slack); two narrower copies would stall store forwarding.
                std::uint64_t bits = 0;
                // Words start every 6 bytes, so most loads are unaligned, which memcpy permits.
                // The two extra bytes belong to the next word or the slack, and the masks drop
                // them.
                std::memcpy(&bits, bytes + 6 * k, 8);
                destination[k] = static_cast<std::int64_t>(__builtin_popcountll(bits & mask21)) -
                                 static_cast<std::int64_t>(__builtin_popcountll((bits >> 21) & mask21));
            }
        }
    } // namespace

    void sample_centered_binomial(UniformRandomGenerator &generator, std::size_t n, std::int64_t *destination)
    {
        // The size is counted in 8-byte words: 6n bytes rounded up, plus one word for the last
        // load, which ends two bytes past the data. For n = 4, the 24 bytes fill 3 words, the
        // fourth makes 32 bytes, and the last load ends at byte 26.
        std::uint8_t *bytes = reinterpret_cast<std::uint8_t *>(thread_scratch<1>((6 * n + 7) / 8 + 1));
        generator.generate(6 * n, reinterpret_cast<seal_byte *>(bytes));
        centered_binomial_from_bytes(bytes, n, destination);
        // The noise bits are as secret as the noise.
        OPENSSL_cleanse(bytes, 6 * n);
    }

    void sample_uniform(
        UniformRandomGenerator &generator, std::size_t n, const Modulus *moduli, std::size_t count,
        std::uint64_t *destination)
    {
        // The destination itself receives the raw words for all moduli before any is reduced.
        // Replacement draws thus come after this whole bulk in the stream, and interleaving them
        // would change the polynomial a seed expands to.
        generator.generate(n * count * sizeof(std::uint64_t), reinterpret_cast<seal_byte *>(destination));
        for (std::size_t i = 0; i < count; ++i, destination += n)
        {
            // SEAL's bound, one below the largest multiple of q that fits in 64 bits: seeded polynomials expand
            // to SEAL's values.
            const std::uint64_t all_ones = ~std::uint64_t(0);
            // Shown with 4-bit words and q = 6, 15 - 3 - 1 gives a bound of 11, so 0 to 10 are
            // kept and 11 to 15 are drawn again.
            const std::uint64_t bound = all_ones - barrett_reduce_64(all_ones, moduli[i]) - 1;
            for (std::size_t k = 0; k < n; ++k)
            {
                std::uint64_t r = destination[k];
                // Rejection repeats until a word falls below the bound, so the number of draws is
                // not fixed. Reducing the rejected words instead would favour the small residues.
                while (r >= bound)
                {
                    r = generator.generate_uint64();
                }
                destination[k] = barrett_reduce_64(r, moduli[i]);
            }
        }
    }
} // namespace seal::util
