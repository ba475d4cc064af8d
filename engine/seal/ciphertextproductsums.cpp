/*
 * Adds up products of size-2 ciphertexts into size-3 results, one prime and one block of words at
 * a time. The constructor checks the operands and records their level, primes and output scales,
 * so the computing methods do not check them again. A destination must pass through shape before
 * compute writes it; compute_all does both. compute cuts its range into blocks, compute_block
 * collects the operand pointers for each, and sum_block chooses the arithmetic kernel. Working
 * memory is local to each compute call, so concurrent calls share only data they read, provided
 * their ranges are disjoint.
 */
#include "seal/ciphertextproductsums.h"
#include "seal/util/avx2.h"
#include "seal/util/keyswitch.h"
#include "seal/util/polyarith.h"
#include "seal/util/simd.h"
#include "seal/util/uintarithsmallmod.h"
#include "seal/valcheck.h"
#include <algorithm>
#include <array>
#include <stdexcept>

namespace seal
{
    namespace
    {
        // Words of every input's two polynomials a block holds: about 128 KiB, which stay in the core's cache
        // while the block's outputs read them.
        constexpr std::size_t block_budget_words = 16384;

        // Blocks are whole multiples of this many words, so that only a range's last block leaves a tail to the
        // scalar kernel.
        constexpr std::size_t block_granule = 16;

        using util::uint128_t;

        // Terms a 128-bit sum takes between two reductions: the middle sum adds two products below (q - 1)^2 a
        // term, and a reduced sum below q plus that many pairs stays below 2^127, Barrett's bound.
        std::size_t scalar_terms_per_reduction(std::uint64_t q)
        {
            // The most one term can add to the middle sum, whose two products are each at most (q
            // - 1)^2. The outer sums grow half as fast, so this bound covers them too.
            const uint128_t pair = 2 * static_cast<uint128_t>(q - 1) * (q - 1);
            // The q - 1 taken off leaves room for the reduced value a run starts from.
            const uint128_t limit = (uint128_t(1) << 127) - 1 - (q - 1);
            // The test avoids a division by zero for q = 1. For a q just below 2^60 a pair is
            // close to 2^121, which gives 64 terms; just below 2^61 it gives 16.
            const uint128_t terms = pair == 0 ? limit : limit / pair;
            // Small primes allow counts that do not fit in 64 bits: for q near 2^20 about 2^86
            // terms. The cap is applied before the cast so that narrowing cannot cut the number
            // down to a wrong one.
            return static_cast<std::size_t>(std::min<uint128_t>(terms, uint128_t(1) << 30));
        }

        // The IFMA family sums with key switching's inner products, which reduce after this many terms.
        constexpr std::size_t ifma_terms_per_reduction = 8;

        // Primes whose integer sums take at least this many terms between reductions take the AVX2 family's
        // integer kernel: its products are one operation, against six of the double kernel's.
        constexpr std::size_t integer_lane_terms = 8;

        // Both terms_per_reduction and sum_block ask this question, so the reported bound matches
        // the kernel that runs.
        bool small_primes_take_integer_lanes(std::uint64_t q)
        {
            return util::avx2::ciphertext_sum_small_terms_per_reduction(q) >= integer_lane_terms;
        }

        // The three sums over n words with 128-bit sums, a block of words at a time: each term's words are read in
        // order while the block's sums stay in L1.
        void sum_ciphertext_products_scalar(
            const std::uint64_t *const *a0, const std::uint64_t *const *a1, const std::uint64_t *const *b0,
            const std::uint64_t *const *b1, std::size_t terms, std::size_t n, const Modulus &modulus,
            std::uint64_t *d0, std::uint64_t *d1, std::uint64_t *d2)
        {
            // The loop below needs this to be at least 1, because it decrements the counter right
            // after refilling it. Moduli of up to 61 bits give 16 or more.
            const std::size_t per_reduction = scalar_terms_per_reduction(modulus.value());
            // Three sums of 256 words at 16 bytes each take 12 KiB.
            constexpr std::size_t block = 256;
            std::array<uint128_t, block> s0, s1, s2;
            for (std::size_t start = 0; start < n; start += block)
            {
                // The last block may be short: n = 1000 runs as 256, 256, 256 and 232 words. Only
                // this many entries of the arrays are cleared and used.
                const std::size_t length = std::min(block, n - start);
                std::fill_n(s0.begin(), length, uint128_t(0));
                std::fill_n(s1.begin(), length, uint128_t(0));
                std::fill_n(s2.begin(), length, uint128_t(0));
                // One counter serves all three sums, since they gain terms together and the bound
                // was taken from the fastest growing one.
                std::size_t left = per_reduction;
                for (std::size_t j = 0; j < terms; ++j)
                {
                    // Testing before the addition reduces only when another term follows. With 64
                    // terms per reduction, 64 terms need no reduction inside the loop, and the
                    // 65th causes the first.
                    if (left == 0)
                    {
                        for (std::size_t k = 0; k < length; ++k)
                        {
                            s0[k] = util::barrett_reduce_128(s0[k], modulus);
                            s1[k] = util::barrett_reduce_128(s1[k], modulus);
                            s2[k] = util::barrett_reduce_128(s2[k], modulus);
                        }
                        left = per_reduction;
                    }
                    --left;
                    const std::uint64_t *x0 = a0[j] + start, *x1 = a1[j] + start;
                    const std::uint64_t *y0 = b0[j] + start, *y1 = b1[j] + start;
                    for (std::size_t k = 0; k < length; ++k)
                    {
                        // The cast must come before the multiplication; a product of two 64-bit
                        // words would otherwise lose its upper half.
                        s0[k] += static_cast<uint128_t>(x0[k]) * y0[k];
                        s1[k] += static_cast<uint128_t>(x0[k]) * y1[k] + static_cast<uint128_t>(x1[k]) * y0[k];
                        s2[k] += static_cast<uint128_t>(x1[k]) * y1[k];
                    }
                }
                for (std::size_t k = 0; k < length; ++k)
                {
                    // The final reduction brings every sum into [0, q), so the result does not
                    // depend on where the earlier reductions fell.
                    d0[start + k] = util::barrett_reduce_128(s0[k], modulus);
                    d1[start + k] = util::barrett_reduce_128(s1[k], modulus);
                    d2[start + k] = util::barrett_reduce_128(s2[k], modulus);
                }
            }
        }

        void check_operand(const Ciphertext &encrypted, const SEALContext &context, const char *message)
        {
            if (!is_metadata_valid_for(encrypted, context) || !is_buffer_valid(encrypted))
            {
                throw std::invalid_argument(message);
            }
            // The kernels multiply word by word, which is a product of polynomials only in NTT
            // form.
            if (!encrypted.is_ntt_form())
            {
                throw std::invalid_argument("CKKS encrypted must be in NTT form");
            }
        }

        // The checks of multiply(input, weight) in its order; the product's scale.
        double checked_product_scale(const Ciphertext &input, const Ciphertext &weight, const SEALContext &context)
        {
            // The order of these checks decides which message a caller sees when several things
            // are wrong, so it is part of the behaviour to keep.
            check_operand(input, context, "encrypted1 is not valid for encryption parameters");
            check_operand(weight, context, "encrypted2 is not valid for encryption parameters");
            if (input.parms_id() != weight.parms_id())
            {
                throw std::invalid_argument("encrypted1 and encrypted2 parameter mismatch");
            }
            // Scales multiply: two operands at 2^40 give a product at 2^80, which must still fit
            // the level's modulus.
            const double scale = input.scale() * weight.scale();
            // The lookup is dereferenced without a null test because check_operand has already
            // matched the input's metadata to the context.
            if (!util::is_scale_within_bounds(scale, *context.get_context_data(input.parms_id())))
            {
                throw std::invalid_argument("scale out of bounds");
            }
            // The sums read polynomials 0 and 1 of each operand and write three, so other sizes
            // are refused.
            if (input.size() != 2 || weight.size() != 2)
            {
                throw std::invalid_argument("operands must have two polynomials");
            }
            return scale;
        }
    } // namespace

    CiphertextProductSums::CiphertextProductSums(
        const SEALContext &context, std::vector<const Ciphertext *> inputs, std::vector<const Ciphertext *> weights)
        : context_(context), inputs_(std::move(inputs)), weights_(std::move(weights))
    {
        const std::size_t terms = inputs_.size();
        // The zero test stands first because the modulo after it divides by terms. Null pointers
        // are refused here, before the loop below dereferences them. Three inputs with six weights
        // give two outputs; seven weights are refused.
        if (terms == 0 || weights_.empty() || weights_.size() % terms != 0 ||
            std::find(inputs_.begin(), inputs_.end(), nullptr) != inputs_.end() ||
            std::find(weights_.begin(), weights_.end(), nullptr) != weights_.end())
        {
            throw std::invalid_argument("weights do not fit the inputs");
        }
        outputs_ = weights_.size() / terms;
        scales_.resize(outputs_);
        for (std::size_t o = 0; o < outputs_; ++o)
        {
            for (std::size_t j = 0; j < terms; ++j)
            {
                // Weights are stored row by row: with 3 terms, term 2 of output 1 is weights[5].
                const double scale = checked_product_scale(*inputs_[j], *weights_[o * terms + j], context);
                if (j == 0)
                {
                    // The first product of a row sets the output's scale; the later ones are
                    // compared with it and do not alter it.
                    scales_[o] = scale;
                    continue;
                }
                // The chain adds each product to the first: level and scale must match it.
                if (inputs_[j]->parms_id() != inputs_[0]->parms_id())
                {
                    throw std::invalid_argument("encrypted1 and encrypted2 parameter mismatch");
                }
                if (!util::are_same_scale(scales_[o], scale))
                {
                    throw std::invalid_argument("scale mismatch");
                }
            }
        }
        // After the loop every operand is known to share this level, so the first input can speak
        // for all of them.
        parms_id_ = inputs_[0]->parms_id();
        auto level = context.get_context_data(parms_id_);
        moduli_ = level->parms().coeff_modulus();
        n_ = level->parms().poly_modulus_degree();
    }

    // Follows the same order of choice as sum_block, but takes the family as an argument and has
    // no block length to consider. A prime outside the family's range falls through to the scalar
    // bound.
    std::size_t CiphertextProductSums::terms_per_reduction(std::uint64_t q, util::KernelFamily family)
    {
        if (family == util::KernelFamily::avx512 && q < util::ifma_modulus_bound)
        {
            return ifma_terms_per_reduction;
        }
        if (family == util::KernelFamily::avx2 && small_primes_take_integer_lanes(q))
        {
            return util::avx2::ciphertext_sum_small_terms_per_reduction(q);
        }
        if (family == util::KernelFamily::avx2 && q < util::avx2_modulus_bound)
        {
            return util::avx2::ciphertext_sum_terms_per_reduction(q);
        }
        return scalar_terms_per_reduction(q);
    }

    void CiphertextProductSums::sum_block(
        const Modulus &modulus, std::size_t length, Scratch &scratch, std::uint64_t *d0, std::uint64_t *d1,
        std::uint64_t *d2) const
    {
        const std::size_t terms = inputs_.size();
        const std::uint64_t q = modulus.value();
        // The choice depends on the block's length as well as on the prime, so blocks of one prime
        // may run on different kernels. That is harmless because the sums are exact modulo q.
        if (util::use_ifma(q, length))
        {
            // (sum a0 b0, sum a0 b1) and (sum a1 b0, sum a1 b1): the middle polynomial is the sum of the two
            // cross sums, each reduced.
            util::inner_product_pair(
                scratch.a0.data(), scratch.b0.data(), scratch.b1.data(), terms, length, modulus, d0, d1);
            // d1 already holds the first cross sum, so the second goes to scratch.cross, which
            // needs room for length words. d2 receives its final value here.
            util::inner_product_pair(
                scratch.a1.data(), scratch.b0.data(), scratch.b1.data(), terms, length, modulus, scratch.cross.data(),
                d2);
            // Both addends are reduced, so one modular addition is enough; the result replaces d1
            // in place.
            util::add_poly(d1, scratch.cross.data(), length, &modulus, 1, d1);
        }
        else if (util::use_avx2(q, length) && small_primes_take_integer_lanes(q))
        {
            // Tested ahead of the general AVX2 kernel, since a small prime can satisfy both
            // conditions.
            util::avx2::sum_ciphertext_products_small(
                scratch.a0.data(), scratch.a1.data(), scratch.b0.data(), scratch.b1.data(), terms, length, q, d0, d1,
                d2);
        }
        else if (util::use_avx2(q, length))
        {
            util::avx2::sum_ciphertext_products(
                scratch.a0.data(), scratch.a1.data(), scratch.b0.data(), scratch.b1.data(), terms, length, q, d0, d1,
                d2);
        }
        else
        {
            sum_ciphertext_products_scalar(
                scratch.a0.data(), scratch.a1.data(), scratch.b0.data(), scratch.b1.data(), terms, length, modulus, d0,
                d1, d2);
        }
    }

    void CiphertextProductSums::shape(std::size_t output, Ciphertext &destination) const
    {
        if (output >= outputs_)
        {
            throw std::out_of_range("output");
        }
        // A destination that is an operand would change under the other sums.
        if (std::find(inputs_.begin(), inputs_.end(), &destination) != inputs_.end() ||
            std::find(weights_.begin(), weights_.end(), &destination) != weights_.end())
        {
            throw std::invalid_argument("destination must not be an input");
        }
        // The words are left unset, so reading the destination before compute has covered each
        // prime and word gives garbage. The resize comes before the flag and scale, which describe
        // the new contents.
        destination.resize_for_overwrite(context_, parms_id_, 3);
        destination.is_ntt_form() = true;
        destination.scale() = scales_[output];
    }

    void CiphertextProductSums::compute_all(Ciphertext *const *destinations) const
    {
        for (std::size_t o = 0; o < outputs_; ++o)
        {
            // Every destination is shaped before any sum starts, so a refused one stops the call
            // before the arithmetic. The destinations must be distinct objects, or one output
            // would overwrite another.
            shape(o, *destinations[o]);
        }
        compute(destinations, { 0, outputs_, 0, moduli_.size(), 0, n_ });
    }

    void CiphertextProductSums::compute(Ciphertext *const *destinations, const ConstantSumRange &range) const
    {
        range.check(outputs_, moduli_.size(), n_);
        // Each position costs two words per input, so the budget is split by 2 * inputs and
        // rounded down to a multiple of 16. With 3 inputs, 16384 / 6 = 2730 becomes 2720; with
        // 1000 inputs the quotient 8 rounds to 0, and the granule keeps the block at 16.
        const std::size_t block =
            std::max(block_granule, (block_budget_words / (2 * inputs_.size())) / block_granule * block_granule);
        // A range shorter than a block needs a cross buffer only as long as itself.
        const std::size_t words = std::min(block, range.word_end - range.word_begin);
        const std::size_t terms = inputs_.size();
        // Allocated once and reused for each block; being local, it is not shared between calls
        // that run at the same time.
        Scratch scratch{ std::vector<std::uint64_t>(words),
                         std::vector<const std::uint64_t *>(terms),
                         std::vector<const std::uint64_t *>(terms),
                         std::vector<const std::uint64_t *>(terms),
                         std::vector<const std::uint64_t *>(terms) };
        for (std::size_t i = range.prime_begin; i < range.prime_end; ++i)
        {
            for (std::size_t start = range.word_begin; start < range.word_end; start += block)
            {
                // The last block takes what is left: 8192 words in blocks of 2720 start at 0,
                // 2720, 5440 and 8160, the last with 32 words.
                compute_block(
                    i, range.output_begin, range.output_end, start, std::min(block, range.word_end - start),
                    destinations, scratch);
            }
        }
    }

    void CiphertextProductSums::compute_block(
        std::size_t prime, std::size_t output_begin, std::size_t output_end, std::size_t word_begin,
        std::size_t length, Ciphertext *const *destinations, Scratch &scratch) const
    {
        const std::size_t terms = inputs_.size();
        // The same offset serves every polynomial of every operand and output, since they share
        // one level. Prime 2 and word 2720 at degree 8192 give 2 * 8192 + 2720 = 19104.
        const std::size_t offset = prime * n_ + word_begin;
        const Modulus &modulus = moduli_[prime];
        for (std::size_t j = 0; j < terms; ++j)
        {
            // Only pointers are gathered, no words are copied. The input pointers stay valid for
            // all outputs of the block; the weight pointers are replaced for each output.
            scratch.a0[j] = inputs_[j]->data(0) + offset;
            scratch.a1[j] = inputs_[j]->data(1) + offset;
        }
        // The outputs in turn over the block: after the first, the inputs' words come from the cache.
        for (std::size_t o = output_begin; o < output_end; ++o)
        {
            for (std::size_t j = 0; j < terms; ++j)
            {
                scratch.b0[j] = weights_[o * terms + j]->data(0) + offset;
                scratch.b1[j] = weights_[o * terms + j]->data(1) + offset;
            }
            // destinations starts at the range's first output: when output_begin is 4, output 4
            // goes to destinations[0].
            Ciphertext &destination = *destinations[o - output_begin];
            std::uint64_t *d0 = destination.data(0) + offset;
            std::uint64_t *d1 = destination.data(1) + offset;
            // A third polynomial exists only if shape has given this destination its size.
            std::uint64_t *d2 = destination.data(2) + offset;
            sum_block(modulus, length, scratch, d0, d1, d2);
        }
    }
} // namespace seal
