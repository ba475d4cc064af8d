#include "seal/seal.h"
#include "seal/util/ntt.h"
#include "seal/util/simd.h"
#include <gtest/gtest.h>
#include <random>

using namespace seal;
using namespace seal::util;

namespace
{
    // Runs a body once with the vector kernels and once with the scalar path, restoring the switch.
    template <typename Body>
    auto on_both_paths(Body body)
    {
        const bool initial = vector_kernels_enabled();
        set_vector_kernels_enabled(true);
        auto vector_result = body();
        set_vector_kernels_enabled(false);
        auto scalar_result = body();
        set_vector_kernels_enabled(initial);
        return std::make_pair(std::move(vector_result), std::move(scalar_result));
    }

    class EngineVectorPathTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (!cpu_supports_ifma())
            {
                GTEST_SKIP() << "no AVX-512 IFMA on this CPU";
            }
        }
    };

    std::vector<std::uint64_t> random_residues(std::size_t n, std::uint64_t bound, std::uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        std::vector<std::uint64_t> values(n);
        for (auto &v : values)
        {
            v = rng() % bound;
        }
        return values;
    }
} // namespace

TEST_F(EngineVectorPathTest, SwitchFollowsRequests)
{
    const bool initial = vector_kernels_enabled();
    set_vector_kernels_enabled(false);
    EXPECT_FALSE(vector_kernels_enabled());
    EXPECT_FALSE(use_ifma(97));
    set_vector_kernels_enabled(true);
    EXPECT_TRUE(vector_kernels_enabled());
    EXPECT_TRUE(use_ifma((1ULL << 50) - 27));
    EXPECT_FALSE(use_ifma(1ULL << 50));
    set_vector_kernels_enabled(initial);
}

TEST_F(EngineVectorPathTest, TransformsAgreeWithTheScalarPath)
{
    struct Case
    {
        int log_n;
        int bits;
    };
    // Sizes at and above the 16-point vector minimum; IFMA primes up to 50 bits, AVX-512F/DQ ones above.
    for (const Case c : { Case{ 4, 30 }, Case{ 5, 49 }, Case{ 10, 50 }, Case{ 13, 40 }, Case{ 14, 50 }, Case{ 4, 51 },
                          Case{ 7, 55 }, Case{ 12, 58 }, Case{ 13, 60 } })
    {
        const std::size_t n = std::size_t(1) << c.log_n;
        const Modulus modulus = CoeffModulus::Create(n, { c.bits })[0];
        const NTTTables tables(c.log_n, modulus);
        ASSERT_TRUE(tables.has_vector_tables());
        EXPECT_EQ(tables.has_ifma_tables(), c.bits <= 50);
        // Forward inputs up to 4q exercise the lazy bounds.
        auto input = random_residues(n, 4 * modulus.value(), static_cast<std::uint64_t>(c.log_n));
        const auto [vector_out, scalar_out] = on_both_paths([&] {
            auto forward = input;
            ntt_negacyclic_harvey(forward.data(), tables);
            auto inverse = forward;
            inverse_ntt_negacyclic_harvey(inverse.data(), tables);
            auto lazy = forward;
            inverse_ntt_negacyclic_harvey_lazy(lazy.data(), tables);
            for (auto v : lazy)
            {
                EXPECT_LT(v, 2 * modulus.value());
            }
            return std::make_pair(forward, inverse);
        });
        EXPECT_EQ(vector_out.first, scalar_out.first) << "n = " << n;
        EXPECT_EQ(vector_out.second, scalar_out.second) << "n = " << n;
        for (std::size_t i = 0; i < n; ++i)
        {
            ASSERT_EQ(vector_out.second[i], input[i] % modulus.value());
        }
    }
}

TEST_F(EngineVectorPathTest, CkksPipelineIsBitIdenticalOnBothPaths)
{
    struct Case
    {
        std::size_t degree;
        std::vector<int> bits;
    };
    // All primes on the IFMA path, a chain mixing 60-bit primes (AVX-512F/DQ transforms, scalar element-wise
    // kernels) with 40-bit ones, and chains long enough for the key-switching sums to fold partial results
    // (every 8 digits on the vector path, every 16 on the scalar one).
    std::vector<int> long_chain(20, 36);
    long_chain.front() = long_chain.back() = 50;
    const std::vector<Case> cases = { { 1024, { 50, 40, 40, 50 } },
                                      { 2048, { 60, 40, 40, 60 } },
                                      { 4096, { 50, 40, 40, 40, 40, 50 } },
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
            return std::make_pair(words, decoded);
        };
        const auto [vector_out, scalar_out] = on_both_paths(run);
        EXPECT_EQ(vector_out.first, scalar_out.first) << "degree " << c.degree;
        ASSERT_EQ(vector_out.second.size(), scalar_out.second.size());
        for (std::size_t i = 0; i < vector_out.second.size(); ++i)
        {
            ASSERT_NEAR(vector_out.second[i].real(), scalar_out.second[i].real(), 1e-9) << i;
            ASSERT_NEAR(vector_out.second[i].imag(), scalar_out.second[i].imag(), 1e-9) << i;
        }
    }
}
