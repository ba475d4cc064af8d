#include "seal/plainproductsums.h"
#include "seal/util/keyswitch.h"
#include "seal/util/polyarith.h"
#include "seal/util/simd.h"
#include <algorithm>
#include <utility>

namespace seal
{
    namespace
    {
        // Words of every input's polynomials a block holds: about 128 KiB, which stay in the core's cache while
        // the block's outputs read them.
        constexpr std::size_t block_budget_words = 16384;

        // Blocks are whole multiples of this many words, so that only a range's last block has words the vector
        // kernels leave to the scalar one.
        constexpr std::size_t block_granule = 16;

        // Words a block of a single output's sums holds.
        constexpr std::size_t single_output_block = 256;

        // The vector kernels take runs of a multiple of this many words.
        constexpr std::size_t vector_words = 8;

        // Terms a vector kernel's inner product takes at a time: those kernels read every term at each word, and
        // runs of words from a few dozen places at once are what the prefetchers follow. The groups' sums are
        // added. The scalar kernel reads a few terms at a time over a run of words itself, and takes them all.
        constexpr std::size_t vector_group_terms = 8;
    } // namespace

    PlainProductSums::PlainProductSums(
        const SEALContext &context, std::vector<const Ciphertext *> inputs,
        const std::vector<const Plaintext *> &weights)
        : operands_(context, std::move(inputs), weights), weights_(weights)
    {}

    void PlainProductSums::shape(std::size_t output, Ciphertext &destination) const
    {
        operands_.shape(output, destination);
    }

    void PlainProductSums::compute_all(Ciphertext *const *destinations) const
    {
        operands_.shape_all(destinations);
        compute(destinations, { 0, output_count(), 0, prime_count(), 0, word_count() });
    }

    void PlainProductSums::compute(Ciphertext *const *destinations, const ConstantSumRange &range) const
    {
        range.check(output_count(), prime_count(), word_count());
        const std::size_t terms = term_count();
        const std::size_t size = operands_.size();
        // Several outputs read each block of the inputs from the cache; one output reads the inputs once, in runs
        // of a single_output_block (the fastest measured on AVX2).
        const std::size_t words = range.word_end - range.word_begin;
        const std::size_t block =
            range.output_end - range.output_begin > 1
                ? std::max(block_granule, (block_budget_words / (size * terms)) / block_granule * block_granule)
                : single_output_block;
        const std::size_t scratch_words = std::min(block, words);
        Scratch scratch{ std::vector<const std::uint64_t *>(terms), std::vector<const std::uint64_t *>(size * terms),
                         std::vector<std::uint64_t>(2 * scratch_words), std::vector<std::uint64_t>(scratch_words) };
        for (std::size_t i = range.prime_begin; i < range.prime_end; ++i)
        {
            for (std::size_t start = range.word_begin; start < range.word_end; start += block)
            {
                // The vector kernels' whole runs, then the words left over.
                const std::size_t length = std::min(block, range.word_end - start);
                const std::size_t whole = length - length % vector_words;
                if (whole != 0)
                {
                    compute_block(i, range.output_begin, range.output_end, start, whole, destinations, scratch);
                }
                if (whole != length)
                {
                    compute_block(
                        i, range.output_begin, range.output_end, start + whole, length - whole, destinations,
                        scratch);
                }
            }
        }
    }

    void PlainProductSums::sum_pair(
        std::size_t first, std::size_t second, std::size_t length, const Modulus &modulus, std::uint64_t *out0,
        std::uint64_t *out1, Scratch &scratch) const
    {
        const std::size_t terms = term_count();
        const std::uint64_t q = modulus.value();
        const std::size_t group_terms =
            util::use_avx2(q, length) || util::use_ifma(q, length) ? vector_group_terms : terms;
        const std::uint64_t *const *weights = scratch.weights.data();
        const std::uint64_t *const *a = scratch.polynomials.data() + first * terms;
        const std::uint64_t *const *b = scratch.polynomials.data() + second * terms;
        util::inner_product_pair(weights, a, b, std::min(group_terms, terms), length, modulus, out0, out1);
        std::uint64_t *partial0 = scratch.partial.data(), *partial1 = partial0 + length;
        for (std::size_t j = group_terms; j < terms; j += group_terms)
        {
            util::inner_product_pair(
                weights + j, a + j, b + j, std::min(group_terms, terms - j), length, modulus, partial0, partial1);
            util::add_poly(out0, partial0, length, &modulus, 1, out0);
            util::add_poly(out1, partial1, length, &modulus, 1, out1);
        }
    }

    void PlainProductSums::compute_block(
        std::size_t prime, std::size_t output_begin, std::size_t output_end, std::size_t word_begin,
        std::size_t length, Ciphertext *const *destinations, Scratch &scratch) const
    {
        const std::size_t terms = term_count();
        const std::size_t size = operands_.size();
        const std::size_t offset = prime * word_count() + word_begin;
        const Modulus &modulus = operands_.moduli()[prime];
        const std::vector<const Ciphertext *> &inputs = operands_.inputs();
        for (std::size_t p = 0; p < size; ++p)
        {
            for (std::size_t j = 0; j < terms; ++j)
            {
                scratch.polynomials[p * terms + j] = inputs[j]->data(p) + offset;
            }
        }
        // The outputs in turn over the block: after the first, the inputs' words come from the cache.
        for (std::size_t o = output_begin; o < output_end; ++o)
        {
            for (std::size_t j = 0; j < terms; ++j)
            {
                scratch.weights[j] = weights_[o * terms + j]->data() + offset;
            }
            Ciphertext &destination = *destinations[o - output_begin];
            // Two polynomials at a time, the weights read once for both; an odd last one sums with itself.
            for (std::size_t p = 0; p < size; p += 2)
            {
                const bool paired = p + 1 < size;
                sum_pair(
                    p, paired ? p + 1 : p, length, modulus, destination.data(p) + offset,
                    paired ? destination.data(p + 1) + offset : scratch.spare.data(), scratch);
            }
        }
    }
} // namespace seal
