#pragma once

#include "seal/ciphertext.h"
#include "seal/constantproductsums.h"
#include "seal/context.h"
#include "seal/util/simd.h"
#include <cstddef>
#include <vector>

namespace seal
{
    // Engine extension, not in SEAL. Sums of ciphertext products: output o is the sum over the terms j of
    // inputs[j] times weights(o, j), two size-2 ciphertexts, left unrelinearized (size 3: a0 b0,
    // a0 b1 + a1 b0, a1 b1). Its words are those of multiply of each term added with add_inplace (sums modulo a
    // prime are exact, so the order of the terms does not show). Each sum is reduced once per run of terms that
    // the kernel family's lazy bound allows, and a block of words of every input is read once for all outputs
    // (outputs that share inputs, as the filters of one position of a convolution share the image's tiles).
    // Single-threaded per call; calls on disjoint ranges may run at the same time.
    class CiphertextProductSums
    {
    public:
        // weights holds one row of inputs.size() ciphertexts per output. Checks what the chain of products and
        // additions would check, with its messages (std::invalid_argument): operands valid in NTT form, each
        // weight at its input's level, product scales within bounds, one level and equal scales along a row;
        // every operand must also have two polynomials. The operands must outlive the object.
        CiphertextProductSums(
            const SEALContext &context, std::vector<const Ciphertext *> inputs,
            std::vector<const Ciphertext *> weights);

        // Terms a sum modulo q adds between two reductions with the family's kernel (the scalar one where the
        // family does not serve q).
        static std::size_t terms_per_reduction(std::uint64_t q, util::KernelFamily family);

        std::size_t output_count() const noexcept
        {
            return outputs_;
        }

        std::size_t term_count() const noexcept
        {
            return inputs_.size();
        }

        std::size_t prime_count() const noexcept
        {
            return moduli_.size();
        }

        std::size_t word_count() const noexcept
        {
            return n_;
        }

        // Gives destination the level, size (3) and scale of output's sum; its words are left to compute.
        void shape(std::size_t output, Ciphertext &destination) const;

        // Writes range of every polynomial of the outputs, output o into destinations[o - range.output_begin],
        // each shaped by shape(o, ...) and none of them an operand.
        void compute(Ciphertext *const *destinations, const ConstantSumRange &range) const;

        // The whole of every output into destinations (output_count() of them), shaped here.
        void compute_all(Ciphertext *const *destinations) const;

    private:
        // One output's cross sum, and the words of the operands' polynomials in a block.
        struct Scratch
        {
            std::vector<std::uint64_t> cross;
            std::vector<const std::uint64_t *> a0, a1, b0, b1;
        };

        // The three sums of the block's words into d0, d1, d2 by the kernel family that runs.
        void sum_block(
            const Modulus &modulus, std::size_t length, Scratch &scratch, std::uint64_t *d0, std::uint64_t *d1,
            std::uint64_t *d2) const;

        void compute_block(
            std::size_t prime, std::size_t output_begin, std::size_t output_end, std::size_t word_begin,
            std::size_t length, Ciphertext *const *destinations, Scratch &scratch) const;

        SEALContext context_;
        std::vector<const Ciphertext *> inputs_;
        std::vector<const Ciphertext *> weights_;
        std::size_t outputs_ = 0;
        std::size_t n_ = 0;
        parms_id_type parms_id_ = parms_id_zero;
        std::vector<Modulus> moduli_;
        std::vector<double> scales_;
    };
} // namespace seal
