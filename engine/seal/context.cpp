/*
 * Builds the chain of modulus levels for a set of CKKS parameters and records whether each level
 * is usable. The constructor validates the full prime list, then drops the last prime step by
 * step, lending the key level's NTT tables and Galois tool to the lower levels, and finally links
 * the levels and files them by parms_id. Failed checks are kept as an error code on the level
 * rather than thrown, and the query methods read that code from the first data level.
 */
#include "seal/context.h"
#include <numeric>
#include <stdexcept>

namespace seal
{
    const char *EncryptionParameterQualifiers::parameter_error_name() const noexcept
    {
        switch (parameter_error)
        {
        case error_type::none:
            return "none";
        case error_type::success:
            return "success";
        case error_type::invalid_scheme:
            return "invalid_scheme";
        case error_type::invalid_coeff_modulus_size:
            return "invalid_coeff_modulus_size";
        case error_type::invalid_coeff_modulus_bit_count:
            return "invalid_coeff_modulus_bit_count";
        case error_type::invalid_coeff_modulus_no_ntt:
            return "invalid_coeff_modulus_no_ntt";
        case error_type::invalid_poly_modulus_degree:
            return "invalid_poly_modulus_degree";
        case error_type::invalid_poly_modulus_degree_non_power_of_two:
            return "invalid_poly_modulus_degree_non_power_of_two";
        case error_type::invalid_parameters_too_large:
            return "invalid_parameters_too_large";
        case error_type::invalid_parameters_insecure:
            return "invalid_parameters_insecure";
        case error_type::failed_creating_rns_base:
            return "failed_creating_rns_base";
        }
        return "invalid parameter_error";
    }

    const char *EncryptionParameterQualifiers::parameter_error_message() const noexcept
    {
        switch (parameter_error)
        {
        case error_type::none:
            return "constructed but not yet validated";
        case error_type::success:
            return "valid";
        case error_type::invalid_scheme:
            return "scheme must be CKKS";
        case error_type::invalid_coeff_modulus_size:
            return "coeff_modulus's primes' count is not bounded by SEAL_COEFF_MOD_COUNT_MIN(MAX)";
        case error_type::invalid_coeff_modulus_bit_count:
            return "coeff_modulus's primes' bit counts are not bounded by SEAL_USER_MOD_BIT_COUNT_MIN(MAX)";
        case error_type::invalid_coeff_modulus_no_ntt:
            return "coeff_modulus's primes are not congruent to 1 modulo (2 * poly_modulus_degree)";
        case error_type::invalid_poly_modulus_degree:
            return "poly_modulus_degree is not bounded by SEAL_POLY_MOD_DEGREE_MIN(MAX)";
        case error_type::invalid_poly_modulus_degree_non_power_of_two:
            return "poly_modulus_degree is not a power of two";
        case error_type::invalid_parameters_too_large:
            return "parameters are too large to fit in size_t type";
        case error_type::invalid_parameters_insecure:
            return "parameters are not compliant with HomomorphicEncryption.org security standard";
        case error_type::failed_creating_rns_base:
            return "RNSBase cannot be constructed";
        }
        return "invalid parameter_error";
    }

    namespace
    {
        using error_type = EncryptionParameterQualifiers::error_type;

        // Works on a copy, so the caller's level keeps its primes. The list must not be empty,
        // since pop_back on an empty vector is undefined; both callers test for more than one
        // prime first.
        EncryptionParameters drop_last_prime(const EncryptionParameters &parms)
        {
            EncryptionParameters next(parms);
            std::vector<Modulus> moduli = parms.coeff_modulus();
            moduli.pop_back();
            next.set_coeff_modulus(moduli);
            return next;
        }
    } // namespace

    // The first failed check sets its code and returns at once, so the order of the checks decides
    // which error is reported and later fields keep their defaults. Null shared pointers, as
    // passed for the key level, make it build its own tables and Galois tool.
    std::shared_ptr<SEALContext::ContextData> SEALContext::validate(
        const EncryptionParameters &parms, sec_level_type sec_level,
        const std::shared_ptr<const std::vector<util::NTTTables>> &shared_tables,
        const std::shared_ptr<const util::GaloisTool> &shared_galois_tool)
    {
        // ContextData's constructor is private, so make_shared could not reach it; SEALContext is
        // a friend and calls new itself.
        std::shared_ptr<ContextData> data(new ContextData(parms));
        auto &qualifiers = data->qualifiers_;
        qualifiers.parameter_error = error_type::success;

        if (parms.scheme() != scheme_type::ckks)
        {
            qualifiers.parameter_error = error_type::invalid_scheme;
            return data;
        }
        const auto &moduli = parms.coeff_modulus();
        if (moduli.size() > util::coeff_mod_count_max || moduli.size() < util::coeff_mod_count_min)
        {
            qualifiers.parameter_error = error_type::invalid_coeff_modulus_size;
            return data;
        }
        for (const Modulus &modulus : moduli)
        {
            if (modulus.bit_count() > util::user_mod_bit_count_max || modulus.bit_count() < util::user_mod_bit_count_min)
            {
                qualifiers.parameter_error = error_type::invalid_coeff_modulus_bit_count;
                return data;
            }
        }
        for (std::size_t i = 0; i < moduli.size(); ++i)
        {
            // A residue number system needs pairwise coprime moduli. A repeated prime is caught
            // here too: the gcd of q and q is q, not 1.
            for (std::size_t j = i + 1; j < moduli.size(); ++j)
            {
                if (std::gcd(moduli[i].value(), moduli[j].value()) != 1)
                {
                    qualifiers.parameter_error = error_type::failed_creating_rns_base;
                    return data;
                }
            }
        }

        const std::size_t n = parms.poly_modulus_degree();
        if (n < util::poly_mod_degree_min || n > util::poly_mod_degree_max)
        {
            qualifiers.parameter_error = error_type::invalid_poly_modulus_degree;
            return data;
        }
        // Gives the exponent, 12 for n = 4096, or a negative value when n is not a power of two.
        // The exponent later sizes the NTT tables and the Galois tool.
        const int power = util::get_power_of_two(n);
        if (power < 0)
        {
            qualifiers.parameter_error = error_type::invalid_poly_modulus_degree_non_power_of_two;
            return data;
        }

        // Product of the primes and its bit count.
        const std::size_t count = moduli.size();
        data->total_coeff_modulus_ = util::product_of_moduli(moduli);
        int bits = 0;
        // Scans down from the top word, since high words may be zero. Words {5, 0} skip index 1
        // and give 0 + 3 = 3 bits; {7, 1} stop at index 1 with 64 + 1 = 65.
        for (std::size_t i = count; i-- > 0;)
        {
            if (data->total_coeff_modulus_[i])
            {
                bits = static_cast<int>(64 * i) + util::significant_bit_count(data->total_coeff_modulus_[i]);
                break;
            }
        }
        data->total_coeff_modulus_bit_count_ = bits;

        // The limit applies to the whole product, which at the key level includes the prime that
        // the data levels drop. sec_level_type::none skips the test.
        if (sec_level != sec_level_type::none && bits > CoeffModulus::MaxBitCount(n, sec_level))
        {
            qualifiers.parameter_error = error_type::invalid_parameters_insecure;
            return data;
        }

        // A negacyclic NTT of length n needs a primitive 2n-th root of unity modulo q, which a
        // prime q has exactly when 2n divides q - 1. For n = 4096, 40961 = 5 * 8192 + 1 passes.
        const std::uint64_t two_n = 2 * static_cast<std::uint64_t>(n);
        for (const Modulus &modulus : moduli)
        {
            if (!modulus.is_prime() || (modulus.value() % two_n) != 1)
            {
                qualifiers.parameter_error = error_type::invalid_coeff_modulus_no_ntt;
                return data;
            }
        }
        // Lower levels lose primes from the end only, so table i of the key level still belongs to
        // prime i here. With three key primes and two at this level, 3 >= 2 holds and the third
        // table goes unused.
        if (shared_tables && shared_tables->size() >= count)
        {
            data->ntt_tables_ = shared_tables;
        }
        else
        {
            auto tables = std::make_shared<std::vector<util::NTTTables>>();
            tables->reserve(count);
            // A std::invalid_argument from a table becomes an error code like the checks above;
            // other exceptions, such as std::bad_alloc, pass to the caller. ntt_tables_ is set
            // after the loop, so a failure leaves it null.
            try
            {
                for (const Modulus &modulus : moduli)
                {
                    tables->emplace_back(power, modulus);
                }
            }
            catch (const std::invalid_argument &)
            {
                qualifiers.parameter_error = error_type::invalid_coeff_modulus_no_ntt;
                return data;
            }
            data->ntt_tables_ = std::move(tables);
        }
        // The Galois tool is built from the degree alone and can serve the whole chain; the RNS
        // tool is built from the primes, so each level gets its own.
        data->galois_tool_ = shared_galois_tool ? shared_galois_tool : std::make_shared<util::GaloisTool>(power);
        data->rns_tool_ = std::make_shared<util::RNSTool>(moduli);

        qualifiers.using_fft = true;
        qualifiers.using_ntt = true;
        qualifiers.using_batching = true;
        qualifiers.using_fast_plain_lift = false;
        qualifiers.using_descending_modulus_chain = true;
        // One rise between neighbours clears the flag. Equal neighbours cannot occur, because the
        // gcd test has already refused them.
        for (std::size_t i = 1; i < count; ++i)
        {
            if (moduli[i].value() > moduli[i - 1].value())
            {
                qualifiers.using_descending_modulus_chain = false;
            }
        }
        qualifiers.sec_level = sec_level;
        return data;
    }

    // Four valid primes with expansion give levels of 4, 3, 2 and 1 primes with chain indices 3,
    // 2, 1 and 0: the key level, the first data level, one between, and the last. Without
    // expansion the chain stops at 3 primes. A single prime, or a failed key level, leaves one
    // level that plays all three parts.
    SEALContext::SEALContext(const EncryptionParameters &parms, bool expand_mod_chain, sec_level_type sec_level)
    {
        auto state = std::make_shared<State>();
        state->sec_level = sec_level;

        std::vector<std::shared_ptr<ContextData>> chain;
        chain.push_back(validate(parms, sec_level, nullptr, nullptr));
        const std::shared_ptr<ContextData> key = chain.front();
        if (key->qualifiers_.parameters_set() && parms.coeff_modulus().size() > 1)
        {
            state->using_keyswitching = true;
            chain.push_back(validate(drop_last_prime(parms), sec_level, key->ntt_tables_, key->galois_tool_));
            // A level that fails validation is still appended and then ends the loop. The size
            // test keeps drop_last_prime from producing an empty list.
            while (expand_mod_chain && chain.back()->qualifiers_.parameters_set() &&
                   chain.back()->parms().coeff_modulus().size() > 1)
            {
                chain.push_back(
                    validate(drop_last_prime(chain.back()->parms()), sec_level, key->ntt_tables_, key->galois_tool_));
            }
        }

        for (std::size_t i = 0; i < chain.size(); ++i)
        {
            chain[i]->chain_index_ = chain.size() - 1 - i;
            if (i > 0)
            {
                // The upward link is weak and the downward one owns, so the two form no ownership
                // cycle that would keep the levels from being freed.
                chain[i]->prev_context_data_ = chain[i - 1];
                chain[i - 1]->next_context_data_ = chain[i];
            }
            state->context_data_map.emplace(chain[i]->parms_id(), chain[i]);
        }
        state->key_parms_id = chain.front()->parms_id();
        state->first_parms_id = chain.size() > 1 ? chain[1]->parms_id() : chain.front()->parms_id();
        state->last_parms_id = chain.back()->parms_id();
        state_ = std::move(state);
    }

    // Uses find because operator[] would insert a null entry for an unknown id, and a const map
    // does not offer it.
    std::shared_ptr<const SEALContext::ContextData> SEALContext::get_context_data(parms_id_type parms_id) const
    {
        auto found = state_->context_data_map.find(parms_id);
        return (found != state_->context_data_map.end()) ? found->second : nullptr;
    }

    std::shared_ptr<const SEALContext::ContextData> SEALContext::key_context_data() const
    {
        return get_context_data(state_->key_parms_id);
    }

    std::shared_ptr<const SEALContext::ContextData> SEALContext::first_context_data() const
    {
        return get_context_data(state_->first_parms_id);
    }

    std::shared_ptr<const SEALContext::ContextData> SEALContext::last_context_data() const
    {
        return get_context_data(state_->last_parms_id);
    }

    // Judges the first data level, not the key level. A failed key level has nothing below it and
    // is then itself the first, so its error shows here as well.
    bool SEALContext::parameters_set() const
    {
        auto first = first_context_data();
        return first && first->qualifiers().parameters_set();
    }

    const char *SEALContext::parameter_error_name() const
    {
        auto first = first_context_data();
        return first ? first->qualifiers().parameter_error_name() : "SEALContext is empty";
    }

    // Both branches return string literals, so the pointer stays valid after the context is gone.
    const char *SEALContext::parameter_error_message() const
    {
        auto first = first_context_data();
        return first ? first->qualifiers().parameter_error_message() : "SEALContext is empty";
    }
} // namespace seal
