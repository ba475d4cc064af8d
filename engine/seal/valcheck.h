#pragma once

#include "seal/ciphertext.h"
#include "seal/constantplaintext.h"
#include "seal/context.h"
#include "seal/plaintext.h"

namespace seal
{
    class SecretKey;
    class PublicKey;
    class KSwitchKeys;
    class RelinKeys;
    class GaloisKeys;

    // Metadata: the level exists and sizes, NTT form and scale fit it.
    bool is_metadata_valid_for(const Plaintext &in, const SEALContext &context, bool allow_pure_key_levels = false);
    bool is_metadata_valid_for(const Ciphertext &in, const SEALContext &context, bool allow_pure_key_levels = false);
    bool is_metadata_valid_for(const SecretKey &in, const SEALContext &context);
    bool is_metadata_valid_for(const PublicKey &in, const SEALContext &context);
    bool is_metadata_valid_for(const KSwitchKeys &in, const SEALContext &context);
    // Engine extension: the level exists, one word a prime and the scale fits it.
    bool is_metadata_valid_for(const ConstantPlaintext &in, const SEALContext &context);

    // The buffer holds exactly the words the metadata announce.
    bool is_buffer_valid(const Plaintext &in);
    bool is_buffer_valid(const Ciphertext &in);

    // Every residue is below its prime.
    bool is_data_valid_for(const Plaintext &in, const SEALContext &context);
    bool is_data_valid_for(const Ciphertext &in, const SEALContext &context);

    bool is_valid_for(const Plaintext &in, const SEALContext &context, bool allow_pure_key_levels = false);
    bool is_valid_for(const Ciphertext &in, const SEALContext &context, bool allow_pure_key_levels = false);
    bool is_valid_for(const SecretKey &in, const SEALContext &context);
    bool is_valid_for(const PublicKey &in, const SEALContext &context);
    bool is_valid_for(const KSwitchKeys &in, const SEALContext &context);

    namespace util
    {
        // SEAL's CKKS rule: a positive scale whose integer log2 stays below the level's bit count.
        bool is_scale_within_bounds(double scale, const SEALContext::ContextData &context_data) noexcept;

        // Scales are equal when they differ by less than one unit in the last place of the larger one.
        bool are_same_scale(double a, double b) noexcept;

        // Residues of n-word blocks below their primes.
        bool residues_below_moduli(
            const std::uint64_t *data, std::size_t poly_count, std::size_t n, const std::vector<Modulus> &moduli);
    } // namespace util
} // namespace seal
