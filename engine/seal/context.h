/*
 * Holds the parameters of a CKKS setup as a chain of levels, each with one prime fewer than the
 * one above. A SEALContext is a thin handle: its copies share one constant state, whose map finds
 * a level by its parms_id. Each level carries its validation result, its tables and links to its
 * neighbours. Invalid parameters do not stop construction, so ask parameters_set() before using a
 * level's tables: the NTT, RNS and Galois pointers are null on a level that failed.
 */
#pragma once

#include "seal/encryptionparams.h"
#include "seal/memorymanager.h"
#include "seal/modulus.h"
#include "seal/util/galois.h"
#include "seal/util/ntt.h"
#include "seal/util/rns.h"
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace seal
{
    // What validation found out about a set of encryption parameters.
    class EncryptionParameterQualifiers
    {
    public:
        // Negative means not yet validated, zero success, positive a failure. Validation stops at
        // the first failure, so one code is enough.
        enum class error_type : int
        {
            none = -1,
            success = 0,
            invalid_scheme = 1,
            invalid_coeff_modulus_size = 2,
            invalid_coeff_modulus_bit_count = 3,
            invalid_coeff_modulus_no_ntt = 4,
            invalid_poly_modulus_degree = 5,
            invalid_poly_modulus_degree_non_power_of_two = 6,
            invalid_parameters_too_large = 7,
            invalid_parameters_insecure = 8,
            failed_creating_rns_base = 9
        };

        error_type parameter_error = error_type::none;

        const char *parameter_error_name() const noexcept;

        const char *parameter_error_message() const noexcept;

        bool parameters_set() const noexcept
        {
            return parameter_error == error_type::success;
        }

        // These flags are filled in after the last check, so a failed level keeps the defaults.
        // using_fast_plain_lift is false on a valid level too.
        bool using_fft = false;
        bool using_ntt = false;
        bool using_batching = false;
        bool using_fast_plain_lift = false;
        bool using_descending_modulus_chain = false;
        // Stored on success only; a failed level reads none here whatever was requested.
        sec_level_type sec_level = sec_level_type::none;
    };

    class SEALContext
    {
    public:
        // One level of the modulus chain with its precomputed tables.
        class ContextData
        {
            friend class SEALContext;

        public:
            ContextData(const ContextData &) = delete;
            ContextData &operator=(const ContextData &) = delete;

            const EncryptionParameters &parms() const noexcept
            {
                return parms_;
            }

            const parms_id_type &parms_id() const noexcept
            {
                return parms_.parms_id();
            }

            const EncryptionParameterQualifiers &qualifiers() const noexcept
            {
                return qualifiers_;
            }

            // Product of the level's primes, coeff_modulus().size() words, low first.
            const std::uint64_t *total_coeff_modulus() const noexcept
            {
                // The vector is empty when validation failed before the product was formed, so
                // look at qualifiers() first.
                return total_coeff_modulus_.data();
            }

            int total_coeff_modulus_bit_count() const noexcept
            {
                return total_coeff_modulus_bit_count_;
            }

            const util::RNSTool *rns_tool() const noexcept
            {
                return rns_tool_.get();
            }

            // One table per prime of the level, in order.
            const util::NTTTables *small_ntt_tables() const noexcept
            {
                // The vector may be the key level's, with more tables than this level has primes,
                // so keep the index below coeff_modulus().size().
                return ntt_tables_ ? ntt_tables_->data() : nullptr;
            }

            const util::GaloisTool *galois_tool() const noexcept
            {
                return galois_tool_.get();
            }

            std::shared_ptr<const ContextData> prev_context_data() const noexcept
            {
                // Null at the key level, and also once the level above has been destroyed because
                // nothing owns it any longer.
                return prev_context_data_.lock();
            }

            std::shared_ptr<const ContextData> next_context_data() const noexcept
            {
                // Null at the last level. Holding a level keeps the ones below it alive through
                // this pointer, but not the ones above.
                return next_context_data_;
            }

            std::size_t chain_index() const noexcept
            {
                return chain_index_;
            }

        private:
            // Stores the parameters only; the error code stays none until validate fills in the
            // rest.
            explicit ContextData(EncryptionParameters parms) : parms_(std::move(parms))
            {}

            EncryptionParameters parms_;
            EncryptionParameterQualifiers qualifiers_;
            std::vector<std::uint64_t> total_coeff_modulus_;
            int total_coeff_modulus_bit_count_ = 0;
            std::shared_ptr<const util::RNSTool> rns_tool_;
            std::shared_ptr<const std::vector<util::NTTTables>> ntt_tables_;
            std::shared_ptr<const util::GaloisTool> galois_tool_;
            std::weak_ptr<const ContextData> prev_context_data_;
            std::shared_ptr<const ContextData> next_context_data_;
            std::size_t chain_index_ = 0;
        };

        // Parameters that fail validation are not reported by an exception; the outcome is read
        // from parameters_set(). With expand_mod_chain false the chain ends at the first data
        // level.
        SEALContext(
            const EncryptionParameters &parms, bool expand_mod_chain = true,
            sec_level_type sec_level = sec_level_type::tc128);

        SEALContext(const SEALContext &copy) = default;
        // Leaves source with a null state_, which the accessors dereference, so a moved-from
        // context is fit only for assignment or destruction.
        SEALContext(SEALContext &&source) = default;
        SEALContext &operator=(const SEALContext &assign) = default;
        SEALContext &operator=(SEALContext &&assign) = default;

        // nullptr when no level has this id.
        std::shared_ptr<const ContextData> get_context_data(parms_id_type parms_id) const;

        std::shared_ptr<const ContextData> key_context_data() const;

        std::shared_ptr<const ContextData> first_context_data() const;

        std::shared_ptr<const ContextData> last_context_data() const;

        bool parameters_set() const;

        const char *parameter_error_name() const;

        const char *parameter_error_message() const;

        // The reference points into the shared state and lives as long as some copy of the context
        // holds it.
        const parms_id_type &key_parms_id() const noexcept
        {
            return state_->key_parms_id;
        }

        const parms_id_type &first_parms_id() const noexcept
        {
            return state_->first_parms_id;
        }

        const parms_id_type &last_parms_id() const noexcept
        {
            return state_->last_parms_id;
        }

        // True when the key level is valid and has at least two primes, so that its last prime can
        // be kept out of the data levels.
        bool using_keyswitching() const noexcept
        {
            return state_->using_keyswitching;
        }

    private:
        struct State
        {
            // Owns each level. The key level depends on this entry, since no other level holds an
            // owning pointer to it.
            std::unordered_map<parms_id_type, std::shared_ptr<const ContextData>> context_data_map;
            parms_id_type key_parms_id = parms_id_zero;
            parms_id_type first_parms_id = parms_id_zero;
            parms_id_type last_parms_id = parms_id_zero;
            sec_level_type sec_level = sec_level_type::tc128;
            bool using_keyswitching = false;
        };

        static std::shared_ptr<ContextData> validate(
            const EncryptionParameters &parms, sec_level_type sec_level,
            const std::shared_ptr<const std::vector<util::NTTTables>> &shared_tables,
            const std::shared_ptr<const util::GaloisTool> &shared_galois_tool);

        std::shared_ptr<const State> state_;
    };
} // namespace seal
