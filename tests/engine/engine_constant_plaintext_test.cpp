/*
 * Holds constants stored as one word per prime to the behaviour of the full plaintexts they stand
 * for. Most tests do the same work twice, once through ConstantPlaintext and once through
 * Plaintext, then compare expanded words or exception messages, with message_of giving "<no
 * exception>" when nothing is thrown. Encoding, arithmetic, modulus switching and recognition of
 * full plaintexts are covered in this way. The fixture's tests share one setup built once for the
 * suite; the limits tests build small chains of their own.
 */
#include "engine_test_util.h"
#include <gtest/gtest.h>
#include <cmath>
#include <random>

using namespace seal;
using engine_test::CkksSetup;
using engine_test::message_of;
using engine_test::random_values;

namespace
{
    // The word of each prime's block when every block is one word repeated; empty otherwise.
    std::vector<std::uint64_t> repeated_words(const SEALContext &context, const Plaintext &plain)
    {
        // A constant polynomial takes the same value at every evaluation point, so in NTT form
        // each prime's block is one word repeated n times.
        auto level = context.get_context_data(plain.parms_id());
        const std::size_t n = level->parms().poly_modulus_degree();
        std::vector<std::uint64_t> words;
        for (std::size_t i = 0; i < level->parms().coeff_modulus().size(); ++i)
        {
            // Blocks lie one after another in the order of the primes, n words each.
            const std::uint64_t *block = plain.data() + i * n;
            if (!std::all_of(block, block + n, [&](std::uint64_t w) { return w == block[0]; }))
            {
                // No level is without primes, so an empty result cannot equal the words of a valid
                // constant.
                return {};
            }
            words.push_back(block[0]);
        }
        return words;
    }

    // Turns a constant into the full plaintext that the reference operations take.
    Plaintext expanded(const SEALContext &context, const ConstantPlaintext &constant)
    {
        Plaintext plain;
        constant.expand(context, plain);
        return plain;
    }


    // The values and scales the words are compared over: random reals of several magnitudes, exact ties
    // (value * scale = k + 1/2), zeros and products near 2^62.
    std::vector<std::pair<double, double>> value_scale_pairs()
    {
        std::vector<std::pair<double, double>> pairs;
        // The fixed seed gives the same pairs on every run.
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        // Scales 2^26, 2^30 and so on to 2^50: seven scales with 14 pairs each, and one more pair
        // after the loop.
        for (int log_scale = 26; log_scale <= 50; log_scale += 4)
        {
            const double scale = std::ldexp(1.0, log_scale);
            for (double magnitude : { 1e-9, 1e-3, 1.0, 37.0, 4096.0 })
            {
                pairs.emplace_back(unit(rng) * magnitude, scale);
            }
            for (double k : { 0.0, 1.0, -1.0, 12345.0, -98765.0 })
            {
                // Dividing by a power of two is exact, so the product returns to the tie itself: k
                // = 1 at scale 2^26 gives 1.5 / 2^26, which scales back to exactly 1.5. A
                // different rounding of halves would change the word.
                pairs.emplace_back((k + 0.5) / scale, scale);
            }
            pairs.emplace_back(0.0, scale);
            // Negative zero compares equal to zero but has another bit pattern.
            pairs.emplace_back(-0.0, scale);
            // At scale 2^26 this is 1.75 * 2^35, and the product 1.75 * 2^61 lies below 2^62. The
            // negative one, 1.999 * 2^61, comes closer still.
            pairs.emplace_back(std::ldexp(1.0, 61 - log_scale) * 1.75, scale);
            pairs.emplace_back(-std::ldexp(1.0, 61 - log_scale) * 1.999, scale);
        }
        // A scale that is no power of two, so the product has a full fraction to round.
        pairs.emplace_back(1.0, std::ldexp(1.0, 40) * 1.37);
        return pairs;
    }

    // N = 8192, the chain shape: 31-bit outer primes and 26-bit scale primes (244 bits at the top).
    class EngineConstantPlaintextTest : public ::testing::Test
    {
    protected:
        // Runs once before the suite's first test. The tests share the setup and must not change
        // it.
        static void SetUpTestSuite()
        {
            // The last 31-bit prime belongs to the key level only, so data levels run from seven
            // primes down to the first one.
            setup_ = new CkksSetup(8192, { 31, 26, 26, 26, 26, 26, 26, 31 }, sec_level_type::none);
        }

        static void TearDownTestSuite()
        {
            delete setup_;
        }

        // Every data level, top first.
        static std::vector<parms_id_type> levels()
        {
            std::vector<parms_id_type> result;
            // Starts below the key level and follows the chain until next_context_data returns
            // null.
            for (auto level = setup_->context.first_context_data(); level; level = level->next_context_data())
            {
                result.push_back(level->parms_id());
            }
            return result;
        }

        // Static because the suite's set-up and tear-down functions are static; the suite owns the
        // object.
        static CkksSetup *setup_;
    };

    CkksSetup *EngineConstantPlaintextTest::setup_ = nullptr;
} // namespace

// The vector encoding of equal values in every slot is the reference. Wherever it succeeds, the
// constant must hold the same words, expand to an equal plaintext and carry the same scale and
// level.
TEST_F(EngineConstantPlaintextTest, OneRealValueEncodesToTheVectorEncodingsWords)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    // The two ends of the chain: seven primes, where each pair has to encode, and a single 31-bit
    // prime, where large scales are refused.
    for (const parms_id_type &parms_id : { s.context.first_parms_id(), s.context.last_parms_id() })
    {
        const int bits = s.context.get_context_data(parms_id)->total_coeff_modulus_bit_count();
        for (const auto &[value, scale] : value_scale_pairs())
        {
            Plaintext vector_encoded;
            // A C++17 lambda cannot capture structured bindings by name, hence the init captures
            // of value and scale.
            const std::string refusal = message_of(
                [&, &value = value, &scale = scale] {
                    s.encoder.encode(std::vector<double>(slots, value), parms_id, scale, vector_encoded);
                });
            if (refusal != "<no exception>")
            {
                // Only the top level holds products near 2^62.
                ASSERT_LT(bits, 64) << value << " at " << scale;
                // Refused pairs are skipped here; the limits test compares the refusals
                // themselves.
                continue;
            }
            const std::string what = std::to_string(value) + " at scale " + std::to_string(scale);
            ConstantPlaintext constant;
            ASSERT_TRUE(s.encoder.encode_if_constant(std::vector<double>(slots, value), parms_id, scale, constant))
                << what;
            EXPECT_EQ(constant.words(), repeated_words(s.context, vector_encoded)) << what;
            EXPECT_EQ(expanded(s.context, constant), vector_encoded) << what;
            EXPECT_EQ(constant.scale(), scale);
            EXPECT_EQ(constant.parms_id(), parms_id);

            ConstantPlaintext from_complex;
            // An imaginary part of -0.0 equals zero, so these complex values still count as one
            // real constant.
            ASSERT_TRUE(s.encoder.encode_if_constant(std::vector<std::complex<double>>(slots, { value, -0.0 }),
                                                     parms_id, scale, from_complex));
            EXPECT_EQ(from_complex.words(), constant.words()) << what;

            // The scalar encoding gives the same words wherever it accepts the value.
            ConstantPlaintext scalar;
            const auto encode_constant = [&, &value = value, &scale = scale] {
                s.encoder.encode_constant(value, parms_id, scale, scalar);
            };
            // encode_constant has limits of its own and may refuse a pair that the vector encoding
            // took. Such pairs are passed over.
            if (message_of(encode_constant) == "<no exception>")
            {
                EXPECT_EQ(scalar.words(), constant.words()) << what;
            }
        }
    }
}

TEST_F(EngineConstantPlaintextTest, ValuesThatDifferOrAreComplexAreLeftToTheVectorEncoding)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    const parms_id_type top = s.context.first_parms_id();
    const double scale = std::ldexp(1.0, 26);
    ConstantPlaintext untouched;
    // Filled with a known constant first, so that a refused call which wrote to its destination
    // would show in the comparison with before.
    s.encoder.encode_constant(0.5, top, scale, untouched);
    const ConstantPlaintext before = untouched;

    // The odd value sits at the very end or the very start, so a comparison that skips either end
    // would be caught.
    std::vector<double> last_differs(slots, 0.25);
    last_differs.back() = 0.2500001;
    std::vector<double> first_differs(slots, 0.25);
    first_differs.front() = 0.0;
    // Missing slots count as zeros: slots - 1 values of 0.25, or a single one, describe a vector
    // whose slots are not all equal.
    const std::vector<std::vector<double>> reals = { last_differs, first_differs, std::vector<double>(slots - 1, 0.25),
                                                     std::vector<double>{ 0.25 } };
    for (const auto &values : reals)
    {
        EXPECT_FALSE(s.encoder.encode_if_constant(values, top, scale, untouched));
    }
    std::vector<std::complex<double>> one_imaginary(slots, 0.25);
    // At scale 2^26 an imaginary part of 1e-12 would round away to nothing, yet it must still be
    // refused: the decision rests on the values, not on the rounded words.
    one_imaginary[7] = { 0.25, 1e-12 };
    for (const auto &values : { std::vector<std::complex<double>>(slots, { 0.25, 0.5 }), one_imaginary })
    {
        EXPECT_FALSE(s.encoder.encode_if_constant(values, top, scale, untouched));
    }
    // NaN equals nothing: the vector encoding refuses it.
    EXPECT_FALSE(s.encoder.encode_if_constant(std::vector<double>(slots, std::nan("")), top, scale, untouched));
    // The destination came through all the refusals above with its words intact.
    EXPECT_EQ(untouched.words(), before.words());
    EXPECT_EQ(untouched.scale(), before.scale());

    // Zeros are constant in any number, the slots past them being zero too.
    for (const std::size_t count : { std::size_t(0), std::size_t(3), slots })
    {
        ConstantPlaintext zero;
        // The counts cover an empty vector, a partly filled one and a full one. All three describe
        // the zero plaintext.
        ASSERT_TRUE(s.encoder.encode_if_constant(std::vector<double>(count, 0.0), top, scale, zero));
        EXPECT_TRUE(zero.is_zero());
        Plaintext vector_encoded;
        s.encoder.encode(std::vector<double>(count, 0.0), top, scale, vector_encoded);
        EXPECT_EQ(expanded(s.context, zero), vector_encoded);
    }
}

// N = 4096 with primes of 30, 20 and 30 bits: data levels of 50 and 30 bits, where the limits are in reach.
TEST(EngineConstantEncodingLimitsTest, RefusesAsEachEncodingDoesAtItsLimits)
{
    // The last 30-bit prime is the key level's. The top data level has 30 + 20 bits, the lower one
    // 30.
    CkksSetup s(4096, { 30, 20, 30 }, sec_level_type::none);
    const std::size_t slots = s.encoder.slot_count();
    for (const parms_id_type &parms_id : { s.context.first_parms_id(), s.context.last_parms_id() })
    {
        const int bits = s.context.get_context_data(parms_id)->total_coeff_modulus_bit_count();
        std::vector<double> scales;
        // Five exponents times three factors, plus the subnormal below, make 16 scales per level,
        // on both sides of the level's bit count.
        for (int e = bits - 3; e <= bits + 1; ++e)
        {
            for (double f : { 1.0, 1.5, 1.999 })
            {
                scales.push_back(std::ldexp(f, e));
            }
        }
        // 2^-1022 is the smallest normal double, so half of it is subnormal and std::isnormal is
        // false for it.
        scales.push_back(std::ldexp(1.0, -1022) / 2); // subnormal
        for (const double scale : scales)
        {
            // Products c * scale at and around 2^(bits - 3) ... 2^bits, ties among them, and 0.
            std::vector<double> products = { 0.0 };
            // Four exponents, five offsets and both signs, with zero added, make 41 products per
            // scale.
            for (int e = bits - 3; e <= bits; ++e)
            {
                for (double offset : { -1.0, -0.5, 0.0, 0.5, 1.0 })
                {
                    products.push_back(std::ldexp(1.0, e) + offset);
                    products.push_back(-(std::ldexp(1.0, e) + offset));
                }
            }
            for (const double product : products)
            {
                // Over the subnormal scale every nonzero product overflows to infinity: the
                // smallest, about 2^27, would need 2^1050. These cases must be refused alike as
                // well.
                const double value = product / scale;
                const std::string what = std::to_string(value) + " at scale 2^" + std::to_string(std::log2(scale)) +
                                         ", " + std::to_string(bits) + " bits";
                // The vector encoding is the oracle of the constant one.
                Plaintext vector_encoded;
                const std::string vector_refusal = message_of(
                    [&] { s.encoder.encode(std::vector<double>(slots, value), parms_id, scale, vector_encoded); });
                ConstantPlaintext constant;
                // A fatal assertion inside the lambda returns from the lambda only, so the test
                // goes on to compare the messages.
                const std::string constant_refusal = message_of([&] {
                    ASSERT_TRUE(
                        s.encoder.encode_if_constant(std::vector<double>(slots, value), parms_id, scale, constant));
                });
                // Equal text means that both accept or both refuse, and for the same reason.
                ASSERT_EQ(constant_refusal, vector_refusal) << what;
                if (vector_refusal == "<no exception>")
                {
                    EXPECT_EQ(expanded(s.context, constant), vector_encoded) << what;
                }

                // The scalar encoding keeps its own limits: log2(scale) below the bits, and floor(log2 |product|)
                // + 2 below them.
                const double scaled = value * scale;
                std::string scalar_expected = "<no exception>";
                // The cast truncates: with 30 bits, a scale of 1.999 * 2^29 has log2 just under
                // 30, becomes 29 and passes, while 2^30 is refused.
                if (!std::isnormal(scale) || static_cast<int>(std::log2(scale)) >= bits)
                {
                    scalar_expected = "scale out of bounds";
                }
                else if (scaled != 0 && static_cast<int>(std::floor(std::log2(std::fabs(scaled)))) + 2 >= bits)
                {
                    // With 30 bits, a scaled value of 2^28 gives 28 + 2 = 30 and is refused, while
                    // 2^28 - 0.5 gives 27 + 2 = 29 and passes. Zero has no logarithm and is
                    // excluded first.
                    scalar_expected = "encoded value is too large";
                }
                EXPECT_EQ(message_of([&] { s.encoder.encode_constant(value, parms_id, scale, constant); }),
                          scalar_expected)
                    << what;
            }
        }
    }
    // Both refusals seen above at their edges, on the 30-bit level: the vector encoding leaves a bit free.
    const parms_id_type last = s.context.last_parms_id();
    ConstantPlaintext constant;
    // The vector encoding refuses scale 2^29 on 30 bits, though the value itself would scale to
    // only 2^26.
    EXPECT_EQ(message_of([&] {
                  s.encoder.encode_if_constant(std::vector<double>(slots, 0.125), last, std::ldexp(1.0, 29), constant);
              }),
              "scale out of bounds");
    // The scalar encoding takes the same arguments: log2 of the scale is 29, below 30, and the
    // product 2^26 gives 26 + 2 = 28.
    EXPECT_EQ(message_of([&] { s.encoder.encode_constant(0.125, last, std::ldexp(1.0, 29), constant); }),
              "<no exception>");
    // Scale 1 is within bounds, so this refusal comes from the value alone.
    EXPECT_EQ(message_of([&] {
                  s.encoder.encode_if_constant(std::vector<double>(slots, std::ldexp(1.0, 29) + 1), last, 1.0,
                                               constant);
              }),
              "encoded values are too large");
    // One value more than there are slots is refused rather than cut off.
    EXPECT_EQ(
        message_of([&] { s.encoder.encode_if_constant(std::vector<double>(slots + 1, 1.0), last, 1.0, constant); }),
        "values_size is too large");
}

TEST(EngineConstantEncodingLimitsTest, CoefficientsOfSeveralPrimesKeepTheirWords)
{
    // At scale 2^100 the constant needs several primes of the level (beyond 64 bits).
    CkksSetup s(4096, { 50, 40, 40, 40 }, sec_level_type::none);
    // The data level has 50 + 40 + 40 = 130 bits, which holds products of about 2^102.
    const std::size_t slots = s.encoder.slot_count();
    const double scale = std::pow(2.0, 100);
    // Even the smallest, 1e-7 * 2^100, is about 2^76, so none of the four products fits a 64-bit
    // integer. The set has both signs, exact products and rounded ones.
    for (const double value : { -1.25, 3.0, 1e-7, 1.0 / 3 })
    {
        Plaintext vector_encoded;
        s.encoder.encode(std::vector<double>(slots, value), s.context.first_parms_id(), scale, vector_encoded);
        ConstantPlaintext constant;
        ASSERT_TRUE(s.encoder.encode_if_constant(std::vector<double>(slots, value), s.context.first_parms_id(), scale,
                                                 constant));
        EXPECT_EQ(expanded(s.context, constant), vector_encoded) << value;
    }
}

// Runs add, sub and multiply at each data level with the constant and with its expansion, into a
// new destination and into the operand itself. Words and refusals must agree.
TEST_F(EngineConstantPlaintextTest, PlainOperationsGiveTheFullPlaintextsWords)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    using ConstantOp = void (Evaluator::*)(const Ciphertext &, const ConstantPlaintext &, Ciphertext &) const;
    using FullOp = void (Evaluator::*)(const Ciphertext &, const Plaintext &, Ciphertext &, MemoryPoolHandle) const;
    // Pairs each constant operation with its full counterpart, so one loop body serves all three.
    struct Op
    {
        std::string name;
        ConstantOp constant;
        FullOp full;
    };
    const std::vector<Op> ops = {
        { "add", &Evaluator::add_plain_constant, &Evaluator::add_plain },
        { "sub", &Evaluator::sub_plain_constant, &Evaluator::sub_plain },
        { "multiply", &Evaluator::multiply_plain_constant, &Evaluator::multiply_plain },
    };
    const double scale = std::ldexp(1.0, 26);
    // Counts the combinations really computed, so the test cannot pass by having everything
    // refused.
    int computed = 0;
    for (const parms_id_type &parms_id : levels())
    {
        std::vector<Ciphertext> encrypted = { s.encrypt(random_values(slots, 1.0, 3), scale, parms_id) };
        // A product before relinearisation has three polynomials (where the level holds its scale).
        if (s.context.get_context_data(parms_id)->total_coeff_modulus_bit_count() > 2 * 26 + 1)
        {
            // The slot is added before square takes its references, because emplace_back may move
            // the elements.
            encrypted.emplace_back();
            s.evaluator.square(encrypted.front(), encrypted.back());
        }
        for (const Ciphertext &c : encrypted)
        {
            for (const double value : { 0.75, -3.5, 0.0 })
            {
                ConstantPlaintext constant;
                // Encoded at the ciphertext's own scale, since addition and subtraction need equal
                // scales: 2^26 for the fresh ciphertext, 2^52 for its square.
                s.encoder.encode_constant(value, parms_id, c.scale(), constant);
                const Plaintext full = expanded(s.context, constant);
                for (const Op &op : ops)
                {
                    const std::string what = op.name + " of " + std::to_string(value) + " to size " +
                                             std::to_string(c.size()) + " at level " +
                                             std::to_string(s.context.get_context_data(parms_id)->chain_index());
                    Ciphertext expected;
                    // The pool is passed explicitly because default arguments do not apply to
                    // calls through a member pointer.
                    const std::string refusal =
                        message_of([&] { (s.evaluator.*op.full)(c, full, expected, MemoryManager::GetPool()); });
                    Ciphertext into;
                    ASSERT_EQ(message_of([&] { (s.evaluator.*op.constant)(c, constant, into); }), refusal) << what;
                    if (refusal != "<no exception>")
                    {
                        // Only products whose scale outgrows the level are refused.
                        ASSERT_EQ(refusal, "scale out of bounds") << what;
                        // One such case is multiplying at the 31-bit level, where 2^26 * 2^26
                        // gives a scale of 2^52.
                        continue;
                    }
                    ++computed;
                    engine_test::expect_same_words(expected, into, what);
                    // Destination and operand are the same object here, which must not change the
                    // result.
                    Ciphertext aliased = c;
                    (s.evaluator.*op.constant)(aliased, constant, aliased);
                    engine_test::expect_same_words(expected, aliased, what + " into its argument");
                }
            }
        }
    }
    // Six levels give two ciphertexts and the last gives one, so 13 * 3 values * 3 operations =
    // 117 combinations, of which only a few products are refused.
    EXPECT_GT(computed, 100);
}

TEST_F(EngineConstantPlaintextTest, PlainOperationsRefuseAsWithTheFullPlaintext)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    const double scale = std::ldexp(1.0, 26);
    const Ciphertext encrypted = s.encrypt(random_values(slots, 1.0, 4), scale);
    ConstantPlaintext good;
    s.encoder.encode_constant(0.5, encrypted.parms_id(), scale, good);

    // Each variant starts from the valid constant and breaks one condition, so the refusals can be
    // told apart.
    ConstantPlaintext other_level = good;
    s.evaluator.mod_switch_constant_to_inplace(other_level, s.context.last_parms_id());
    ConstantPlaintext other_scale = good;
    // scale() returns a reference: the label changes while the words stay.
    other_scale.scale() = scale * 2;
    ConstantPlaintext huge_scale = good;
    // More than the top data level's modulus can hold.
    huge_scale.scale() = std::ldexp(1.0, 230);
    ConstantPlaintext key_level = good;
    key_level.parms_id() = s.context.key_parms_id();
    // The key level has one prime more than the top data level, so the constant needs an eighth
    // word to have the right count there.
    key_level.words().push_back(1);
    const std::vector<std::pair<std::string, ConstantPlaintext>> plains = {
        { "another level", other_level },
        { "another scale", other_scale },
        { "a scale out of bounds", huge_scale },
        { "the key level", key_level },
    };
    for (const auto &[name, plain] : plains)
    {
        // The expected message comes from the full operation itself instead of fixed text, so the
        // two stay tied together.
        const Plaintext full = expanded(s.context, plain);
        Ciphertext out;
        EXPECT_EQ(message_of([&, &plain = plain] { s.evaluator.add_plain_constant(encrypted, plain, out); }),
                  message_of([&] { s.evaluator.add_plain(encrypted, full, out); }))
            << name;
        EXPECT_EQ(message_of([&, &plain = plain] { s.evaluator.sub_plain_constant(encrypted, plain, out); }),
                  message_of([&] { s.evaluator.sub_plain(encrypted, full, out); }))
            << name;
        EXPECT_EQ(message_of([&, &plain = plain] { s.evaluator.multiply_plain_constant(encrypted, plain, out); }),
                  message_of([&] { s.evaluator.multiply_plain(encrypted, full, out); }))
            << name;
    }
    // Words of another count name no plaintext of the level; an empty ciphertext is no operand.
    ConstantPlaintext short_words = good;
    // With a word missing there is nothing to expand as a reference, so the message is written out
    // below.
    short_words.words().pop_back();
    Ciphertext out;
    EXPECT_EQ(message_of([&] { s.evaluator.multiply_plain_constant(encrypted, short_words, out); }),
              "plain is not valid for encryption parameters");
    EXPECT_EQ(message_of([&] { s.evaluator.add_plain_constant(Ciphertext(), good, out); }),
              message_of([&] { s.evaluator.add_plain(Ciphertext(), expanded(s.context, good), out); }));
    // Refused operations leave the ciphertext as it was.
    Ciphertext kept = encrypted;
    // Source and destination are one object, so a multiplication that wrote before checking its
    // scale would damage it.
    EXPECT_NE(message_of([&] { s.evaluator.multiply_plain_constant(kept, huge_scale, kept); }), "<no exception>");
    engine_test::expect_same_words(encrypted, kept, "refused in place");
}

// Dropping a prime does not change the residues modulo the others, so switching a constant down
// means keeping the leading words. The expansion must equal the full plaintext switched the same
// way.
TEST_F(EngineConstantPlaintextTest, ModulusSwitchingKeepsTheWordsOfTheLowerPrimes)
{
    auto &s = *setup_;
    const std::vector<parms_id_type> chain = levels();
    ConstantPlaintext constant;
    s.encoder.encode_constant(-0.3, chain.front(), std::ldexp(1.0, 26), constant);
    // Target 0 is the constant's own level, where switching has to change nothing; the last target
    // leaves one word.
    for (std::size_t target = 0; target < chain.size(); ++target)
    {
        ConstantPlaintext switched = constant;
        Plaintext full = expanded(s.context, constant);
        s.evaluator.mod_switch_constant_to_inplace(switched, chain[target]);
        s.evaluator.mod_switch_to_inplace(full, chain[target]);
        EXPECT_EQ(expanded(s.context, switched), full) << "to level " << target;
    }
    // Up the chain, to an unknown level, or with a scale too large for the target: the full plaintext's refusals.
    ConstantPlaintext low = constant;
    // Starts at the lowest level, so that a switch to the front of the chain goes upwards.
    s.evaluator.mod_switch_constant_to_inplace(low, chain.back());
    ConstantPlaintext large = constant;
    // 2^100 fits the top level but not the 31 bits of the last.
    large.scale() = std::ldexp(1.0, 100);
    const std::vector<std::tuple<std::string, ConstantPlaintext, parms_id_type>> cases = {
        { "up", low, chain.front() },
        { "unknown level", constant, parms_id_type{ 1, 2, 3, 4 } },
        { "scale too large", large, chain.back() },
    };
    for (const auto &[name, plain, target] : cases)
    {
        // Fresh copies for each case, since both switches work in place.
        ConstantPlaintext switched = plain;
        Plaintext full = expanded(s.context, plain);
        const std::string refusal =
            message_of([&, &target = target] { s.evaluator.mod_switch_to_inplace(full, target); });
        // Without this check, two calls that both succeed would compare equal and the case would
        // prove nothing.
        EXPECT_NE(refusal, "<no exception>") << name;
        EXPECT_EQ(message_of([&, &target = target] { s.evaluator.mod_switch_constant_to_inplace(switched, target); }),
                  refusal)
            << name;
        // A refused switch must not have dropped words already.
        EXPECT_EQ(switched.words(), plain.words()) << name;
    }
}

TEST_F(EngineConstantPlaintextTest, FullPlaintextsAreRecognisedOnlyWhenEveryBlockRepeatsOneWord)
{
    auto &s = *setup_;
    const std::size_t slots = s.encoder.slot_count();
    const double scale = std::ldexp(1.0, 26);
    Plaintext constant_plain;
    // Built by the vector encoding, so recognition has to find the repeated words by itself.
    s.encoder.encode(std::vector<double>(slots, 1.5), s.context.first_parms_id(), scale, constant_plain);
    ConstantPlaintext recognised;
    ASSERT_TRUE(recognised.assign_if_constant(constant_plain, s.context));
    EXPECT_EQ(expanded(s.context, recognised), constant_plain);

    // One word off at the very end, or values that differ: not constant, and nothing taken.
    Plaintext last_word_off = constant_plain;
    // Flips the lowest bit of the last word of the last prime's block, which only a scan to the
    // very end can notice.
    last_word_off[last_word_off.coeff_count() - 1] ^= 1;
    Plaintext differing;
    s.encoder.encode(random_values(slots, 1.0, 8), s.context.first_parms_id(), scale, differing);
    const Plaintext empty;
    // The list holds pointers, so the plaintexts are not copied into it.
    for (const Plaintext *plain : std::vector<const Plaintext *>{ &last_word_off, &differing, &empty })
    {
        // Starts from a filled constant, so a partial assignment before the refusal would show in
        // its words.
        ConstantPlaintext kept = recognised;
        EXPECT_FALSE(kept.assign_if_constant(*plain, s.context));
        EXPECT_EQ(kept.words(), recognised.words());
    }
}
