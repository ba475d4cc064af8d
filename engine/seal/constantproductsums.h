#pragma once

#include "seal/ciphertext.h"
#include "seal/constantplaintext.h"
#include "seal/context.h"
#include "seal/util/plainsums.h"
#include "seal/util/simd.h"
#include <cstddef>
#include <cstdint>
#include <vector>

namespace seal
{
    // The part of the sums one compute call writes: outputs, primes and words, each [begin, end).
    struct ConstantSumRange
    {
        std::size_t output_begin = 0, output_end = 0;
        std::size_t prime_begin = 0, prime_end = 0;
        std::size_t word_begin = 0, word_end = 0;

        // Throws std::out_of_range unless each begin is at most its end and each end within the counts.
        void check(std::size_t outputs, std::size_t primes, std::size_t words) const;
    };

    // Engine extension, not in SEAL. Sums of constant products: output o is the sum over the terms j of
    // weight(o, j) times inputs[j], a matrix product modulo each prime of the outputs' constants with the inputs'
    // words. Its words are those of multiply_plain_constant of each term added with add_inplace (sums modulo a
    // prime are exact, so the order of the terms does not show). A block of words of every input is read once for
    // all outputs, and each output word is reduced once per run of terms that the kernel family's lazy bound allows.
    // Single-threaded per call; calls on disjoint ranges may run at the same time.
    class ConstantProductSums
    {
    public:
        // weights holds one row of inputs.size() constants per output. Checks what the chain of products and
        // additions would check, with its messages (std::invalid_argument): inputs valid in NTT form at one
        // level, weights valid at that level, product scales within bounds and equal along a row; the inputs
        // must also have one size. The operands must outlive the object.
        ConstantProductSums(
            const SEALContext &context, std::vector<const Ciphertext *> inputs,
            const std::vector<const ConstantPlaintext *> &weights);

        // Terms a sum modulo q adds between two reductions with the family's kernel (the scalar one where the
        // family does not serve q).
        static std::size_t terms_per_reduction(std::uint64_t q, util::KernelFamily family);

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
        // The kernel a prime takes, fixed when the object is made.
        enum class Path
        {
            scalar,
            avx2,
            avx2_small,
            ifma
        };

        // A block of every input packed, and the outputs of a block's last part of a group.
        struct Scratch
        {
            std::vector<std::uint64_t> packed, tail;
        };

        // The block's words of every input, by groups as the kernels read them; a last part of a group is
        // padded with zeros.
        void pack(std::size_t prime, std::size_t polynomial, std::size_t word_begin, std::size_t length,
                  std::uint64_t *packed) const;

        // length (whole groups) words of outputs from output_begin on, from packed words of the prime.
        void sum_packed(
            std::size_t prime, const std::uint64_t *packed, std::size_t output_begin, std::size_t outputs,
            std::size_t length, std::uint64_t *const *out) const;

        void compute_block(
            std::size_t prime, std::size_t polynomial, std::size_t output_begin, std::size_t output_end,
            std::size_t word_begin, std::size_t length, Ciphertext *const *destinations, Scratch &scratch) const;

        util::PlainSumOperands operands_;
        std::vector<Path> paths_;
        // Per prime, the weights' words: outputs rows of terms.
        std::vector<std::vector<std::uint64_t>> words_;
        // Per prime on the AVX2 path, the weights centred as doubles and their quotients by q.
        std::vector<std::vector<double>> factors_, quotients_;
    };
} // namespace seal
