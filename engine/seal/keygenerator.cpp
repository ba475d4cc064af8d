/*
 * Makes the key material: a ternary secret kept in RNS and NTT form at the key level, encryptions
 * of zero under it, and key switching keys built from such encryptions. The constructor puts the
 * secret in place first, since each generator reads it. Relinearisation and Galois keys differ in
 * the polynomial they hand to generate_kswitch_key: the square of the secret, or its image under
 * an automorphism. Overloads with a destination pass no seed storage, while those returning a
 * Serializable collect the seeds drawn on the way and move them out beside the keys.
 */
#include "seal/keygenerator.h"
#include "seal/util/keyswitch.h"
#include "seal/util/polyarith.h"
#include "seal/valcheck.h"
#include <openssl/crypto.h>
#include <stdexcept>

namespace seal
{
    KeyGenerator::KeyGenerator(const SEALContext &context) : context_(context)
    {
        if (!context_.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        generate_secret_key();
    }

    KeyGenerator::KeyGenerator(const SEALContext &context, const SecretKey &secret_key) : context_(context)
    {
        if (!context_.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        // The key is checked against this context before it is copied, so one that does not fit
        // these parameters is refused here rather than used with the wrong primes.
        if (!is_valid_for(secret_key, context_))
        {
            throw std::invalid_argument("secret key is not valid for encryption parameters");
        }
        secret_key_ = secret_key;
    }

    const SecretKey &KeyGenerator::secret_key() const
    {
        return secret_key_;
    }

    // Samples one small signed polynomial, writes its residues modulo each key level prime, the
    // special prime included, and transforms them in place. With n = 4096 and 3 primes the key
    // holds 12288 words, prime after prime.
    void KeyGenerator::generate_secret_key()
    {
        auto key_data = context_.key_context_data();
        const auto &parms = key_data->parms();
        const std::size_t n = parms.poly_modulus_degree();
        const std::size_t count = parms.coeff_modulus().size();
        auto generator = util::make_generator(parms);

        std::vector<std::int64_t> coefficients(n);
        util::sample_ternary(*generator, n, coefficients.data());
        Plaintext &sk = secret_key_.data();
        // SEAL refuses to resize a plaintext in NTT form, and a nonzero id marks that form. The id
        // is therefore zero while the buffer grows and becomes the key level's after the
        // transform.
        sk.parms_id() = parms_id_zero;
        sk.resize(n * count);
        util::small_signed_to_rns(coefficients.data(), n, parms.coeff_modulus().data(), count, sk.data());
        // These coefficients are the secret in plain form. OPENSSL_cleanse is used because a
        // memset just before the buffer is released may be optimised away.
        OPENSSL_cleanse(coefficients.data(), coefficients.size() * sizeof(std::int64_t));
        util::ntt_negacyclic_harvey(sk.data(), count, key_data->small_ntt_tables());
        sk.parms_id() = context_.key_parms_id();
        sk.scale() = 1.0;
    }

    namespace
    {
        prng_seed_type draw_seed(UniformRandomGenerator &generator)
        {
            prng_seed_type seed;
            generator.generate(sizeof(seed), reinterpret_cast<seal_byte *>(seed.data()));
            return seed;
        }
    } // namespace

    void KeyGenerator::generate_public_key(PublicKey &destination, prng_seed_type *seed) const
    {
        auto key_data = context_.key_context_data();
        auto generator = util::make_generator(key_data->parms());
        // The seed has to be drawn before encrypt_zero_symmetric, which gets the same pointer: the
        // value left with the caller must be the one the second polynomial is expanded from.
        if (seed)
        {
            *seed = draw_seed(*generator);
        }
        Ciphertext &pk = destination.data();
        pk.resize(context_, context_.key_parms_id(), 2);
        util::encrypt_zero_symmetric(*key_data, secret_key_.data().data(), *generator, pk.data(), seed);
        pk.is_ntt_form() = true;
        pk.scale() = 1.0;
    }

    void KeyGenerator::create_public_key(PublicKey &destination) const
    {
        generate_public_key(destination, nullptr);
    }

    Serializable<PublicKey> KeyGenerator::create_public_key() const
    {
        PublicKey key;
        util::SeedList seeds(1);
        generate_public_key(key, seeds.data());
        return Serializable<PublicKey>(std::move(key), std::move(seeds));
    }

    void KeyGenerator::require_keyswitching() const
    {
        if (!context_.using_keyswitching())
        {
            throw std::logic_error("keyswitching is not supported by the context");
        }
    }

    // Makes one encryption of zero per data prime and adds new_key, scaled by the special prime p,
    // to residue block j of key j only. Multiplying key j by digit j of a polynomial c and summing
    // gives an encryption of p * c * new_key; division by p leaves c * new_key and shrinks the
    // noise. new_key must have the secret key's NTT form and layout.
    void KeyGenerator::generate_kswitch_key(
        const std::uint64_t *new_key, std::vector<PublicKey> &destination, prng_seed_type *seeds) const
    {
        auto key_data = context_.key_context_data();
        const auto &moduli = key_data->parms().coeff_modulus();
        const std::size_t n = key_data->parms().poly_modulus_degree();
        // The special prime gets no key of its own: with key level primes q0, q1, p the first data
        // level has q0, q1, so two keys are made, each still over all three primes.
        const std::size_t decomposition_count = context_.first_context_data()->parms().coeff_modulus().size();
        const std::uint64_t special_prime = moduli.back().value();
        auto generator = util::make_generator(key_data->parms());

        destination.assign(decomposition_count, PublicKey());
        for (std::size_t j = 0; j < decomposition_count; ++j)
        {
            Ciphertext &key = destination[j].data();
            key.resize(context_, context_.key_parms_id(), 2);
            prng_seed_type *seed = seeds ? seeds + j : nullptr;
            if (seed)
            {
                *seed = draw_seed(*generator);
            }
            util::encrypt_zero_symmetric(*key_data, secret_key_.data().data(), *generator, key.data(), seed);
            // Block j gains p * new_key: the gadget that the division by p removes again.
            util::MultiplyUIntModOperand factor;
            // The special prime can be larger than moduli[j], and the operand must be below its
            // modulus, hence the reduction. With p = 17 and q = 13 the factor is 4.
            factor.set(util::barrett_reduce_64(special_prime, moduli[j]), moduli[j]);
            std::uint64_t *b = key.data() + j * n;
            const std::uint64_t *s = new_key + j * n;
            const std::uint64_t q = moduli[j].value();
            for (std::size_t k = 0; k < n; ++k)
            {
                // Both terms are below q, so the sum is below 2q and one conditional subtraction
                // reduces it: with q = 13, 9 + 7 = 16 becomes 3.
                const std::uint64_t sum = b[k] + util::multiply_uint_mod(s[k], factor, moduli[j]);
                b[k] = sum - ((sum >= q) ? q : 0);
            }
            key.is_ntt_form() = true;
            key.scale() = 1.0;
        }
    }

    // Switching from the square of the secret to the secret is what brings a product of three
    // polynomials back to two. The secret is in NTT form, so its square is a pointwise product.
    void KeyGenerator::generate_relin_keys(RelinKeys &destination, util::SeedList *seeds)
    {
        require_keyswitching();
        auto key_data = context_.key_context_data();
        const auto &moduli = key_data->parms().coeff_modulus();
        const std::size_t n = key_data->parms().poly_modulus_degree();
        std::vector<std::uint64_t> square(n * moduli.size());
        const std::uint64_t *s = secret_key_.data().data();
        util::dyadic_product(s, s, n, moduli.data(), moduli.size(), square.data());

        RelinKeys keys;
        keys.data().resize(1);
        if (seeds)
        {
            // Sized before its data pointer is taken, since a resize may move the storage.
            seeds->resize(context_.first_context_data()->parms().coeff_modulus().size());
        }
        generate_kswitch_key(square.data(), keys.data()[0], seeds ? seeds->data() : nullptr);
        OPENSSL_cleanse(square.data(), square.size() * sizeof(std::uint64_t));
        keys.parms_id() = context_.key_parms_id();
        destination = std::move(keys);
    }

    void KeyGenerator::create_relin_keys(RelinKeys &destination)
    {
        generate_relin_keys(destination, nullptr);
    }

    Serializable<RelinKeys> KeyGenerator::create_relin_keys()
    {
        RelinKeys keys;
        util::SeedList seeds;
        generate_relin_keys(keys, &seeds);
        return Serializable<RelinKeys>(std::move(keys), std::move(seeds));
    }

    void KeyGenerator::generate_galois_keys(
        const std::vector<std::uint32_t> &galois_elts, GaloisKeys &destination, util::SeedList *seeds)
    {
        require_keyswitching();
        auto key_data = context_.key_context_data();
        const auto &moduli = key_data->parms().coeff_modulus();
        const std::size_t n = key_data->parms().poly_modulus_degree();
        for (std::uint32_t elt : galois_elts)
        {
            // All elements are checked before any key is made. An odd element below 2n maps to a
            // slot below n: with n = 4096, element 8191 gets slot 4095, the last.
            if (!(elt & 1) || elt >= 2 * n)
            {
                throw std::invalid_argument("Galois element is not valid");
            }
        }
        GaloisKeys keys;
        keys.data().resize(n);
        const std::size_t decomposition_count = context_.first_context_data()->parms().coeff_modulus().size();
        // Seeds per slot, written in slot order whatever the order of the elements.
        std::vector<util::SeedList> slot_seeds(seeds ? n : 0);
        std::vector<std::uint64_t> rotated(n * moduli.size());
        for (std::uint32_t elt : galois_elts)
        {
            const std::size_t index = GaloisKeys::get_index(elt);
            // A repeated element finds its slot filled and is skipped, so the slot keeps its first
            // keys and the seeds that belong to them.
            if (!keys.data()[index].empty())
            {
                continue;
            }
            // Applying X -> X^elt to a ciphertext leaves it encrypted under the secret with the
            // same map applied, so the key must lead from that image back to the secret. The
            // buffer is reused for each element and wiped after the loop.
            key_data->galois_tool()->apply_galois_ntt(secret_key_.data().data(), moduli.size(), elt, rotated.data());
            prng_seed_type *slot_seed = nullptr;
            if (seeds)
            {
                slot_seeds[index].resize(decomposition_count);
                slot_seed = slot_seeds[index].data();
            }
            generate_kswitch_key(rotated.data(), keys.data()[index], slot_seed);
        }
        OPENSSL_cleanse(rotated.data(), rotated.size() * sizeof(std::uint64_t));
        if (seeds)
        {
            // Elements 5 and 3, in that order, fill slots 2 and 1, yet the seeds of slot 1 go
            // first, because KSwitchKeys::write_members takes them in rising slot order. Empty
            // slots add none.
            seeds->clear();
            for (const util::SeedList &slot : slot_seeds)
            {
                seeds->insert(seeds->end(), slot.begin(), slot.end());
            }
        }
        keys.parms_id() = context_.key_parms_id();
        destination = std::move(keys);
    }

    void KeyGenerator::create_galois_keys(const std::vector<std::uint32_t> &galois_elts, GaloisKeys &destination)
    {
        generate_galois_keys(galois_elts, destination, nullptr);
    }

    Serializable<GaloisKeys> KeyGenerator::create_galois_keys(const std::vector<std::uint32_t> &galois_elts)
    {
        GaloisKeys keys;
        util::SeedList seeds;
        generate_galois_keys(galois_elts, keys, &seeds);
        return Serializable<GaloisKeys>(std::move(keys), std::move(seeds));
    }

    // The support check runs here as well as in the overload for elements, so an unsuitable
    // context is reported before the steps are converted.
    void KeyGenerator::create_galois_keys(const std::vector<int> &steps, GaloisKeys &destination)
    {
        require_keyswitching();
        create_galois_keys(context_.key_context_data()->galois_tool()->get_elts_from_steps(steps), destination);
    }

    Serializable<GaloisKeys> KeyGenerator::create_galois_keys(const std::vector<int> &steps)
    {
        require_keyswitching();
        return create_galois_keys(context_.key_context_data()->galois_tool()->get_elts_from_steps(steps));
    }

    void KeyGenerator::create_galois_keys(GaloisKeys &destination)
    {
        require_keyswitching();
        create_galois_keys(context_.key_context_data()->galois_tool()->get_elts_all(), destination);
    }

    Serializable<GaloisKeys> KeyGenerator::create_galois_keys()
    {
        require_keyswitching();
        return create_galois_keys(context_.key_context_data()->galois_tool()->get_elts_all());
    }
} // namespace seal
