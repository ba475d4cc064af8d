#pragma once

#include "seal/context.h"
#include "seal/dynarray.h"
#include "seal/encryptionparams.h"
#include "seal/memorymanager.h"
#include "seal/serialization.h"
#include <cstdint>
#include <iosfwd>

namespace seal
{
    // A polynomial: in NTT form (parms_id set) it holds N words per prime of its level.
    class Plaintext
    {
    public:
        using pt_coeff_type = std::uint64_t;

        Plaintext(MemoryPoolHandle pool = MemoryManager::GetPool()) : data_(std::move(pool))
        {}

        explicit Plaintext(std::size_t coeff_count, MemoryPoolHandle pool = MemoryManager::GetPool())
            : coeff_count_(coeff_count), data_(coeff_count, std::move(pool))
        {}

        explicit Plaintext(
            std::size_t capacity, std::size_t coeff_count, MemoryPoolHandle pool = MemoryManager::GetPool())
            : coeff_count_(coeff_count), data_(capacity, coeff_count, std::move(pool))
        {}

        Plaintext(const Plaintext &copy) = default;
        Plaintext(Plaintext &&source) = default;
        Plaintext &operator=(const Plaintext &assign) = default;
        Plaintext &operator=(Plaintext &&assign) = default;

        void reserve(std::size_t capacity)
        {
            data_.reserve(capacity);
        }

        void shrink_to_fit()
        {
            data_.shrink_to_fit();
        }

        void release() noexcept
        {
            parms_id_ = parms_id_zero;
            coeff_count_ = 0;
            scale_ = 1.0;
            data_.release();
        }

        void resize(std::size_t coeff_count)
        {
            data_.resize(coeff_count);
            coeff_count_ = coeff_count;
        }

        void set_zero(std::size_t start_coeff, std::size_t length);

        void set_zero(std::size_t start_coeff)
        {
            set_zero(start_coeff, coeff_count_ > start_coeff ? coeff_count_ - start_coeff : 0);
        }

        void set_zero()
        {
            set_zero(0, coeff_count_);
        }

        const DynArray<pt_coeff_type> &dyn_array() const noexcept
        {
            return data_;
        }

        pt_coeff_type *data() noexcept
        {
            return data_.begin();
        }

        const pt_coeff_type *data() const noexcept
        {
            return data_.cbegin();
        }

        pt_coeff_type *data(std::size_t coeff_index);

        const pt_coeff_type *data(std::size_t coeff_index) const;

        const pt_coeff_type &operator[](std::size_t coeff_index) const
        {
            return data_.at(coeff_index);
        }

        pt_coeff_type &operator[](std::size_t coeff_index)
        {
            return data_.at(coeff_index);
        }

        bool operator==(const Plaintext &compare) const;

        bool operator!=(const Plaintext &compare) const
        {
            return !operator==(compare);
        }

        bool is_zero() const;

        std::size_t capacity() const noexcept
        {
            return data_.capacity();
        }

        std::size_t coeff_count() const noexcept
        {
            return coeff_count_;
        }

        std::size_t significant_coeff_count() const;

        std::size_t nonzero_coeff_count() const;

        std::streamoff save_size(compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        std::streamoff save(
            std::ostream &stream, compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        std::streamoff save(
            seal_byte *out, std::size_t size, compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        // Loads and checks the plaintext against the context; a bad input throws and changes nothing.
        std::streamoff load(const SEALContext &context, std::istream &stream);

        std::streamoff load(const SEALContext &context, const seal_byte *in, std::size_t size);

        // Loads without the data checks (sizes are still bounded).
        std::streamoff unsafe_load(const SEALContext &context, std::istream &stream);

        std::streamoff unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size);

        bool is_ntt_form() const noexcept
        {
            return parms_id_ != parms_id_zero;
        }

        parms_id_type &parms_id() noexcept
        {
            return parms_id_;
        }

        const parms_id_type &parms_id() const noexcept
        {
            return parms_id_;
        }

        double &scale() noexcept
        {
            return scale_;
        }

        const double &scale() const noexcept
        {
            return scale_;
        }

        MemoryPoolHandle pool() const noexcept
        {
            return data_.pool();
        }

        // Overwrites the data with zeros that the optimiser cannot remove.
        void wipe() noexcept;

    private:
        friend class SecretKey;

        // A secret key's record is a plaintext's at the key level.
        template <class Sink>
        void write_members(Sink &sink) const;

        // Reads into this empty plaintext: an NTT-form plaintext of the key level when key_level is set (a
        // secret key), else of a data level, or one outside the NTT domain.
        template <class Source>
        void read_members(Source &source, const SEALContext &context, bool check_data, bool key_level);

        // A secret key's record: key level only, and codec state wiped.
        std::streamoff save_secret(std::ostream &stream, compr_mode_type compr_mode) const;

        std::streamoff save_secret(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const;

        std::streamoff load_secret(const SEALContext &context, std::istream &stream, bool check_data);

        std::streamoff load_secret(const SEALContext &context, const seal_byte *in, std::size_t size, bool check_data);

        // Loads through load(read_members), which reads one record; on failure this plaintext is unchanged
        // and what was read of a secret is wiped.
        template <class LoadRecord>
        std::streamoff load_with(
            const SEALContext &context, bool check_data, bool key_level, bool secret, const LoadRecord &load);

        parms_id_type parms_id_ = parms_id_zero;
        std::size_t coeff_count_ = 0;
        double scale_ = 1.0;
        DynArray<pt_coeff_type> data_;
    };
} // namespace seal
