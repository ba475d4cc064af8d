#pragma once

#include "seal/modulus.h"
#include "seal/util/avx2.h"
#include "seal/util/ntt.h"
#include "seal/util/uintarithsmallmod.h"
#include <cstddef>
#include <cstdint>
#include <vector>

namespace seal::util
{
    // Constants of one RNS base q_0 ... q_{L-1}: division by the last prime and CRT composition.
    class RNSTool
    {
    public:
        explicit RNSTool(const std::vector<Modulus> &moduli);

        std::size_t size() const noexcept
        {
            return moduli_.size();
        }

        const std::vector<Modulus> &moduli() const noexcept
        {
            return moduli_;
        }

        // poly holds size() NTT-form blocks of n words; block i of the result is round(poly / q_last)
        // modulo q_i for i < size() - 1. scratch holds 2n words.
        void divide_and_round_q_last_ntt_inplace(
            std::uint64_t *poly, std::size_t n, const NTTTables *tables, std::uint64_t *scratch) const;

        // Divides target_count NTT-form blocks of input by the last prime, whose NTT-form block `last` is
        // used as scratch, and adds the addend when there is one; tables[i] serves block i and
        // tables[size() - 1] the last prime. temp holds n words. output block i may be input block i or
        // any block before it, and may be the addend. A non-null noise (n coefficient-form values of
        // magnitude below small_value_bound) joins the dividend first: the result is
        // round((input + noise) / q_last), without a transform of the noise for every prime.
        void divide_and_round_q_last_ntt(
            const std::uint64_t *input, std::size_t target_count, std::uint64_t *last, std::size_t n,
            const NTTTables *tables, std::uint64_t *temp, std::uint64_t *output, const std::uint64_t *addend,
            const std::int64_t *noise = nullptr) const;

        // The same for coefficient-form blocks.
        void divide_and_round_q_last_inplace(std::uint64_t *poly, std::size_t n) const;

        // Composes residues (one per prime, in [0, q_i)) into the integer modulo Q, size() words low first.
        void compose(const std::uint64_t *residues, std::uint64_t *destination, std::uint64_t *scratch) const;

        // Centred integers of n coefficients (block i holds the residues modulo q_i) as doubles,
        // through balanced mixed-radix digits: exact digits, one rounding per Horner step.
        void compose_centered_to_double(const std::uint64_t *data, std::size_t n, double *destination) const;

        // Words of Q, low first.
        const std::vector<std::uint64_t> &total_modulus() const noexcept
        {
            return total_modulus_;
        }

        const MultiplyUIntModOperand *inv_q_last_mod_q() const noexcept
        {
            return inv_q_last_mod_q_.data();
        }

    private:
        std::vector<Modulus> moduli_;
        std::vector<MultiplyUIntModOperand> inv_q_last_mod_q_;
        std::vector<std::uint64_t> half_q_last_mod_q_;
        std::vector<MultiplyUIntModOperand> qhat_inv_mod_q_;
        std::vector<std::uint64_t> qhat_; // size() numbers of size() words
        std::vector<std::uint64_t> total_modulus_;
        // Mixed radix: (q_0 ... q_{i-1})^-1 mod q_i, and (q_0 ... q_{j-1}) mod q_i at [i * size + j].
        std::vector<MultiplyUIntModOperand> inv_prefix_mod_q_;
        std::vector<MultiplyUIntModOperand> prefix_mod_q_;
        // The same split into operands and 52-bit quotients for the IFMA kernels (empty unless every q < 2^50).
        std::vector<std::uint64_t> moduli_values_, prefix_operands_, prefix_quotients52_, inv_prefix_operands_,
            inv_prefix_quotients52_;
        // The same as doubles for the AVX2 kernels (empty unless every q < 2^50 and the CPU has them).
        avx2::ComposeTables avx2_compose_;
    };

    // Multi-word helpers, little-endian words.
    void multiply_uint_uint64(const std::uint64_t *operand, std::size_t count, std::uint64_t value, std::uint64_t *result);
    bool is_greater_than_or_equal_uint(const std::uint64_t *a, const std::uint64_t *b, std::size_t count);
    void sub_uint_inplace(std::uint64_t *a, const std::uint64_t *b, std::size_t count);
    void add_uint_inplace(std::uint64_t *a, const std::uint64_t *b, std::size_t count);

    // The product of the moduli, moduli.size() words.
    std::vector<std::uint64_t> product_of_moduli(const std::vector<Modulus> &moduli);
} // namespace seal::util
