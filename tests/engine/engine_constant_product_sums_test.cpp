/*
 * Compares ConstantProductSums, which computes several weighted sums of ciphertexts at once, word
 * for word with separate multiply_plain_constant and add_inplace calls. Tests fill ciphertext and
 * constant words directly, at random or with extreme values, and repeat the comparison for each
 * runnable kernel family. Weights form rows: output o uses the weights from o * terms on, one for
 * each input. Other tests assemble the sums from separate ranges, check the refusals, and take a
 * single small prime past its long reduction interval.
 */
#include "engine_test_util.h"
#include "seal/constantproductsums.h"
#include "seal/util/simd.h"
#include <gtest/gtest.h>
#include <random>
#include <set>

using namespace seal;
using engine_test::CkksSetup;
using engine_test::FamilyScope;
using engine_test::runnable_families;
using engine_test::message_of;

namespace
{
    using util::KernelFamily;

    // N = 1024 without the security check, so that one level holds every class of prime: 60 and 55 bits (above
    // the vector kernels' 2^50), 50 bits just below 2^50 (their tightest lazy bounds), 31 and 26 bits (the
    // CryptoNets chain's).
    class EngineConstantProductSumsTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            // The last 60-bit prime is the key level's, so the first data level has the other
            // five, 222 bits in all.
            setup_ = new CkksSetup(1024, { 60, 50, 31, 26, 55, 60 }, sec_level_type::none);
        }

        static void TearDownTestSuite()
        {
            delete setup_;
            setup_ = nullptr;
        }

        // The five primes of the first data level, in the order of the blocks in a ciphertext.
        static const std::vector<Modulus> &moduli()
        {
            return setup_->context.first_context_data()->parms().coeff_modulus();
        }

        // A ciphertext of the first level with the given size and words: uniform, or when extreme q - 1 (the
        // largest products) and 3 in turn: 3 times (q - 1) / 2 leaves the AVX2 kernel's largest odd remainder,
        // (q - 3) / 2, of one sign.
        static Ciphertext input(std::size_t size, std::mt19937_64 &rng, bool extreme, double scale = 0x1p20)
        {
            // Encrypts only to obtain a ciphertext of the right level and form; every word is
            // overwritten below.
            Ciphertext encrypted = setup_->encrypt({ { 0.5, 0.0 } }, scale);
            if (size > 2)
            {
                // Multiplying without relinearising leaves three polynomials.
                setup_->evaluator.multiply_inplace(encrypted, encrypted);
            }
            const std::size_t n = encrypted.poly_modulus_degree();
            for (std::size_t p = 0; p < encrypted.size(); ++p)
            {
                for (std::size_t i = 0; i < moduli().size(); ++i)
                {
                    const std::uint64_t q = moduli()[i].value();
                    std::uint64_t *block = encrypted.data(p) + i * n;
                    for (std::size_t k = 0; k < n; ++k)
                    {
                        // Each word stays below its own prime, as the kernels' operands must. In
                        // the extreme case even positions hold q - 1 and odd ones 3.
                        block[k] = extreme ? (k % 2 ? 3 : q - 1) : rng() % q;
                    }
                }
            }
            // States the scale a real product of that size would have: two inputs at 2^20 give
            // 2^40.
            encrypted.scale() = size > 2 ? scale * scale : scale;
            return encrypted;
        }

        // A constant of the first level: uniform words, or when extreme one of the words at the ends of the
        // centred range (end 0 to 3): a run of terms with one end and extreme inputs has the largest products,
        // all of one sign.
        static ConstantPlaintext weight(std::mt19937_64 &rng, bool extreme, std::size_t end = 0, double scale = 0x1p20)
        {
            ConstantPlaintext constant;
            constant.parms_id() = setup_->context.first_parms_id();
            constant.scale() = scale;
            for (const Modulus &modulus : moduli())
            {
                const std::uint64_t q = modulus.value();
                // In the centred range these are -1, the largest positive, the most negative and
                // 1. For q = 7 they are 6, 3, 4 and 1, standing for -1, 3, -3 and 1.
                const std::uint64_t ends[] = { q - 1, (q - 1) / 2, (q + 1) / 2, 1 };
                constant.words().push_back(extreme ? ends[end % 4] : rng() % q);
            }
            return constant;
        }

        // What the chain of products and additions gives for each output.
        static std::vector<Ciphertext> chain(
            const std::vector<Ciphertext> &inputs, const std::vector<ConstantPlaintext> &weights)
        {
            const std::size_t terms = inputs.size();
            // The weight count is a multiple of the term count, one row of weights per output.
            std::vector<Ciphertext> sums(weights.size() / terms);
            for (std::size_t o = 0; o < sums.size(); ++o)
            {
                // The first product starts the sum, as there is no zero ciphertext of the right
                // shape to add to.
                setup_->evaluator.multiply_plain_constant(inputs[0], weights[o * terms], sums[o]);
                for (std::size_t j = 1; j < terms; ++j)
                {
                    Ciphertext product;
                    setup_->evaluator.multiply_plain_constant(inputs[j], weights[o * terms + j], product);
                    setup_->evaluator.add_inplace(sums[o], product);
                }
            }
            return sums;
        }

        // The pointers refer into the vector passed in, so it has to outlive them and must not be
        // resized while they are used.
        template <typename T>
        static std::vector<const T *> pointers(const std::vector<T> &values)
        {
            std::vector<const T *> result;
            for (const T &value : values)
            {
                result.push_back(&value);
            }
            return result;
        }

        static std::vector<Ciphertext> sums_of(
            const std::vector<Ciphertext> &inputs, const std::vector<ConstantPlaintext> &weights)
        {
            // Takes pointers to the inputs and weights, which the caller keeps alive through the
            // computation.
            const ConstantProductSums sums(setup_->context, pointers(inputs), pointers(weights));
            std::vector<Ciphertext> results(sums.output_count());
            std::vector<Ciphertext *> destinations;
            for (Ciphertext &result : results)
            {
                destinations.push_back(&result);
            }
            // The results are still default-constructed here; compute_all gives them their shape
            // as well as their words.
            sums.compute_all(destinations.data());
            return results;
        }


        // Term counts on both sides of every reduction interval the level's primes take with the family.
        static std::vector<std::size_t> term_counts(KernelFamily family)
        {
            // A set removes repeats, since primes may share an interval, and returns the counts in
            // ascending order.
            std::set<std::size_t> counts = { 1, 2, 3 };
            for (const Modulus &modulus : moduli())
            {
                const std::size_t interval = ConstantProductSums::terms_per_reduction(modulus.value(), family);
                // Long intervals are left out to keep the run short; a separate test covers them
                // on a small prime.
                if (interval < 1000)
                {
                    counts.insert({ interval - 1, interval, interval + 1 });
                }
                if (interval < 100)
                {
                    // Goes past a second reduction. An interval of 10 gives the counts 9, 10, 11
                    // and 21.
                    counts.insert(2 * interval + 1);
                }
            }
            return { counts.begin(), counts.end() };
        }

        static CkksSetup *setup_;
    };

    CkksSetup *EngineConstantProductSumsTest::setup_ = nullptr;

    TEST_F(EngineConstantProductSumsTest, WordsEqualTheChainOfProductsAndAdditionsForEveryFamily)
    {
        std::mt19937_64 rng(11);
        for (KernelFamily family : runnable_families())
        {
            // A named object lives to the end of the loop body, so it covers the chain as well as
            // the sums.
            const FamilyScope scope(family);
            for (std::size_t terms : term_counts(family))
            {
                for (bool extreme : { false, true })
                {
                    // Five outputs: a full group of four and one left over.
                    const std::size_t outputs = 5;
                    std::vector<Ciphertext> inputs;
                    std::vector<ConstantPlaintext> weights;
                    for (std::size_t j = 0; j < terms; ++j)
                    {
                        inputs.push_back(input(2, rng, extreme));
                    }
                    for (std::size_t w = 0; w < outputs * terms; ++w)
                    {
                        // w / terms is the output's number, so all terms of one output share the
                        // same end and their products add up in one direction. Outputs 0 to 3 take
                        // the four ends, and output 4 takes the first again.
                        weights.push_back(weight(rng, extreme, w / terms));
                    }
                    // The separate operations define the right words, reduction and scale
                    // included.
                    const auto expected = chain(inputs, weights);
                    const auto actual = sums_of(inputs, weights);
                    for (std::size_t o = 0; o < outputs; ++o)
                    {
                        engine_test::expect_same_words(
                            expected[o], actual[o],
                            std::string(util::kernel_family_name(family)) + " terms " + std::to_string(terms) +
                                (extreme ? " extreme" : " uniform") + " output " + std::to_string(o));
                    }
                }
            }
        }
    }

    TEST_F(EngineConstantProductSumsTest, SizeThreeInputsAndZeroWeightsFollowTheChain)
    {
        std::mt19937_64 rng(12);
        for (KernelFamily family : runnable_families())
        {
            const FamilyScope scope(family);
            std::vector<Ciphertext> inputs;
            std::vector<ConstantPlaintext> weights;
            for (std::size_t j = 0; j < 20; ++j)
            {
                // Every third input is extreme, so large and uniform words meet within one sum.
                inputs.push_back(input(3, rng, j % 3 == 0));
            }
            for (std::size_t w = 0; w < 3 * 20; ++w)
            {
                // Extreme weights fall on even w, so they take ends 0 and 2, q - 1 and (q + 1) /
                // 2, which are both negative in the centred range.
                weights.push_back(weight(rng, w % 2 == 0, w));
            }
            // Output 1 has all-zero weights: a transparent sum, as the chain gives it.
            for (std::size_t j = 0; j < 20; ++j)
            {
                // Weights 20 to 39 are the row of output 1.
                std::fill(weights[20 + j].words().begin(), weights[20 + j].words().end(), 0);
            }
            const auto expected = chain(inputs, weights);
            const auto actual = sums_of(inputs, weights);
            for (std::size_t o = 0; o < 3; ++o)
            {
                ASSERT_EQ(actual[o].size(), 3u);
                engine_test::expect_same_words(expected[o], actual[o], std::string(util::kernel_family_name(family)));
            }
            // Zero weights cancel every polynomial, including those that carry the key-dependent
            // part, which is what transparent means.
            EXPECT_TRUE(actual[1].is_transparent());
        }
    }

    TEST_F(EngineConstantProductSumsTest, DisjointRangesComputedApartMakeTheWholeSums)
    {
        std::mt19937_64 rng(13);
        for (KernelFamily family : runnable_families())
        {
            const FamilyScope scope(family);
            std::vector<Ciphertext> inputs;
            std::vector<ConstantPlaintext> weights;
            for (std::size_t j = 0; j < 9; ++j)
            {
                inputs.push_back(input(2, rng, false));
            }
            for (std::size_t w = 0; w < 6 * 9; ++w)
            {
                weights.push_back(weight(rng, false));
            }
            // The reference is the same sums computed in one call.
            const auto whole = sums_of(inputs, weights);
            const ConstantProductSums sums(setup_->context, pointers(inputs), pointers(weights));
            std::vector<Ciphertext> parts(6);
            std::vector<Ciphertext *> destinations;
            for (std::size_t o = 0; o < parts.size(); ++o)
            {
                // compute fills only its range of words, so each destination gets its size, level
                // and scale here first.
                sums.shape(o, parts[o]);
                destinations.push_back(&parts[o]);
            }
            // Word bounds off the vector width leave tails to the scalar kernel.
            const std::size_t n = sums.word_count();
            // Two output ranges, two prime ranges and three word ranges make 12 calls that touch
            // each word of the results exactly once. Bounds of 37 and 531 are odd, so they fall
            // inside a vector.
            for (auto [output_begin, output_end] : { std::pair<std::size_t, std::size_t>{ 0, 1 }, { 1, 6 } })
            {
                for (auto [prime_begin, prime_end] : { std::pair<std::size_t, std::size_t>{ 0, 2 }, { 2, 5 } })
                {
                    for (auto [word_begin, word_end] :
                         { std::pair<std::size_t, std::size_t>{ 0, 37 }, { 37, 531 }, { 531, n } })
                    {
                        // The destination pointer moves along with output_begin: its first entry
                        // belongs to the first output of the range, not to output 0.
                        sums.compute(
                            destinations.data() + output_begin,
                            { output_begin, output_end, prime_begin, prime_end, word_begin, word_end });
                    }
                }
            }
            for (std::size_t o = 0; o < parts.size(); ++o)
            {
                engine_test::expect_same_words(whole[o], parts[o], std::string(util::kernel_family_name(family)));
            }
        }
    }

    // The refusals have to come from the constructor, before any destination exists; shape and
    // compute then check their own arguments.
    TEST_F(EngineConstantProductSumsTest, RefusesWhatTheChainRefusesWithItsMessages)
    {
        std::mt19937_64 rng(14);
        const Ciphertext a = input(2, rng, false);
        const Ciphertext b = input(2, rng, false);
        const Ciphertext other_scale = input(2, rng, false, 0x1p21);
        const Ciphertext size_three = input(3, rng, false);
        Ciphertext lower = a;
        setup_->evaluator.mod_switch_to_next_inplace(lower);
        const ConstantPlaintext w = weight(rng, false);
        ConstantPlaintext lower_weight = w;
        setup_->evaluator.mod_switch_constant_to_inplace(lower_weight, lower.parms_id());
        // The product scale 2^240 exceeds the level's 222 bits, although each factor's 2^120 fits.
        const Ciphertext large = input(2, rng, false, 0x1p120);
        const ConstantPlaintext huge = weight(rng, false, 0, 0x1p120);
        Ciphertext coefficient_form = a;
        // Only the flag changes; the words stay in NTT form.
        coefficient_form.is_ntt_form() = false;
        // Builds a temporary and drops it, so a message comes from construction alone.
        const auto message = [&](std::vector<const Ciphertext *> inputs, std::vector<const ConstantPlaintext *> weights) {
            return message_of([&] { ConstantProductSums(setup_->context, inputs, weights); });
        };
        // One weight cannot serve two inputs, as the weight count must be a multiple of the input
        // count.
        EXPECT_EQ(message({ &a, &b }, { &w }), "weights do not fit the inputs");
        EXPECT_EQ(message({}, {}), "weights do not fit the inputs");
        EXPECT_EQ(message({ &a, &lower }, { &w, &w }), "encrypted1 and encrypted2 parameter mismatch");
        EXPECT_EQ(message({ &a, &size_three }, { &w, &w }), "encrypted sizes differ");
        EXPECT_EQ(message({ &coefficient_form }, { &w }), "CKKS encrypted must be in NTT form");
        EXPECT_EQ(message({ &a }, { &lower_weight }), "encrypted_ntt and plain_ntt parameter mismatch");
        EXPECT_EQ(message({ &large }, { &huge }), "scale out of bounds");
        // Both products fit the level, but their scales, 2^40 and 2^41, cannot be added.
        EXPECT_EQ(message({ &a, &other_scale }, { &w, &w }), "scale mismatch");
        // Four weights over two inputs mean two outputs, and the same weight may appear more than
        // once.
        EXPECT_EQ(message({ &a, &b }, { &w, &w, &w, &w }), "<no exception>");

        const ConstantProductSums sums(setup_->context, { &a, &b }, { &w, &w });
        Ciphertext destination;
        // Two weights over two inputs give one output, so index 1 is just past the end.
        EXPECT_EQ(message_of([&] { sums.shape(1, destination); }), "output");
        // The cast is needed because a is const. The refusal has to come before anything is
        // written through the pointer.
        Ciphertext *aliased = const_cast<Ciphertext *>(&a);
        EXPECT_EQ(message_of([&] { sums.shape(0, *aliased); }), "destination must not be an input");
        sums.shape(0, destination);
        Ciphertext *destinations[] = { &destination };
        // The level has five primes, so a prime range ending at 6 goes one too far.
        EXPECT_EQ(message_of([&] { sums.compute(destinations, { 0, 1, 0, 6, 0, 16 }); }), "range");
    }
} // namespace

namespace
{
    // A level of one 26-bit prime, whose integer sums on the AVX2 family reduce only every few thousand terms.
    TEST(EngineConstantProductSumsLongSumsTest, WordsEqualTheChainAcrossLongReductionIntervals)
    {
        // The second 26-bit prime is the key level's, so each polynomial is a single block.
        CkksSetup setup(1024, { 26, 26 }, sec_level_type::none);
        const auto level = setup.context.first_context_data();
        const std::uint64_t q = level->parms().coeff_modulus()[0].value();
        for (KernelFamily family : runnable_families())
        {
            const FamilyScope scope(family);
            const std::size_t interval = ConstantProductSums::terms_per_reduction(q, family);
            // The interval depends on prime and family; beyond 5000 terms the test would take too
            // long, so that family is passed over.
            if (interval > 5000)
            {
                continue;
            }
            // Every word and weight q - 1: the largest products, interval + 1 of them past a reduction.
            const std::size_t terms = interval + 2;
            Ciphertext extreme = setup.encrypt({ { 0.5, 0.0 } }, 0x1p20);
            // Fills both polynomials. (q - 1) * (q - 1) leaves 1 modulo q, so each product adds 1
            // and every word of the sum equals the number of terms, which is far below q.
            std::fill(extreme.data(), extreme.data() + extreme.dyn_array().size(), q - 1);
            const std::vector<Ciphertext> inputs(terms, extreme);
            ConstantPlaintext weight;
            weight.parms_id() = level->parms_id();
            // Scale 1 keeps the product at 2^20. A weight at 2^20 would bring it to 2^40, too much
            // for 26 bits.
            weight.scale() = 1.0;
            weight.words() = { q - 1 };
            std::vector<const Ciphertext *> input_pointers;
            for (const Ciphertext &input : inputs)
            {
                input_pointers.push_back(&input);
            }
            // As many weights as inputs gives one output; every entry points to the same weight.
            const ConstantProductSums sums(
                setup.context, input_pointers, std::vector<const ConstantPlaintext *>(terms, &weight));
            Ciphertext sum;
            Ciphertext *destinations[] = { &sum };
            sums.compute_all(destinations);
            Ciphertext expected;
            // The reference reduces after each product and addition, so it does not depend on the
            // interval under test.
            setup.evaluator.multiply_plain_constant(inputs[0], weight, expected);
            for (std::size_t j = 1; j < terms; ++j)
            {
                Ciphertext product;
                setup.evaluator.multiply_plain_constant(inputs[j], weight, product);
                setup.evaluator.add_inplace(expected, product);
            }
            EXPECT_TRUE(std::equal(expected.data(), expected.data() + expected.dyn_array().size(), sum.data()))
                << util::kernel_family_name(family) << " terms " << terms;
        }
    }
} // namespace
