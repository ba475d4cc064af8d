#include "engine_test_util.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <random>

using namespace seal;
using engine_test::CkksSetup;

namespace
{
    // SEAL 4.4.3 on the same parameters and message: the mean absolute error of fresh public-key
    // encryptions, which carry only the rounding error of the division by the prime above the level.
    struct FreshErrorCase
    {
        std::size_t degree;
        std::vector<int> bits;
        int scale_bits;
        double seal_mean_error;

        friend std::ostream &operator<<(std::ostream &out, const FreshErrorCase &c)
        {
            return out << "N = " << c.degree << ", " << c.bits.size() << " primes, scale 2^" << c.scale_bits;
        }
    };

    std::vector<double> uniform_message(std::size_t count)
    {
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        std::vector<double> values(count);
        for (double &v : values)
        {
            v = dist(rng);
        }
        return values;
    }

    // Mean |decrypted - message| over every slot of `trials` fresh encryptions at the level.
    double mean_fresh_error(CkksSetup &s, const std::vector<double> &message, double scale, parms_id_type level, int trials)
    {
        double sum = 0;
        std::size_t count = 0;
        for (int trial = 0; trial < trials; ++trial)
        {
            Plaintext plain;
            s.encoder.encode(message, level, scale, plain);
            Ciphertext encrypted;
            s.encryptor->encrypt(plain, encrypted);
            EXPECT_EQ(encrypted.parms_id(), level);
            Plaintext decrypted;
            s.decryptor.decrypt(encrypted, decrypted);
            std::vector<double> decoded;
            s.encoder.decode(decrypted, decoded);
            for (std::size_t i = 0; i < message.size(); ++i)
            {
                sum += std::abs(decoded[i] - message[i]);
                ++count;
            }
        }
        return sum / static_cast<double>(count);
    }

    class EngineFreshErrorTest : public ::testing::TestWithParam<FreshErrorCase>
    {
    };
} // namespace

// Every level, the first and the ones below it, gets the rounding error alone: the error of the
// encryption itself is divided by the prime above the level.
TEST_P(EngineFreshErrorTest, MeanErrorIsSeals)
{
    const FreshErrorCase &c = GetParam();
    CkksSetup s(c.degree, c.bits);
    const std::vector<double> message = uniform_message(c.degree / 2);
    const double scale = std::ldexp(1.0, c.scale_bits);
    const double bound = 1.5 * c.seal_mean_error;
    auto level = s.context.first_context_data();
    for (; level && level->parms().coeff_modulus().size() > 1; level = level->next_context_data())
    {
        const double error = mean_fresh_error(s, message, scale, level->parms_id(), 10);
        std::printf(
            "N = %zu, %zu primes: mean fresh error %.3g (SEAL 4.4.3 at the first level %.3g, %.2fx)\n", c.degree,
            level->parms().coeff_modulus().size(), error, c.seal_mean_error, error / c.seal_mean_error);
        EXPECT_LE(error, bound) << level->parms().coeff_modulus().size() << " primes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    SealParameterSets, EngineFreshErrorTest,
    ::testing::Values(
        FreshErrorCase{ 4096, { 40, 20, 40 }, 20, 4.61e-4 }, FreshErrorCase{ 8192, { 60, 40, 40, 60 }, 40, 8.8e-10 },
        FreshErrorCase{ 16384, { 60, 40, 40, 40, 40, 40, 40, 60 }, 40, 1.8e-9 }),
    [](const ::testing::TestParamInfo<FreshErrorCase> &info) { return "N" + std::to_string(info.param.degree); });

// Encryptions of zero have a small phase c0 + c1 s under the same keys at every level, the key level
// included (nothing above it to divide by, and no decryptor for it), and two of them differ.
TEST(EngineEncryptorTest, EncryptionsOfZeroAtEveryLevel)
{
    CkksSetup s(4096, { 40, 30, 30, 40 }, sec_level_type::none);
    const std::size_t n = 4096;
    const std::uint64_t *secret = s.secret_key.data().data();
    for (auto level = s.context.key_context_data(); level; level = level->next_context_data())
    {
        Ciphertext first, second;
        s.encryptor->encrypt_zero(level->parms_id(), first);
        s.encryptor->encrypt_zero(level->parms_id(), second);
        ASSERT_EQ(first.parms_id(), level->parms_id());
        ASSERT_TRUE(first.is_ntt_form());
        ASSERT_EQ(first.coeff_modulus_size(), level->parms().coeff_modulus().size());
        EXPECT_FALSE(std::equal(first.data(), first.data() + first.dyn_array().size(), second.data()));
        // The phase modulo the first prime, in coefficient form, centred.
        const Modulus &q = level->parms().coeff_modulus()[0];
        std::vector<std::uint64_t> phase(n);
        for (std::size_t k = 0; k < n; ++k)
        {
            phase[k] = util::add_uint_mod(
                first.data(0)[k], util::multiply_uint_mod(first.data(1)[k], secret[k], q), q);
        }
        util::inverse_ntt_negacyclic_harvey(phase.data(), level->small_ntt_tables()[0]);
        double worst = 0;
        for (std::uint64_t r : phase)
        {
            const double centred = r > q.value() / 2 ? -static_cast<double>(q.value() - r) : static_cast<double>(r);
            worst = std::max(worst, std::abs(centred));
        }
        // Rounding error alone below the key level (about 16 per coefficient at this size, the
        // encryption's own error about 16 times more); the key level keeps the encryption's error.
        EXPECT_LT(worst, level->prev_context_data() ? 150.0 : 5000.0) << level->chain_index();
        EXPECT_GT(worst, 0.0) << level->chain_index();
    }
}
