/*
 * Wraps a single Plaintext that holds the secret key and adds cleanup around its lifetime. The
 * accessors, parms_id and pool all forward to that Plaintext, so the class keeps no state of its
 * own beside it. Both assignments and the destructor wipe the held value before it is replaced or
 * released. Saving and loading are only declared here.
 */
#pragma once

#include "seal/plaintext.h"

namespace seal
{
    // The secret key in NTT form at the key level; wiped when overwritten or destroyed.
    class SecretKey
    {
    public:
        SecretKey() = default;

        SecretKey(const SecretKey &copy) : sk_(copy.sk_)
        {}

        SecretKey(SecretKey &&source) = default;

        SecretKey &operator=(const SecretKey &assign)
        {
            // Without this test, self-assignment would wipe the key and then copy the wiped value
            // onto itself.
            if (this != &assign)
            {
                // The wipe has to come first: once the assignment replaces or releases the old
                // buffer, its coefficients can no longer be reached.
                sk_.wipe();
                sk_ = assign.sk_;
            }
            return *this;
        }

        SecretKey &operator=(SecretKey &&assign) noexcept
        {
            if (this != &assign)
            {
                // Moving may hand over the source's buffer and drop the old one, so the old key is
                // erased while this object still owns it.
                sk_.wipe();
                sk_ = std::move(assign.sk_);
            }
            return *this;
        }

        ~SecretKey()
        {
            sk_.wipe();
        }

        Plaintext &data() noexcept
        {
            return sk_;
        }

        const Plaintext &data() const noexcept
        {
            return sk_;
        }

        parms_id_type &parms_id() noexcept
        {
            return sk_.parms_id();
        }

        const parms_id_type &parms_id() const noexcept
        {
            return sk_.parms_id();
        }

        MemoryPoolHandle pool() const noexcept
        {
            return sk_.pool();
        }

        std::streamoff save_size(compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        std::streamoff save(
            std::ostream &stream, compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        std::streamoff save(
            seal_byte *out, std::size_t size, compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        std::streamoff load(const SEALContext &context, std::istream &stream);

        std::streamoff load(const SEALContext &context, const seal_byte *in, std::size_t size);

        std::streamoff unsafe_load(const SEALContext &context, std::istream &stream);

        std::streamoff unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size);

    private:
        Plaintext sk_;
    };
} // namespace seal
