#include "seal/decryptor.h"
#include "seal/util/polyarith.h"
#include "seal/valcheck.h"
#include <stdexcept>

namespace seal
{
    Decryptor::Decryptor(const SEALContext &context, const SecretKey &secret_key) : context_(context)
    {
        if (!context_.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        if (!is_valid_for(secret_key, context_))
        {
            throw std::invalid_argument("secret key is not valid for encryption parameters");
        }
        secret_key_ = secret_key;
    }

    void Decryptor::decrypt(const Ciphertext &encrypted, Plaintext &destination)
    {
        if (!is_metadata_valid_for(encrypted, context_) || !is_buffer_valid(encrypted))
        {
            throw std::invalid_argument("encrypted is not valid for encryption parameters");
        }
        if (encrypted.size() < util::ciphertext_size_min)
        {
            throw std::invalid_argument("encrypted is empty");
        }
        auto context_data = context_.get_context_data(encrypted.parms_id());
        const auto &moduli = context_data->parms().coeff_modulus();
        const std::size_t n = context_data->parms().poly_modulus_degree();
        const std::size_t count = moduli.size();
        const std::uint64_t *s = secret_key_.data().data();

        // Horner: ((c_{k-1} s + c_{k-2}) s + ...) s + c_0; the key's first blocks are the level's primes.
        Plaintext result(destination.pool());
        result.resize(n * count);
        std::uint64_t *m = result.data();
        const std::size_t size = encrypted.size();
        std::copy_n(encrypted.data(size - 1), n * count, m);
        for (std::size_t j = size - 1; j-- > 0;)
        {
            util::dyadic_product(m, s, n, moduli.data(), count, m);
            util::add_poly(m, encrypted.data(j), n, moduli.data(), count, m);
        }
        result.parms_id() = encrypted.parms_id();
        result.scale() = encrypted.scale();
        destination = std::move(result);
    }
} // namespace seal
