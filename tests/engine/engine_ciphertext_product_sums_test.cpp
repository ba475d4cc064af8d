/*
 * Checks CiphertextProductSums word for word against an oracle built from the plain evaluator:
 * multiply one pair of ciphertexts at a time and add the products up. The fixture's tests share
 * one encryption setup and fill ciphertexts with chosen words, since the comparison needs exact
 * residues and not meaningful plaintexts. Comparisons repeat for the runnable kernel families
 * inside a FamilyScope, with term counts placed around the points where a kernel must reduce its
 * running sums. Other tests split the work into ranges, compare error messages with the
 * evaluator's, and run one very long sum on a small prime.
 */
#include "engine_test_util.h"
#include "seal/ciphertextproductsums.h"
#include <gtest/gtest.h>
#include <random>
#include <set>

using namespace seal;
using engine_test::CkksSetup;
using engine_test::FamilyScope;
using engine_test::message_of;
using engine_test::runnable_families;

namespace
{
    using util::KernelFamily;

    // N = 1024 without the security check, so that one level holds primes on both sides of the vector
    // kernels' 2^50: 60 and 55 bits, 50 bits just below (their tightest lazy bounds), 31 and 26 bits.
    class EngineCiphertextProductSumsTest : public ::testing::Test
    {
    protected:
        // Built once for the suite, so tests share the context and must leave it unchanged. The
        // last prime of the list is the key-switching prime, so the first level holds five: 60,
        // 50, 31, 26 and 55 bits.
        static void SetUpTestSuite()
        {
            setup_ = new CkksSetup(1024, { 60, 50, 31, 26, 55, 60 }, sec_level_type::none);
        }

        static void TearDownTestSuite()
        {
            delete setup_;
            setup_ = nullptr;
        }

        // The reference points into data owned by the context of setup_, so it must not be kept
        // past TearDownTestSuite.
        static const std::vector<Modulus> &moduli()
        {
            return setup_->context.first_context_data()->parms().coeff_modulus();
        }

        // A size-2 ciphertext of the first level with uniform words, or when extreme the largest words: q - 1,
        // or in turn q - 1 and (q - 1) / 2 when mixed.
        static Ciphertext operand(std::mt19937_64 &rng, bool extreme, bool mixed = false, double scale = 0x1p20)
        {
            // Encrypting supplies a valid level, scale, NTT flag and size; the words are then
            // overwritten, so the plaintext 0.5 has no effect on the comparisons.
            Ciphertext encrypted = setup_->encrypt({ { 0.5, 0.0 } }, scale);
            const std::size_t n = encrypted.poly_modulus_degree();
            for (std::size_t p = 0; p < encrypted.size(); ++p)
            {
                for (std::size_t i = 0; i < moduli().size(); ++i)
                {
                    const std::uint64_t q = moduli()[i].value();
                    // A polynomial stores its residues prime by prime, n words each, so the block
                    // for prime i starts at i * n and must stay below that prime's q.
                    std::uint64_t *block = encrypted.data(p) + i * n;
                    for (std::size_t k = 0; k < n; ++k)
                    {
                        // mixed counts only together with extreme. For q = 17 the extreme words
                        // are 16, 16, 16, and the mixed ones 16, 8, 16, 8, so neighbouring vector
                        // lanes carry different loads.
                        block[k] = !extreme ? rng() % q : (mixed && k % 2 ? (q - 1) / 2 : q - 1);
                    }
                }
            }
            return encrypted;
        }

        // The result borrows the elements: the source vector must outlive it and must not grow
        // meanwhile, as reallocation would leave the pointers dangling.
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

        // What the chain of products and additions gives for each output.
        static std::vector<Ciphertext> chain(
            const std::vector<const Ciphertext *> &inputs, const std::vector<const Ciphertext *> &weights)
        {
            const std::size_t terms = inputs.size();
            // Weights lie output by output, so with 3 inputs and 6 weights there are two outputs,
            // and output 1 uses weights 3 to 5. At least one input is required, because the count
            // divides by terms.
            std::vector<Ciphertext> sums(weights.size() / terms);
            for (std::size_t o = 0; o < sums.size(); ++o)
            {
                // The first product sets the size, level and scale of the sum, which later
                // additions must match. Exceptions from multiply or add_inplace pass through to
                // the caller; the refusal test relies on that.
                setup_->evaluator.multiply(*inputs[0], *weights[o * terms], sums[o]);
                for (std::size_t j = 1; j < terms; ++j)
                {
                    Ciphertext product;
                    setup_->evaluator.multiply(*inputs[j], *weights[o * terms + j], product);
                    setup_->evaluator.add_inplace(sums[o], product);
                }
            }
            return sums;
        }

        static std::vector<Ciphertext> sums_of(
            const std::vector<const Ciphertext *> &inputs, const std::vector<const Ciphertext *> &weights)
        {
            const CiphertextProductSums sums(setup_->context, inputs, weights);
            std::vector<Ciphertext> results(sums.output_count());
            // Addresses are taken once results has its final size. The destinations are still
            // empty ciphertexts here, unlike with compute, where the test below calls shape first.
            std::vector<Ciphertext *> destinations;
            for (Ciphertext &result : results)
            {
                destinations.push_back(&result);
            }
            sums.compute_all(destinations.data());
            return results;
        }

        // Term counts on both sides of every reduction interval the level's primes take with the family, and 25
        // (a 5x5 kernel).
        static std::vector<std::size_t> term_counts(KernelFamily family)
        {
            std::set<std::size_t> counts = { 1, 2, 3, 25 };
            for (const Modulus &modulus : moduli())
            {
                const std::size_t interval = CiphertextProductSums::terms_per_reduction(modulus.value(), family);
                if (interval < 100)
                {
                    // For an interval of 8 this adds 7, 8, 9 and 17 terms: just short of a
                    // reduction, exactly on it, one past it, and one past the second. The limit of
                    // 100 keeps a case to at most 199 terms, since six ciphertexts per term are
                    // held at once.
                    counts.insert({ interval - 1, interval, interval + 1, 2 * interval + 1 });
                }
            }
            // The set drops counts that several primes share and returns the rest in ascending
            // order.
            return { counts.begin(), counts.end() };
        }

        static CkksSetup *setup_;
    };

    CkksSetup *EngineCiphertextProductSumsTest::setup_ = nullptr;

    TEST_F(EngineCiphertextProductSumsTest, WordsEqualTheChainOfProductsAndAdditionsForEveryFamily)
    {
        std::mt19937_64 rng(21);
        for (KernelFamily family : runnable_families())
        {
            const FamilyScope scope(family);
            for (std::size_t terms : term_counts(family))
            {
                for (bool extreme : { false, true })
                {
                    // Five outputs over the same inputs, as the filters of one position of a convolution.
                    const std::size_t outputs = 5;
                    std::vector<Ciphertext> inputs, weights;
                    for (std::size_t j = 0; j < terms; ++j)
                    {
                        inputs.push_back(operand(rng, extreme));
                    }
                    for (std::size_t w = 0; w < outputs * terms; ++w)
                    {
                        // Weights alternate between plain and mixed extremes, while extreme inputs
                        // hold q - 1 throughout. In uniform runs the third argument changes
                        // nothing.
                        weights.push_back(operand(rng, extreme, w % 2 == 1));
                    }
                    const auto expected = chain(pointers(inputs), pointers(weights));
                    const auto actual = sums_of(pointers(inputs), pointers(weights));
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

    TEST_F(EngineCiphertextProductSumsTest, SharedAndRepeatedOperandsAndDisjointRangesMakeTheWholeSums)
    {
        std::mt19937_64 rng(22);
        for (KernelFamily family : runnable_families())
        {
            const FamilyScope scope(family);
            // Weights that are inputs too, and an input repeated (a square among the terms).
            std::vector<Ciphertext> operands;
            for (std::size_t j = 0; j < 9; ++j)
            {
                operands.push_back(operand(rng, false));
            }
            std::vector<const Ciphertext *> inputs = pointers(operands);
            // Inputs 3 and 4 are now the same ciphertext, so two terms of each output share an
            // operand.
            inputs[4] = inputs[3];
            std::vector<const Ciphertext *> weights;
            for (std::size_t w = 0; w < 4 * inputs.size(); ++w)
            {
                // Stepping by 5 modulo 9 visits each operand once per output, in the order 3, 8,
                // 4, 0, 5, 1, 6, 2, 7. At term 6 the weight is operand 6, the same as the input,
                // which gives the square.
                weights.push_back(&operands[(w * 5 + 3) % operands.size()]);
            }
            const auto expected = chain(inputs, weights);
            const CiphertextProductSums sums(setup_->context, inputs, weights);
            std::vector<Ciphertext> parts(4);
            std::vector<Ciphertext *> destinations;
            for (std::size_t o = 0; o < parts.size(); ++o)
            {
                // compute receives only parts of the output, so the destinations must get their
                // size and metadata beforehand.
                sums.shape(o, parts[o]);
                destinations.push_back(&parts[o]);
            }
            // Word bounds off the vector width leave tails to the scalar kernel.
            const std::size_t n = sums.word_count();
            // Two output ranges, two prime ranges and three word ranges make twelve calls that
            // cover each word of the four outputs exactly once. A gap, an overlap that
            // accumulates, or a write outside the given range would show up in the final
            // comparison.
            for (auto [output_begin, output_end] : { std::pair<std::size_t, std::size_t>{ 0, 1 }, { 1, 4 } })
            {
                for (auto [prime_begin, prime_end] : { std::pair<std::size_t, std::size_t>{ 0, 2 }, { 2, 5 } })
                {
                    for (auto [word_begin, word_end] :
                         { std::pair<std::size_t, std::size_t>{ 0, 37 }, { 37, 531 }, { 531, n } })
                    {
                        // The destination array is relative to the range: its first pointer
                        // belongs to output_begin, hence the offset. The range itself still uses
                        // absolute output numbers.
                        sums.compute(
                            destinations.data() + output_begin,
                            { output_begin, output_end, prime_begin, prime_end, word_begin, word_end });
                    }
                }
            }
            for (std::size_t o = 0; o < parts.size(); ++o)
            {
                engine_test::expect_same_words(expected[o], parts[o], std::string(util::kernel_family_name(family)));
            }
        }
    }

    TEST_F(EngineCiphertextProductSumsTest, RefusesWhatTheChainRefusesWithItsMessages)
    {
        std::mt19937_64 rng(23);
        const Ciphertext a = operand(rng, false), b = operand(rng, false);
        const Ciphertext other_scale = operand(rng, false, false, 0x1p21);
        // A product of two such operands has scale 2^240, more than the level's roughly 222 bits
        // of modulus, so multiply refuses it.
        const Ciphertext large = operand(rng, false, false, 0x1p120);
        Ciphertext lower = a;
        setup_->evaluator.mod_switch_to_next_inplace(lower);
        // With both operands lowered, their product is valid by itself; the refusal then comes
        // from adding it to a product of the higher level. Pairing a with lower fails earlier, in
        // multiply.
        Ciphertext lower_b = b;
        setup_->evaluator.mod_switch_to_next_inplace(lower_b);
        Ciphertext coefficient_form = a;
        // Only the flag changes, not the words, which is enough for the form check.
        coefficient_form.is_ntt_form() = false;
        const Ciphertext empty;
        // Each case as the chain refuses it: the chain's message is the oracle.
        const struct
        {
            std::vector<const Ciphertext *> inputs, weights;
        } cases[] = {
            { { &empty }, { &a } },
            { { &a }, { &empty } },
            { { &coefficient_form }, { &a } },
            { { &a }, { &coefficient_form } },
            { { &a }, { &lower } },
            { { &a, &lower }, { &b, &lower_b } },
            { { &large }, { &large } },
            { { &a, &other_scale }, { &b, &b } },
            { { &a, &b }, { &b, &a, &a, &other_scale } },
        };
        for (const auto &c : cases)
        {
            const std::string expected = message_of([&] { chain(c.inputs, c.weights); });
            // Guards the oracle: if the chain accepted a case, both sides could report "<no
            // exception>" and the comparison would pass without testing a refusal.
            ASSERT_NE(expected, "<no exception>");
            EXPECT_EQ(message_of([&] { CiphertextProductSums(setup_->context, c.inputs, c.weights); }), expected);
        }
        const auto message = [&](std::vector<const Ciphertext *> inputs, std::vector<const Ciphertext *> weights) {
            return message_of([&] { CiphertextProductSums(setup_->context, inputs, weights); });
        };
        // These calls break the layout itself, so there is no chain result to compare with and the
        // text is spelled out. In order: a weight count that is no multiple of the inputs, no
        // operands, no weights, and a null pointer.
        EXPECT_EQ(message({ &a, &b }, { &a }), "weights do not fit the inputs");
        EXPECT_EQ(message({}, {}), "weights do not fit the inputs");
        EXPECT_EQ(message({ &a }, {}), "weights do not fit the inputs");
        EXPECT_EQ(message({ &a, nullptr }, { &a, &b }), "weights do not fit the inputs");
        Ciphertext size_three;
        setup_->evaluator.multiply(a, b, size_three);
        EXPECT_EQ(message({ &size_three }, { &a }), "operands must have two polynomials");
        EXPECT_EQ(message({ &a }, { &size_three }), "operands must have two polynomials");
        // A valid call with two outputs, showing that the constructor does not refuse everything.
        EXPECT_EQ(message({ &a, &b }, { &b, &a, &a, &b }), "<no exception>");

        const CiphertextProductSums sums(setup_->context, { &a, &b }, { &b, &a });
        Ciphertext destination;
        // Two inputs and two weights give a single output, so index 1 is the first one out of
        // range.
        EXPECT_EQ(message_of([&] { sums.shape(1, destination); }), "output");
        for (const Ciphertext *operand : { &a, &b })
        {
            // a and b are const objects, so the cast is tolerable only as long as shape throws
            // before it writes to the destination.
            Ciphertext *aliased = const_cast<Ciphertext *>(operand);
            EXPECT_EQ(message_of([&] { sums.shape(0, *aliased); }), "destination must not be an input");
        }
        sums.shape(0, destination);
        EXPECT_EQ(destination.size(), 3u);
        Ciphertext *destinations[] = { &destination };
        // The level has five primes, so a prime end of 6 is one too far. The next call has valid
        // bounds but a word range that begins after its end.
        EXPECT_EQ(message_of([&] { sums.compute(destinations, { 0, 1, 0, 6, 0, 16 }); }), "range");
        EXPECT_EQ(message_of([&] { sums.compute(destinations, { 0, 1, 0, 1, 17, 16 }); }), "range");
    }
} // namespace

namespace
{
    using util::KernelFamily;

    // A level of one 26-bit prime, whose integer sums on the AVX2 family reduce only every couple of thousand
    // terms: every word q - 1, the largest products, past a reduction.
    TEST(EngineCiphertextProductSumsLongSumsTest, WordsEqualTheChainAcrossLongReductionIntervals)
    {
        CkksSetup setup(1024, { 26, 26 }, sec_level_type::none);
        const std::uint64_t q = setup.context.first_context_data()->parms().coeff_modulus()[0].value();
        for (KernelFamily family : runnable_families())
        {
            const FamilyScope scope(family);
            const std::size_t interval = CiphertextProductSums::terms_per_reduction(q, family);
            // Families with longer intervals are skipped, which bounds the number of evaluator
            // products in the loop below.
            if (interval > 5000)
            {
                continue;
            }
            // Two terms past the interval, so the sum has to continue correctly after a reduction:
            // an interval of 2048 would give 2050 terms.
            const std::size_t terms = interval + 2;
            Ciphertext extreme = setup.encrypt({ { 0.5, 0.0 } }, 0x1p20);
            std::fill(extreme.data(), extreme.data() + extreme.dyn_array().size(), q - 1);
            // At 2^20 a product would have scale 2^40, beyond the single 26-bit prime, and would
            // be refused. Scale 1 stays 1 through multiplication.
            extreme.scale() = 1.0;
            // One ciphertext stands for all inputs and weights, so memory does not grow with the
            // ciphertext size times the term count. As q - 1 is -1 modulo q, each word product is
            // 1: with 2050 terms the outer polynomials hold 2050 and the middle one 4100.
            const std::vector<const Ciphertext *> operands(terms, &extreme);
            const CiphertextProductSums sums(setup.context, operands, operands);
            Ciphertext sum;
            Ciphertext *destinations[] = { &sum };
            sums.compute_all(destinations);
            Ciphertext expected;
            setup.evaluator.multiply(extreme, extreme, expected);
            for (std::size_t j = 1; j < terms; ++j)
            {
                Ciphertext product;
                setup.evaluator.multiply(extreme, extreme, product);
                setup.evaluator.add_inplace(expected, product);
            }
            engine_test::expect_same_words(
                expected, sum, std::string(util::kernel_family_name(family)) + " terms " + std::to_string(terms));
        }
    }
} // namespace
