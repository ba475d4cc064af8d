/*
 * Wraps one ciphertext as a public key and forwards the accessors and save calls to it, so the key
 * has no state of its own beside that ciphertext. Public saves write the ciphertext as it stands,
 * while the private overloads also hand on a seed and are open to Serializable. The load functions
 * are declared here with a shared private template, load_with, that takes the record reader as a
 * parameter.
 */
#pragma once

#include "seal/ciphertext.h"

namespace seal
{
    // An encryption of zero at the key level.
    class PublicKey
    {
    public:
        PublicKey() = default;

        Ciphertext &data() noexcept
        {
            return pk_;
        }

        const Ciphertext &data() const noexcept
        {
            return pk_;
        }

        // Returns a reference into the ciphertext, so assigning to it changes the level id that
        // the ciphertext itself reports and saves.
        parms_id_type &parms_id() noexcept
        {
            return pk_.parms_id();
        }

        const parms_id_type &parms_id() const noexcept
        {
            return pk_.parms_id();
        }

        MemoryPoolHandle pool() const noexcept
        {
            return pk_.pool();
        }

        std::streamoff save_size(compr_mode_type compr_mode = Serialization::compr_mode_default) const
        {
            return pk_.save_size(compr_mode);
        }

        std::streamoff save(
            std::ostream &stream, compr_mode_type compr_mode = Serialization::compr_mode_default) const
        {
            return pk_.save(stream, compr_mode);
        }

        std::streamoff save(
            seal_byte *out, std::size_t size, compr_mode_type compr_mode = Serialization::compr_mode_default) const
        {
            return pk_.save(out, size, compr_mode);
        }

        std::streamoff load(const SEALContext &context, std::istream &stream);

        std::streamoff load(const SEALContext &context, const seal_byte *in, std::size_t size);

        std::streamoff unsafe_load(const SEALContext &context, std::istream &stream);

        std::streamoff unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size);

    private:
        // Befriends each instantiation of Serializable, which gives it the seed overloads below
        // without making them public.
        template <class>
        friend class Serializable;

        std::streamoff save_size(compr_mode_type compr_mode, const prng_seed_type *seed) const
        {
            return pk_.save_size(compr_mode, seed);
        }

        std::streamoff save(std::ostream &stream, compr_mode_type compr_mode, const prng_seed_type *seed) const
        {
            return pk_.save(stream, compr_mode, seed);
        }

        std::streamoff save(
            seal_byte *out, std::size_t size, compr_mode_type compr_mode, const prng_seed_type *seed) const
        {
            return pk_.save(out, size, compr_mode, seed);
        }

        // Unlike Plaintext's template of the same name, this one takes no key-level or secret
        // flag.
        template <class LoadRecord>
        std::streamoff load_with(const SEALContext &context, bool check_data, const LoadRecord &load);

        Ciphertext pk_;
    };
} // namespace seal
