/*
 * Compares two routes to a rotated ciphertext: rotate_vector on the ciphertext itself, and hoist
 * once followed by rotate_vector on the HoistedCiphertext for each step. The two must agree in
 * each word, not just after decryption, so the separate route serves as the expected value
 * throughout. The parameterized test repeats this for several degrees, levels and kernel families;
 * the other two cover refusals and concurrent use. A HoistedCiphertext has to be filled by hoist
 * before it is rotated, and is then reused unchanged for many steps.
 */
#include "engine_test_util.h"
#include "seal/util/simd.h"
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace seal;
using engine_test::CkksSetup;
using engine_test::expect_same_words;
using engine_test::message_of;
using engine_test::random_values;

namespace
{
    // The kernel families this CPU runs, scalar first; the guard puts back the one the process had.
    std::vector<util::KernelFamily> families()
    {
        std::vector<util::KernelFamily> result;
        for (auto family : { util::KernelFamily::scalar, util::KernelFamily::avx2, util::KernelFamily::avx512 })
        {
            // The filter is what lets the test assert that set_kernel_family succeeds for each
            // entry; a family the CPU lacks is skipped, not failed.
            if (util::cpu_supports(family))
            {
                result.push_back(family);
            }
        }
        return result;
    }

    struct FamilyGuard
    {
        ~FamilyGuard()
        {
            util::set_kernel_family(initial);
        }
        // Read when the guard is constructed, so the guard has to be declared before the first
        // switch of family. The destructor then also runs when an ASSERT leaves the test early.
        util::KernelFamily initial = util::kernel_family();
    };

    struct HoistCase
    {
        const char *name;
        std::size_t degree;
        std::vector<int> bits;
        sec_level_type security;
        // Steps with keys of their own besides the power-of-two ones.
        std::vector<int> extra_key_steps;
        // Steps compared: own keys and composed ones.
        std::vector<int> steps;
        // Primes dropped before the rotations.
        int mod_switches;
    };

    // GoogleTest finds this by argument-dependent lookup and prints the case name in failures in
    // place of the raw bytes of the struct.
    void PrintTo(const HoistCase &c, std::ostream *out)
    {
        *out << c.name;
    }

    std::vector<HoistCase> hoist_cases()
    {
        // Steps without a key of their own have to be composed: with power-of-two keys, 7 can be
        // reached as 8 - 1 or as 4 + 2 + 1. The steps 255 and 4095 sit near or at the end of the
        // range, since degree 8192 has 4096 slots and so 4095 as its largest step.
        return {
            // Eight primes, below and above 2^50, at the smallest degree.
            { "n1024_8primes", 1024, { 60, 40, 52, 30, 49, 51, 45, 60 }, sec_level_type::none, { 3, -5 },
              { 1, -1, 2, 3, -5, 7, -13, 100, 255, -255 }, 0 },
            { "n1024_lower_level", 1024, { 60, 40, 52, 30, 49, 51, 45, 60 }, sec_level_type::none, {},
              { 1, 6, -11 }, 3 },
            // The sizes: four data primes at 8192, the first one above 2^50.
            { "n8192_4primes", 8192, { 55, 40, 40, 40, 56 }, sec_level_type::none, { 5 },
              { 1, -2, 5, 9, -300, 4095 }, 0 },
            // The largest degree, few keys: its own rotations and one composed of two of them.
            { "n65536_3primes", 65536, { 59, 49, 40, 60 }, sec_level_type::none, { 1, 4, -16 },
              { 1, 4, -16, 5 }, 1 },
        };
    }

    class EngineHoistedRotationTest : public ::testing::TestWithParam<HoistCase>
    {};

    GaloisKeys galois_keys_of(CkksSetup &setup, const HoistCase &c)
    {
        GaloisKeys keys;
        // Power-of-two keys here would mean 15 steps in two directions, 30 large keys. With the
        // listed ones alone, step 5 has to go through the keys for 1 and 4.
        if (c.degree >= 65536)
        {
            setup.keygen.create_galois_keys(c.extra_key_steps, keys);
            return keys;
        }
        std::vector<int> steps;
        // Stops below the slot count, half the degree: for 1024 the steps are 1, 2, 4 up to 256,
        // which gives 18 signed steps.
        for (std::size_t step = 1; step < c.degree / 2; step <<= 1)
        {
            steps.push_back(static_cast<int>(step));
            steps.push_back(-static_cast<int>(step));
        }
        steps.insert(steps.end(), c.extra_key_steps.begin(), c.extra_key_steps.end());
        setup.keygen.create_galois_keys(steps, keys);
        return keys;
    }
} // namespace

TEST_P(EngineHoistedRotationTest, RotationsOfOneDecompositionEqualRotateVectorWordForWord)
{
    const HoistCase &c = GetParam();
    CkksSetup setup(c.degree, c.bits, c.security);
    const GaloisKeys keys = galois_keys_of(setup, c);
    Ciphertext encrypted = setup.encrypt(random_values(c.degree / 2, 1.0, 7), std::ldexp(1.0, 30));
    // Each switch drops one data prime. The lower-level case starts with seven (the eighth prime
    // is kept for key switching) and rotates with four, using keys made for the full chain.
    for (int i = 0; i < c.mod_switches; ++i)
    {
        setup.evaluator.mod_switch_to_next_inplace(encrypted);
    }
    FamilyGuard guard;
    for (const auto family : families())
    {
        ASSERT_TRUE(util::set_kernel_family(family));
        // Hoisted anew inside the loop, so that the decomposition as well as the rotation runs on
        // the family under test.
        HoistedCiphertext hoisted;
        setup.evaluator.hoist(encrypted, hoisted);
        for (int step : c.steps)
        {
            Ciphertext separate, shared;
            setup.evaluator.rotate_vector(encrypted, step, keys, separate);
            setup.evaluator.rotate_vector(hoisted, step, keys, shared);
            expect_same_words(
                separate, shared, std::string(util::kernel_family_name(family)) + " step " + std::to_string(step));
        }
    }
}

// The generator's names become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, EngineHoistedRotationTest, ::testing::ValuesIn(hoist_cases()),
    [](const auto &info) { return std::string(info.param.name); });

TEST(EngineHoistedRotationErrorsTest, RefusalsLeaveTheDestinationAndMatchRotateVector)
{
    CkksSetup setup(1024, { 40, 30, 40 }, sec_level_type::none);
    GaloisKeys keys;
    setup.keygen.create_galois_keys(std::vector<int>{ 1, 2 }, keys);
    const Ciphertext encrypted = setup.encrypt(random_values(512, 1.0, 3), std::ldexp(1.0, 25));
    HoistedCiphertext hoisted;
    // Starts as a valid ciphertext so that a refused call which wrote anything into it shows up
    // against the copy.
    Ciphertext destination = encrypted;
    const Ciphertext before = destination;

    EXPECT_EQ(message_of([&] { setup.evaluator.rotate_vector(hoisted, 1, keys, destination); }), "hoisted is empty");
    setup.evaluator.hoist(encrypted, hoisted);
    // Two data primes: three outputs of two blocks.
    EXPECT_EQ(hoisted.decomposition_size(), std::size_t{ 3 * 2 * 1024 });
    // A step without any key, one composed of a present and an absent key, one too large.
    for (int step : { 4, 5, 512 })
    {
        // The expected text is taken from the plain rotation instead of being spelled out, which
        // ties the two routes to the same wording.
        std::string separate = message_of([&] {
            Ciphertext out;
            setup.evaluator.rotate_vector(encrypted, step, keys, out);
        });
        EXPECT_EQ(message_of([&] { setup.evaluator.rotate_vector(hoisted, step, keys, destination); }), separate)
            << step;
        // Step 5 matters most here: one of its two parts has a key, and the result of that part
        // must not be left in the destination.
        expect_same_words(before, destination, "step " + std::to_string(step));
    }
    // Size 3 cannot be hoisted; step 0 gives the source.
    Ciphertext product;
    // Multiplying two ciphertexts of two polynomials gives three, the smallest size that hoist has
    // to refuse.
    setup.evaluator.multiply(encrypted, encrypted, product);
    HoistedCiphertext unchanged;
    EXPECT_EQ(message_of([&] { setup.evaluator.hoist(product, unchanged); }), "encrypted size must be 2");
    setup.evaluator.rotate_vector(hoisted, 0, keys, destination);
    expect_same_words(encrypted, destination, "step 0");
}

TEST(EngineHoistedRotationThreadsTest, ThreadsRotatingOneHoistedCiphertextGetRotateVectorsWords)
{
    CkksSetup setup(2048, { 50, 40, 40, 50 }, sec_level_type::none);
    GaloisKeys keys;
    setup.keygen.create_galois_keys(std::vector<int>{ 1, 2, 4, 8, 16, -1, -2, -4 }, keys);
    const Ciphertext encrypted = setup.encrypt(random_values(1024, 1.0, 11), std::ldexp(1.0, 35));
    // A mix of steps with their own key and composed ones such as 3, 7 and 12, so threads read
    // several keys for one rotation.
    const std::vector<int> steps = { 1, 2, 3, 4, 5, 6, 7, 8, -1, -2, -3, 12 };
    std::vector<Ciphertext> expected(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        setup.evaluator.rotate_vector(encrypted, steps[i], keys, expected[i]);
    }
    HoistedCiphertext hoisted;
    setup.evaluator.hoist(encrypted, hoisted);
    // Sized before the threads start: each writes its own elements, and a vector that grew
    // meanwhile would move them.
    std::vector<Ciphertext> shared(steps.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
    {
        // t is captured by value because the loop goes on changing it. Thread 0 takes indices 0, 4
        // and 8, that is steps 1, 5 and -1, so no two threads share an output; they share only
        // what they read.
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < steps.size(); i += 4)
            {
                setup.evaluator.rotate_vector(hoisted, steps[i], keys, shared[i]);
            }
        });
    }
    for (auto &thread : threads)
    {
        thread.join();
    }
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        expect_same_words(expected[i], shared[i], "step " + std::to_string(steps[i]));
    }
}
