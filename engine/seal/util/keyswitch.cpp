#include "seal/util/keyswitch.h"
#include "seal/util/avx2.h"
#include "seal/util/ifma.h"
#include "seal/util/polyarith.h"
#include "seal/util/simd.h"
#include <algorithm>
#include <array>
#include <openssl/crypto.h>
#include <stdexcept>

namespace seal::util
{
    namespace
    {
        // (digit mod q) + q - (digit > half ? shift : 0), below 2q; one subtraction reduces digits below 2q.
        template <bool OneSubtraction>
        void lift_centered_scalar(
            const std::uint64_t *digit, std::size_t n, const Modulus &modulus, std::uint64_t half, std::uint64_t shift,
            std::uint64_t *lift)
        {
            const std::uint64_t q = modulus.value();
            for (std::size_t k = 0; k < n; ++k)
            {
                std::uint64_t r = digit[k];
                if constexpr (OneSubtraction)
                {
                    r -= (r >= q) ? q : 0;
                }
                else
                {
                    r = barrett_reduce_64(r, modulus);
                }
                lift[k] = r + q - ((digit[k] > half) ? shift : 0);
            }
        }

        // Digits modulo digit_modulus lifted modulo modulus: primes of similar size need no Barrett reduction.
        void lift_centered_scalar(
            const std::uint64_t *digit, std::size_t n, std::uint64_t digit_modulus, const Modulus &modulus,
            std::uint64_t half, std::uint64_t shift, std::uint64_t *lift)
        {
            if (digit_modulus <= 2 * modulus.value())
            {
                lift_centered_scalar<true>(digit, n, modulus, half, shift, lift);
            }
            else
            {
                lift_centered_scalar<false>(digit, n, modulus, half, shift, lift);
            }
        }

        // acc += sum over Digits digits of x[d] k0[d] (and k1[d]) for coefficients [start, start + len): the sums
        // stay in registers across the digits, the accumulators are read and written once per group.
        template <std::size_t Digits>
        void accumulate_digits(
            const std::uint64_t *const *x, const std::uint64_t *const *k0, const std::uint64_t *const *k1,
            std::size_t start, std::size_t len, uint128_t *acc0, uint128_t *acc1)
        {
            std::array<const std::uint64_t *, Digits> xs, k0s, k1s;
            for (std::size_t d = 0; d < Digits; ++d)
            {
                xs[d] = x[d] + start;
                k0s[d] = k0[d] + start;
                k1s[d] = k1[d] + start;
            }
            for (std::size_t k = 0; k < len; ++k)
            {
                uint128_t s0 = acc0[k], s1 = acc1[k];
                for (std::size_t d = 0; d < Digits; ++d)
                {
                    const std::uint64_t v = xs[d][k];
                    s0 += static_cast<uint128_t>(v) * k0s[d][k];
                    s1 += static_cast<uint128_t>(v) * k1s[d][k];
                }
                acc0[k] = s0;
                acc1[k] = s1;
            }
        }

        // out0 = sum_j inputs[j] key0[j], out1 = sum_j inputs[j] key1[j], reduced modulo q. The 128-bit sums of
        // a block of coefficients stay in L1 while groups of digits stream through.
        void inner_product_pair_scalar(
            const std::uint64_t *const *inputs, const std::uint64_t *const *key0, const std::uint64_t *const *key1,
            std::size_t count, std::size_t n, const Modulus &modulus, std::uint64_t *out0, std::uint64_t *out1)
        {
            // Each product is below 4q^2 < 2^124: sixteen of them stay below 2^127, Barrett's bound.
            constexpr std::size_t terms_per_reduction = 16;
            constexpr std::size_t group = 4;
            static_assert(terms_per_reduction % group == 0);
            constexpr std::size_t block = 256;
            std::array<uint128_t, block> acc0, acc1;
            for (std::size_t start = 0; start < n; start += block)
            {
                const std::size_t len = std::min(block, n - start);
                std::fill_n(acc0.begin(), len, uint128_t(0));
                std::fill_n(acc1.begin(), len, uint128_t(0));
                for (std::size_t j = 0; j < count; j += group)
                {
                    if (j != 0 && j % terms_per_reduction == 0)
                    {
                        for (std::size_t k = 0; k < len; ++k)
                        {
                            acc0[k] = barrett_reduce_128(acc0[k], modulus);
                            acc1[k] = barrett_reduce_128(acc1[k], modulus);
                        }
                    }
                    const auto x = inputs + j;
                    const auto k0 = key0 + j;
                    const auto k1 = key1 + j;
                    switch (std::min(group, count - j))
                    {
                    case 1:
                        accumulate_digits<1>(x, k0, k1, start, len, acc0.data(), acc1.data());
                        break;
                    case 2:
                        accumulate_digits<2>(x, k0, k1, start, len, acc0.data(), acc1.data());
                        break;
                    case 3:
                        accumulate_digits<3>(x, k0, k1, start, len, acc0.data(), acc1.data());
                        break;
                    default:
                        accumulate_digits<4>(x, k0, k1, start, len, acc0.data(), acc1.data());
                        break;
                    }
                }
                for (std::size_t k = 0; k < len; ++k)
                {
                    out0[start + k] = barrett_reduce_128(acc0[k], modulus);
                    out1[start + k] = barrett_reduce_128(acc1[k], modulus);
                }
            }
        }
    } // namespace

    std::shared_ptr<UniformRandomGenerator> make_generator(const EncryptionParameters &parms)
    {
        auto factory = parms.random_generator();
        return factory ? factory->create() : CtrPRNG::FromEntropy();
    }

    void encrypt_zero_symmetric(
        const SEALContext::ContextData &level, const std::uint64_t *secret_key_ntt, UniformRandomGenerator &generator,
        std::uint64_t *destination, const prng_seed_type *a_seed)
    {
        const auto &moduli = level.parms().coeff_modulus();
        const std::size_t n = level.parms().poly_modulus_degree();
        const std::size_t count = moduli.size();
        std::uint64_t *c0 = destination;
        std::uint64_t *c1 = destination + n * count;
        // A uniform polynomial is uniform in either domain: sample it directly in NTT form.
        if (a_seed)
        {
            Blake2xbPRNG a_generator(*a_seed);
            sample_uniform(a_generator, n, moduli.data(), count, c1);
        }
        else
        {
            sample_uniform(generator, n, moduli.data(), count, c1);
        }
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
        // As SEAL does: encrypt at the level above, one prime more (the special prime above the first data
        // level), and divide by that prime with rounding. The error of the encryption, u e + e0 + e1 s,
        // shrinks with the division below the rounding error that remains. The key level has nothing above.
        const auto upper = level.prev_context_data();
        const SEALContext::ContextData &encryption_level = upper ? *upper : level;
        const auto &moduli = encryption_level.parms().coeff_modulus();
        const std::size_t n = encryption_level.parms().poly_modulus_degree();
        const std::size_t count = moduli.size();
        const std::size_t target_count = level.parms().coeff_modulus().size();
        const NTTTables *tables = encryption_level.small_ntt_tables();
        // Per-thread scratch (signed and unsigned views of one type may alias): no allocation per encryption.
        // The ephemeral key u, the block of the prime divided by, a temporary block and the noise.
        const std::size_t scratch_words = n * (count + 3);
        std::uint64_t *u = thread_scratch<4>(scratch_words);
        std::uint64_t *last = u + n * count;
        std::uint64_t *temp = last + n;
        std::int64_t *small = reinterpret_cast<std::int64_t *>(temp + n);
        sample_ternary(generator, n, small);
        small_signed_to_rns(small, n, moduli.data(), count, u);
        ntt_negacyclic_harvey(u, count, tables);
        for (std::size_t j = 0; j < 2; ++j)
        {
            // The key-level public key's first blocks are the level's primes.
            const std::uint64_t *pk = public_key.data(j);
            std::uint64_t *c = destination + j * n * target_count;
            sample_centered_binomial(generator, n, small);
            if (upper)
            {
                // pk u goes straight into the destination but for the last prime's block, and is divided there;
                // the noise joins the division in coefficient form: no transform of it per prime.
                dyadic_product(pk, u, n, moduli.data(), target_count, c);
                const std::size_t offset = target_count * n;
                dyadic_product(pk + offset, u + offset, n, moduli.data() + target_count, 1, last);
                encryption_level.rns_tool()->divide_and_round_q_last_ntt(
                    c, target_count, last, n, tables, temp, c, nullptr, small);
                continue;
            }
            small_signed_to_rns(small, n, moduli.data(), count, c);
            ntt_negacyclic_harvey(c, count, tables);
            dyadic_product_accumulate(pk, u, n, moduli.data(), count, c);
        }
        // The ephemeral key and the noise would reveal the message.
        OPENSSL_cleanse(u, scratch_words * sizeof(std::uint64_t));
    }

    namespace
    {
        // What a key switch at a level works with: the key level's primes and tables, the level's size.
        struct KeySwitchShape
        {
            const std::vector<Modulus> &key_moduli;
            const NTTTables *tables;
            std::size_t n;
            std::size_t count;
            std::size_t special;

            KeySwitchShape(const SEALContext &context, const SEALContext::ContextData &level)
                : key_moduli(context.key_context_data()->parms().coeff_modulus()),
                  tables(context.key_context_data()->small_ntt_tables()), n(level.parms().poly_modulus_degree()),
                  count(level.parms().coeff_modulus().size()), special(key_moduli.size() - 1)
            {}

            // Output t is modulo q_t, the last one (t == count) modulo the special prime p.
            std::size_t prime_of_output(std::size_t t) const noexcept
            {
                return (t == count) ? special : t;
            }
        };

        // The digits of the decomposition: each block of the target in coefficient form.
        void inverse_digits(const KeySwitchShape &shape, const std::uint64_t *target, std::uint64_t *digits)
        {
            for (std::size_t j = 0; j < shape.count; ++j)
            {
                inverse_ntt_negacyclic_harvey(target + j * shape.n, digits + j * shape.n, shape.tables[j]);
            }
        }

        void check_key_count(const std::vector<PublicKey> &keys, std::size_t count)
        {
            if (keys.size() < count)
            {
                throw std::invalid_argument("keys is not valid for encryption parameters");
            }
        }

        // The NTT form modulo prime `index` of the centred lift of digit j (coefficient form modulo q_j), lazy
        // below 4q: the products of the inner product stay under 2^127 in sum.
        void lift_digit(
            const KeySwitchShape &shape, const std::uint64_t *digit, std::size_t j, std::size_t index,
            std::uint64_t *lift)
        {
            // Centred digits: a digit in [0, q_j) has mean q_j / 2, whose product with the key noise would add a
            // fixed error concentrated on the slots near 1.
            const Modulus modulus = shape.key_moduli[index]; // local: no aliasing with the outputs
            const NTTTables &tables = shape.tables[index];
            const std::uint64_t qj = shape.key_moduli[j].value();
            const std::uint64_t half_qj = qj >> 1;
            const std::uint64_t qj_mod = barrett_reduce_64(qj, modulus);
            const std::uint64_t q = modulus.value();
            const std::size_t n = shape.n;
            if (tables.has_ifma_tables() && use_ifma(qj))
            {
                const auto r = tables.vector_roots();
                ifma::lift_centered_forward_ntt_lazy(
                    digit, lift, n, ifma::Modulus52(q), half_qj, qj_mod, r.roots, r.root_quotients);
            }
            else if (tables.has_avx2_tables() && use_avx2(qj, n))
            {
                avx2::lift_centered_forward_ntt_lazy(digit, qj, lift, n, q, tables.avx2_tables());
            }
            else
            {
                lift_centered_scalar(digit, n, qj, modulus, half_qj, qj_mod, lift);
                ntt_negacyclic_harvey_lazy(lift, tables);
            }
        }

        // The keys' blocks modulo the output's prime.
        void key_blocks(
            const std::vector<PublicKey> &keys, std::size_t count, std::size_t index, std::size_t n,
            const std::uint64_t **key0, const std::uint64_t **key1)
        {
            for (std::size_t j = 0; j < count; ++j)
            {
                key0[j] = keys[j].data().data(0) + index * n;
                key1[j] = keys[j].data().data(1) + index * n;
            }
        }

        // Divides the two sums over count + 1 primes by p with rounding and adds the addends.
        void divide_by_special_prime(
            const SEALContext &context, const KeySwitchShape &shape, std::uint64_t *sum0, std::uint64_t *sum1,
            std::uint64_t *temp, const std::uint64_t *addend0, const std::uint64_t *addend1, std::uint64_t *out0,
            std::uint64_t *out1)
        {
            const RNSTool &key_rns = *context.key_context_data()->rns_tool();
            const std::size_t n = shape.n, count = shape.count;
            key_rns.divide_and_round_q_last_ntt(sum0, count, sum0 + count * n, n, shape.tables, temp, out0, addend0);
            key_rns.divide_and_round_q_last_ntt(sum1, count, sum1 + count * n, n, shape.tables, temp, out1, addend1);
        }
    } // namespace

    void inner_product_pair(
        const std::uint64_t *const *inputs, const std::uint64_t *const *key0, const std::uint64_t *const *key1,
        std::size_t count, std::size_t n, const Modulus &modulus, std::uint64_t *out0, std::uint64_t *out1)
    {
        if (use_ifma(modulus.value(), n))
        {
            ifma::inner_product_pair(inputs, key0, key1, count, n, ifma::Modulus52(modulus.value()), out0, out1);
        }
        else if (use_avx2(modulus.value(), n))
        {
            avx2::inner_product_pair(inputs, key0, key1, count, n, modulus.value(), out0, out1);
        }
        else
        {
            inner_product_pair_scalar(inputs, key0, key1, count, n, modulus, out0, out1);
        }
    }

    void switch_key(
        const SEALContext &context, const SEALContext::ContextData &level, const std::uint64_t *target,
        const std::vector<PublicKey> &keys, const std::uint64_t *addend0, const std::uint64_t *addend1,
        std::uint64_t *out0, std::uint64_t *out1)
    {
        const KeySwitchShape shape(context, level);
        const std::size_t n = shape.n, count = shape.count;
        check_key_count(keys, count);

        // Scratch: the digits, their lifts to one prime, the two outputs over count + 1 primes, one temp block.
        std::uint64_t *digits = thread_scratch<0>(n * (2 * count + 2 * (count + 1) + 1));
        std::uint64_t *lifted = digits + n * count;
        std::uint64_t *sum0 = lifted + n * count;
        std::uint64_t *sum1 = sum0 + n * (count + 1);
        std::uint64_t *temp = sum1 + n * (count + 1);

        inverse_digits(shape, target, digits);

        // count is at most coeff_mod_count_max: fixed arrays, no allocation.
        std::array<const std::uint64_t *, coeff_mod_count_max> inputs{}, key0{}, key1{};
        for (std::size_t t = 0; t <= count; ++t)
        {
            const std::size_t index = shape.prime_of_output(t);
            for (std::size_t j = 0; j < count; ++j)
            {
                if (j == index)
                {
                    inputs[j] = target + j * n;
                }
                else
                {
                    lift_digit(shape, digits + j * n, j, index, lifted + j * n);
                    inputs[j] = lifted + j * n;
                }
            }
            key_blocks(keys, count, index, n, key0.data(), key1.data());
            inner_product_pair(
                inputs.data(), key0.data(), key1.data(), count, n, shape.key_moduli[index], sum0 + t * n, sum1 + t * n);
        }
        divide_by_special_prime(context, shape, sum0, sum1, temp, addend0, addend1, out0, out1);
    }

    std::size_t key_switch_decomposition_words(const SEALContext::ContextData &level) noexcept
    {
        const std::size_t count = level.parms().coeff_modulus().size();
        return (count + 1) * count * level.parms().poly_modulus_degree();
    }

    namespace
    {
        // Coefficients gathered at a time for a Galois image: the gathered words of count digits stay in L1
        // (about 32 KB); a power of two from 8 to 1024, at most n.
        std::size_t gather_block(std::size_t count, std::size_t n) noexcept
        {
            std::size_t block = 1024;
            while (block > 8 && block * count * sizeof(std::uint64_t) > (32u << 10))
            {
                block >>= 1;
            }
            return std::min(block, n);
        }

        void prefetch_words(const std::uint64_t *words, std::size_t count) noexcept
        {
            const char *bytes = reinterpret_cast<const char *>(words);
            for (std::size_t offset = 0; offset < count * sizeof(std::uint64_t); offset += 64)
            {
                __builtin_prefetch(bytes + offset);
            }
        }

        // The words of a Galois image at [start, start + block) of every input, into gathered[j * block + k].
        // In NTT order an automorphism maps each aligned block of a power-of-two size onto an aligned block
        // (X -> X^g is affine on the bit-reversed index): the words come from one block of each input, and the
        // next blocks are fetched while this one is gathered.
        void gather_image_block(
            const std::uint64_t *const *inputs, std::size_t count, const std::uint32_t *index, std::size_t start,
            std::size_t block, std::size_t n, std::uint64_t *gathered)
        {
            if (start + block < n)
            {
                const std::size_t next = index[start + block] & ~(block - 1);
                for (std::size_t j = 0; j < count; ++j)
                {
                    prefetch_words(inputs[j] + next, block);
                }
            }
            for (std::size_t j = 0; j < count; ++j)
            {
                const std::uint64_t *input = inputs[j];
                std::uint64_t *words = gathered + j * block;
                for (std::size_t k = 0; k < block; ++k)
                {
                    words[k] = input[index[start + k]];
                }
            }
        }
    } // namespace

    void decompose_for_key_switch(
        const SEALContext &context, const SEALContext::ContextData &level, const std::uint64_t *target,
        std::uint64_t *decomposition)
    {
        const KeySwitchShape shape(context, level);
        const std::size_t n = shape.n, count = shape.count;
        std::uint64_t *digits = thread_scratch<0>(n * count);
        inverse_digits(shape, target, digits);
        for (std::size_t t = 0; t <= count; ++t)
        {
            const std::size_t index = shape.prime_of_output(t);
            std::uint64_t *blocks = decomposition + t * count * n;
            for (std::size_t j = 0; j < count; ++j)
            {
                if (j == index)
                {
                    std::copy_n(target + j * n, n, blocks + j * n);
                }
                else
                {
                    lift_digit(shape, digits + j * n, j, index, blocks + j * n);
                }
            }
        }
    }

    void switch_key_of_image(
        const SEALContext &context, const SEALContext::ContextData &level, const std::uint64_t *decomposition,
        const std::uint32_t *index, const std::vector<PublicKey> &keys, const std::uint64_t *addend0,
        const std::uint64_t *addend1, std::uint64_t *out0, std::uint64_t *out1)
    {
        const KeySwitchShape shape(context, level);
        const std::size_t n = shape.n, count = shape.count;
        const std::size_t block = gather_block(count, n);
        check_key_count(keys, count);

        // Scratch: the two outputs over count + 1 primes, one temp block, the gathered words of a block.
        std::uint64_t *sum0 = thread_scratch<0>(n * (2 * (count + 1) + 1) + count * block);
        std::uint64_t *sum1 = sum0 + n * (count + 1);
        std::uint64_t *temp = sum1 + n * (count + 1);
        std::uint64_t *gathered = temp + n;

        std::array<const std::uint64_t *, coeff_mod_count_max> parts{}, inputs{}, key0{}, key1{};
        for (std::size_t j = 0; j < count; ++j)
        {
            inputs[j] = gathered + j * block;
        }
        // Output by output, so that each key block streams through once, in order.
        for (std::size_t t = 0; t <= count; ++t)
        {
            const std::size_t prime = shape.prime_of_output(t);
            for (std::size_t j = 0; j < count; ++j)
            {
                parts[j] = decomposition + (t * count + j) * n;
            }
            key_blocks(keys, count, prime, n, key0.data(), key1.data());
            for (std::size_t start = 0; start < n; start += block)
            {
                gather_image_block(parts.data(), count, index, start, block, n, gathered);
                inner_product_pair(
                    inputs.data(), key0.data(), key1.data(), count, block, shape.key_moduli[prime],
                    sum0 + t * n + start, sum1 + t * n + start);
                for (std::size_t j = 0; j < count; ++j)
                {
                    key0[j] += block;
                    key1[j] += block;
                }
            }
        }
        divide_by_special_prime(context, shape, sum0, sum1, temp, addend0, addend1, out0, out1);
    }
} // namespace seal::util
