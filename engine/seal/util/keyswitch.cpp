#include "seal/util/keyswitch.h"
#include "seal/util/polyarith.h"
#include <openssl/crypto.h>
#include <stdexcept>

namespace seal::util
{
    std::shared_ptr<UniformRandomGenerator> make_generator(const EncryptionParameters &parms)
    {
        auto factory = parms.random_generator();
        return factory ? factory->create() : UniformRandomGeneratorFactory::DefaultFactory()->create();
    }

    void encrypt_zero_symmetric(
        const SEALContext::ContextData &level, const std::uint64_t *secret_key_ntt, UniformRandomGenerator &generator,
        std::uint64_t *destination)
    {
        const auto &moduli = level.parms().coeff_modulus();
        const std::size_t n = level.parms().poly_modulus_degree();
        const std::size_t count = moduli.size();
        std::uint64_t *c0 = destination;
        std::uint64_t *c1 = destination + n * count;
        // A uniform polynomial is uniform in either domain: sample it directly in NTT form.
        sample_uniform(generator, n, moduli.data(), count, c1);
        std::vector<std::int64_t> noise(n);
        sample_centered_binomial(generator, n, noise.data());
        small_signed_to_rns(noise.data(), n, moduli.data(), count, c0);
        OPENSSL_cleanse(noise.data(), noise.size() * sizeof(std::int64_t));
        ntt_negacyclic_harvey(c0, count, level.small_ntt_tables());
        for (std::size_t i = 0; i < count; ++i)
        {
            const Modulus modulus = moduli[i]; // a local copy: stores through uint64_t pointers cannot alias it
            const std::uint64_t q = modulus.value();
            const std::uint64_t *a = c1 + i * n;
            const std::uint64_t *s = secret_key_ntt + i * n;
            std::uint64_t *b = c0 + i * n;
            for (std::size_t k = 0; k < n; ++k)
            {
                const std::uint64_t as = multiply_uint_mod(a[k], s[k], modulus);
                const std::uint64_t diff = b[k] + q - as;
                b[k] = diff - ((diff >= q) ? q : 0);
            }
        }
    }

    void encrypt_zero_asymmetric(
        const SEALContext::ContextData &level, const Ciphertext &public_key, UniformRandomGenerator &generator,
        std::uint64_t *destination)
    {
        const auto &moduli = level.parms().coeff_modulus();
        const std::size_t n = level.parms().poly_modulus_degree();
        const std::size_t count = moduli.size();
        const NTTTables *tables = level.small_ntt_tables();
        std::vector<std::int64_t> small(n);
        std::vector<std::uint64_t> u(n * count);
        sample_ternary(generator, n, small.data());
        small_signed_to_rns(small.data(), n, moduli.data(), count, u.data());
        ntt_negacyclic_harvey(u.data(), count, tables);
        for (std::size_t j = 0; j < 2; ++j)
        {
            // The key-level public key's first blocks are the level's primes.
            const std::uint64_t *pk = public_key.data(j);
            std::uint64_t *c = destination + j * n * count;
            sample_centered_binomial(generator, n, small.data());
            small_signed_to_rns(small.data(), n, moduli.data(), count, c);
            ntt_negacyclic_harvey(c, count, tables);
            dyadic_product_accumulate(pk, u.data(), n, moduli.data(), count, c);
        }
        // The ephemeral key and the noise would reveal the message.
        OPENSSL_cleanse(small.data(), small.size() * sizeof(std::int64_t));
        OPENSSL_cleanse(u.data(), u.size() * sizeof(std::uint64_t));
    }

    void switch_key_accumulate(
        const SEALContext &context, const SEALContext::ContextData &level, const std::uint64_t *target,
        const std::vector<PublicKey> &keys, std::uint64_t *c0, std::uint64_t *c1)
    {
        auto key_data = context.key_context_data();
        const auto &key_moduli = key_data->parms().coeff_modulus();
        const NTTTables *tables = key_data->small_ntt_tables();
        const std::size_t n = level.parms().poly_modulus_degree();
        const std::size_t count = level.parms().coeff_modulus().size();
        const std::size_t special = key_moduli.size() - 1;
        if (keys.size() < count)
        {
            throw std::invalid_argument("keys is not valid for encryption parameters");
        }

        // Scratch: the digits, their lifts to one prime, the two outputs over count + 1 primes, one temp block.
        std::uint64_t *digits = thread_scratch<0>(n * (2 * count + 2 * (count + 1) + 1));
        std::uint64_t *lifted = digits + n * count;
        std::uint64_t *out0 = lifted + n * count;
        std::uint64_t *out1 = out0 + n * (count + 1);
        std::uint64_t *temp = out1 + n * (count + 1);

        // Coefficient form of each block of the target: the digits of the decomposition.
        std::copy_n(target, n * count, digits);
        for (std::size_t j = 0; j < count; ++j)
        {
            inverse_ntt_negacyclic_harvey(digits + j * n, tables[j]);
        }

        std::vector<const std::uint64_t *> inputs(count), key0(count), key1(count);
        for (std::size_t t = 0; t <= count; ++t)
        {
            // Output t is modulo q_t, the last one modulo the special prime p.
            const std::size_t index = (t == count) ? special : t;
            const Modulus modulus = key_moduli[index]; // local: no aliasing with the outputs
            for (std::size_t j = 0; j < count; ++j)
            {
                if (j == index)
                {
                    inputs[j] = target + j * n;
                }
                else
                {
                    // Centred digits: a digit in [0, q_j) has mean q_j / 2, whose product with the key
                    // noise would add a fixed error concentrated on the slots near 1.
                    std::uint64_t *lift = lifted + j * n;
                    const std::uint64_t *digit = digits + j * n;
                    const std::uint64_t half_qj = key_moduli[j].value() >> 1;
                    const std::uint64_t qj_mod = barrett_reduce_64(key_moduli[j].value(), modulus);
                    const std::uint64_t q = modulus.value();
                    for (std::size_t k = 0; k < n; ++k)
                    {
                        const std::uint64_t r = barrett_reduce_64(digit[k], modulus);
                        const std::uint64_t shift = (digit[k] > half_qj) ? qj_mod : 0;
                        lift[k] = r + q - shift;
                    }
                    // Lazy output below 4q: the products below stay under 2^127 in sum.
                    ntt_negacyclic_harvey_lazy(lift, tables[index]);
                    inputs[j] = lift;
                }
                key0[j] = keys[j].data().data(0) + index * n;
                key1[j] = keys[j].data().data(1) + index * n;
            }
            std::uint64_t *o0 = out0 + t * n;
            std::uint64_t *o1 = out1 + t * n;
            // Each product is below 4q^2 < 2^124: sixteen of them stay below 2^127, Barrett's bound.
            constexpr std::size_t terms_per_reduction = 16;
            for (std::size_t k = 0; k < n; ++k)
            {
                uint128_t acc0 = 0, acc1 = 0;
                for (std::size_t j = 0; j < count; ++j)
                {
                    if (j != 0 && j % terms_per_reduction == 0)
                    {
                        acc0 = barrett_reduce_128(acc0, modulus);
                        acc1 = barrett_reduce_128(acc1, modulus);
                    }
                    const std::uint64_t x = inputs[j][k];
                    acc0 += static_cast<uint128_t>(x) * key0[j][k];
                    acc1 += static_cast<uint128_t>(x) * key1[j][k];
                }
                o0[k] = barrett_reduce_128(acc0, modulus);
                o1[k] = barrett_reduce_128(acc1, modulus);
            }
        }

        // Divide by p with rounding and add.
        const RNSTool &key_rns = *key_data->rns_tool();
        const auto &moduli = level.parms().coeff_modulus();
        key_rns.divide_and_round_q_last_ntt(out0, count, out0 + count * n, n, tables, temp);
        key_rns.divide_and_round_q_last_ntt(out1, count, out1 + count * n, n, tables, temp);
        add_poly(c0, out0, n, moduli.data(), count, c0);
        add_poly(c1, out1, n, moduli.data(), count, c1);
    }
} // namespace seal::util
