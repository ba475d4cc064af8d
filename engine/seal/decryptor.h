#pragma once

#include "seal/ciphertext.h"
#include "seal/context.h"
#include "seal/plaintext.h"
#include "seal/secretkey.h"

namespace seal
{
    // Decryption of NTT-form ciphertexts of any size.
    class Decryptor
    {
    public:
        Decryptor(const SEALContext &context, const SecretKey &secret_key);

        void decrypt(const Ciphertext &encrypted, Plaintext &destination);

    private:
        SEALContext context_;
        SecretKey secret_key_;
    };
} // namespace seal
