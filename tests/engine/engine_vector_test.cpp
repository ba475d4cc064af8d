/*
 * Runs the engine's arithmetic once on scalar code and once on each vector family the CPU has, and
 * requires equal results. on_family switches the kernel family, runs a closure that starts from
 * unchanged inputs, and FamilyGuard restores the old family afterwards. test_primes and
 * input_patterns supply moduli around the 2^50 limit and coefficients at the ends of their ranges.
 * Two tests call the vector kernels directly and check them against integer arithmetic instead.
 * The last tests chain whole CKKS operations from a fixed seed, so that keys, ciphertexts and
 * decoded doubles can be compared bit for bit.
 */
#include "seal/seal.h"
#include "seal/util/avx2.h"
#include "seal/util/fft.h"
#include "seal/util/ifma.h"
#include "seal/util/ntt.h"
#include "seal/util/polyarith.h"
#include "seal/util/rns.h"
#include "seal/util/simd.h"
#include <gtest/gtest.h>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

using namespace seal;
using namespace seal::util;

namespace
{
    // Puts back the family the process had when it goes out of scope.
    class FamilyGuard
    {
    public:
        ~FamilyGuard()
        {
            set_kernel_family(initial_);
        }

    private:
        // Read when the guard is constructed, so a guard has to be made before set_kernel_family
        // is called; made after it, the destructor would put back the wrong family.
        KernelFamily initial_ = kernel_family();
    };

    // The vector families this CPU has.
    std::vector<KernelFamily> vector_families()
    {
        std::vector<KernelFamily> families;
        for (const KernelFamily family : { KernelFamily::avx2, KernelFamily::avx512 })
        {
            if (cpu_supports(family))
            {
                families.push_back(family);
            }
        }
        return families;
    }

    template <typename Body>
    auto on_family(KernelFamily family, Body body)
    {
        // The guard is destroyed only after body's result has been built, so all of body runs on
        // the chosen family. The result is returned by value and must not point into body's
        // locals.
        FamilyGuard guard;
        // Non-fatal, because ASSERT_TRUE can only be used in functions that return void. If the
        // family is refused, the failure is recorded and body still runs, on the family that was
        // in force before.
        EXPECT_TRUE(set_kernel_family(family));
        return body();
    }

    class EngineVectorPathTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // A skip raised in SetUp also keeps the test body from running, so a loop over
            // vector_families cannot pass by going round zero times.
            if (vector_families().empty())
            {
                GTEST_SKIP() << "no vector kernel family on this CPU";
            }
        }
    };

    // Primes = 1 mod 2n: the largest of 30, 40 and 49 bits, the largest below 2^50 and the smallest above it
    // (which the vector kernels below 2^50 must leave to other code).
    std::vector<Modulus> test_primes(std::size_t n)
    {
        std::vector<Modulus> primes;
        // Fixes the positions that the RNS test indexes by: 0 is the 30-bit prime, 1 the 40-bit, 2
        // the 49-bit, 3 the 50-bit, and 4 the one above 2^50 added at the end.
        for (const int bits : { 30, 40, 49, 50 })
        {
            primes.push_back(CoeffModulus::Create(n, { bits })[0]);
        }
        // 2^50 + 1 is 1 modulo 2n for the powers of two used here, and steps of 2n keep it so:
        // with n = 1024 the search tries 2^50 + 1, 2^50 + 2049, 2^50 + 4097 and on. A negacyclic
        // transform of size n needs this congruence to have a root of unity of order 2n.
        std::uint64_t above = (std::uint64_t(1) << 50) + 1;
        while (!Modulus(above).is_prime())
        {
            above += 2 * n;
        }
        primes.emplace_back(above);
        return primes;
    }

    // Inputs below top (a lazy range's top, or q): zeros, q - 1, top - 1, 0 and top - 1 alternating, random.
    std::vector<std::vector<std::uint64_t>> input_patterns(
        std::size_t n, std::uint64_t q, std::uint64_t top, std::uint64_t seed)
    {
        // Callers pick patterns by index, for example 2 for the constant top - 1 and 4 for the
        // random one, so the order must stay. When top equals q, patterns 1 and 2 are the same.
        // The last two start as zeros and are filled below.
        std::vector<std::vector<std::uint64_t>> patterns = {
            std::vector<std::uint64_t>(n, 0), std::vector<std::uint64_t>(n, q - 1), std::vector<std::uint64_t>(n, top - 1),
            std::vector<std::uint64_t>(n), std::vector<std::uint64_t>(n)
        };
        std::mt19937_64 rng(seed);
        for (std::size_t k = 0; k < n; ++k)
        {
            // Neighbours at opposite ends of the range reveal a lane that reads or writes its
            // neighbour's value, which the constant patterns cannot show.
            patterns[3][k] = (k % 2) ? top - 1 : 0;
            patterns[4][k] = rng() % top;
        }
        return patterns;
    }

    // Reference arithmetic for the tests. The 128-bit product lets a and b be unreduced 64-bit
    // values, such as lazy transform outputs just below 4q; the result is below q, which must not
    // be zero.
    std::uint64_t product_mod(std::uint64_t a, std::uint64_t b, std::uint64_t q)
    {
        return static_cast<std::uint64_t>(static_cast<uint128_t>(a) * b % q);
    }
} // namespace

// Reads the family without setting it, so it holds only while tests run earlier in the same
// process have put the family back, as FamilyGuard and on_family do.
TEST(EngineKernelFamilyTest, StartsAsTheEnvironmentAsks)
{
    // The CTest runs of these tests set the variables; a family the CPU lacks gives the best one below it.
    const char *scalar = std::getenv("VOSTRINE_ENGINE_SCALAR");
    const char *kernels = std::getenv("VOSTRINE_ENGINE_KERNELS");
    // This start stays when neither variable is set, or when the kernels value is something other
    // than scalar or avx2. The scalar switch is looked at first: set to 1 beside a kernels value
    // of avx2 it gives scalar, while 0 counts as not set.
    KernelFamily asked = KernelFamily::avx512;
    if (scalar != nullptr && *scalar != '\0' && std::strcmp(scalar, "0") != 0)
    {
        asked = KernelFamily::scalar;
    }
    else if (kernels != nullptr && std::strcmp(kernels, "scalar") == 0)
    {
        asked = KernelFamily::scalar;
    }
    else if (kernels != nullptr && std::strcmp(kernels, "avx2") == 0)
    {
        asked = KernelFamily::avx2;
    }
    // Stepping down by one relies on consecutive enumerators with scalar lowest, then avx2, then
    // avx512. The loop stops at scalar at the latest, which the next test expects the CPU to
    // support.
    while (!cpu_supports(asked))
    {
        asked = static_cast<KernelFamily>(static_cast<int>(asked) - 1);
    }
    EXPECT_EQ(kernel_family(), asked);
}

TEST(EngineKernelFamilyTest, SetterReportsWhetherTheCpuHasTheFamily)
{
    FamilyGuard guard;
    ASSERT_TRUE(set_kernel_family(KernelFamily::scalar));
    for (const KernelFamily family : { KernelFamily::avx2, KernelFamily::avx512, KernelFamily::scalar })
    {
        // A refused family must leave the current one in force: on a CPU with AVX2 but not
        // AVX-512, asking for avx512 returns false and kernel_family() stays avx2. Scalar comes
        // last in the list so that stepping down from a vector family is covered too.
        const KernelFamily before = kernel_family();
        EXPECT_EQ(set_kernel_family(family), cpu_supports(family)) << kernel_family_name(family);
        EXPECT_EQ(kernel_family(), cpu_supports(family) ? family : before) << kernel_family_name(family);
    }
    EXPECT_TRUE(cpu_supports(KernelFamily::scalar));
    EXPECT_STREQ(kernel_family_name(KernelFamily::avx2), "avx2");
}

TEST_F(EngineVectorPathTest, EachFamilyServesItsModuli)
{
    FamilyGuard guard;
    const std::uint64_t below = (std::uint64_t(1) << 50) - 27, above = std::uint64_t(1) << 50;
    ASSERT_TRUE(set_kernel_family(KernelFamily::scalar));
    // The predicates must say no on the scalar family even for a modulus and a length that vector
    // code could take; this is what makes a run under on_family with scalar a true reference.
    EXPECT_FALSE(use_ifma(below) || use_avx2(below, 8) || use_avx512_add(8));
    for (const KernelFamily family : vector_families())
    {
        set_kernel_family(family);
        // For a modulus below 2^50 and length 8, just one of use_avx2 and use_ifma says yes, the
        // one that belongs to the current family. 2^50 itself is already refused, so the bound is
        // exclusive, and AVX2 refuses length 6 where it takes 8.
        const bool avx2 = family == KernelFamily::avx2;
        EXPECT_EQ(use_avx2(below, 8), avx2);
        EXPECT_FALSE(use_avx2(above, 8));
        EXPECT_FALSE(use_avx2(below, 6));
        EXPECT_EQ(use_ifma(below, 8), !avx2);
        EXPECT_FALSE(use_ifma(above, 8));
        EXPECT_EQ(use_avx512_add(8), !avx2);
    }
    // Transform tables of the AVX2 family exist below 2^50 only.
    const auto primes = test_primes(1024);
    // The tables depend on the CPU and the modulus, not on the family in force, so other tests can
    // build them once and use them under each family in turn. The first argument is log2 of the
    // size, 10 for 1024.
    for (const Modulus &q : primes)
    {
        EXPECT_EQ(NTTTables(10, q).has_avx2_tables(), cpu_supports(KernelFamily::avx2) && q.value() < above);
    }
}

TEST_F(EngineVectorPathTest, TransformsAgreeWithTheScalarPath)
{
    for (int log_n = 4; log_n <= 17; ++log_n)
    {
        // Every size from 2^10, and the smallest the vector transforms take.
        if (log_n > 5 && log_n < 10)
        {
            continue;
        }
        const std::size_t n = std::size_t(1) << log_n;
        for (const Modulus &modulus : test_primes(n))
        {
            const std::uint64_t q = modulus.value();
            const NTTTables tables(log_n, modulus);
            // Forward inputs below 4q, inverse inputs below 2q.
            for (const auto &input : input_patterns(n, q, 4 * q, static_cast<std::uint64_t>(log_n)))
            {
                // Works on copies, so each family starts from the same words. The full transform
                // gives residues below q, which are unique; the lazy one may leave a different
                // multiple of q on each family, so only the reduced scalar output serves as the
                // reference.
                auto forward = [&] {
                    auto reduced = input, lazy = input;
                    ntt_negacyclic_harvey(reduced.data(), tables);
                    ntt_negacyclic_harvey_lazy(lazy.data(), tables);
                    return std::make_pair(reduced, lazy);
                };
                const auto expected = on_family(KernelFamily::scalar, forward).first;
                for (const KernelFamily family : vector_families())
                {
                    const auto [reduced, lazy] = on_family(family, forward);
                    ASSERT_EQ(reduced, expected) << kernel_family_name(family) << " n " << n << " q " << q;
                    for (std::size_t k = 0; k < n; ++k)
                    {
                        // Range first, then the value modulo q: where 3 is expected, lazy outputs
                        // of 3, q + 3 or 3q + 3 pass, but 4q + 3 has left the lazy range.
                        ASSERT_LT(lazy[k], 4 * q);
                        ASSERT_EQ(lazy[k] % q, expected[k]) << kernel_family_name(family) << " n " << n << " q " << q;
                    }
                }
            }
            for (const auto &input : input_patterns(n, q, 2 * q, static_cast<std::uint64_t>(log_n) + 100))
            {
                // The in-place and out-of-place inverses must both give fully reduced words, so
                // one expected vector serves both. The lazy result may reach 2q - 1, half the
                // forward range, and is compared modulo q.
                auto inverse = [&] {
                    auto in_place = input, lazy = input;
                    std::vector<std::uint64_t> out_of_place(n);
                    inverse_ntt_negacyclic_harvey(in_place.data(), tables);
                    inverse_ntt_negacyclic_harvey(input.data(), out_of_place.data(), tables);
                    inverse_ntt_negacyclic_harvey_lazy(lazy.data(), tables);
                    return std::make_tuple(in_place, out_of_place, lazy);
                };
                const auto expected = std::get<0>(on_family(KernelFamily::scalar, inverse));
                for (const KernelFamily family : vector_families())
                {
                    const auto [in_place, out_of_place, lazy] = on_family(family, inverse);
                    ASSERT_EQ(in_place, expected) << kernel_family_name(family) << " n " << n << " q " << q;
                    ASSERT_EQ(out_of_place, expected) << kernel_family_name(family) << " n " << n << " q " << q;
                    for (std::size_t k = 0; k < n; ++k)
                    {
                        ASSERT_LT(lazy[k], 2 * q);
                        ASSERT_EQ(lazy[k] % q, expected[k]) << kernel_family_name(family) << " n " << n << " q " << q;
                    }
                }
            }
        }
    }
}

TEST_F(EngineVectorPathTest, DyadicProductsAgreeWithTheScalarPath)
{
    for (const std::size_t n : { std::size_t(1024), std::size_t(1) << 17 })
    {
        const auto primes = test_primes(n);
        const std::size_t count = primes.size();
        // Every pair of patterns, each block modulo its prime.
        std::vector<std::vector<std::uint64_t>> polys;
        // One polynomial per pattern index, with coefficient k of prime i at i * n + k. All blocks
        // of a polynomial share the pattern but take its limits from their own prime.
        for (std::size_t p = 0; p < 5; ++p)
        {
            polys.emplace_back(n * count);
        }
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::uint64_t q = primes[i].value();
            const auto patterns = input_patterns(n, q, q, 7 * i + n);
            for (std::size_t p = 0; p < 5; ++p)
            {
                std::copy(patterns[p].begin(), patterns[p].end(), polys[p].begin() + static_cast<std::ptrdiff_t>(i * n));
            }
        }
        for (const auto &a : polys)
        {
            for (const auto &b : polys)
            {
                auto run = [&] {
                    // accumulated starts as a, so the accumulating kernel adds onto coefficients
                    // up to q - 1 and not onto zeros.
                    std::vector<std::uint64_t> product(n * count), sum(n * count), accumulated = a;
                    dyadic_product(a.data(), b.data(), n, primes.data(), count, product.data());
                    dyadic_product_add(a.data(), b.data(), b.data(), n, primes.data(), count, sum.data());
                    dyadic_product_accumulate(a.data(), b.data(), n, primes.data(), count, accumulated.data());
                    return std::make_tuple(product, sum, accumulated);
                };
                const auto expected = on_family(KernelFamily::scalar, run);
                // The stride is odd, so even and odd positions are sampled, and shorter than a
                // block, so each prime is reached: with n = 1024 and 5 primes, k is 0, 997, 1994,
                // 2991, 3988 and 4985, in blocks 0, 0, 1, 2, 3 and 4. Only the plain product is
                // checked against arithmetic here; the other two results are compared between
                // families.
                for (std::size_t k = 0; k < n * count; k += 997)
                {
                    const std::uint64_t q = primes[k / n].value();
                    ASSERT_EQ(std::get<0>(expected)[k], product_mod(a[k], b[k], q));
                }
                for (const KernelFamily family : vector_families())
                {
                    ASSERT_EQ(on_family(family, run), expected) << kernel_family_name(family) << " n " << n;
                }
            }
        }
    }
}

// One scalar a prime added, subtracted or multiplied into every coefficient (the plain
// operations of a constant plaintext): word for word as the scalar path, which is checked against
// the arithmetic itself, at the scalars 0, 1, q - 1 and a random one.
TEST_F(EngineVectorPathTest, ScalarKernelsAgreeWithTheScalarPath)
{
    for (const std::size_t n : { std::size_t(1024), std::size_t(1) << 17 })
    {
        // Beside the vector kernels' primes, the largest of 60 bits and one of 61, the most a modulus takes.
        auto primes = test_primes(n);
        primes.push_back(CoeffModulus::Create(n, { 60 })[0]);
        // The highest number below 2^61 that is 1 modulo 2n; for n = 1024 it is 2^61 - 2047. Going
        // down by 2n keeps both the congruence and the bound.
        std::uint64_t largest = (std::uint64_t(1) << 61) - 2 * n + 1;
        while (!Modulus(largest).is_prime())
        {
            largest -= 2 * n;
        }
        primes.emplace_back(largest);
        const std::size_t count = primes.size();
        std::vector<std::vector<std::uint64_t>> polys(5, std::vector<std::uint64_t>(n * count));
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::uint64_t q = primes[i].value();
            const auto patterns = input_patterns(n, q, q, 11 * i + n);
            for (std::size_t p = 0; p < 5; ++p)
            {
                std::copy(patterns[p].begin(), patterns[p].end(), polys[p].begin() + static_cast<std::ptrdiff_t>(i * n));
            }
        }
        std::mt19937_64 rng(n);
        for (const int pick : { 0, 1, 2, 3 })
        {
            std::vector<std::uint64_t> scalars(count);
            std::vector<MultiplyUIntModOperand> operands(count);
            for (std::size_t i = 0; i < count; ++i)
            {
                const std::uint64_t q = primes[i].value();
                // Each scalar is below its own prime, as the precomputed operand needs. q - 1
                // stands for -1 and forces the wrap-around: with a coefficient of q - 1 the sum is
                // 2q - 2, which must come out as q - 2.
                scalars[i] = pick == 0 ? 0 : pick == 1 ? 1 : pick == 2 ? q - 1 : rng() % q;
                operands[i].set(scalars[i], primes[i]);
            }
            for (const auto &a : polys)
            {
                auto run = [&] {
                    std::vector<std::uint64_t> sum(n * count), difference(n * count), product(n * count);
                    add_poly_scalar(a.data(), n, scalars.data(), primes.data(), count, sum.data());
                    sub_poly_scalar(a.data(), n, scalars.data(), primes.data(), count, difference.data());
                    multiply_poly_scalar(a.data(), n, operands.data(), primes.data(), count, product.data());
                    return std::make_tuple(sum, difference, product);
                };
                const auto expected = on_family(KernelFamily::scalar, run);
                for (std::size_t k = 0; k < n * count; k += 997)
                {
                    const std::uint64_t q = primes[k / n].value();
                    const std::uint64_t s = scalars[k / n];
                    ASSERT_EQ(std::get<0>(expected)[k], static_cast<std::uint64_t>((uint128_t(a[k]) + s) % q));
                    // q is added before s is taken away so that the unsigned value cannot go below
                    // zero: a coefficient of 0 and s = q - 1 give 0 + q - (q - 1) = 1.
                    ASSERT_EQ(std::get<1>(expected)[k], static_cast<std::uint64_t>((uint128_t(a[k]) + q - s) % q));
                    ASSERT_EQ(std::get<2>(expected)[k], product_mod(a[k], s, q));
                }
                for (const KernelFamily family : vector_families())
                {
                    ASSERT_EQ(on_family(family, run), expected) << kernel_family_name(family) << " n " << n;
                }
            }
        }
    }
}

namespace
{
    // The element-wise kernels of one family that only the engine's operations reach, with its modulus bound.
    struct FamilyKernels
    {
        // Used to filter by CPU and to label failures. The tests call these kernels straight,
        // without set_kernel_family.
        KernelFamily family;
        // Takes tables of row pointers for x and the two key sides, then the number of terms, the
        // length and q; gives the sums over j of x[j] k0[j] and of x[j] k1[j] modulo q.
        std::function<void(
            const std::uint64_t *const *, const std::uint64_t *const *, const std::uint64_t *const *, std::size_t,
            std::size_t, std::uint64_t, std::uint64_t *, std::uint64_t *)>
            inner_product_pair;
        // For (a0, a1) and (b0, b1) gives a0 b0, a0 b1 + a1 b0 and a1 b1 modulo q, in that order.
        std::function<void(
            const std::uint64_t *, const std::uint64_t *, const std::uint64_t *, const std::uint64_t *, std::size_t,
            std::uint64_t, std::uint64_t *, std::uint64_t *, std::uint64_t *)>
            multiply_pair;
        // The arguments are a, t, c, n, w, q and the output. A null c leaves the addition out.
        std::function<void(
            const std::uint64_t *, const std::uint64_t *, const std::uint64_t *, std::size_t, std::uint64_t,
            std::uint64_t, std::uint64_t *)>
            sub_multiply_scalar_add;
        // Maps whole numbers held as doubles, negative ones included, to residues in [0, q).
        std::function<void(const double *, std::size_t, std::uint64_t, std::uint64_t *)> integral_doubles_to_residues;
    };

    std::vector<FamilyKernels> kernels_of_this_cpu()
    {
        // Three of the AVX-512 kernels take an ifma::Modulus52 where the AVX2 ones take q itself;
        // the lambdas build it at each call so that both fit one signature.
        std::vector<FamilyKernels> all = {
            { KernelFamily::avx2, avx2::inner_product_pair, avx2::multiply_pair, avx2::sub_multiply_scalar_add_mod,
              avx2::integral_doubles_to_residues },
            { KernelFamily::avx512,
              [](auto x, auto k0, auto k1, std::size_t terms, std::size_t n, std::uint64_t q, auto o0, auto o1) {
                  ifma::inner_product_pair(x, k0, k1, terms, n, ifma::Modulus52(q), o0, o1);
              },
              [](auto a0, auto a1, auto b0, auto b1, std::size_t n, std::uint64_t q, auto c0, auto c1, auto c2) {
                  ifma::multiply_pair(a0, a1, b0, b1, n, ifma::Modulus52(q), c0, c1, c2);
              },
              ifma::sub_multiply_scalar_add_mod,
              [](const double *values, std::size_t n, std::uint64_t q, std::uint64_t *out) {
                  ifma::integral_doubles_to_residues(values, n, ifma::Modulus52(q), out);
              } }
        };
        // Building the list only stores the callables, so filtering afterwards is early enough. An
        // entry kept for a family the CPU lacks would execute unsupported instructions once a test
        // called it.
        std::erase_if(all, [](const FamilyKernels &k) { return !cpu_supports(k.family); });
        return all;
    }
} // namespace

TEST_F(EngineVectorPathTest, KeySwitchKernelsAreExactAtTheEdgesOfTheirRanges)
{
    constexpr std::size_t n = 64;
    for (const FamilyKernels &kernels : kernels_of_this_cpu())
    {
        for (const Modulus &modulus : test_primes(n))
        {
            const std::uint64_t q = modulus.value();
            if (q >= avx2_modulus_bound)
            {
                continue; // served by scalar code
            }
            // Inputs below 4q (lazy transform outputs), keys below q; 40 terms pass several partial reductions.
            // Against unit keys, x = (5q - 1) / 2 (centred, (q - 1) / 2) makes every term the largest balanced
            // residue: 20 of them would pass 2^53.
            constexpr std::size_t terms = 40;
            std::vector<std::vector<std::uint64_t>> x, k0, k1;
            const auto inputs = input_patterns(n, q, 4 * q, q);
            const auto keys = input_patterns(n, q, q, q + 1);
            // (5q - 1) / 2 is 2q + (q - 1) / 2, a whole number because q is odd: for q = 7 it is
            // 17, which is below 4q = 28 and is 3 modulo 7.
            const std::vector<std::uint64_t> largest_term(n, (5 * q - 1) / 2), unit(n, 1);
            for (std::size_t j = 0; j < terms; ++j)
            {
                // Odd terms pair the largest balanced residue with key 1, so their 20 products all
                // push the first sum the same way. Even terms bring unreduced inputs, 4q - 1 or
                // random, and k1 goes through the five key patterns in turn.
                x.push_back((j % 2) ? largest_term : inputs[(j % 3 == 2) ? 4 : 2]);
                k0.push_back((j % 2) ? unit : keys[(j % 4 == 3) ? 4 : 1]);
                k1.push_back(keys[j % 5]);
            }
            // The kernel reads through tables of row pointers; x, k0 and k1 own the rows and have
            // to stay alive and unchanged until it returns.
            std::vector<const std::uint64_t *> xp, k0p, k1p;
            for (std::size_t j = 0; j < terms; ++j)
            {
                xp.push_back(x[j].data());
                k0p.push_back(k0[j].data());
                k1p.push_back(k1[j].data());
            }
            std::vector<std::uint64_t> o0(n), o1(n);
            kernels.inner_product_pair(xp.data(), k0p.data(), k1p.data(), terms, n, q, o0.data(), o1.data());
            for (std::size_t k = 0; k < n; ++k)
            {
                // The reference reduces after each term, so its running sum stays below 2q, while
                // the kernel may put reductions off. The comparison is exact, so the kernel's
                // outputs must still be fully reduced.
                std::uint64_t e0 = 0, e1 = 0;
                for (std::size_t j = 0; j < terms; ++j)
                {
                    e0 = (e0 + product_mod(x[j][k], k0[j][k], q)) % q;
                    e1 = (e1 + product_mod(x[j][k], k1[j][k], q)) % q;
                }
                ASSERT_EQ(o0[k], e0) << kernel_family_name(kernels.family) << " q " << q << " k " << k;
                ASSERT_EQ(o1[k], e1) << kernel_family_name(kernels.family) << " q " << q << " k " << k;
            }

            // Products of size-2 ciphertexts, and the mod-down's (a - t) w + c, w = q - 1 and a small one.
            for (const auto &a : keys)
            {
                for (const auto &b : keys)
                {
                    std::vector<std::uint64_t> c0(n), c1(n), c2(n);
                    // Passing (a, b) and (b, a) makes the middle output a a + b b, which sets it
                    // apart from the outer two. With a and b all q - 1 the expected words are 1, 2
                    // and 1.
                    kernels.multiply_pair(a.data(), b.data(), b.data(), a.data(), n, q, c0.data(), c1.data(), c2.data());
                    for (std::size_t k = 0; k < n; ++k)
                    {
                        ASSERT_EQ(c0[k], product_mod(a[k], b[k], q));
                        ASSERT_EQ(c1[k], (product_mod(a[k], a[k], q) + product_mod(b[k], b[k], q)) % q);
                        ASSERT_EQ(c2[k], product_mod(b[k], a[k], q));
                    }
                    for (const std::uint64_t w : { q - 1, std::uint64_t(3) })
                    {
                        std::vector<std::uint64_t> plain(n), added(n);
                        // q - 1 is even, since q is odd, and takes the random t; w = 3 takes the t
                        // that is 4q - 1 throughout.
                        const auto &t = inputs[(w & 1) ? 2 : 4];
                        kernels.sub_multiply_scalar_add(a.data(), t.data(), nullptr, n, w, q, plain.data());
                        kernels.sub_multiply_scalar_add(a.data(), t.data(), b.data(), n, w, q, added.data());
                        for (std::size_t k = 0; k < n; ++k)
                        {
                            // t may be as large as 4q - 1, so 4q is added first to keep the
                            // difference positive: a = 0 and t = 4q - 1 give d = 1, and w = 3 then
                            // gives 3.
                            const std::uint64_t d = (a[k] + 4 * q - t[k]) % q;
                            ASSERT_EQ(plain[k], product_mod(d, w, q));
                            ASSERT_EQ(added[k], (product_mod(d, w, q) + b[k]) % q);
                        }
                    }
                }
            }
        }
    }
}

TEST_F(EngineVectorPathTest, EncoderResiduesAreExactAtTheEdges)
{
    constexpr double top = 4503599627370495.0; // 2^52 - 1
    for (const FamilyKernels &kernels : kernels_of_this_cpu())
    {
        for (const Modulus &modulus : test_primes(1024))
        {
            const std::uint64_t q = modulus.value();
            if (q >= avx2_modulus_bound)
            {
                continue;
            }
            const double dq = static_cast<double>(q);
            // Whole numbers of magnitude at most 2^52 - 1, which doubles hold exactly, placed
            // where a rounded quotient could be one off: beside multiples of q, at the largest
            // multiple not above top, and around half of q, where (q - 1) / 2 has nearest quotient
            // 0 and -(q + 1) / 2 has -1. Negative zero must give residue 0.
            std::vector<double> values = { 0.0, -0.0, 1, -1, dq - 1, dq, dq + 1, -dq + 1, -dq, -dq - 1, top, -top,
                                           std::floor(top / dq) * dq, -std::floor(top / dq) * dq, (dq - 1) / 2,
                                           -(dq + 1) / 2 };
            std::mt19937_64 rng(q);
            while (values.size() < 64)
            {
                // The upper 52 bits of the random word less 2^51 give a whole number from -2^51 to
                // 2^51 - 1, so the cast to double loses nothing.
                values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() >> 12) - (std::int64_t(1) << 51)));
            }
            std::vector<std::uint64_t> residues(values.size());
            kernels.integral_doubles_to_residues(values.data(), values.size(), q, residues.data());
            for (std::size_t k = 0; k < values.size(); ++k)
            {
                const auto v = static_cast<std::int64_t>(values[k]);
                // A C++ remainder takes the sign of the dividend, so q is added and the remainder
                // taken again: -1 becomes q - 1, while -q goes from 0 to q and back to 0.
                const auto expected = static_cast<std::uint64_t>((v % static_cast<std::int64_t>(q) + static_cast<std::int64_t>(q)) %
                                                                 static_cast<std::int64_t>(q));
                ASSERT_EQ(residues[k], expected) << kernel_family_name(kernels.family) << " " << values[k];
            }
        }
    }
}

TEST_F(EngineVectorPathTest, RnsKernelsAgreeWithTheScalarPath)
{
    constexpr std::size_t n = 4096;
    const auto primes = test_primes(n);
    // Chains ending in the largest prime below 2^50, in a 30-bit one, and in one above 2^50 (scalar blocks).
    const std::vector<std::vector<Modulus>> chains = { { primes[0], primes[1], primes[2], primes[3] },
                                                       { primes[3], primes[2], primes[1], primes[0] },
                                                       { primes[3], primes[1], primes[4] },
                                                       { primes[4], primes[2], primes[3] } };
    for (const auto &chain : chains)
    {
        const RNSTool tool(chain);
        const std::size_t count = chain.size();
        std::vector<NTTTables> tables;
        for (const Modulus &q : chain)
        {
            // 12 is log2 of n and has to follow it. The tables stand in the order of the chain, so
            // that index i means the same prime in both.
            tables.emplace_back(12, q);
        }
        for (std::size_t pattern = 0; pattern < 5; ++pattern)
        {
            std::vector<std::uint64_t> poly(n * count), addend(n * count);
            for (std::size_t i = 0; i < count; ++i)
            {
                const std::uint64_t q = chain[i].value();
                const auto patterns = input_patterns(n, q, q, 31 * i + pattern);
                std::copy(patterns[pattern].begin(), patterns[pattern].end(), poly.begin() + static_cast<std::ptrdiff_t>(i * n));
                // The addend gets the mirrored pattern: random values beside zeros, the
                // alternating pattern beside q - 1, and at pattern 2 the same data in both.
                std::copy(patterns[4 - pattern].begin(), patterns[4 - pattern].end(),
                          addend.begin() + static_cast<std::ptrdiff_t>(i * n));
            }
            std::vector<std::int64_t> noise(n);
            for (std::size_t k = 0; k < n; ++k)
            {
                // Runs upward from -(B - 1) to B - 1 and starts again, B being small_value_bound,
                // so the magnitude stays strictly below the bound. For B = 4 it would be -3 to 3
                // with period 7.
                noise[k] = static_cast<std::int64_t>(k % (2 * small_value_bound - 1)) - static_cast<std::int64_t>(small_value_bound - 1);
            }
            // The same words serve as NTT-form input to the mod-down and as coefficient residues
            // for the composition, since a residue below its prime is valid in both roles. The
            // mod-down outputs have one block fewer than poly because the last prime is divided
            // away.
            auto run = [&] {
                // Mod-down in NTT form, with and without addend and noise, and the composition decode uses.
                std::vector<std::uint64_t> plain(n * (count - 1)), full(n * (count - 1)), last(n), temp(n);
                std::copy_n(poly.begin() + static_cast<std::ptrdiff_t>((count - 1) * n), n, last.begin());
                tool.divide_and_round_q_last_ntt(poly.data(), count - 1, last.data(), n, tables.data(), temp.data(), plain.data(), nullptr);
                // Copied again so that the second call starts from the same last block as the
                // first, whatever the first call did to the buffer it was given.
                std::copy_n(poly.begin() + static_cast<std::ptrdiff_t>((count - 1) * n), n, last.begin());
                tool.divide_and_round_q_last_ntt(
                    poly.data(), count - 1, last.data(), n, tables.data(), temp.data(), full.data(), addend.data(), noise.data());
                std::vector<double> composed(n);
                tool.compose_centered_to_double(poly.data(), n, composed.data());
                return std::make_tuple(plain, full, composed);
            };
            const auto expected = on_family(KernelFamily::scalar, run);
            for (const KernelFamily family : vector_families())
            {
                const auto got = on_family(family, run);
                ASSERT_EQ(std::get<0>(got), std::get<0>(expected)) << kernel_family_name(family) << " pattern " << pattern;
                ASSERT_EQ(std::get<1>(got), std::get<1>(expected)) << kernel_family_name(family) << " pattern " << pattern;
                // Bit for bit, not within a tolerance.
                ASSERT_EQ(0, std::memcmp(std::get<2>(got).data(), std::get<2>(expected).data(), n * sizeof(double)))
                    << kernel_family_name(family) << " pattern " << pattern;
            }
        }
    }
}

TEST_F(EngineVectorPathTest, CompositionIsExactForTheLargestPartialSums)
{
    // The most primes; coefficient 0 has the digits +-(q_j - 1) / 2 whose terms in the last prime's partial
    // sum are all positive (about 16 q_last, past 2^53, together), the others random digits.
    constexpr std::size_t n = 16, count = coeff_mod_count_max;
    const auto chain = CoeffModulus::Create(n, std::vector<int>(count, 50));
    const std::uint64_t q_last = chain.back().value();
    // Maps a residue to the representative nearest zero: for q = 7, 3 stays 3 and 4 becomes -3, so
    // the range is -(q - 1) / 2 to (q - 1) / 2.
    auto balanced = [](std::uint64_t r, std::uint64_t q) {
        return (r > q / 2) ? static_cast<std::int64_t>(r) - static_cast<std::int64_t>(q) : static_cast<std::int64_t>(r);
    };
    // prefix[i][j] = (q_0 ... q_{j-1}) mod q_i
    std::vector<std::vector<std::uint64_t>> prefix(count, std::vector<std::uint64_t>(count, 1));
    // Column 0 stays 1, the empty product, and each further column multiplies in one more prime.
    // Row count - 1 holds the weights of the digits in the last prime's sum, from which the signs
    // are chosen below.
    for (std::size_t i = 0; i < count; ++i)
    {
        for (std::size_t j = 1; j < count; ++j)
        {
            prefix[i][j] = product_mod(prefix[i][j - 1], chain[j - 1].value() % chain[i].value(), chain[i].value());
        }
    }
    std::mt19937_64 rng(11);
    std::vector<std::uint64_t> data(n * count);
    for (std::size_t k = 0; k < n; ++k)
    {
        std::vector<std::int64_t> digits(count);
        for (std::size_t j = 0; j < count; ++j)
        {
            const std::uint64_t q = chain[j].value();
            const auto half = static_cast<std::int64_t>((q - 1) / 2);
            // rng() % q runs from 0 to q - 1 = 2 half, so subtracting half gives a digit in
            // [-half, half].
            digits[j] = (k == 0) ? half : static_cast<std::int64_t>(rng() % q) - half;
            // q / 2 equals half for an odd q, so this finds the sign the digit's term has modulo
            // q_last. Negating the digit turns a negative term positive, because the balanced
            // residues of x and -x are opposite. The last digit is left at half.
            if (k == 0 && j + 1 < count && balanced(product_mod(q / 2, prefix[count - 1][j], q_last), q_last) < 0)
            {
                digits[j] = -half;
            }
        }
        // Residues of sum_j digits[j] (q_0 ... q_{j-1}).
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::uint64_t q = chain[i].value();
            std::uint64_t r = 0;
            // Terms past i contain q_i as a factor and vanish modulo q_i. For primes 3 and 5 with
            // digits 1 and -1 the value is 1 - 3 = -2: its residue modulo 3 is 1, and modulo 5 it
            // is (1 + 5 - 3) % 5 = 3.
            for (std::size_t j = 0; j <= i; ++j)
            {
                const std::uint64_t d = static_cast<std::uint64_t>(digits[j] < 0 ? -digits[j] : digits[j]) % q;
                const std::uint64_t term = product_mod(d, prefix[i][j], q);
                r = (digits[j] < 0) ? (r + q - term) % q : (r + term) % q;
            }
            data[i * n + k] = r;
        }
    }
    const RNSTool tool(chain);
    auto run = [&] {
        std::vector<double> composed(n);
        tool.compose_centered_to_double(data.data(), n, composed.data());
        return composed;
    };
    const auto expected = on_family(KernelFamily::scalar, run);
    for (const KernelFamily family : vector_families())
    {
        const auto got = on_family(family, run);
        // memcmp also tells apart doubles that compare equal, such as 0.0 and -0.0, so a changed
        // order of operations that only flips the sign of a zero is caught.
        ASSERT_EQ(0, std::memcmp(got.data(), expected.data(), n * sizeof(double))) << kernel_family_name(family);
    }
}

TEST_F(EngineVectorPathTest, FftIsBitIdenticalOnEveryPath)
{
    // Four doubles fill one AVX2 register but only half of an AVX-512 one, so the small size
    // covers input shorter than the widest register.
    for (const std::size_t size : { std::size_t(4), std::size_t(4096) })
    {
        std::mt19937_64 rng(size);
        std::uniform_real_distribution<double> dist(-1e6, 1e6);
        std::vector<double> re(size), im(size), twiddle_re(size), twiddle_im(size), coefficients(2 * size);
        for (std::size_t k = 0; k < size; ++k)
        {
            re[k] = dist(rng);
            im[k] = dist(rng);
            // These factors have length one but are not the roots of unity of a real transform.
            // That is enough here, because the paths are compared with each other and not with a
            // known transform.
            twiddle_re[k] = std::cos(0.001 * static_cast<double>(k));
            twiddle_im[k] = std::sin(0.001 * static_cast<double>(k));
        }
        std::vector<std::uint32_t> position(size);
        for (std::size_t k = 0; k < size; ++k)
        {
            // Multiplying by 3 permutes the indices because size is a power of two: for size 4 the
            // positions are 0, 3, 2, 1, so no two elements share a slot.
            position[k] = static_cast<std::uint32_t>((k * 3) % size);
        }
        auto run = [&] {
            // fft_split works in place, so re and im are copied at each run. Its output feeds
            // untwist_and_round, whose rounded values feed twist_to_positions; the stages are
            // joined below into one vector of 6 * size doubles, 24 for size 4, so that one
            // comparison covers them.
            auto r = re, i = im;
            fft_split(r.data(), i.data(), size, twiddle_re.data(), twiddle_im.data(), -1.0);
            std::vector<double> rounded(2 * size), twisted_re(size), twisted_im(size);
            untwist_and_round(r.data(), i.data(), twiddle_re.data(), twiddle_im.data(), size, 0.37, rounded.data());
            twist_to_positions(rounded.data(), twiddle_re.data(), twiddle_im.data(), position.data(), size, 1e-3,
                               twisted_re.data(), twisted_im.data());
            r.insert(r.end(), i.begin(), i.end());
            r.insert(r.end(), rounded.begin(), rounded.end());
            r.insert(r.end(), twisted_re.begin(), twisted_re.end());
            r.insert(r.end(), twisted_im.begin(), twisted_im.end());
            return r;
        };
        const auto expected = on_family(KernelFamily::scalar, run);
        for (const KernelFamily family : vector_families())
        {
            const auto got = on_family(family, run);
            ASSERT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)))
                << kernel_family_name(family) << " size " << size;
        }
    }
}

namespace
{
    // Encodes, encrypts, multiplies, relinearizes, rescales, rotates, conjugates, decrypts and decodes over one
    // parameter set with a seeded generator; gives every word of the results (keys included) and the decoded
    // values.
    std::pair<std::vector<std::uint64_t>, std::vector<std::complex<double>>> run_pipeline(
        std::size_t degree, const std::vector<int> &bits)
    {
        EncryptionParameters parms(scheme_type::ckks);
        parms.set_poly_modulus_degree(degree);
        // bits needs at least four primes: the last is kept for key switching, and the two
        // rescalings on the way to product each drop one, which must leave one to decrypt under.
        parms.set_coeff_modulus(CoeffModulus::Create(degree, bits));
        // The fixed seed makes keys and encryption noise repeat from run to run; with fresh
        // randomness the words of two families could not be compared.
        parms.set_random_generator(std::make_shared<Blake2xbPRNGFactory>(prng_seed_type{ 5, 6, 7 }));
        // With the level none, the context accepts these small degrees although their total
        // modulus is far above what the standard security levels allow. The modulus chain is
        // expanded because rescaling and modulus switching need the lower levels.
        SEALContext context(parms, true, sec_level_type::none);
        KeyGenerator keygen(context);
        PublicKey public_key;
        RelinKeys relin_keys;
        GaloisKeys galois_keys;
        keygen.create_public_key(public_key);
        keygen.create_relin_keys(relin_keys);
        // Step 0 asks for the key of the complex conjugation, the others for rotations by that
        // many slots.
        keygen.create_galois_keys(std::vector<int>{ 0, 1, 4, -3 }, galois_keys);
        CKKSEncoder encoder(context);
        Encryptor encryptor(context, public_key);
        Evaluator evaluator(context);
        Decryptor decryptor(context, keygen.secret_key());

        std::vector<std::complex<double>> values(encoder.slot_count());
        for (std::size_t i = 0; i < values.size(); ++i)
        {
            values[i] = { std::sin(0.1 * static_cast<double>(i)), std::cos(0.3 * static_cast<double>(i)) };
        }
        Plaintext plain;
        encoder.encode(values, std::pow(2.0, 40), plain);
        Ciphertext a, b;
        encryptor.encrypt(plain, a);
        encryptor.encrypt(plain, b);
        evaluator.multiply_plain_inplace(b, plain);
        evaluator.rescale_to_next_inplace(b);
        // Addition needs both ciphertexts at the same level. b lost a prime in the rescaling, so a
        // is switched down to match.
        evaluator.mod_switch_to_inplace(a, b.parms_id());
        // Rescaling divides the scale by a prime and not by a power of two, so b's scale is
        // slightly off and addition would refuse the pair. Overwriting it shifts the decoded
        // values a little, by the same amount on each family.
        b.scale() = a.scale();
        evaluator.add_inplace(a, b);
        // a already holds a + b, so b - a is minus the old a, and the negation leaves the old a in
        // b.
        evaluator.sub_inplace(b, a);
        evaluator.negate_inplace(b);
        Ciphertext product;
        evaluator.multiply(a, b, product);
        // Sizes above 2: the general product and decryption (unit scales keep the scale in bounds).
        Ciphertext unscaled = product, cube;
        unscaled.scale() = 1.0;
        // Two ciphertexts of size 3 give one of size 5, so decryption needs powers of the secret
        // key up to the fourth. unscaled is a copy, which leaves product at size 3 with its own
        // scale for the relinearization.
        evaluator.multiply(unscaled, unscaled, cube);
        Plaintext cube_decrypted;
        decryptor.decrypt(cube, cube_decrypted);
        evaluator.relinearize_inplace(product, relin_keys);
        // Rescaling into another ciphertext and in place agree.
        Ciphertext rescaled;
        evaluator.rescale_to_next(product, rescaled);
        evaluator.rescale_to_next_inplace(product);
        EXPECT_TRUE(std::equal(product.data(), product.data() + product.dyn_array().size(), rescaled.data()));
        EXPECT_EQ(rescaled.parms_id(), product.parms_id());
        EXPECT_EQ(rescaled.scale(), product.scale());
        evaluator.rotate_vector_inplace(a, 1, galois_keys);
        // 5 has no key of its own, so this rotation has to be put together from the steps 4 and 1,
        // which covers the path with several switches in one call.
        evaluator.rotate_vector_inplace(a, 5, galois_keys);
        evaluator.rotate_vector_inplace(a, -3, galois_keys);
        evaluator.complex_conjugate_inplace(a, galois_keys);
        // The Galois switch into another ciphertext and in place agree.
        Ciphertext conjugated;
        evaluator.complex_conjugate(b, galois_keys, conjugated);
        evaluator.complex_conjugate_inplace(b, galois_keys);
        EXPECT_TRUE(std::equal(b.data(), b.data() + b.dyn_array().size(), conjugated.data()));

        Plaintext decrypted;
        decryptor.decrypt(product, decrypted);
        std::vector<std::complex<double>> decoded;
        encoder.decode(decrypted, decoded);
        // The order is fixed: encoded plaintext, the three ciphertexts, the two decrypted
        // plaintexts, then the keys. The position of the first difference therefore tells which
        // result to look at.
        std::vector<std::uint64_t> words(plain.data(), plain.data() + plain.coeff_count());
        for (const Ciphertext *ct : { &a, &b, &product })
        {
            words.insert(words.end(), ct->data(), ct->data() + ct->size() * ct->poly_modulus_degree() *
                                                               ct->coeff_modulus_size());
        }
        words.insert(words.end(), decrypted.data(), decrypted.data() + decrypted.coeff_count());
        words.insert(words.end(), cube_decrypted.data(), cube_decrypted.data() + cube_decrypted.coeff_count());
        // Keys too: every key is made through the transforms and products.
        for (const auto *key_list : { &relin_keys.data(), &galois_keys.data() })
        {
            for (const auto &keys : *key_list)
            {
                for (const PublicKey &key : keys)
                {
                    words.insert(words.end(), key.data().data(), key.data().data() + key.data().dyn_array().size());
                }
            }
        }
        return std::make_pair(words, decoded);
    }

    // The pipeline on every vector family agrees with the scalar path: the same words, the same doubles.
    void expect_pipeline_bit_identical(std::size_t degree, const std::vector<int> &bits, int rounding = FE_TONEAREST)
    {
        auto run = [&] {
            std::fesetround(rounding);
            auto result = run_pipeline(degree, bits);
            // Read before the mode is reset, so a kernel that changed the thread's rounding mode
            // and left it changed is caught here even if the results still agree. The reset then
            // keeps the mode from reaching the comparisons and later tests.
            EXPECT_EQ(std::fegetround(), rounding);
            std::fesetround(FE_TONEAREST);
            return result;
        };
        const auto expected = on_family(KernelFamily::scalar, run);
        for (const KernelFamily family : vector_families())
        {
            const auto got = on_family(family, run);
            // A mismatch here is recorded and the decoded values are still compared. The size
            // check that follows is fatal because memcmp could otherwise read past the shorter
            // vector. A fatal failure leaves only this helper, so a caller's loop goes on to its
            // next case.
            EXPECT_EQ(got.first, expected.first) << kernel_family_name(family) << " degree " << degree;
            ASSERT_EQ(got.second.size(), expected.second.size());
            // Decoding rounds nothing differently: the same doubles.
            ASSERT_EQ(0, std::memcmp(got.second.data(), expected.second.data(),
                                     got.second.size() * sizeof(std::complex<double>)))
                << kernel_family_name(family) << " degree " << degree;
        }
    }
} // namespace

TEST_F(EngineVectorPathTest, CkksPipelineIsBitIdenticalOnEveryPath)
{
    struct Case
    {
        std::size_t degree;
        std::vector<int> bits;
    };
    // Primes of 30 to 50 bits on the vector paths, a chain mixing 60-bit primes (scalar element-wise kernels,
    // AVX-512F/DQ or scalar transforms) with 40-bit ones, and chains long enough for the key-switching sums to
    // fold partial results (every 8 digits on the IFMA path, every 7 on the AVX2 one, every 16 on the scalar one).
    std::vector<int> long_chain(20, 36);
    // Of the 20 primes one is kept for key switching and one is dropped by the first rescaling, so
    // the later switches sum 18 digits: 16 + 2 on the scalar path, 8 + 8 + 2 on IFMA and 7 + 7 + 4
    // on AVX2. The 12-prime chain gives 10 digits, enough to fold on both vector paths but not on
    // the scalar one.
    long_chain.front() = long_chain.back() = 50;
    const std::vector<Case> cases = { { 1024, { 50, 40, 40, 50 } },
                                      { 2048, { 60, 40, 40, 60 } },
                                      { 4096, { 50, 30, 49, 40, 40, 50 } },
                                      { 2048, { 50, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 50 } },
                                      { 1024, long_chain } };
    for (const auto &c : cases)
    {
        expect_pipeline_bit_identical(c.degree, c.bits);
    }
}

TEST_F(EngineVectorPathTest, EveryPathIsExactInTheCallersRoundingMode)
{
    // The vector kernels round quotients to nearest whatever mode the caller's thread is in, and leave its mode
    // as it was; the encoder's transforms round in the caller's mode on every path alike.
    for (const int rounding : { FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO })
    {
        // The expected values come from the scalar path run in this same mode, not from
        // round-to-nearest results, which may differ in the encoder.
        expect_pipeline_bit_identical(1024, { 50, 30, 49, 40, 50 }, rounding);
    }
}
