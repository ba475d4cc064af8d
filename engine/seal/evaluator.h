#pragma once

#include "seal/ciphertext.h"
#include "seal/constantplaintext.h"
#include "seal/context.h"
#include "seal/galoiskeys.h"
#include "seal/hoistedciphertext.h"
#include "seal/memorymanager.h"
#include "seal/plaintext.h"
#include "seal/relinkeys.h"
#include <cstdint>
#include <vector>

namespace seal
{
    // Homomorphic operations on NTT-form CKKS ciphertexts. Every form accepts aliased arguments.
    class Evaluator
    {
    public:
        Evaluator(const SEALContext &context);

        void negate_inplace(Ciphertext &encrypted) const;

        void negate(const Ciphertext &encrypted, Ciphertext &destination) const;

        void add_inplace(Ciphertext &encrypted1, const Ciphertext &encrypted2) const;

        void add(const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &destination) const;

        void sub_inplace(Ciphertext &encrypted1, const Ciphertext &encrypted2) const;

        void sub(const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &destination) const;

        // Whether add_inplace and sub_inplace of encrypted2 into encrypted1 pass every check and need no memory:
        // they cannot fail.
        bool can_add_inplace(const Ciphertext &encrypted1, const Ciphertext &encrypted2) const noexcept;

        void multiply_inplace(
            Ciphertext &encrypted1, const Ciphertext &encrypted2, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void multiply(
            const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void square_inplace(Ciphertext &encrypted, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void square(
            const Ciphertext &encrypted, Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void relinearize_inplace(
            Ciphertext &encrypted, const RelinKeys &relin_keys, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void relinearize(
            const Ciphertext &encrypted, const RelinKeys &relin_keys, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void mod_switch_to_next(
            const Ciphertext &encrypted, Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void mod_switch_to_next_inplace(Ciphertext &encrypted, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void mod_switch_to_next_inplace(Plaintext &plain) const;

        void mod_switch_to_next(const Plaintext &plain, Plaintext &destination) const;

        void mod_switch_to_inplace(
            Ciphertext &encrypted, parms_id_type parms_id, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void mod_switch_to(
            const Ciphertext &encrypted, parms_id_type parms_id, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void mod_switch_to_inplace(Plaintext &plain, parms_id_type parms_id) const;

        void mod_switch_to(const Plaintext &plain, parms_id_type parms_id, Plaintext &destination) const;

        void rescale_to_next(
            const Ciphertext &encrypted, Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void rescale_to_next_inplace(Ciphertext &encrypted, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void rescale_to_inplace(
            Ciphertext &encrypted, parms_id_type parms_id, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void rescale_to(
            const Ciphertext &encrypted, parms_id_type parms_id, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void add_plain_inplace(
            Ciphertext &encrypted, const Plaintext &plain, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void add_plain(
            const Ciphertext &encrypted, const Plaintext &plain, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void sub_plain_inplace(
            Ciphertext &encrypted, const Plaintext &plain, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void sub_plain(
            const Ciphertext &encrypted, const Plaintext &plain, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void multiply_plain_inplace(
            Ciphertext &encrypted, const Plaintext &plain, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void multiply_plain(
            const Ciphertext &encrypted, const Plaintext &plain, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        // Engine extensions: the plain operations with a constant plaintext, with the checks, the messages and
        // the results of the operations with the Plaintext it stands for, in one pass over the ciphertext;
        // destination may be encrypted.
        void add_plain_constant(
            const Ciphertext &encrypted, const ConstantPlaintext &plain, Ciphertext &destination) const;

        void sub_plain_constant(
            const Ciphertext &encrypted, const ConstantPlaintext &plain, Ciphertext &destination) const;

        void multiply_plain_constant(
            const Ciphertext &encrypted, const ConstantPlaintext &plain, Ciphertext &destination) const;

        // Engine extension: mod_switch_to_inplace of the Plaintext it stands for (the words of the dropped primes go).
        void mod_switch_constant_to_inplace(ConstantPlaintext &plain, parms_id_type parms_id) const;

        void apply_galois_inplace(
            Ciphertext &encrypted, std::uint32_t galois_elt, const GaloisKeys &galois_keys,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void apply_galois(
            const Ciphertext &encrypted, std::uint32_t galois_elt, const GaloisKeys &galois_keys,
            Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        // Slot i moves to slot i - steps; a step without its own key is composed from power-of-two keys.
        void rotate_vector_inplace(
            Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void rotate_vector(
            const Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        // Engine extension: the decomposition of encrypted that its rotations' key switches share, made once
        // (encrypted of size 2) for many rotations of it.
        void hoist(const Ciphertext &encrypted, HoistedCiphertext &destination) const;

        // Engine extension: rotate_vector of the hoisted ciphertext, word for word. A step with its own key takes
        // the shared decomposition; a composed step takes it for its first hop and rotates on as rotate_vector
        // does. A refusal leaves destination unchanged.
        void rotate_vector(
            const HoistedCiphertext &hoisted, int steps, const GaloisKeys &galois_keys, Ciphertext &destination) const;

        void complex_conjugate_inplace(
            Ciphertext &encrypted, const GaloisKeys &galois_keys, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void complex_conjugate(
            const Ciphertext &encrypted, const GaloisKeys &galois_keys, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

    private:
        // Why encrypted is no operand here (message, or the NTT form it lacks), or nullptr.
        const char *operand_fault(const Ciphertext &encrypted, const char *message) const noexcept;

        std::shared_ptr<const SEALContext::ContextData> checked_level(const Ciphertext &encrypted, const char *message) const;

        std::shared_ptr<const SEALContext::ContextData> checked_level(const Plaintext &plain, const char *message) const;

        std::shared_ptr<const SEALContext::ContextData> checked_level(
            const ConstantPlaintext &plain, const char *message) const;

        // The level of parms_id, at or below the level of current; message names an unknown current level.
        std::shared_ptr<const SEALContext::ContextData> switch_target(
            const parms_id_type &current, const parms_id_type &parms_id, const char *message) const;

        // The automorphism with its key switch from encrypted into destination, which may be encrypted.
        void apply_galois_to(
            const Ciphertext &encrypted, std::uint32_t galois_elt, const GaloisKeys &galois_keys,
            Ciphertext &destination) const;

        // Refuses an element or keys that apply_galois_to cannot use at the level.
        void check_galois(
            const SEALContext::ContextData &level, std::uint32_t galois_elt, const GaloisKeys &galois_keys,
            std::size_t size) const;

        // apply_galois_to of the hoisted ciphertext, from its decomposition.
        void apply_galois_hoisted(
            const HoistedCiphertext &hoisted, std::uint32_t galois_elt, const GaloisKeys &galois_keys,
            Ciphertext &destination) const;

        // Divides by the last prime from encrypted into destination, which may be encrypted.
        void rescale_into(const Ciphertext &encrypted, Ciphertext &destination) const;

        // Writes the product into result, which must be neither argument.
        void multiply_into(const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &result) const;

        // Gives destination the level, form and scale of encrypted and size polynomials, keeping the words it has
        // up to that size (so that an argument may be the destination) and leaving new ones for the caller to write.
        void shape_like(const Ciphertext &encrypted, std::size_t size, Ciphertext &destination) const;

        // Why encrypted1 and encrypted2 cannot be added or subtracted, or nullptr.
        const char *addition_fault(const Ciphertext &encrypted1, const Ciphertext &encrypted2) const noexcept;

        // Writes each polynomial of the result once; destination may be either argument.
        void add_or_sub(
            const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &destination, bool subtract) const;

        // With a Plaintext or a ConstantPlaintext.
        template <typename Plain>
        void add_or_sub_plain(const Ciphertext &encrypted, const Plain &plain, Ciphertext &destination, bool subtract) const;

        template <typename Plain>
        void multiply_plain_into(const Ciphertext &encrypted, const Plain &plain, Ciphertext &destination) const;

        template <typename Plain>
        void mod_switch_plain_to(Plain &plain, const parms_id_type &parms_id) const;

        // Drops the last prime of every polynomial, keeping the first count - 1 blocks.
        static void drop_last_blocks(Ciphertext &encrypted, std::size_t n, std::size_t count, const SEALContext &context,
                                     const parms_id_type &next_parms_id);

        void rotate_internal(Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys) const;

        // The steps, of keys of their own, that a step without a key is composed of (none of half the degree,
        // which rotate by the whole slot count); refuses a step that cannot be composed.
        static std::vector<int> composed_steps(const SEALContext::ContextData &level, int steps);

        SEALContext context_;
    };
} // namespace seal
