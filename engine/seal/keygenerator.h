#pragma once

#include "seal/context.h"
#include "seal/galoiskeys.h"
#include "seal/publickey.h"
#include "seal/relinkeys.h"
#include "seal/secretkey.h"
#include "seal/serializable.h"
#include <cstdint>
#include <vector>

namespace seal
{
    // Draws the secret key (or takes a given one) and derives public, relinearisation and Galois keys.
    class KeyGenerator
    {
    public:
        KeyGenerator(const SEALContext &context);

        KeyGenerator(const SEALContext &context, const SecretKey &secret_key);

        const SecretKey &secret_key() const;

        void create_public_key(PublicKey &destination) const;

        Serializable<PublicKey> create_public_key() const;

        void create_relin_keys(RelinKeys &destination);

        Serializable<RelinKeys> create_relin_keys();

        void create_galois_keys(const std::vector<std::uint32_t> &galois_elts, GaloisKeys &destination);

        Serializable<GaloisKeys> create_galois_keys(const std::vector<std::uint32_t> &galois_elts);

        // Step 0 stands for conjugation.
        void create_galois_keys(const std::vector<int> &steps, GaloisKeys &destination);

        Serializable<GaloisKeys> create_galois_keys(const std::vector<int> &steps);

        // Conjugation and the rotations by +-2^i.
        void create_galois_keys(GaloisKeys &destination);

        Serializable<GaloisKeys> create_galois_keys();

    private:
        void generate_secret_key();

        // With seed, the key's second polynomial is the expansion of a seed drawn here and stored there.
        void generate_public_key(PublicKey &destination, prng_seed_type *seed) const;

        // One key per prime of the first data level, switching from new_key to the secret key; with seeds,
        // seeded as above, one seed per key.
        void generate_kswitch_key(
            const std::uint64_t *new_key, std::vector<PublicKey> &destination, prng_seed_type *seeds) const;

        // With seeds, the seeds of every key in slot order.
        void generate_relin_keys(RelinKeys &destination, util::SeedList *seeds);

        void generate_galois_keys(
            const std::vector<std::uint32_t> &galois_elts, GaloisKeys &destination, util::SeedList *seeds);

        void require_keyswitching() const;

        SEALContext context_;
        SecretKey secret_key_;
    };
} // namespace seal
