#pragma once

#include "seal/publickey.h"
#include <vector>

namespace seal
{
    // Key-switching keys: per slot, one key-level ciphertext per prime of the first data level.
    class KSwitchKeys
    {
    public:
        KSwitchKeys() = default;
        KSwitchKeys(const KSwitchKeys &copy) = default;
        KSwitchKeys(KSwitchKeys &&source) = default;
        KSwitchKeys &operator=(const KSwitchKeys &assign) = default;
        KSwitchKeys &operator=(KSwitchKeys &&assign) = default;
        virtual ~KSwitchKeys() = default;

        // Number of non-empty slots.
        std::size_t size() const noexcept;

        std::vector<std::vector<PublicKey>> &data() noexcept
        {
            return keys_;
        }

        const std::vector<std::vector<PublicKey>> &data() const noexcept
        {
            return keys_;
        }

        std::vector<PublicKey> &data(std::size_t index);

        const std::vector<PublicKey> &data(std::size_t index) const;

        parms_id_type &parms_id() noexcept
        {
            return parms_id_;
        }

        const parms_id_type &parms_id() const noexcept
        {
            return parms_id_;
        }

        MemoryPoolHandle pool() const noexcept
        {
            return MemoryManager::GetPool();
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

    protected:
        // The most slots a record of this kind holds for the context: one per Galois element unless a kind
        // holds fewer.
        virtual std::size_t max_slot_count(const SEALContext &context) const;

    private:
        template <class>
        friend class Serializable;

        // The record's body; with seeds, one per key in slot order, every key is written in its seeded form.
        template <class Sink>
        void write_members(Sink &sink, const prng_seed_type *seeds) const;

        template <class Source>
        void read_members(Source &source, const SEALContext &context, bool check_data, std::size_t max_slots);

        std::streamoff save_size(compr_mode_type compr_mode, const prng_seed_type *seeds) const;

        std::streamoff save(std::ostream &stream, compr_mode_type compr_mode, const prng_seed_type *seeds) const;

        std::streamoff save(
            seal_byte *out, std::size_t size, compr_mode_type compr_mode, const prng_seed_type *seeds) const;

        // Loads through load(read_members), which reads one record; this object changes only once the whole
        // record is read.
        template <class LoadRecord>
        std::streamoff load_with(const SEALContext &context, bool check_data, const LoadRecord &load);

        parms_id_type parms_id_ = parms_id_zero;
        std::vector<std::vector<PublicKey>> keys_;
    };
} // namespace seal
