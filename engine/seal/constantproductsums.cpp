/*
 * Computes several weighted sums of the same ciphertexts, each weight being a constant plaintext
 * and so a single word per prime. The constructor lays the weights out by prime and picks a kernel
 * for each prime. compute then walks primes, polynomials and blocks of words; compute_block packs
 * one block of all inputs and sum_packed runs the kernel on it for the range's outputs. Results go
 * straight into the destinations' buffers, so these must be shaped before compute, which
 * compute_all does itself. Working buffers belong to one compute call, and the constructor's
 * tables are only read there.
 */
#include "seal/constantproductsums.h"
#include "seal/util/avx2.h"
#include "seal/util/ifma.h"
#include "seal/util/uintarithsmallmod.h"
#include <algorithm>
#include <stdexcept>

namespace seal
{
    namespace
    {
        using util::uint128_t;

        // Words of every input a block holds: about 128 KiB of inputs, which stay in the core's cache while
        // every group of outputs reads them.
        constexpr std::size_t block_budget_words = 16384;

        // The kernels read a block packed by groups of this many words, every term's words of a group side by
        // side: reading the inputs where they lie, one line of each in turn, would map the lines of inputs
        // that start at one page offset to one set of the cache.
        constexpr std::size_t group_words = 16;

        // Terms a 128-bit sum of products of words below q takes between two reductions: a reduced sum below
        // q plus that many products below (q - 1)^2 stays below 2^127, Barrett's bound.
        std::size_t scalar_terms_per_reduction(std::uint64_t q)
        {
            // For q = 2^61 - 1 the square is just below 2^122, so 32 products and one remainder
            // still fit under 2^127.
            const uint128_t square = static_cast<uint128_t>(q - 1) * (q - 1);
            const uint128_t limit = (uint128_t(1) << 127) - 1 - (q - 1);
            // A modulus of 1 makes the square 0, which must not become the divisor.
            const uint128_t terms = square == 0 ? limit : limit / square;
            // A tiny q gives a quotient wider than size_t (about 2^125 for q = 3); the cap keeps
            // the narrowing exact.
            return static_cast<std::size_t>(std::min<uint128_t>(terms, uint128_t(1) << 30));
        }

        // Runs one to four outputs in step, so that each packed word is loaded once for the whole
        // group. At any moment all the sums have taken the same number of products, which is why
        // one counter serves them all.
        template <std::size_t Outputs>
        void sum_constant_products_group(
            const std::uint64_t *packed, std::size_t terms, const std::uint64_t *weights, std::size_t n,
            const Modulus &modulus, std::size_t per_reduction, std::uint64_t *const *out)
        {
            for (std::size_t k = 0; k < n; ++k)
            {
                // A group takes 16 * terms words, and term j lies 16 * j words into it. With 3
                // terms, k = 20 is lane 4 of group 1: words points at 48 + 4 = 52, and term 2 is
                // read at 84.
                const std::uint64_t *words = packed + (k / group_words) * group_words * terms + k % group_words;
                uint128_t s[Outputs] = {};
                std::size_t left = per_reduction;
                for (std::size_t j = 0; j < terms; ++j)
                {
                    // The reduction comes before the product that would be one too many. When
                    // terms does not exceed per_reduction it never runs, and the sum is reduced
                    // just once, after the loop.
                    if (left == 0)
                    {
                        for (std::size_t g = 0; g < Outputs; ++g)
                        {
                            s[g] = util::barrett_reduce_128(s[g], modulus);
                        }
                        left = per_reduction;
                    }
                    --left;
                    // Widened here so that the multiplication below is done in 128 bits; two
                    // 64-bit operands would lose the high half.
                    const uint128_t v = words[group_words * j];
                    for (std::size_t g = 0; g < Outputs; ++g)
                    {
                        s[g] += v * weights[g * terms + j];
                    }
                }
                for (std::size_t g = 0; g < Outputs; ++g)
                {
                    out[g][k] = util::barrett_reduce_128(s[g], modulus);
                }
            }
        }

        // out[o][k] = sum over j of x_j[k] weights[o * terms + j] mod q, x packed as the vector kernels take it.
        void sum_constant_products_scalar(
            const std::uint64_t *packed, std::size_t terms, const std::uint64_t *weights, std::size_t outputs,
            std::size_t n, const Modulus &modulus, std::uint64_t *const *out)
        {
            const std::size_t per_reduction = scalar_terms_per_reduction(modulus.value());
            constexpr std::size_t group = 4;
            // Six outputs run as a group of four and a group of two. w and out advance together,
            // so row g of a group belongs to output o + g.
            for (std::size_t o = 0; o < outputs; o += group)
            {
                const std::uint64_t *w = weights + o * terms;
                switch (std::min(group, outputs - o))
                {
                case 1:
                    sum_constant_products_group<1>(packed, terms, w, n, modulus, per_reduction, out + o);
                    break;
                case 2:
                    sum_constant_products_group<2>(packed, terms, w, n, modulus, per_reduction, out + o);
                    break;
                case 3:
                    sum_constant_products_group<3>(packed, terms, w, n, modulus, per_reduction, out + o);
                    break;
                default:
                    sum_constant_products_group<4>(packed, terms, w, n, modulus, per_reduction, out + o);
                    break;
                }
            }
        }

        // Primes whose integer sums take at least this many terms between reductions take the AVX2 family's
        // integer kernel: two operations a term, against seven of the double kernel.
        constexpr std::size_t integer_lane_terms = 16;

        // The constructor and terms_per_reduction both ask this, which keeps the chosen kernel and
        // the reported figure in agreement.
        bool small_primes_take_integer_lanes(std::uint64_t q)
        {
            return util::avx2::constant_sum_small_terms_per_reduction(q) >= integer_lane_terms;
        }
    } // namespace

    void ConstantSumRange::check(std::size_t outputs, std::size_t primes, std::size_t words) const
    {
        // Empty ranges pass. The begins need no comparison with the limits, since begin <= end and
        // end <= limit already bound them.
        if (output_end > outputs || prime_end > primes || word_end > words || output_begin > output_end ||
            prime_begin > prime_end || word_begin > word_end)
        {
            throw std::out_of_range("range");
        }
    }

    ConstantProductSums::ConstantProductSums(
        const SEALContext &context, std::vector<const Ciphertext *> inputs,
        const std::vector<const ConstantPlaintext *> &weights)
        : operands_(context, std::move(inputs), weights)
    {
        const std::vector<Modulus> &moduli = operands_.moduli();
        // Turns one object per weight into one array per prime, where the weights of output o
        // start at o * term_count(), as the kernels read them. Each weight must have a word for
        // every modulus.
        words_.assign(moduli.size(), std::vector<std::uint64_t>(weights.size()));
        for (std::size_t w = 0; w < weights.size(); ++w)
        {
            for (std::size_t i = 0; i < moduli.size(); ++i)
            {
                words_[i][w] = weights[w]->words()[i];
            }
        }

        paths_.resize(moduli.size());
        factors_.resize(moduli.size());
        quotients_.resize(moduli.size());
        for (std::size_t i = 0; i < moduli.size(); ++i)
        {
            const std::uint64_t q = moduli[i].value();
            // The order of the tests matters: a prime that suits the integer AVX2 kernel would
            // also pass the plain AVX2 test, so the narrower condition has to come first.
            if (util::use_ifma(q))
            {
                paths_[i] = Path::ifma;
            }
            else if (util::use_avx2(q, group_words) && small_primes_take_integer_lanes(q))
            {
                paths_[i] = Path::avx2_small;
            }
            else if (util::use_avx2(q, group_words))
            {
                paths_[i] = Path::avx2;
                // Only this path fills the two tables, and sum_packed reads them only under
                // Path::avx2; for other primes they stay empty. They are derived from words_[i],
                // which must be complete by now.
                factors_[i].resize(weights.size());
                quotients_[i].resize(weights.size());
                util::avx2::centred_factors(
                    words_[i].data(), weights.size(), q, factors_[i].data(), quotients_[i].data());
            }
            else
            {
                paths_[i] = Path::scalar;
            }
        }
    }

    // Answers for the family it is given, not for the path an object chose, and falls through to
    // the scalar figure when q is beyond that family's bound.
    std::size_t ConstantProductSums::terms_per_reduction(std::uint64_t q, util::KernelFamily family)
    {
        if (family == util::KernelFamily::avx512 && q < util::ifma_modulus_bound)
        {
            return util::ifma::constant_sum_terms_per_reduction(q);
        }
        if (family == util::KernelFamily::avx2 && small_primes_take_integer_lanes(q))
        {
            return util::avx2::constant_sum_small_terms_per_reduction(q);
        }
        if (family == util::KernelFamily::avx2 && q < util::avx2_modulus_bound)
        {
            return util::avx2::constant_sum_terms_per_reduction(q);
        }
        return scalar_terms_per_reduction(q);
    }

    void ConstantProductSums::shape(std::size_t output, Ciphertext &destination) const
    {
        operands_.shape(output, destination);
    }

    void ConstantProductSums::compute_all(Ciphertext *const *destinations) const
    {
        // Shaping has to come first because compute writes through pointers into the destinations
        // and does not size them.
        operands_.shape_all(destinations);
        compute(destinations, { 0, output_count(), 0, prime_count(), 0, word_count() });
    }

    // destinations is indexed from the range's first output: with output_begin = 4,
    // destinations[0] receives output 4. The weights are still found by the absolute output
    // number.
    void ConstantProductSums::compute(Ciphertext *const *destinations, const ConstantSumRange &range) const
    {
        range.check(output_count(), prime_count(), word_count());
        // Blocks of whole groups, so that only a range's last block has a part of a group.
        const std::size_t terms = term_count();
        // With 100 terms, 16384 / 100 = 163 is rounded down to 160 words. Above 1024 terms the
        // rounding gives 0, and the maximum restores one group; without it start would never
        // advance.
        const std::size_t block = std::max(group_words, (block_budget_words / terms) / group_words * group_words);
        // Sized for the largest block and reused by all of them; the tail holds one group for each
        // output of the range.
        Scratch scratch{ std::vector<std::uint64_t>(terms * block),
                         std::vector<std::uint64_t>((range.output_end - range.output_begin) * group_words) };
        for (std::size_t i = range.prime_begin; i < range.prime_end; ++i)
        {
            for (std::size_t p = 0; p < operands_.size(); ++p)
            {
                for (std::size_t start = range.word_begin; start < range.word_end; start += block)
                {
                    compute_block(
                        i, p, range.output_begin, range.output_end, start, std::min(block, range.word_end - start),
                        destinations, scratch);
                }
            }
        }
    }

    void ConstantProductSums::pack(
        std::size_t prime, std::size_t polynomial, std::size_t word_begin, std::size_t length,
        std::uint64_t *packed) const
    {
        const std::size_t terms = term_count();
        for (std::size_t j = 0; j < terms; ++j)
        {
            // A polynomial stores its primes one after another, word_count() words each. Groups
            // are counted from word_begin, so a range need not start at a multiple of 16.
            const std::uint64_t *words = operands_.inputs()[j]->data(polynomial) + prime * word_count() + word_begin;
            for (std::size_t k = 0; k < length; k += group_words)
            {
                const std::size_t count = std::min(group_words, length - k);
                std::uint64_t *group = packed + k * terms + j * group_words;
                std::copy_n(words + k, count, group);
                // Does nothing for a full group. In a short one it replaces words left by an
                // earlier block, perhaps of another prime and so not below this q.
                std::fill(group + count, group + group_words, 0);
            }
        }
    }

    // compute_block calls this with whole groups only: packed starts at a group boundary and
    // length is a multiple of 16. out[0] belongs to output_begin, so the weight tables are offset
    // here and out is not.
    void ConstantProductSums::sum_packed(
        std::size_t prime, const std::uint64_t *packed, std::size_t output_begin, std::size_t outputs,
        std::size_t length, std::uint64_t *const *out) const
    {
        const std::size_t terms = term_count();
        const std::uint64_t *weights = words_[prime].data() + output_begin * terms;
        const Modulus &modulus = operands_.moduli()[prime];
        const std::uint64_t q = modulus.value();
        switch (paths_[prime])
        {
        case Path::ifma:
            util::ifma::sum_constant_products(
                packed, terms, weights, outputs, length, util::ifma::Modulus52(q), out);
            break;
        case Path::avx2_small:
            util::avx2::sum_constant_products_small(packed, terms, weights, outputs, length, q, out);
            break;
        case Path::avx2:
            util::avx2::sum_constant_products(
                packed, terms, factors_[prime].data() + output_begin * terms,
                quotients_[prime].data() + output_begin * terms, outputs, length, q, out);
            break;
        default:
            sum_constant_products_scalar(packed, terms, weights, outputs, length, modulus, out);
            break;
        }
    }

    void ConstantProductSums::compute_block(
        std::size_t prime, std::size_t polynomial, std::size_t output_begin, std::size_t output_end,
        std::size_t word_begin, std::size_t length, Ciphertext *const *destinations, Scratch &scratch) const
    {
        const std::size_t terms = term_count();
        const std::size_t outputs = output_end - output_begin;
        const std::size_t offset = prime * word_count() + word_begin;
        pack(prime, polynomial, word_begin, length, scratch.packed.data());
        std::vector<std::uint64_t *> out(outputs);
        for (std::size_t o = 0; o < outputs; ++o)
        {
            out[o] = destinations[o]->data(polynomial) + offset;
        }
        // A length of 40 gives whole = 32: two groups are written in place, and the third goes
        // through the tail, from which 8 words are copied. Written in place, that group would
        // overrun the range by 8 words, into the next prime's words or another range's.
        const std::size_t whole = length - length % group_words;
        if (whole != 0)
        {
            sum_packed(prime, scratch.packed.data(), output_begin, outputs, whole, out.data());
        }
        if (whole == length)
        {
            return;
        }
        // The last group, padded with zeros, into the scratch outputs and from there the words it has.
        for (std::size_t o = 0; o < outputs; ++o)
        {
            out[o] = scratch.tail.data() + o * group_words;
        }
        // The whole / 16 groups before the last one take 16 * terms words each, which puts it at
        // whole * terms.
        sum_packed(prime, scratch.packed.data() + whole * terms, output_begin, outputs, group_words, out.data());
        for (std::size_t o = 0; o < outputs; ++o)
        {
            std::copy_n(out[o], length - whole, destinations[o]->data(polynomial) + offset + whole);
        }
    }
} // namespace seal
