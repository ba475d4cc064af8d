/*
 * Tests the path from random bytes to keys: seeded generators and their streams, the samplers that
 * draw from them, and the key generator that builds secret, public, relinearization and Galois
 * keys. Determinism is checked by running twice from one seed and once from a changed seed.
 * Distributions are checked through their moments, and the secret key by taking it back to
 * coefficients. The last tests fix the messages given for unsupported contexts, bad steps and keys
 * made for another context.
 */
#include "engine_test_util.h"
#include "seal/util/polyarith.h"
#include <gtest/gtest.h>
#include <numeric>

using namespace seal;
using engine_test::CkksSetup;
using engine_test::message_of;

TEST(EngineRandomTest, SeededGeneratorsRepeatAndDiffer)
{
    prng_seed_type seed_a{};
    prng_seed_type seed_b{};
    // One word of the seed differs, which has to be enough to change the stream.
    seed_b[7] = 1;
    Blake2xbPRNGFactory factory_a(seed_a), factory_b(seed_b);
    auto a1 = factory_a.create(), a2 = factory_a.create(), b = factory_b.create();
    std::vector<seal_byte> x(20000), y(20000), z(20000);
    a1->generate(x.size(), x.data());
    a2->generate(y.size(), y.data());
    b->generate(z.size(), z.data());
    EXPECT_EQ(x, y);
    EXPECT_NE(x, z);
    // The stream continues across buffer refills and restarts on refresh.
    std::vector<seal_byte> next(16), first(16);
    a1->generate(next.size(), next.data());
    a1->refresh();
    a1->generate(first.size(), first.data());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), x.begin()));
    // After 20000 bytes the generator stands in mid-stream, so these 16 bytes must not be the
    // opening ones again; only refresh goes back there.
    EXPECT_FALSE(std::equal(next.begin(), next.end(), x.begin()));
}

TEST(EngineRandomTest, TheCounterModeStreamRestartsOnRefreshAfterSeveralBlocks)
{
    prng_seed_type seed{};
    seed[3] = 9;
    util::CtrPRNG generator(seed), twin(seed);
    // Past two of its 16 KiB blocks, so the cipher's counter has moved on.
    std::vector<seal_byte> whole(40000), again(40000);
    generator.generate(whole.size(), whole.data());
    generator.refresh();
    generator.generate(again.size(), again.data());
    EXPECT_EQ(again, whole);
    // The twin has the same seed but was not refreshed, so this shows that refresh leads to the
    // state of a new generator and not merely to some repeatable one.
    std::vector<seal_byte> from_twin(40000);
    twin.generate(from_twin.size(), from_twin.data());
    EXPECT_EQ(from_twin, whole);
}

TEST(EngineRandomTest, UnseededFactoriesAndRandomBytesDiffer)
{
    std::vector<seal_byte> a(64), b(64);
    random_bytes(a.data(), a.size());
    random_bytes(b.data(), b.size());
    // Two honest draws of 64 bytes coincide with probability 2^-512, so equality means the source
    // repeats.
    EXPECT_NE(a, b);
    auto factory = UniformRandomGeneratorFactory::DefaultFactory();
    EXPECT_TRUE(factory->use_random_seed());
    // Without a fixed seed, each create() has to pick a new one; a factory that picked once would
    // give both generators the same stream.
    EXPECT_NE(factory->create()->seed(), factory->create()->seed());
}

TEST(EngineSamplingTest, DistributionsHaveTheirMoments)
{
    // A fixed seed makes the samples the same in each run, so the tolerances below cannot fail by
    // chance.
    Blake2xbPRNGFactory factory(prng_seed_type{ 1, 2, 3 });
    auto generator = factory.create();
    const std::size_t count = 200000;
    std::vector<std::int64_t> samples(count);

    util::sample_ternary(*generator, count, samples.data());
    std::array<std::size_t, 3> histogram{};
    for (auto s : samples)
    {
        ASSERT_GE(s, -1);
        ASSERT_LE(s, 1);
        // Maps -1, 0 and 1 to 0, 1 and 2. The two assertions above have to come first, as another
        // value would index outside the histogram.
        ++histogram[static_cast<std::size_t>(s + 1)];
    }
    for (auto h : histogram)
    {
        // The standard error of each share is about 0.001 for 200000 samples, so 0.01 leaves ample
        // room for a correct sampler.
        EXPECT_NEAR(static_cast<double>(h) / count, 1.0 / 3, 0.01);
    }

    util::sample_centered_binomial(*generator, count, samples.data());
    double mean = 0, variance = 0;
    for (auto s : samples)
    {
        // A difference of two sums of 21 random bits lies within 21 of zero and has variance 42 /
        // 4 = 10.5, whose root is the 3.24 expected below.
        ASSERT_LE(std::abs(s), 21);
        mean += static_cast<double>(s);
        variance += static_cast<double>(s * s);
    }
    mean /= count;
    // This is the mean square, without the squared mean taken off. As the mean is held within 0.05
    // of zero, the difference is at most 0.0025.
    variance /= count;
    EXPECT_NEAR(mean, 0.0, 0.05);
    EXPECT_NEAR(std::sqrt(variance), 3.24, 0.05);

    const Modulus modulus(1099511480321ULL);
    std::vector<std::uint64_t> uniform(count);
    util::sample_uniform(*generator, count, &modulus, 1, uniform.data());
    double uniform_mean = 0;
    for (auto u : uniform)
    {
        ASSERT_LT(u, modulus.value());
        // Scaled into [0, 1) so that the expected mean is 0.5 whatever the modulus.
        uniform_mean += static_cast<double>(u) / static_cast<double>(modulus.value());
    }
    EXPECT_NEAR(uniform_mean / count, 0.5, 0.01);
}

TEST(EngineKeyGeneratorTest, SameSeedGivesTheSameSecretKey)
{
    auto parms = CkksSetup::make_parms(4096, { 36, 30, 36 });
    // Only the seed varies between calls. The key is returned by value, since the generator and
    // the context end with the call.
    auto secret_key_for = [&](const prng_seed_type &seed) {
        EncryptionParameters seeded(parms);
        seeded.set_random_generator(std::make_shared<Blake2xbPRNGFactory>(seed));
        SEALContext context(seeded, true, sec_level_type::tc128);
        KeyGenerator keygen(context);
        return keygen.secret_key();
    };
    prng_seed_type seed{ 11, 22, 33, 44, 55, 66, 77, 88 };
    const SecretKey a = secret_key_for(seed);
    const SecretKey b = secret_key_for(seed);
    // Flips the lowest bit of the first word, 11 becoming 10, the smallest change a seed can have.
    seed[0] ^= 1;
    const SecretKey c = secret_key_for(seed);
    EXPECT_EQ(a.data(), b.data());
    EXPECT_NE(a.data(), c.data());

    // The key is ternary: modulo every prime each coefficient is 0, 1 or q - 1 after the inverse NTT.
    SEALContext context(parms, true, sec_level_type::tc128);
    auto key_data = context.key_context_data();
    // Works on a copy because the inverse transform runs in place and the key is compared again at
    // the end. The buffer holds three blocks of 4096 words, one for each prime.
    std::vector<std::uint64_t> coefficients(a.data().data(), a.data().data() + a.data().coeff_count());
    util::inverse_ntt_negacyclic_harvey(coefficients.data(), 3, key_data->small_ntt_tables());
    for (std::size_t i = 0; i < 3; ++i)
    {
        const std::uint64_t q = parms.coeff_modulus()[i].value();
        for (std::size_t k = 0; k < 4096; ++k)
        {
            const std::uint64_t v = coefficients[i * 4096 + k];
            ASSERT_TRUE(v == 0 || v == 1 || v == q - 1);
            // The coefficient -1 is q - 1 under each prime, with a different q each time. If it is
            // -1 under prime i it must be -1 under the first prime too, or the residues would not
            // describe one small integer.
            ASSERT_EQ(v == q - 1, coefficients[k] == parms.coeff_modulus()[0].value() - 1);
        }
    }

    // A generator over a given key keeps it.
    KeyGenerator again(context, a);
    EXPECT_EQ(again.secret_key().data(), a.data());
}

TEST(EngineKeyGeneratorTest, KeySetsAndErrors)
{
    CkksSetup setup(4096, { 36, 30, 36 });
    RelinKeys relin_keys;
    setup.keygen.create_relin_keys(relin_keys);
    EXPECT_EQ(relin_keys.size(), 1u);
    EXPECT_TRUE(relin_keys.has_key(2));
    // Three primes with one reserved for key switching leave two data primes, and the key has one
    // component for each.
    EXPECT_EQ(relin_keys.key(2).size(), 2u);
    EXPECT_EQ(relin_keys.parms_id(), setup.context.key_parms_id());

    GaloisKeys all;
    setup.keygen.create_galois_keys(all);
    // Conjugation and +-1 .. +-1024 (the two 1024 keys coincide).
    EXPECT_EQ(all.size(), 22u);
    EXPECT_TRUE(all.has_key(2 * 4096 - 1));
    auto tool = setup.context.key_context_data()->galois_tool();
    for (int step = 1; step < 2048; step <<= 1)
    {
        EXPECT_TRUE(all.has_key(tool->get_elt_from_step(step)));
        EXPECT_TRUE(all.has_key(tool->get_elt_from_step(-step)));
    }

    GaloisKeys some;
    // Step 0 asks for the conjugation key, element 2 * 4096 - 1 = 8191, not for a rotation that
    // does nothing. Hence three steps give three keys.
    setup.keygen.create_galois_keys(std::vector<int>{ 0, 3, -5 }, some);
    EXPECT_EQ(some.size(), 3u);
    EXPECT_TRUE(some.has_key(2 * 4096 - 1));
    EXPECT_TRUE(some.has_key(tool->get_elt_from_step(3)));
    EXPECT_FALSE(some.has_key(tool->get_elt_from_step(1)));

    // There are 4096 / 2 = 2048 slots, so 2047 is the largest step accepted in either direction.
    EXPECT_EQ(message_of([&] { setup.keygen.create_galois_keys(std::vector<int>{ 2048 }, some); }),
              "step count too large");
    // Galois elements are odd and below twice the degree; 4 is even.
    EXPECT_EQ(message_of([&] { setup.keygen.create_galois_keys(std::vector<std::uint32_t>{ 4 }, some); }),
              "Galois element is not valid");

    // One prime: no special prime, so no key switching.
    SEALContext single(CkksSetup::make_parms(4096, { 50 }), true, sec_level_type::tc128);
    KeyGenerator keygen(single);
    EXPECT_EQ(message_of([&] { keygen.create_relin_keys(relin_keys); }), "keyswitching is not supported by the context");
    PublicKey public_key;
    // Encryption needs no special prime, so the same generator still has to deliver a public key.
    keygen.create_public_key(public_key);
    EXPECT_TRUE(is_valid_for(public_key, single));
}

TEST(EngineKeyGeneratorTest, InvalidParametersAreRefusedEverywhere)
{
    // 2 * 60 + 60 bits exceed what 4096 allows at 128 bits.
    SEALContext context(CkksSetup::make_parms(4096, { 60, 60 }), true, sec_level_type::tc128);
    // Building the context does not throw; it only records that the parameters failed. Each class
    // built on it has to ask and refuse.
    ASSERT_FALSE(context.parameters_set());
    const std::string expected = "encryption parameters are not set correctly";
    EXPECT_EQ(message_of([&] { KeyGenerator keygen(context); }), expected);
    EXPECT_EQ(message_of([&] { CKKSEncoder encoder(context); }), expected);
    EXPECT_EQ(message_of([&] { Evaluator evaluator(context); }), expected);
    // The empty key given here would be unacceptable as well. The expected message shows that the
    // parameters are checked before the key.
    EXPECT_EQ(message_of([&] { Decryptor decryptor(context, SecretKey()); }), expected);
    EXPECT_EQ(message_of([&] { Encryptor encryptor(context, PublicKey()); }), expected);
}

TEST(EngineKeyGeneratorTest, ForeignKeysAreRefused)
{
    CkksSetup a(4096, { 36, 30, 36 });
    // Same degree and number of primes as the first setup, so the keys have the same number of
    // words and cannot be told apart by size.
    CkksSetup b(4096, { 36, 36, 36 });
    EXPECT_EQ(message_of([&] { KeyGenerator keygen(a.context, b.secret_key); }),
              "secret key is not valid for encryption parameters");
    EXPECT_EQ(message_of([&] { Encryptor encryptor(a.context, b.public_key); }),
              "public key is not valid for encryption parameters");
}
