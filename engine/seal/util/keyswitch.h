#pragma once

#include "seal/ciphertext.h"
#include "seal/context.h"
#include "seal/publickey.h"
#include "seal/randomgen.h"
#include <cstdint>
#include <memory>
#include <vector>

namespace seal::util
{
    // A generator from the parameters' factory, or from the default factory when none is set.
    std::shared_ptr<UniformRandomGenerator> make_generator(const EncryptionParameters &parms);

    // (-(a s) + e, a) in NTT form at the level; destination holds two polynomials of the level. With a_seed, a
    // is SEAL's expansion of that seed (what a seeded record stores); else the generator draws it.
    void encrypt_zero_symmetric(
        const SEALContext::ContextData &level, const std::uint64_t *secret_key_ntt, UniformRandomGenerator &generator,
        std::uint64_t *destination, const prng_seed_type *a_seed = nullptr);

    // (pk0 u + e0, pk1 u + e1) in NTT form, made over the primes of the level above and divided by its last
    // prime with rounding (at the key level, which has none above, as it is); destination holds two
    // polynomials of the level.
    void encrypt_zero_asymmetric(
        const SEALContext::ContextData &level, const Ciphertext &public_key, UniformRandomGenerator &generator,
        std::uint64_t *destination);

    // (out0, out1) = (addend0, addend1) + an encryption under the secret key of target * s', where the keys
    // switch from s'. All are NTT-form polynomials of the level; a null addend adds nothing, and an addend
    // may be its output. target must not overlap the outputs.
    void switch_key(
        const SEALContext &context, const SEALContext::ContextData &level, const std::uint64_t *target,
        const std::vector<PublicKey> &keys, const std::uint64_t *addend0, const std::uint64_t *addend1,
        std::uint64_t *out0, std::uint64_t *out1);

    // Words of a key switch's decomposition at the level: for each output prime (the level's, then the special
    // prime) count blocks of n words.
    std::size_t key_switch_decomposition_words(const SEALContext::ContextData &level) noexcept;

    // The part of switch_key that depends on the target alone, for key switches of its Galois images: for output
    // t, block j is the target's own block when j is t's prime, else the NTT form modulo t's prime of the
    // centred digit j (lazy, below 4 times that prime). The centred lift commutes with an automorphism (the lift
    // of -x is minus the lift of x), so the decomposition of an image is the image of the decomposition.
    void decompose_for_key_switch(
        const SEALContext &context, const SEALContext::ContextData &level, const std::uint64_t *target,
        std::uint64_t *decomposition);

    // switch_key of the Galois image of the target whose decomposition is given: image word i of every block is
    // word index[i] (GaloisTool::ntt_index). The same words as switch_key of the image.
    void switch_key_of_image(
        const SEALContext &context, const SEALContext::ContextData &level, const std::uint64_t *decomposition,
        const std::uint32_t *index, const std::vector<PublicKey> &keys, const std::uint64_t *addend0,
        const std::uint64_t *addend1, std::uint64_t *out0, std::uint64_t *out1);

    // out0 = sum_j inputs[j] key0[j], out1 = sum_j inputs[j] key1[j] modulo the modulus, over count terms of n
    // words, by the kernel family that runs: inputs below 4q, keys below q, outputs reduced. Key switching's
    // inner products, and the sums of ciphertext products.
    void inner_product_pair(
        const std::uint64_t *const *inputs, const std::uint64_t *const *key0, const std::uint64_t *const *key1,
        std::size_t count, std::size_t n, const Modulus &modulus, std::uint64_t *out0, std::uint64_t *out1);

    // Adds the key switch of target to (c0, c1).
    inline void switch_key_accumulate(
        const SEALContext &context, const SEALContext::ContextData &level, const std::uint64_t *target,
        const std::vector<PublicKey> &keys, std::uint64_t *c0, std::uint64_t *c1)
    {
        switch_key(context, level, target, keys, c0, c1, c0, c1);
    }
} // namespace seal::util
