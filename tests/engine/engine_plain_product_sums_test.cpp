/*
 * Checks PlainProductSums, which computes several sums of ciphertext times plaintext products over
 * shared inputs, against the same sums built from multiply_plain and add_inplace. Random operands
 * of valid shape go through both routes and the results must agree word for word, for each kernel
 * family the CPU runs. Weights lie row by row, with the weight of output o and term j at o * terms
 * + j. compute works on a range of outputs, primes and words and expects destinations already
 * prepared by shape, whereas compute_all takes empty ones. The last test compares the refusals.
 */
#include "engine_test_util.h"
#include "seal/plainproductsums.h"
#include "seal/util/simd.h"
#include <gtest/gtest.h>
#include <random>
#include <thread>

using namespace seal;
using engine_test::CkksSetup;
using engine_test::FamilyScope;
using engine_test::message_of;
using engine_test::runnable_families;

namespace
{
    using util::KernelFamily;

    // N = 1024 without the security check, so that one level holds every class of prime: 60 and 55 bits (above
    // the vector kernels' 2^50), 50 bits just below 2^50 (their tightest lazy bounds), 31 and 26 bits (the
    // CryptoNets chain's).
    class EnginePlainProductSumsTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            // The last prime is kept for key switching, so the first level has five: 60, 50, 31,
            // 26 and 55 bits, in that order. The prime ranges in the tests below count on this.
            setup_ = new CkksSetup(1024, { 60, 50, 31, 26, 55, 60 }, sec_level_type::none);
        }

        static void TearDownTestSuite()
        {
            // Reset after the delete so that no dangling pointer stays behind once the suite has
            // ended.
            delete setup_;
            setup_ = nullptr;
        }

        static const std::vector<Modulus> &moduli()
        {
            return setup_->context.first_context_data()->parms().coeff_modulus();
        }

        // Words of a first-level polynomial: uniform, or when extreme the largest word q - 1 throughout.
        static void fill(std::uint64_t *polynomial, std::mt19937_64 &rng, bool extreme)
        {
            const std::size_t n = setup_->context.first_context_data()->parms().poly_modulus_degree();
            for (std::size_t i = 0; i < moduli().size(); ++i)
            {
                const std::uint64_t q = moduli()[i].value();
                for (std::size_t k = 0; k < n; ++k)
                {
                    // Any word below q is a valid residue, and nothing here is decrypted, so
                    // random words serve as well as a real encryption.
                    polynomial[i * n + k] = extreme ? q - 1 : rng() % q;
                }
            }
        }

        // A ciphertext of the first level with the given size and words.
        static Ciphertext input(std::size_t size, std::mt19937_64 &rng, bool extreme, double scale = 0x1p20)
        {
            // The encryption only supplies the form: level, size and NTT flag. Its words are
            // replaced below.
            Ciphertext encrypted = setup_->encrypt({ { 0.5, 0.0 } }, scale);
            if (size > 2)
            {
                // A product of two ciphertexts has three polynomials; this is the only way a size
                // above 2 is made here, so size 3 is the largest.
                setup_->evaluator.multiply_inplace(encrypted, encrypted);
            }
            for (std::size_t p = 0; p < encrypted.size(); ++p)
            {
                fill(encrypted.data(p), rng, extreme);
            }
            // A product carries the square of the scale, 2^40 for the default 2^20. Setting it
            // keeps the label the same whichever path made the ciphertext.
            encrypted.scale() = size > 2 ? scale * scale : scale;
            return encrypted;
        }

        // An NTT-form plaintext of the first level. When extreme, word k is one of q - 1 (the largest products
        // with extreme inputs, all of one sign over a word's terms), 0 (the AVX2 kernel's centred extreme, -2q),
        // 1 and the two middle words, by k.
        static Plaintext weight(std::mt19937_64 &rng, bool extreme, double scale = 0x1p20)
        {
            Plaintext plain;
            // Encoding gives a plaintext with the right level and length; the value 0.25 does not
            // survive the fill.
            setup_->encoder.encode(0.25, setup_->context.first_parms_id(), scale, plain);
            fill(plain.data(), rng, false);
            if (extreme)
            {
                // The plaintext holds one block for each prime, so dividing by their number gives
                // the degree.
                const std::size_t n = plain.coeff_count() / moduli().size();
                for (std::size_t i = 0; i < moduli().size(); ++i)
                {
                    const std::uint64_t q = moduli()[i].value();
                    const std::uint64_t ends[] = { q - 1, 0, 1, (q - 1) / 2, (q + 1) / 2 };
                    for (std::size_t k = 0; k < n; ++k)
                    {
                        // Word k has the same value in each extreme weight, so the terms of a sum
                        // pile up instead of cancelling. At k = 0 with extreme inputs each term
                        // adds (q - 1) * (q - 1), the most an accumulator can meet. For q = 7 the
                        // five values are 6, 0, 1, 3 and 4.
                        plain.data()[i * n + k] = ends[k % 5];
                    }
                }
            }
            return plain;
        }

        // What the chain of products and additions gives for each output.
        static std::vector<Ciphertext> chain(
            const std::vector<const Ciphertext *> &inputs, const std::vector<const Plaintext *> &weights)
        {
            // Needs at least one input, as the number of outputs is the number of weights divided
            // by it: 6 weights over 2 inputs give 3 sums.
            const std::size_t terms = inputs.size();
            std::vector<Ciphertext> sums(weights.size() / terms);
            for (std::size_t o = 0; o < sums.size(); ++o)
            {
                // The first product starts the sum, so no zero ciphertext is needed and level and
                // scale come from the operands themselves.
                setup_->evaluator.multiply_plain(*inputs[0], *weights[o * terms], sums[o]);
                for (std::size_t j = 1; j < terms; ++j)
                {
                    Ciphertext product;
                    setup_->evaluator.multiply_plain(*inputs[j], *weights[o * terms + j], product);
                    setup_->evaluator.add_inplace(sums[o], product);
                }
            }
            return sums;
        }

        // The pointers refer to the elements of the given vector, which has to outlive them and
        // must not grow meanwhile.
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

        // Chosen over the template for a vector that is not const, giving the writable pointers
        // that destinations need.
        static std::vector<Ciphertext *> pointers(std::vector<Ciphertext> &values)
        {
            std::vector<Ciphertext *> result;
            for (Ciphertext &value : values)
            {
                result.push_back(&value);
            }
            return result;
        }

        static std::vector<Ciphertext> sums_of(const std::vector<Ciphertext> &inputs, const std::vector<Plaintext> &weights)
        {
            const PlainProductSums sums(setup_->context, pointers(inputs), pointers(weights));
            std::vector<Ciphertext> results(sums.output_count());
            // The results are still empty here, so compute_all has to shape them itself. The
            // temporary pointer vector lives until the call returns.
            sums.compute_all(pointers(results).data());
            return results;
        }

        // Inputs of one size and outputs rows of weights over them.
        struct Operands
        {
            std::vector<Ciphertext> inputs;
            std::vector<Plaintext> weights;
        };

        static Operands operands(
            std::size_t size, std::size_t terms, std::size_t outputs, std::mt19937_64 &rng, bool extreme)
        {
            Operands made;
            for (std::size_t j = 0; j < terms; ++j)
            {
                made.inputs.push_back(input(size, rng, extreme));
            }
            // One weight for each output and term, so the inputs are shared by the rows but no
            // weight is.
            for (std::size_t w = 0; w < outputs * terms; ++w)
            {
                made.weights.push_back(weight(rng, extreme));
            }
            return made;
        }

        static void expect_sums_equal_the_chain(const Operands &made, const std::string &what)
        {
            // Both routes run under whatever kernel family the caller has set, so a difference
            // comes from the summing and not from a change of family.
            const auto expected = chain(pointers(made.inputs), pointers(made.weights));
            const auto actual = sums_of(made.inputs, made.weights);
            // Checked before the loop, which indexes both vectors by the expected count.
            ASSERT_EQ(actual.size(), expected.size()) << what;
            for (std::size_t o = 0; o < expected.size(); ++o)
            {
                engine_test::expect_same_words(expected[o], actual[o], what + " output " + std::to_string(o));
            }
        }

        static CkksSetup *setup_;
    };

    // A static data member that is not inline needs this definition outside the class.
    CkksSetup *EnginePlainProductSumsTest::setup_ = nullptr;

    // Term counts on both sides of the reduction intervals of the families' inner products (7 for AVX2, 8 for
    // IFMA, 16 for the scalar kernel, whose terms go in groups of 4), and runs of several intervals.
    const std::size_t term_counts[] = { 1, 2, 5, 6, 7, 8, 9, 15, 16, 17, 33, 41, 64 };

    TEST_F(EnginePlainProductSumsTest, WordsEqualTheChainOfProductsAndAdditionsForEveryFamily)
    {
        // One generator runs through all the cases, so each gets new words, while the fixed seed
        // keeps the whole sequence repeatable.
        std::mt19937_64 rng(21);
        for (KernelFamily family : runnable_families())
        {
            // Declared outside the inner loops so that making the operands, the chain and the sums
            // all happen under this family.
            const FamilyScope scope(family);
            for (std::size_t terms : term_counts)
            {
                for (bool extreme : { false, true })
                {
                    // Three outputs over the same inputs.
                    expect_sums_equal_the_chain(
                        operands(2, terms, 3, rng, extreme),
                        std::string(util::kernel_family_name(family)) + " terms " + std::to_string(terms) +
                            (extreme ? " extreme" : " uniform"));
                }
            }
        }
    }

    TEST_F(EnginePlainProductSumsTest, SizeThreeInputsFollowTheChain)
    {
        std::mt19937_64 rng(22);
        for (KernelFamily family : runnable_families())
        {
            const FamilyScope scope(family);
            // 9 and 17 are one past the intervals of 8 and 16 terms, so a third polynomial also
            // meets a sum that is reduced and then continued.
            for (std::size_t terms : { 1, 9, 17 })
            {
                for (bool extreme : { false, true })
                {
                    const Operands made = operands(3, terms, 2, rng, extreme);
                    // Makes sure the operands really have a third polynomial, without which this
                    // test would only repeat the previous one.
                    ASSERT_EQ(made.inputs[0].size(), 3u);
                    expect_sums_equal_the_chain(
                        made, std::string(util::kernel_family_name(family)) + " size 3, terms " +
                                  std::to_string(terms) + (extreme ? " extreme" : " uniform"));
                }
            }
        }
    }

    TEST_F(EnginePlainProductSumsTest, RangeWritesItsWordsAloneAndRangesMakeTheWholeSums)
    {
        std::mt19937_64 rng(23);
        // Larger than any prime in the chain, so no reduced result can equal it by accident and a
        // stray write always shows.
        constexpr std::uint64_t untouched = 0x5a5a5a5a5a5a5a5aULL;
        for (KernelFamily family : runnable_families())
        {
            const FamilyScope scope(family);
            const Operands made = operands(3, 11, 4, rng, false);
            const auto whole = sums_of(made.inputs, made.weights);
            const PlainProductSums sums(setup_->context, pointers(made.inputs), pointers(made.weights));
            const std::size_t n = sums.word_count();
            // Word bounds off the vector width leave words to the scalar kernel.
            const ConstantSumRange ranges[] = {
                { 1, 3, 1, 4, 37, 531 }, { 0, 4, 0, 5, 0, n }, { 3, 4, 4, 5, 1017, n }, { 0, 1, 2, 3, 5, 6 },
                { 2, 2, 0, 5, 0, n } // no output at all
            };
            // The fields are begin and end of outputs, primes and words, with each end excluded.
            // The first range covers outputs 1 and 2, primes 1 to 3 and words 37 to 530; the third
            // covers only the last 7 of the 1024 words.
            for (const ConstantSumRange &range : ranges)
            {
                std::vector<Ciphertext> parts(sums.output_count());
                for (std::size_t o = 0; o < parts.size(); ++o)
                {
                    // compute writes into existing memory, so the destination is shaped first and
                    // the marker filled in after that.
                    sums.shape(o, parts[o]);
                    std::fill(parts[o].data(), parts[o].data() + parts[o].dyn_array().size(), untouched);
                }
                // Element 0 of the array passed belongs to output_begin and not to output 0, hence
                // the offset. For the empty range 2 to 2 the pointer is passed but there is no
                // output to look up.
                sums.compute(pointers(parts).data() + range.output_begin, range);
                const std::string what = std::string(util::kernel_family_name(family)) + " range outputs " +
                                         std::to_string(range.output_begin) + "-" + std::to_string(range.output_end) +
                                         " primes " + std::to_string(range.prime_begin) + "-" +
                                         std::to_string(range.prime_end) + " words " +
                                         std::to_string(range.word_begin) + "-" + std::to_string(range.word_end);
                // Counted instead of asserted word by word: a range is checked over 4 * 3 * 5 *
                // 1024 = 61440 words, and one wrong bound would flood the report.
                std::size_t wrong = 0;
                for (std::size_t o = 0; o < parts.size(); ++o)
                {
                    for (std::size_t p = 0; p < 3; ++p)
                    {
                        for (std::size_t i = 0; i < sums.prime_count(); ++i)
                        {
                            for (std::size_t k = 0; k < n; ++k)
                            {
                                const bool inside = o >= range.output_begin && o < range.output_end &&
                                                    i >= range.prime_begin && i < range.prime_end &&
                                                    k >= range.word_begin && k < range.word_end;
                                const std::size_t at = i * n + k;
                                // Adds 1 for a word that is wrong either way: inside the range it
                                // must match the whole sum, outside it must still hold the marker.
                                wrong += parts[o].data(p)[at] != (inside ? whole[o].data(p)[at] : untouched);
                            }
                        }
                    }
                }
                EXPECT_EQ(wrong, 0u) << what;
            }
        }
    }

    TEST_F(EnginePlainProductSumsTest, CallsOnDisjointRangesRunAtOnce)
    {
        std::mt19937_64 rng(24);
        const Operands made = operands(2, 20, 3, rng, false);
        const auto whole = sums_of(made.inputs, made.weights);
        const PlainProductSums sums(setup_->context, pointers(made.inputs), pointers(made.weights));
        std::vector<Ciphertext> parts(sums.output_count());
        for (std::size_t o = 0; o < parts.size(); ++o)
        {
            // Done before the threads start, since shape changes the whole ciphertext while the
            // threads may only touch the words of their own prime.
            sums.shape(o, parts[o]);
        }
        const std::vector<Ciphertext *> destinations = pointers(parts);
        // A thread a prime, each over every output and word.
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < sums.prime_count(); ++i)
        {
            threads.emplace_back([&, i] {
                // The destinations are shared, but the ranges differ in the prime, so no word is
                // written by two threads. i is captured by value because the loop moves on.
                sums.compute(destinations.data(), { 0, parts.size(), i, i + 1, 0, sums.word_count() });
            });
        }
        for (std::thread &thread : threads)
        {
            thread.join();
        }
        for (std::size_t o = 0; o < parts.size(); ++o)
        {
            engine_test::expect_same_words(whole[o], parts[o], "output " + std::to_string(o));
        }
    }

    TEST_F(EnginePlainProductSumsTest, RefusesWhatTheChainRefusesWithItsMessages)
    {
        std::mt19937_64 rng(25);
        const Ciphertext a = input(2, rng, false);
        const Ciphertext b = input(2, rng, false);
        const Ciphertext other_scale = input(2, rng, false, 0x1p21);
        // A scale of 2^120 fits the 222 bits of the first level. Only the product with the equally
        // large weight, 2^240, does not.
        const Ciphertext large = input(2, rng, false, 0x1p120);
        Ciphertext lower = a;
        setup_->evaluator.mod_switch_to_next_inplace(lower);
        Ciphertext coefficient_form = a;
        // Only the flag changes; the words stay as they were, so the refusal has to rest on the
        // flag.
        coefficient_form.is_ntt_form() = false;
        Ciphertext unknown_level = a;
        unknown_level.parms_id() = parms_id_zero;

        const Plaintext w = weight(rng, false);
        const Plaintext huge = weight(rng, false, 0x1p120);
        Plaintext lower_weight = w;
        setup_->evaluator.mod_switch_to_next_inplace(lower_weight);
        // Built from a length alone, without a level, which marks a plaintext as being in
        // coefficient form.
        Plaintext coefficient_weight(setup_->context.first_context_data()->parms().poly_modulus_degree());
        Plaintext short_weight = w;
        // Seven words where five primes of 1024 coefficients call for 5120. Reading it as a full
        // weight would run past its end.
        short_weight.resize(7);

        // Holds pointers to the objects above, so one valid operand can stand in many rows beside
        // the single bad one.
        struct Case
        {
            const char *what;
            std::vector<const Ciphertext *> inputs;
            std::vector<const Plaintext *> weights;
        };
        // Some rows put the bad operand second, so checking only the first term or row is not
        // enough. In the last, the first row is sound and the second adds 2^40 to 2^140; both
        // scales fit the level, so it is their difference that is refused.
        const Case chain_refusals[] = {
            { "input of no level", { &unknown_level }, { &w } },
            { "input in coefficient form", { &a, &coefficient_form }, { &w, &w } },
            { "inputs at two levels", { &a, &lower }, { &w, &lower_weight } },
            { "weight below the input's level", { &a }, { &lower_weight } },
            { "weight in coefficient form", { &a }, { &coefficient_weight } },
            { "weight of too few words", { &a, &b }, { &w, &short_weight } },
            { "product scale out of bounds", { &large }, { &huge } },
            { "product scales differ along a row", { &a, &other_scale }, { &w, &w } },
            { "second row's scales differ", { &a, &b }, { &w, &w, &w, &huge } },
        };
        for (const Case &refusal : chain_refusals)
        {
            const std::string expected = message_of([&] { chain(refusal.inputs, refusal.weights); });
            // Without this, a case the chain accepts would pass unnoticed, as both sides would
            // then report no exception.
            ASSERT_NE(expected, "<no exception>") << refusal.what;
            // Only the constructor runs here, so everything the chain refuses has to be found
            // before any sum is computed.
            EXPECT_EQ(
                message_of([&] { PlainProductSums(setup_->context, refusal.inputs, refusal.weights); }), expected)
                << refusal.what;
        }

        // What the chain does not meet: rows that do not fit, inputs of two sizes.
        const Ciphertext size_three = input(3, rng, false);
        const auto message = [&](std::vector<const Ciphertext *> inputs, std::vector<const Plaintext *> weights) {
            return message_of([&] { PlainProductSums(setup_->context, inputs, weights); });
        };
        // One weight does not fill a row of two inputs. No inputs at all and a null input get the
        // same message.
        EXPECT_EQ(message({ &a, &b }, { &w }), "weights do not fit the inputs");
        EXPECT_EQ(message({}, {}), "weights do not fit the inputs");
        EXPECT_EQ(message({ &a, nullptr }, { &w, &w }), "weights do not fit the inputs");
        EXPECT_EQ(message({ &a, &size_three }, { &w, &w }), "encrypted sizes differ");
        // The counterpart to the refusals: four weights over two inputs make two full rows, which
        // is accepted.
        EXPECT_EQ(message({ &a, &b }, { &w, &w, &w, &w }), "<no exception>");

        const PlainProductSums sums(setup_->context, { &a, &b }, { &w, &w });
        Ciphertext destination;
        // One row of weights means one output, number 0, so 1 is the first index out of range.
        EXPECT_EQ(message_of([&] { sums.shape(1, destination); }), "output");
        // The cast is needed because b is declared const. The refusal therefore has to come before
        // anything is written to it.
        Ciphertext *aliased = const_cast<Ciphertext *>(&b);
        EXPECT_EQ(message_of([&] { sums.shape(0, *aliased); }), "destination must not be an input");
        // Gives the destination its proper form, so the next two refusals can only come from the
        // range.
        sums.shape(0, destination);
        Ciphertext *destinations[] = { &destination };
        // The level has five primes, so an end of 6 is one too many. The second range begins at
        // word 9 and ends at 8; a reversed range is refused, whereas an empty one is accepted as
        // seen in the range test.
        EXPECT_EQ(message_of([&] { sums.compute(destinations, { 0, 1, 0, 6, 0, 16 }); }), "range");
        EXPECT_EQ(message_of([&] { sums.compute(destinations, { 0, 1, 0, 1, 9, 8 }); }), "range");
    }
} // namespace
