#include "seal/seal.h"
#include "seal/util/ntt.h"
#include "seal/util/simd.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
        FamilyGuard guard;
        EXPECT_TRUE(set_kernel_family(family));
        return body();
    }

    class EngineVectorPathTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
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
        for (const int bits : { 30, 40, 49, 50 })
        {
            primes.push_back(CoeffModulus::Create(n, { bits })[0]);
        }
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
        std::vector<std::vector<std::uint64_t>> patterns = {
            std::vector<std::uint64_t>(n, 0), std::vector<std::uint64_t>(n, q - 1), std::vector<std::uint64_t>(n, top - 1),
            std::vector<std::uint64_t>(n), std::vector<std::uint64_t>(n)
        };
        std::mt19937_64 rng(seed);
        for (std::size_t k = 0; k < n; ++k)
        {
            patterns[3][k] = (k % 2) ? top - 1 : 0;
            patterns[4][k] = rng() % top;
        }
        return patterns;
    }
} // namespace

TEST(EngineKernelFamilyTest, StartsAsTheEnvironmentAsks)
{
    // The CTest runs of these tests set the variables; a family the CPU lacks gives the best one below it.
    const char *scalar = std::getenv("VOSTRINE_ENGINE_SCALAR");
    const char *kernels = std::getenv("VOSTRINE_ENGINE_KERNELS");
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
    EXPECT_FALSE(use_ifma(below) || use_avx2(below, 8) || use_avx512_add(8));
    for (const KernelFamily family : vector_families())
    {
        set_kernel_family(family);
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
                        ASSERT_LT(lazy[k], 4 * q);
                        ASSERT_EQ(lazy[k] % q, expected[k]) << kernel_family_name(family) << " n " << n << " q " << q;
                    }
                }
            }
            for (const auto &input : input_patterns(n, q, 2 * q, static_cast<std::uint64_t>(log_n) + 100))
            {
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

TEST_F(EngineVectorPathTest, CkksPipelineIsBitIdenticalOnEveryPath)
{
    struct Case
    {
        std::size_t degree;
        std::vector<int> bits;
    };
    // Primes of 30 to 50 bits on the vector paths, a chain mixing 60-bit primes (scalar element-wise kernels,
    // AVX-512F/DQ or scalar transforms) with 40-bit ones, and chains long enough for the key-switching sums to
    // fold partial results (every 8 digits on the IFMA path, every 16 on the scalar one).
    std::vector<int> long_chain(20, 36);
    long_chain.front() = long_chain.back() = 50;
    const std::vector<Case> cases = { { 1024, { 50, 40, 40, 50 } },
                                      { 2048, { 60, 40, 40, 60 } },
                                      { 4096, { 50, 30, 49, 40, 40, 50 } },
                                      { 2048, { 50, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 50 } },
                                      { 1024, long_chain } };
    for (const auto &c : cases)
    {
        auto run = [&] {
            EncryptionParameters parms(scheme_type::ckks);
            parms.set_poly_modulus_degree(c.degree);
            parms.set_coeff_modulus(CoeffModulus::Create(c.degree, c.bits));
            parms.set_random_generator(std::make_shared<Blake2xbPRNGFactory>(prng_seed_type{ 5, 6, 7 }));
            SEALContext context(parms, true, sec_level_type::none);
            KeyGenerator keygen(context);
            PublicKey public_key;
            RelinKeys relin_keys;
            GaloisKeys galois_keys;
            keygen.create_public_key(public_key);
            keygen.create_relin_keys(relin_keys);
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
            evaluator.mod_switch_to_inplace(a, b.parms_id());
            b.scale() = a.scale();
            evaluator.add_inplace(a, b);
            evaluator.sub_inplace(b, a);
            evaluator.negate_inplace(b);
            Ciphertext product;
            evaluator.multiply(a, b, product);
            // Sizes above 2: the general product and decryption (unit scales keep the scale in bounds).
            Ciphertext unscaled = product, cube;
            unscaled.scale() = 1.0;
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
        };
        const auto expected = on_family(KernelFamily::scalar, run);
        for (const KernelFamily family : vector_families())
        {
            const auto got = on_family(family, run);
            EXPECT_EQ(got.first, expected.first) << kernel_family_name(family) << " degree " << c.degree;
            ASSERT_EQ(got.second.size(), expected.second.size());
            // Decoding rounds nothing differently: the same doubles.
            ASSERT_EQ(0, std::memcmp(got.second.data(), expected.second.data(),
                                     got.second.size() * sizeof(std::complex<double>)))
                << kernel_family_name(family) << " degree " << c.degree;
        }
    }
}
