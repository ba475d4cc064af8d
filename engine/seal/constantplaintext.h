#pragma once

#include "seal/context.h"
#include "seal/encryptionparams.h"
#include "seal/plaintext.h"
#include <cstdint>
#include <vector>

namespace seal
{
    // Engine extension, not in SEAL. A CKKS plaintext whose polynomial is a constant c (every slot holds the same
    // real value): its NTT form holds c mod q_i at every point of prime q_i, so one word per prime of its level
    // stands for the N words of each. The encoder makes it, the evaluator computes with it, and it expands into the
    // Plaintext it stands for word for word.
    class ConstantPlaintext
    {
    public:
        ConstantPlaintext() = default;

        // Whether it holds a level's words; a level always has a prime.
        bool is_ntt_form() const noexcept
        {
            return parms_id_ != parms_id_zero;
        }

        parms_id_type &parms_id() noexcept
        {
            return parms_id_;
        }

        const parms_id_type &parms_id() const noexcept
        {
            return parms_id_;
        }

        double &scale() noexcept
        {
            return scale_;
        }

        const double &scale() const noexcept
        {
            return scale_;
        }

        // Word i is the value at every NTT point modulo prime i of the level.
        std::vector<std::uint64_t> &words() noexcept
        {
            return words_;
        }

        const std::vector<std::uint64_t> &words() const noexcept
        {
            return words_;
        }

        bool is_zero() const noexcept;

        // The Plaintext it stands for; refuses metadata that do not fit the context.
        void expand(const SEALContext &context, Plaintext &destination) const;

        // Takes plain's level, scale and words when each prime's block of the NTT-form plain holds one word
        // repeated, and says whether it did; otherwise (or for a plain not valid for the context) nothing changes.
        bool assign_if_constant(const Plaintext &plain, const SEALContext &context);

    private:
        parms_id_type parms_id_ = parms_id_zero;
        double scale_ = 1.0;
        std::vector<std::uint64_t> words_;
    };
} // namespace seal
