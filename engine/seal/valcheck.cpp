/*
 * Decides whether plaintexts, ciphertexts and keys fit a context, in three stages: metadata
 * against the level named by the parms id, buffer length against that metadata, then each residue
 * against its prime. The metadata stage finds its level through one helper, which refuses levels
 * above the first data level unless the caller allows them. The combined checks rely on
 * short-circuiting for their order, because the residue scan reads as many words as the level
 * calls for without looking at the buffer length. Key checks reuse the checks on the data they
 * wrap.
 */
#include "seal/valcheck.h"
#include "seal/galoiskeys.h"
#include "seal/kswitchkeys.h"
#include "seal/publickey.h"
#include "seal/relinkeys.h"
#include "seal/secretkey.h"
#include <algorithm>
#include <cmath>
#include <limits>

namespace seal
{
    namespace util
    {
        bool is_scale_within_bounds(double scale, const SEALContext::ContextData &context_data) noexcept
        {
            // Subnormal scales are refused too: their quotients and products lose the scale's precision.
            if (!std::isnormal(scale) || scale <= 0)
            {
                return false;
            }
            // The cast drops the fraction, so with a total of 60 bits a scale of 1.5 * 2^59 (log2
            // about 59.58) counts as 59 and passes, while 2^60 counts as 60 and fails.
            return static_cast<int>(std::log2(scale)) < context_data.total_coeff_modulus_bit_count();
        }

        bool are_same_scale(double a, double b) noexcept
        {
            // The floor of 1.0 makes the tolerance absolute for scales below one. At 1.5 * 2^40
            // neighbouring doubles lie 2^-12 apart and the tolerance is 1.5 * 2^-12, so one step
            // still compares equal and two steps do not. A NaN on either side makes the comparison
            // false.
            const double scale_factor = std::max({ std::fabs(a), std::fabs(b), 1.0 });
            return std::fabs(a - b) < std::numeric_limits<double>::epsilon() * scale_factor;
        }

        // The words run polynomial by polynomial, prime by prime, n coefficients each. The caller
        // must supply poly_count * moduli.size() * n readable words: 2 polynomials of 4096
        // coefficients over 3 primes make 24576. With no polynomials nothing is read and the
        // result is true.
        bool residues_below_moduli(
            const std::uint64_t *data, std::size_t poly_count, std::size_t n, const std::vector<Modulus> &moduli)
        {
            for (std::size_t p = 0; p < poly_count; ++p)
            {
                for (const Modulus &modulus : moduli)
                {
                    const std::uint64_t q = modulus.value();
                    for (std::size_t k = 0; k < n; ++k)
                    {
                        if (data[k] >= q)
                        {
                            return false;
                        }
                    }
                    data += n;
                }
            }
            return true;
        }
    } // namespace util

    namespace
    {
        // Gives null for unset parameters, for an id the context does not know and, unless
        // allowed, for a level above the first data level.
        std::shared_ptr<const SEALContext::ContextData> level_of(
            const parms_id_type &parms_id, const SEALContext &context, bool allow_pure_key_levels)
        {
            if (!context.parameters_set())
            {
                return nullptr;
            }
            auto context_data = context.get_context_data(parms_id);
            if (!context_data)
            {
                return nullptr;
            }
            // Chain indices fall as primes are dropped, so an index above the first data level
            // belongs to a level used for keys alone.
            if (!allow_pure_key_levels && context_data->chain_index() > context.first_context_data()->chain_index())
            {
                return nullptr;
            }
            return context_data;
        }
    } // namespace

    bool is_metadata_valid_for(const Plaintext &in, const SEALContext &context, bool allow_pure_key_levels)
    {
        if (!in.is_ntt_form())
        {
            return false;
        }
        auto context_data = level_of(in.parms_id(), context, allow_pure_key_levels);
        if (!context_data)
        {
            return false;
        }
        const auto &parms = context_data->parms();
        return in.coeff_count() == parms.poly_modulus_degree() * parms.coeff_modulus().size() &&
               util::is_scale_within_bounds(in.scale(), *context_data);
    }

    bool is_metadata_valid_for(const ConstantPlaintext &in, const SEALContext &context)
    {
        if (!in.is_ntt_form())
        {
            return false;
        }
        // Key levels are refused outright. The word count is the prime count, not multiplied by
        // the degree, as one constant needs one residue per prime.
        auto context_data = level_of(in.parms_id(), context, false);
        return context_data && in.words().size() == context_data->parms().coeff_modulus().size() &&
               util::is_scale_within_bounds(in.scale(), *context_data);
    }

    bool is_metadata_valid_for(const Ciphertext &in, const SEALContext &context, bool allow_pure_key_levels)
    {
        auto context_data = level_of(in.parms_id(), context, allow_pure_key_levels);
        if (!context_data)
        {
            return false;
        }
        const auto &parms = context_data->parms();
        if (in.poly_modulus_degree() != parms.poly_modulus_degree() ||
            in.coeff_modulus_size() != parms.coeff_modulus().size())
        {
            return false;
        }
        // An empty ciphertext passes with size 0, but it must still name a known level and match
        // its degree, prime count and scale bound.
        if ((in.size() < util::ciphertext_size_min && in.size() != 0) || in.size() > util::ciphertext_size_max)
        {
            return false;
        }
        // The NTT form is checked by the operations that need it, not here.
        return util::is_scale_within_bounds(in.scale(), *context_data);
    }

    bool is_metadata_valid_for(const SecretKey &in, const SEALContext &context)
    {
        // The key level can lie above the first data level, so the nested check must be told to
        // allow it.
        return in.parms_id() == context.key_parms_id() && is_metadata_valid_for(in.data(), context, true);
    }

    bool is_metadata_valid_for(const PublicKey &in, const SEALContext &context)
    {
        return in.parms_id() == context.key_parms_id() && in.data().size() == util::ciphertext_size_min &&
               in.data().is_ntt_form() &&
               is_metadata_valid_for(in.data(), context, true);
    }

    bool is_metadata_valid_for(const KSwitchKeys &in, const SEALContext &context)
    {
        // Unset parameters are ruled out first because first_context_data() is dereferenced right
        // after.
        if (!context.parameters_set() || in.parms_id() != context.key_parms_id())
        {
            return false;
        }
        const std::size_t decomposition_count = context.first_context_data()->parms().coeff_modulus().size();
        for (const auto &slot : in.data())
        {
            // An empty slot means no key there and is accepted. Any other slot needs one key per
            // prime of the first data level, so 3 data primes call for exactly 3 keys.
            if (!slot.empty() && slot.size() != decomposition_count)
            {
                return false;
            }
            for (const PublicKey &key : slot)
            {
                if (!is_metadata_valid_for(key, context))
                {
                    return false;
                }
            }
        }
        return true;
    }

    bool is_buffer_valid(const Plaintext &in)
    {
        return in.coeff_count() == in.dyn_array().size();
    }

    bool is_buffer_valid(const Ciphertext &in)
    {
        return in.dyn_array().size() == in.size() * in.poly_modulus_degree() * in.coeff_modulus_size();
    }

    bool is_data_valid_for(const Plaintext &in, const SEALContext &context)
    {
        auto context_data = context.get_context_data(in.parms_id());
        if (!context_data)
        {
            return false;
        }
        const auto &parms = context_data->parms();
        return util::residues_below_moduli(in.data(), 1, parms.poly_modulus_degree(), parms.coeff_modulus());
    }

    bool is_data_valid_for(const Ciphertext &in, const SEALContext &context)
    {
        auto context_data = context.get_context_data(in.parms_id());
        if (!context_data)
        {
            return false;
        }
        const auto &parms = context_data->parms();
        return util::residues_below_moduli(in.data(), in.size(), parms.poly_modulus_degree(), parms.coeff_modulus());
    }

    bool is_valid_for(const Plaintext &in, const SEALContext &context, bool allow_pure_key_levels)
    {
        return is_metadata_valid_for(in, context, allow_pure_key_levels) && is_buffer_valid(in) &&
               is_data_valid_for(in, context);
    }

    bool is_valid_for(const Ciphertext &in, const SEALContext &context, bool allow_pure_key_levels)
    {
        return is_metadata_valid_for(in, context, allow_pure_key_levels) && is_buffer_valid(in) &&
               is_data_valid_for(in, context);
    }

    bool is_valid_for(const SecretKey &in, const SEALContext &context)
    {
        return is_metadata_valid_for(in, context) && is_buffer_valid(in.data()) && is_data_valid_for(in.data(), context);
    }

    bool is_valid_for(const PublicKey &in, const SEALContext &context)
    {
        return is_metadata_valid_for(in, context) && is_buffer_valid(in.data()) && is_data_valid_for(in.data(), context);
    }

    bool is_valid_for(const KSwitchKeys &in, const SEALContext &context)
    {
        // This already covers each key's metadata, so the loops below only need buffer and
        // residues.
        if (!is_metadata_valid_for(in, context))
        {
            return false;
        }
        for (const auto &slot : in.data())
        {
            for (const PublicKey &key : slot)
            {
                if (!is_buffer_valid(key.data()) || !is_data_valid_for(key.data(), context))
                {
                    return false;
                }
            }
        }
        return true;
    }
} // namespace seal
