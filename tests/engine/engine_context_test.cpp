/*
 * Checks which parameter sets SEALContext accepts, what chain of levels it builds from them, and
 * what a parameter set's id depends on. The key level holds all the primes and heads the chain;
 * lower levels are reached through next_context_data or looked up by parms_id. Each test builds
 * its own parameters and contexts, so no state passes between them.
 */
#include "seal/context.h"
#include <gtest/gtest.h>

using namespace seal;

namespace
{
    EncryptionParameters ckks_parms(std::size_t n, const std::vector<int> &bits)
    {
        EncryptionParameters parms(scheme_type::ckks);
        parms.set_poly_modulus_degree(n);
        // Create picks one prime per bit size, in the order of bits, each congruent to 1 modulo
        // 2n, so it must get the same n as the line above.
        parms.set_coeff_modulus(CoeffModulus::Create(n, bits));
        return parms;
    }
} // namespace

TEST(EngineContextTest, LevelChainDropsOnePrimePerLevel)
{
    const auto parms = ckks_parms(8192, { 50, 40, 40, 50 });
    const SEALContext context(parms, true, sec_level_type::tc128);
    ASSERT_TRUE(context.parameters_set());
    EXPECT_TRUE(context.using_keyswitching());

    auto key = context.key_context_data();
    EXPECT_EQ(key->parms_id(), parms.parms_id());
    EXPECT_EQ(context.key_parms_id(), parms.parms_id());
    EXPECT_EQ(key->chain_index(), 3u);
    EXPECT_EQ(key->parms().coeff_modulus().size(), 4u);
    EXPECT_EQ(key->total_coeff_modulus_bit_count(), 180);
    EXPECT_EQ(key->prev_context_data(), nullptr);

    auto level = key->next_context_data();
    EXPECT_EQ(level, context.first_context_data());
    // The key level has four primes and the first level three, so the loop sees sizes 3, 2, 1 with
    // chain indices 2, 1, 0 and leaves the counter at 0.
    std::size_t expected_primes = 3;
    while (level)
    {
        EXPECT_EQ(level->parms().coeff_modulus().size(), expected_primes);
        EXPECT_EQ(level->chain_index(), expected_primes - 1);
        for (std::size_t i = 0; i < expected_primes; ++i)
        {
            // Levels lose primes from the end, so index i means the same prime at each level.
            EXPECT_EQ(level->parms().coeff_modulus()[i], parms.coeff_modulus()[i]);
            EXPECT_EQ(level->small_ntt_tables()[i].modulus(), parms.coeff_modulus()[i]);
        }
        EXPECT_EQ(context.get_context_data(level->parms_id()), level);
        EXPECT_EQ(level->prev_context_data()->parms().coeff_modulus().size(), expected_primes + 1);
        if (!level->next_context_data())
        {
            EXPECT_EQ(level, context.last_context_data());
            EXPECT_EQ(level->parms_id(), context.last_parms_id());
        }
        level = level->next_context_data();
        --expected_primes;
    }
    EXPECT_EQ(expected_primes, 0u);
    EXPECT_EQ(context.get_context_data(parms_id_zero), nullptr);
}

TEST(EngineContextTest, WithoutExpansionOnlyKeyAndFirstLevels)
{
    // Without expansion the one-prime level is not built: the chain is the key level with three
    // primes and the first level with two, which is also the last.
    const SEALContext context(ckks_parms(4096, { 30, 30, 30 }), false, sec_level_type::tc128);
    ASSERT_TRUE(context.parameters_set());
    EXPECT_EQ(context.first_context_data()->chain_index(), 0u);
    EXPECT_EQ(context.key_context_data()->chain_index(), 1u);
    EXPECT_EQ(context.first_parms_id(), context.last_parms_id());
}

TEST(EngineContextTest, SinglePrimeHasNoKeySwitching)
{
    // Key switching needs a prime to set aside; with just one, the key level doubles as the first
    // level.
    const SEALContext context(ckks_parms(4096, { 50 }), true, sec_level_type::tc128);
    ASSERT_TRUE(context.parameters_set());
    EXPECT_FALSE(context.using_keyswitching());
    EXPECT_EQ(context.first_parms_id(), context.key_parms_id());
}

TEST(EngineContextTest, SecurityCheckAndInvalidParameters)
{
    struct Case
    {
        std::size_t degree;
        std::vector<int> bits;
        sec_level_type level;
        bool set;
        const char *error;
    };
    // The bit sizes are summed and held against a limit that depends on degree and security level:
    // at 4096 and tc128, 36 + 36 + 37 = 109 passes and 110 fails. Level none lifts the limit.
    const std::vector<Case> cases = {
        { 4096, { 36, 36, 37 }, sec_level_type::tc128, true, "success" },
        { 4096, { 36, 36, 38 }, sec_level_type::tc128, false, "invalid_parameters_insecure" },
        { 4096, { 36, 36, 38 }, sec_level_type::none, true, "success" },
        { 4096, { 30, 30 }, sec_level_type::tc256, false, "invalid_parameters_insecure" },
        { 2048, { 20, 20 }, sec_level_type::tc192, false, "invalid_parameters_insecure" },
        { 512, { 20 }, sec_level_type::tc128, false, "invalid_parameters_insecure" },
        { 512, { 20 }, sec_level_type::none, true, "success" },
    };
    for (const auto &c : cases)
    {
        const SEALContext context(ckks_parms(c.degree, c.bits), true, c.level);
        EXPECT_EQ(context.parameters_set(), c.set) << c.degree;
        EXPECT_STREQ(context.parameter_error_name(), c.error);
    }
}

TEST(EngineContextTest, RejectsPrimesWithoutNttAndOtherSchemes)
{
    EncryptionParameters parms(scheme_type::ckks);
    parms.set_poly_modulus_degree(4096);
    // The first modulus is 1 modulo 8192, but 65521 leaves 8177, so it alone causes the rejection.
    parms.set_coeff_modulus({ Modulus(1099511480321ULL), Modulus(65521) }); // prime, but not 1 mod 8192
    EXPECT_FALSE(SEALContext(parms, true, sec_level_type::none).parameters_set());

    // This modulus supports the NTT, so what fails here is the repetition: the primes must be
    // distinct.
    parms.set_coeff_modulus({ Modulus(1099511480321ULL), Modulus(1099511480321ULL) });
    EXPECT_FALSE(SEALContext(parms, true, sec_level_type::none).parameters_set());

    EXPECT_FALSE(SEALContext(EncryptionParameters(scheme_type::none), true, sec_level_type::none).parameters_set());
    // An unsupported scheme throws in the constructor, while scheme none can be constructed and is
    // refused by the context.
    EXPECT_THROW(EncryptionParameters{ scheme_type::bfv }, std::invalid_argument);
}

TEST(EngineEncryptionParametersTest, ParmsIdFollowsTheParameters)
{
    const auto a = ckks_parms(4096, { 40, 40 });
    auto b = ckks_parms(4096, { 40, 40 });
    EXPECT_EQ(a.parms_id(), b.parms_id());
    EXPECT_NE(a.parms_id(), parms_id_zero);
    b.set_coeff_modulus(CoeffModulus::Create(4096, { 40, 41 }));
    EXPECT_NE(a.parms_id(), b.parms_id());
    b = ckks_parms(8192, { 40, 40 });
    EXPECT_NE(a.parms_id(), b.parms_id());
    // The random generator is not part of the id.
    b = a;
    b.set_random_generator(std::make_shared<Blake2xbPRNGFactory>(prng_seed_type{}));
    EXPECT_EQ(a.parms_id(), b.parms_id());
}
