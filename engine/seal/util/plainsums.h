#pragma once

#include "seal/ciphertext.h"
#include "seal/constantplaintext.h"
#include "seal/context.h"
#include "seal/plaintext.h"
#include <cstddef>
#include <vector>

namespace seal::util
{
    // What sums of products of ciphertexts by plaintexts (whole or constant) share: the checks of their operands,
    // the level, size and scale of each output, and the shaping of destinations.
    class PlainSumOperands
    {
    public:
        // weights holds one row of inputs.size() plaintexts per output. Checks what the chain of multiply_plain
        // and add_inplace would check, with its messages (std::invalid_argument): inputs valid in NTT form at one
        // level, weights valid at that level, product scales within bounds and equal along a row; the inputs
        // must also have one size.
        template <typename Weight>
        PlainSumOperands(
            const SEALContext &context, std::vector<const Ciphertext *> inputs,
            const std::vector<const Weight *> &weights);

        const std::vector<const Ciphertext *> &inputs() const noexcept
        {
            return inputs_;
        }

        std::size_t outputs() const noexcept
        {
            return scales_.size();
        }

        std::size_t terms() const noexcept
        {
            return inputs_.size();
        }

        // Polynomials of every input and every output.
        std::size_t size() const noexcept
        {
            return size_;
        }

        std::size_t words() const noexcept
        {
            return n_;
        }

        const std::vector<Modulus> &moduli() const noexcept
        {
            return moduli_;
        }

        // Gives destination the level, size and scale of output's sum; its words are left to compute.
        void shape(std::size_t output, Ciphertext &destination) const;

        // shape of every output, output o into destinations[o].
        void shape_all(Ciphertext *const *destinations) const;

    private:
        SEALContext context_;
        std::vector<const Ciphertext *> inputs_;
        std::size_t n_ = 0;
        std::size_t size_ = 0;
        parms_id_type parms_id_ = parms_id_zero;
        std::vector<Modulus> moduli_;
        std::vector<double> scales_;
    };

    extern template PlainSumOperands::PlainSumOperands(
        const SEALContext &, std::vector<const Ciphertext *>, const std::vector<const ConstantPlaintext *> &);
    extern template PlainSumOperands::PlainSumOperands(
        const SEALContext &, std::vector<const Ciphertext *>, const std::vector<const Plaintext *> &);
} // namespace seal::util
