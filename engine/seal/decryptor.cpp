/*
 * Decrypts CKKS ciphertexts by evaluating each as a polynomial in the secret key, modulo the
 * primes of its level. The constructor checks the key once and precomputes a quotient per key
 * word, which the scalar path of decrypt uses in place of divisions. The result stays in NTT form
 * at the ciphertext's level and scale; no inverse transform or decoding happens here.
 */
#include "seal/decryptor.h"
#include "seal/util/polyarith.h"
#include "seal/util/simd.h"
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
        auto key_data = context_.key_context_data();
        const auto &moduli = key_data->parms().coeff_modulus();
        const std::size_t n = key_data->parms().poly_modulus_degree();
        // Laid out like the key, n words for each prime of the key level, so one index serves both
        // arrays at lower levels too.
        key_quotients_.resize(n * moduli.size());
        const std::uint64_t *s = secret_key_.data().data();
        for (std::size_t i = 0; i < moduli.size(); ++i)
        {
            for (std::size_t k = 0; k < n; ++k)
            {
                util::MultiplyUIntModOperand operand;
                operand.set(s[i * n + k], moduli[i]);
                key_quotients_[i * n + k] = operand.quotient;
            }
        }
    }

    void Decryptor::decrypt(const Ciphertext &encrypted, Plaintext &destination)
    {
        // The checks run before destination is touched, so a rejected ciphertext leaves it as it
        // was.
        if (!is_metadata_valid_for(encrypted, context_) || !is_buffer_valid(encrypted))
        {
            throw std::invalid_argument("encrypted is not valid for encryption parameters");
        }
        // Must come before size - 1 is formed below, which would wrap around for an empty
        // ciphertext.
        if (encrypted.size() < util::ciphertext_size_min)
        {
            throw std::invalid_argument("encrypted is empty");
        }
        if (!encrypted.is_ntt_form())
        {
            throw std::invalid_argument("encrypted must be in NTT form");
        }
        auto context_data = context_.get_context_data(encrypted.parms_id());
        const auto &moduli = context_data->parms().coeff_modulus();
        const std::size_t n = context_data->parms().poly_modulus_degree();
        const std::size_t count = moduli.size();
        const std::uint64_t *s = secret_key_.data().data();

        // Horner: ((c_{k-1} s + c_{k-2}) s + ...) s + c_0; the key's first blocks are the level's primes.
        // The checks are done: write straight into the destination (a plaintext never aliases a ciphertext).
        Plaintext &result = destination;
        // The id stays zero while the words are being replaced and is set again once they are
        // complete.
        result.parms_id() = parms_id_zero;
        result.resize(n * count);
        std::uint64_t *m = result.data();
        const std::size_t size = encrypted.size();
        const std::uint64_t *acc = encrypted.data(size - 1);
        // The first pass reads the top polynomial from the ciphertext; acc then points at m and
        // later passes work in place. For size 3, j = 1 gives c_2 s + c_1, and j = 0 multiplies
        // that by s and adds c_0.
        for (std::size_t j = size - 1; j-- > 0; acc = m)
        {
            const std::uint64_t *c = encrypted.data(j);
            for (std::size_t i = 0; i < count; ++i)
            {
                const std::uint64_t q = moduli[i].value();
                const std::size_t offset = i * n;
                // dyadic_product_add runs the vector kernels.
                if (util::use_ifma(q, n) || util::use_avx2(q, n))
                {
                    util::dyadic_product_add(acc + offset, s + offset, c + offset, n, &moduli[i], 1, m + offset);
                    continue;
                }
                for (std::size_t k = 0; k < n; ++k)
                {
                    const util::MultiplyUIntModOperand key{ s[offset + k], key_quotients_[offset + k] };
                    // The lazy product is below 2q and the word of c below q, so v is below 3q,
                    // which must fit 64 bits. Subtracting 2q and then q, each at most once, brings
                    // it below q. With q = 17, 30 + 16 = 46 drops to 12 at once; 20 + 10 = 30
                    // passes the first step and becomes 13 in the second.
                    std::uint64_t v = util::multiply_uint_mod_lazy(acc[offset + k], key, q) + c[offset + k];
                    v -= (v >= 2 * q) ? 2 * q : 0;
                    m[offset + k] = v - ((v >= q) ? q : 0);
                }
            }
        }
        result.parms_id() = encrypted.parms_id();
        result.scale() = encrypted.scale();
    }
} // namespace seal
