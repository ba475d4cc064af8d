/*
 * Checks two separate promises: that scales outside the normal range of a double are refused, and
 * that a random generator shared by threads hands out each part of its output once. The scale
 * tests compare exact exception texts, obtained through a helper that turns a thrown
 * std::invalid_argument into its message. They also pin down which conditions belong to the
 * metadata check and which to the operations. The generator test compares what concurrent threads
 * took with a single-threaded replay from the same seed.
 */
#include "engine_test_util.h"
#include "seal/valcheck.h"
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace seal;

namespace
{
    // The least positive double, 2^-1074. It is greater than zero, so a plain test for a positive
    // scale would let it through.
    const double subnormal = std::numeric_limits<double>::denorm_min();
    const double smallest_normal = std::numeric_limits<double>::min(); // 2^-1022

    // Returns a placeholder when nothing is thrown, which equals none of the expected texts, so a
    // missing refusal shows up as a failed comparison. Other exception types pass through and fail
    // the test.
    std::string message_of(const std::function<void()> &f)
    {
        try
        {
            f();
        }
        catch (const std::invalid_argument &e)
        {
            return e.what();
        }
        return "<no invalid_argument>";
    }

    class EngineScaleTest : public ::testing::Test
    {
    protected:
        engine_test::CkksSetup setup{ 1024, { 40, 30, 30, 40 }, sec_level_type::none };
    };

    TEST_F(EngineScaleTest, EncodingWithASubnormalScaleIsRefused)
    {
        Plaintext plain;
        // Real vectors, complex vectors and single values go through different encode overloads,
        // so the bound is tested on each.
        const std::vector<double> values(setup.encoder.slot_count(), 1.0);
        const std::vector<std::complex<double>> complex_values(setup.encoder.slot_count(), 1.0);
        EXPECT_EQ(message_of([&] { setup.encoder.encode(values, subnormal, plain); }), "scale out of bounds");
        EXPECT_EQ(message_of([&] { setup.encoder.encode(complex_values, subnormal, plain); }), "scale out of bounds");
        EXPECT_EQ(message_of([&] { setup.encoder.encode(1.0, subnormal, plain); }), "scale out of bounds");
        // The smallest normal scale is accepted.
        EXPECT_NO_THROW(setup.encoder.encode(values, smallest_normal, plain));
        EXPECT_NO_THROW(setup.encoder.encode(0.0, smallest_normal, plain));
    }

    TEST_F(EngineScaleTest, ResultsWithASubnormalScaleAreRefused)
    {
        // Encrypted at the first data level, so that a lower level exists and rescaling can fail
        // only because of the scale.
        Ciphertext encrypted =
            setup.encrypt(std::vector<std::complex<double>>(4, 1.0), std::pow(2.0, 30), setup.context.first_parms_id());
        // Changes just the recorded scale; the polynomials stay as encrypted. Dividing 2^-1022 by
        // a 30-bit prime gives about 2^-1052, which is below the normal range.
        encrypted.scale() = smallest_normal;
        ASSERT_TRUE(is_metadata_valid_for(encrypted, setup.context));
        // The quotient by the last prime would be subnormal.
        EXPECT_EQ(message_of([&] { setup.evaluator.rescale_to_next_inplace(encrypted); }), "scale out of bounds");
        // A refused in-place call must leave the operand's scale as it was.
        EXPECT_DOUBLE_EQ(encrypted.scale(), smallest_normal);
        // So would the product of two such scales.
        Ciphertext product;
        // The product of the scales, 2^-2044, is smaller than any positive double and underflows
        // to zero.
        EXPECT_EQ(message_of([&] { setup.evaluator.multiply(encrypted, encrypted, product); }), "scale out of bounds");
    }

    TEST_F(EngineScaleTest, ObjectsWithANonNormalScaleAreNotValid)
    {
        Plaintext plain;
        setup.encoder.encode(std::vector<double>(4, 1.0), std::pow(2.0, 30), plain);
        Ciphertext encrypted;
        setup.encryptor->encrypt(plain, encrypted);
        for (const double scale : { subnormal, 0.0, std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN() })
        {
            // Fresh copies in each round keep the scale as the only thing that differs from a
            // valid object.
            Plaintext odd_plain = plain;
            odd_plain.scale() = scale;
            Ciphertext odd_cipher = encrypted;
            odd_cipher.scale() = scale;
            EXPECT_FALSE(is_metadata_valid_for(odd_plain, setup.context)) << scale;
            EXPECT_FALSE(is_metadata_valid_for(odd_cipher, setup.context)) << scale;
        }
    }

    // Metadata says nothing of the NTT form: a fresh ciphertext is valid metadata, and the
    // operations that need NTT-form polynomials refuse one in coefficient form.
    TEST_F(EngineScaleTest, NttFormIsCheckedByTheOperationsThatNeedIt)
    {
        Ciphertext fresh(setup.context);
        ASSERT_FALSE(fresh.is_ntt_form());
        fresh.scale() = smallest_normal;
        EXPECT_TRUE(is_metadata_valid_for(fresh, setup.context));

        Ciphertext coefficient_form = setup.encrypt(std::vector<std::complex<double>>(4, 1.0), std::pow(2.0, 30));
        // Clears the flag without transforming the polynomials. The refusals below therefore rest
        // on the flag alone, not on the data.
        coefficient_form.is_ntt_form() = false;
        EXPECT_TRUE(is_metadata_valid_for(coefficient_form, setup.context));
        const Ciphertext ntt_form = setup.encrypt(std::vector<std::complex<double>>(4, 1.0), std::pow(2.0, 30));
        Ciphertext result;
        // The coefficient-form operand comes second in add and first in multiply, so both operand
        // positions are exercised.
        const std::vector<std::pair<const char *, std::function<void()>>> operations = {
            { "negate", [&] { setup.evaluator.negate(coefficient_form, result); } },
            { "add", [&] { setup.evaluator.add(ntt_form, coefficient_form, result); } },
            { "multiply", [&] { setup.evaluator.multiply(coefficient_form, ntt_form, result); } },
            { "rescale", [&] { setup.evaluator.rescale_to_next(coefficient_form, result); } },
            { "mod switch", [&] { setup.evaluator.mod_switch_to_next(coefficient_form, result); } },
        };
        for (const auto &[name, operation] : operations)
        {
            EXPECT_EQ(message_of(operation), "CKKS encrypted must be in NTT form") << name;
        }
        Plaintext decrypted;
        EXPECT_EQ(message_of([&] { setup.decryptor.decrypt(coefficient_form, decrypted); }),
                  "encrypted must be in NTT form");
    }

    using Block = std::array<seal_byte, 48>;

    TEST(EngineGeneratorTest, ThreadsSharingAGeneratorTakeDistinctParts)
    {
        prng_seed_type seed{};
        for (std::size_t i = 0; i < seed.size(); ++i)
        {
            // Unsigned arithmetic wraps modulo 2^64, which gives a fixed seed: the second word is
            // 0x3c6ef372fe94f82a.
            seed[i] = 0x9e3779b97f4a7c15ULL * (i + 1);
        }
        constexpr int threads = 8;
        constexpr int blocks_per_thread = 500; // 48-byte blocks cross the generator's buffer refills
        auto shared = Blake2xbPRNGFactory(seed).create();
        // Sized before the threads start, and each thread appends only to its own element. The
        // generator is thus the only object they contend for, and no lock is needed here.
        std::vector<std::vector<Block>> taken(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
        {
            // The index t is captured by value because the loop changes it while earlier threads
            // are still running.
            workers.emplace_back([&, t] {
                for (int i = 0; i < blocks_per_thread; ++i)
                {
                    Block block;
                    shared->generate(block.size(), block.data());
                    taken[t].push_back(block);
                }
            });
        }
        for (auto &worker : workers)
        {
            // The results may be read only after the joins, since the threads write to them until
            // then.
            worker.join();
        }
        std::vector<Block> concurrent;
        for (const auto &part : taken)
        {
            concurrent.insert(concurrent.end(), part.begin(), part.end());
        }

        auto replay = Blake2xbPRNGFactory(seed).create();
        // 8 threads times 500 blocks make 4000 blocks, the same total that the threads took.
        std::vector<Block> sequential(threads * blocks_per_thread);
        for (Block &block : sequential)
        {
            replay->generate(block.size(), block.data());
        }
        // Scheduling decides which thread gets which block, so only the sorted collections can be
        // compared. A block taken twice, skipped or mixed from two calls would leave a difference.
        std::sort(concurrent.begin(), concurrent.end());
        std::sort(sequential.begin(), sequential.end());
        EXPECT_EQ(concurrent, sequential);
    }
} // namespace
