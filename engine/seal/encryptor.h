/*
 * Keeps a context and a checked public key, and offers encryption of plaintexts and of zero as
 * const methods, so one object can serve many calls. The key can be exchanged later through
 * set_public_key, which applies the same check as the constructor.
 */
#pragma once

#include "seal/ciphertext.h"
#include "seal/context.h"
#include "seal/memorymanager.h"
#include "seal/plaintext.h"
#include "seal/publickey.h"
#include "seal/serializable.h"

namespace seal
{
    // Public-key encryption of NTT-form CKKS plaintexts.
    class Encryptor
    {
    public:
        Encryptor(const SEALContext &context, const PublicKey &public_key);

        void set_public_key(const PublicKey &public_key);

        void encrypt(
            const Plaintext &plain, Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        Serializable<Ciphertext> encrypt(const Plaintext &plain, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void encrypt_zero(
            parms_id_type parms_id, Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        // Encrypts zero at the context's first level; the other overload takes the level from the
        // caller.
        void encrypt_zero(Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const
        {
            encrypt_zero(context_.first_parms_id(), destination, std::move(pool));
        }

    private:
        SEALContext context_;
        PublicKey public_key_;
    };
} // namespace seal
