#pragma once

#include "seal/ciphertext.h"
#include "seal/context.h"
#include "seal/plaintext.h"
#include "seal/secretkey.h"
#include "seal/serialization.h"
#include <cstdint>
#include <vector>

namespace seal
{
    // Decryption of NTT-form ciphertexts of any size.
    class Decryptor
    {
    public:
        Decryptor(const SEALContext &context, const SecretKey &secret_key);

        Decryptor(const Decryptor &copy) = default;
        Decryptor &operator=(const Decryptor &assign) = default;

        void decrypt(const Ciphertext &encrypted, Plaintext &destination);

    private:
        SEALContext context_;
        SecretKey secret_key_;
        // Shoup quotients of the key's words for the multiplication c1 s: they reveal the key, so every buffer
        // that held them is wiped when released (also when an assignment replaces it).
        std::vector<std::uint64_t, util::CleansingAllocator<std::uint64_t>> key_quotients_;
    };
} // namespace seal
