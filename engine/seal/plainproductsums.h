#pragma once

#include "seal/ciphertext.h"
#include "seal/constantproductsums.h"
#include "seal/context.h"
#include "seal/plaintext.h"
#include "seal/util/plainsums.h"
#include <cstddef>
#include <cstdint>
#include <vector>

namespace seal
{
    // Engine extension, not in SEAL. Sums of plaintext products: output o is the sum over the terms j of inputs[j]
    // times the NTT-form plaintext weight(o, j), point by point (the giant steps of a linear transform, whose
    // masks are whole plaintexts). Its words are those of multiply_plain of each term added with add_inplace (sums
    // modulo a prime are exact, so the order of the terms does not show). Each block of words of the inputs is read
    // from the cache by every output after the first, and each output word is reduced once per run of terms that
    // the kernel family's lazy bound allows. Single-threaded per call; calls on disjoint ranges may run at the
    // same time.
    class PlainProductSums
    {
    public:
        // weights holds one row of inputs.size() plaintexts per output. Checks what the chain of products and
        // additions would check, with its messages (std::invalid_argument): inputs valid in NTT form at one
        // level, weights valid at that level, product scales within bounds and equal along a row; the inputs
        // must also have one size. The operands must outlive the object.
        PlainProductSums(
            const SEALContext &context, std::vector<const Ciphertext *> inputs,
            const std::vector<const Plaintext *> &weights);

        std::size_t output_count() const noexcept
        {
            return operands_.outputs();
        }

        std::size_t term_count() const noexcept
        {
            return operands_.terms();
        }

        std::size_t prime_count() const noexcept
        {
            return operands_.moduli().size();
        }

        std::size_t word_count() const noexcept
        {
            return operands_.words();
        }

        // Gives destination the level, size and scale of output's sum; its words are left to compute.
        void shape(std::size_t output, Ciphertext &destination) const;

        // Writes range of every polynomial of the outputs, output o into destinations[o - range.output_begin],
        // each shaped by shape(o, ...) and none of them an input.
        void compute(Ciphertext *const *destinations, const ConstantSumRange &range) const;

        // The whole of every output into destinations (output_count() of them), shaped here.
        void compute_all(Ciphertext *const *destinations) const;

    private:
        // The words of a block: each term's weight, and each polynomial of each term's input; the two sums of a
        // group of terms, and the sum of an odd last polynomial's partner.
        struct Scratch
        {
            std::vector<const std::uint64_t *> weights, polynomials;
            std::vector<std::uint64_t> partial, spare;
        };

        // The block's sums of the weights times polynomials first and second of the inputs into out0 and out1.
        void sum_pair(
            std::size_t first, std::size_t second, std::size_t length, const Modulus &modulus, std::uint64_t *out0,
            std::uint64_t *out1, Scratch &scratch) const;

        void compute_block(
            std::size_t prime, std::size_t output_begin, std::size_t output_end, std::size_t word_begin,
            std::size_t length, Ciphertext *const *destinations, Scratch &scratch) const;

        util::PlainSumOperands operands_;
        std::vector<const Plaintext *> weights_;
    };
} // namespace seal
