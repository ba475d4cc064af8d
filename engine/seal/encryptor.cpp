/*
 * Encrypts a plaintext by making a fresh public-key encryption of zero at the plaintext's level
 * and adding the plaintext to its first polynomial. The constructor and set_public_key refuse
 * unusable parameters and keys, so the encryption methods check just the level and the plaintext.
 * The form that returns a Serializable wraps the result of the form that writes to a destination.
 */
#include "seal/encryptor.h"
#include "seal/util/keyswitch.h"
#include "seal/util/polyarith.h"
#include "seal/valcheck.h"
#include <stdexcept>

namespace seal
{
    Encryptor::Encryptor(const SEALContext &context, const PublicKey &public_key) : context_(context)
    {
        if (!context_.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        set_public_key(public_key);
    }

    // The key is checked before it is stored, so a refused key leaves the previous one in use.
    void Encryptor::set_public_key(const PublicKey &public_key)
    {
        if (!is_valid_for(public_key, context_))
        {
            throw std::invalid_argument("public key is not valid for encryption parameters");
        }
        public_key_ = public_key;
    }

    void Encryptor::encrypt_zero(parms_id_type parms_id, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        (void)pool;
        auto context_data = context_.get_context_data(parms_id);
        if (!context_data)
        {
            throw std::invalid_argument("parms_id is not valid for encryption parameters");
        }
        auto generator = util::make_generator(context_data->parms());
        // The checks are done: write straight into the destination.
        destination.resize(context_, parms_id, 2);
        util::encrypt_zero_asymmetric(*context_data, public_key_.data(), *generator, destination.data());
        // A fresh encryption of zero carries the neutral scale 1.0; encrypt replaces it with the
        // plaintext's scale.
        destination.is_ntt_form() = true;
        destination.scale() = 1.0;
    }

    void Encryptor::encrypt(const Plaintext &plain, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        if (!is_metadata_valid_for(plain, context_) || !is_buffer_valid(plain))
        {
            throw std::invalid_argument("plain is not valid for encryption parameters");
        }
        auto context_data = context_.get_context_data(plain.parms_id());
        const auto &moduli = context_data->parms().coeff_modulus();
        const std::size_t n = context_data->parms().poly_modulus_degree();
        // Must come before the addition, as it sizes the destination and fills both polynomials.
        // The plaintext then goes into c0 alone, so c0 + c1 s gives the plaintext plus noise.
        encrypt_zero(plain.parms_id(), destination, std::move(pool));
        util::add_poly(destination.data(0), plain.data(), n, moduli.data(), moduli.size(), destination.data(0));
        destination.scale() = plain.scale();
    }

    Serializable<Ciphertext> Encryptor::encrypt(const Plaintext &plain, MemoryPoolHandle pool) const
    {
        Ciphertext destination;
        encrypt(plain, destination, std::move(pool));
        return Serializable<Ciphertext>(std::move(destination));
    }
} // namespace seal
