/*
 * Checks the arithmetic under the scheme from the bottom up: reduction and inversion modulo one
 * word, the choice of primes, the negacyclic number theoretic transform, and dropping the last
 * prime of a residue representation. Fast routines are compared with slow but plain ones, namely
 * 128-bit division and a quadratic polynomial product. Random inputs come from fixed seeds, so a
 * failure repeats. Polynomials over several primes lie one prime after the other, with coefficient
 * k of prime i at i * n + k.
 */
#include "seal/context.h"
#include "seal/modulus.h"
#include "seal/util/ntt.h"
#include "seal/util/rns.h"
#include "seal/util/uintarithsmallmod.h"
#include <gtest/gtest.h>
#include <random>
#include <set>

using namespace seal;
using namespace seal::util;

namespace
{
    // Runs from the smallest modulus to 2^61 - 1, the largest that Modulus takes, so both tiny
    // quotients and nearly full words occur.
    const std::vector<std::uint64_t> test_moduli = { 2, 3, 17, 65537, 1099511480321ULL, 1125899906826241ULL,
                                                     (1ULL << 60) - 93, (1ULL << 61) - 1 };

    std::vector<std::uint64_t> naive_negacyclic_product(
        const std::vector<std::uint64_t> &a, const std::vector<std::uint64_t> &b, const Modulus &modulus)
    {
        const std::size_t n = a.size();
        std::vector<std::uint64_t> result(n, 0);
        for (std::size_t i = 0; i < n; ++i)
        {
            for (std::size_t j = 0; j < n; ++j)
            {
                const std::uint64_t product = multiply_uint_mod(a[i], b[j], modulus);
                const std::size_t k = (i + j) % n;
                // Products are taken modulo x^n + 1, where x^n equals -1, so a term that wraps
                // round is subtracted. For n = 2, word 0 becomes a[0] * b[0] - a[1] * b[1] and
                // word 1 becomes a[0] * b[1] + a[1] * b[0].
                result[k] = (i + j < n) ? add_uint_mod(result[k], product, modulus)
                                        : sub_uint_mod(result[k], product, modulus);
            }
        }
        return result;
    }
} // namespace

TEST(EngineModArithTest, ReductionsMatchExactArithmetic)
{
    std::mt19937_64 rng(7);
    for (std::uint64_t q : test_moduli)
    {
        const Modulus modulus(q);
        for (int trial = 0; trial < 2000; ++trial)
        {
            const std::uint64_t a = rng() % q;
            const std::uint64_t b = rng() % q;
            // wide and x are deliberately not reduced: the reductions have to hold for any 128-bit
            // and 64-bit input, not just for products of residues.
            const uint128_t wide = (static_cast<uint128_t>(rng()) << 64) | rng();
            const std::uint64_t x = rng();
            ASSERT_EQ(barrett_reduce_64(x, modulus), x % q);
            ASSERT_EQ(barrett_reduce_128(wide, modulus), static_cast<std::uint64_t>(wide % q));
            ASSERT_EQ(multiply_uint_mod(a, b, modulus), static_cast<std::uint64_t>((static_cast<uint128_t>(a) * b) % q));
            MultiplyUIntModOperand shoup;
            // The operand b has to be below q, as its precomputed quotient depends on it; the
            // other factor x may be any word.
            shoup.set(b, modulus);
            ASSERT_EQ(multiply_uint_mod(x, shoup, modulus), static_cast<std::uint64_t>((static_cast<uint128_t>(x) * b) % q));
            // The lazy form leaves out the last subtraction, so the result is only known to lie
            // below 2q. It still fits a word, since q is below 2^61.
            ASSERT_LT(multiply_uint_mod_lazy(x, shoup, q), 2 * q);
        }
    }
}

TEST(EngineModArithTest, InversesAndTheirAbsence)
{
    std::uint64_t inverse = 0;
    // 3 * 5 = 15 = 2 * 7 + 1, so the inverse of 3 is 5. Below, 6 and 9 share the factor 3, and 0
    // has no inverse under any modulus here.
    ASSERT_TRUE(try_invert_uint_mod(3, 7, inverse));
    EXPECT_EQ(inverse, 5u);
    EXPECT_FALSE(try_invert_uint_mod(6, 9, inverse));
    EXPECT_FALSE(try_invert_uint_mod(0, Modulus(17), inverse));
    const Modulus modulus(1125899906826241ULL);
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 100; ++trial)
    {
        // Gives 1 to q - 1. Zero has to be left out, and as the modulus is prime each remaining
        // value has an inverse.
        const std::uint64_t value = 1 + rng() % (modulus.value() - 1);
        ASSERT_TRUE(try_invert_uint_mod(value, modulus, inverse));
        ASSERT_EQ(multiply_uint_mod(value, inverse, modulus), 1u);
    }
}

TEST(EngineModulusTest, RejectsOneAndValuesAbove61Bits)
{
    EXPECT_THROW(Modulus(1), std::invalid_argument);
    // 2^61 needs 62 bits and is the first value refused, while 0 is accepted as the empty modulus.
    EXPECT_THROW(Modulus(1ULL << 61), std::invalid_argument);
    EXPECT_TRUE(Modulus(0).is_zero());
    EXPECT_EQ(Modulus(1099511480321ULL).bit_count(), 40);
    EXPECT_TRUE(Modulus(1099511480321ULL).is_prime());
    // Two above the prime in the previous line, so it is odd and cannot be rejected for being
    // even.
    EXPECT_FALSE(Modulus(1099511480323ULL).is_prime());
}

TEST(EngineCoeffModulusTest, CreateGivesTheDocumentedPrimes)
{
    const auto primes = CoeffModulus::Create(8192, { 50, 40, 40, 50 });
    ASSERT_EQ(primes.size(), 4u);
    // Where a size is asked for twice, the smaller prime goes to the earlier position: the first
    // 50-bit entry is below the last, and the first 40-bit entry below the second. The exact
    // values matter because parameters made elsewhere with the same sizes must match.
    EXPECT_EQ(primes[0].value(), 1125899906629633ULL);
    EXPECT_EQ(primes[1].value(), 1099510890497ULL);
    EXPECT_EQ(primes[2].value(), 1099511480321ULL);
    EXPECT_EQ(primes[3].value(), 1125899906826241ULL);
}

TEST(EngineCoeffModulusTest, CreatedPrimesHaveTheRequestedShape)
{
    const std::vector<int> sizes = { 60, 40, 40, 40, 40, 40, 30, 60, 20 };
    for (std::size_t n : { std::size_t(1024), std::size_t(16384) })
    {
        const auto primes = CoeffModulus::Create(n, sizes);
        std::set<std::uint64_t> distinct;
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            EXPECT_EQ(primes[i].bit_count(), sizes[i]);
            EXPECT_TRUE(primes[i].is_prime());
            // A prime needs a primitive 2n-th root of unity for the negacyclic transform, which
            // exists only when 2n divides q - 1.
            EXPECT_EQ(primes[i].value() % (2 * n), 1u);
            distinct.insert(primes[i].value());
        }
        // The sizes repeat (40 five times, 60 twice), and residues can be recombined only if the
        // primes differ.
        EXPECT_EQ(distinct.size(), sizes.size());
    }
}

TEST(EngineCoeffModulusTest, CreateErrors)
{
    struct Case
    {
        std::size_t degree;
        std::vector<int> sizes;
        const char *message;
    };
    // The last row fails in the search and not in the checks: at degree 16384 a prime must be 1
    // modulo 32768, and the only 16-bit candidate is 32769 = 3 * 10923. The rows before it break
    // one limit each: degree not a power of two, too small or too large, then no sizes, a size out
    // of range, or too many of them.
    const std::vector<Case> cases = {
        { 1000, { 40 }, "poly_modulus_degree is invalid" },
        { 1, { 40 }, "poly_modulus_degree is invalid" },
        { 262144, { 40 }, "poly_modulus_degree is invalid" },
        { 4096, {}, "bit_sizes is invalid" },
        { 4096, { 61 }, "bit_sizes is invalid" },
        { 4096, { 1 }, "bit_sizes is invalid" },
        { 4096, std::vector<int>(65, 40), "bit_sizes is invalid" },
        { 16384, std::vector<int>(40, 16), "failed to find enough qualifying primes" },
    };
    for (const auto &c : cases)
    {
        // Caught by hand because the text is compared too, and EXPECT_THROW looks only at the
        // type.
        try
        {
            (void)CoeffModulus::Create(c.degree, c.sizes);
            ADD_FAILURE() << "no exception for " << c.message;
        }
        catch (const std::exception &e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(EngineCoeffModulusTest, MaxBitCountFollowsTheStandardTable)
{
    EXPECT_EQ(CoeffModulus::MaxBitCount(8192), 218);
    EXPECT_EQ(CoeffModulus::MaxBitCount(16384, sec_level_type::tc128), 438);
    EXPECT_EQ(CoeffModulus::MaxBitCount(32768, sec_level_type::tc192), 611);
    EXPECT_EQ(CoeffModulus::MaxBitCount(1024, sec_level_type::tc256), 14);
    // A degree the table does not cover allows no bits at all, while sec_level_type::none lifts
    // the limit to the largest int.
    EXPECT_EQ(CoeffModulus::MaxBitCount(512), 0);
    EXPECT_EQ(CoeffModulus::MaxBitCount(512, sec_level_type::none), 0x7FFFFFFF);
    // Also requires that the function can be evaluated at compile time.
    static_assert(CoeffModulus::MaxBitCount(4096) == 109);
}

// The parameters are the base-2 logarithm of the degree and the bit size of the prime.
class EngineNttTest : public ::testing::TestWithParam<std::tuple<int, int>>
{};

TEST_P(EngineNttTest, TransformMultipliesNegacyclically)
{
    const auto [log_n, bits] = GetParam();
    const std::size_t n = std::size_t(1) << log_n;
    const Modulus modulus = CoeffModulus::Create(n, { bits })[0];
    const NTTTables tables(log_n, modulus);
    // Each size gets its own seed, and so its own data, that stays the same from run to run.
    std::mt19937_64 rng(static_cast<std::uint64_t>(log_n * 100 + bits));
    std::vector<std::uint64_t> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        a[i] = rng() % modulus.value();
        b[i] = rng() % modulus.value();
    }
    const auto expected = naive_negacyclic_product(a, b, modulus);

    // The transforms overwrite their input, and a is needed once more for the round trip at the
    // end.
    auto a_ntt = a, b_ntt = b;
    ntt_negacyclic_harvey(a_ntt.data(), tables);
    ntt_negacyclic_harvey(b_ntt.data(), tables);
    std::vector<std::uint64_t> product(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        // Without this check, an output only partly reduced would go unnoticed, since the product
        // below reduces it anyway.
        ASSERT_LT(a_ntt[i], modulus.value());
        product[i] = multiply_uint_mod(a_ntt[i], b_ntt[i], modulus);
    }
    inverse_ntt_negacyclic_harvey(product.data(), tables);
    EXPECT_EQ(product, expected);

    inverse_ntt_negacyclic_harvey(a_ntt.data(), tables);
    EXPECT_EQ(a_ntt, a);
}

TEST_P(EngineNttTest, LazyInputsUpToFourQ)
{
    const auto [log_n, bits] = GetParam();
    const std::size_t n = std::size_t(1) << log_n;
    const Modulus modulus = CoeffModulus::Create(n, { bits })[0];
    const NTTTables tables(log_n, modulus);
    std::mt19937_64 rng(11);
    std::vector<std::uint64_t> reduced(n), lazy(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        reduced[i] = rng() % modulus.value();
        // Adds 0 to 3 times q, so the word lies below 4q and stands for the same residue. With a
        // 60-bit prime that is below 2^62 and cannot overflow.
        lazy[i] = reduced[i] + modulus.value() * (rng() % 4);
    }
    ntt_negacyclic_harvey(reduced.data(), tables);
    ntt_negacyclic_harvey(lazy.data(), tables);
    // Equal words, not just equal residues: the transform has to reduce fully whatever multiple of
    // q came in.
    EXPECT_EQ(lazy, reduced);
}

// Degrees go from 2 to 512. The plain product takes n * n steps, 262144 at the top, which is what
// keeps the sizes small.
INSTANTIATE_TEST_SUITE_P(
    EngineSizes, EngineNttTest,
    ::testing::Values(std::make_tuple(1, 20), std::make_tuple(3, 30), std::make_tuple(6, 40), std::make_tuple(8, 50),
                      std::make_tuple(9, 60)));

TEST(EngineNttTablesTest, RejectsModuliWithoutRoots)
{
    // 65521 is 17 modulo 32, so there is no 32nd root of unity for degree 16. 65535 is 3 * 5 * 17
    // * 257.
    EXPECT_THROW(NTTTables(4, Modulus(65521)), std::invalid_argument); // not 1 mod 32
    EXPECT_THROW(NTTTables(4, Modulus(65535)), std::invalid_argument); // not prime
}

TEST(EngineRnsTest, DivideAndRoundByLastPrime)
{
    const std::size_t n = 16;
    const auto moduli = CoeffModulus::Create(n, { 40, 50 });
    const RNSTool tool(moduli);
    const std::uint64_t q0 = moduli[0].value(), q1 = moduli[1].value();
    std::mt19937_64 rng(5);
    std::vector<std::uint64_t> poly(2 * n);
    std::vector<uint128_t> values(n);
    const uint128_t total = static_cast<uint128_t>(q0) * q1;
    for (std::size_t k = 0; k < n; ++k)
    {
        // Keeps the full value, about 90 bits, beside its two residues, so the rounding can be
        // checked with ordinary integer division.
        values[k] = ((static_cast<uint128_t>(rng()) << 64) | rng()) % total;
        poly[k] = static_cast<std::uint64_t>(values[k] % q0);
        poly[n + k] = static_cast<std::uint64_t>(values[k] % q1);
    }
    // The composition recovers the value.
    std::uint64_t composed[2], scratch[3];
    const std::uint64_t residues[2] = { poly[3], poly[n + 3] };
    tool.compose(residues, composed, scratch);
    // compose writes the low word first.
    EXPECT_EQ((static_cast<uint128_t>(composed[1]) << 64) | composed[0], values[3]);

    tool.divide_and_round_q_last_inplace(poly.data(), n);
    for (std::size_t k = 0; k < n; ++k)
    {
        // Adding half the divisor before dividing rounds to the nearest: with 5 as divisor, 17
        // gives (17 + 2) / 5 = 3 and 18 gives 4. A value just under q0 * q1 rounds up to q0
        // itself, which the reduction below turns into 0.
        const uint128_t rounded = (values[k] + q1 / 2) / q1;
        EXPECT_EQ(poly[k], static_cast<std::uint64_t>(rounded % q0));
    }
}

TEST(EngineRnsTest, DivideAndRoundInNttFormMatchesCoefficientForm)
{
    const std::size_t n = 64;
    const auto moduli = CoeffModulus::Create(n, { 30, 40, 50 });
    const RNSTool tool(moduli);
    std::vector<NTTTables> tables;
    for (const auto &m : moduli)
    {
        // In the order of the moduli, because the calls below pair table i with prime i.
        tables.emplace_back(6, m);
    }
    std::mt19937_64 rng(9);
    std::vector<std::uint64_t> poly(3 * n);
    for (std::size_t i = 0; i < 3; ++i)
    {
        for (std::size_t k = 0; k < n; ++k)
        {
            poly[i * n + k] = rng() % moduli[i].value();
        }
    }
    // Copied before the next call overwrites the coefficients, so both routes start from the same
    // polynomial.
    auto in_ntt = poly;
    tool.divide_and_round_q_last_inplace(poly.data(), n);
    ntt_negacyclic_harvey(in_ntt.data(), 3, tables.data());
    std::vector<std::uint64_t> scratch(2 * n);
    tool.divide_and_round_q_last_ntt_inplace(in_ntt.data(), n, tables.data(), scratch.data());
    inverse_ntt_negacyclic_harvey(in_ntt.data(), 2, tables.data());
    // Only the first two primes remain after the division, so the block of the third is left out
    // of the comparison.
    EXPECT_TRUE(std::equal(poly.begin(), poly.begin() + 2 * n, in_ntt.begin()));
}
