#include "seal/kswitchkeys.h"
#include "seal/publickey.h"
#include "seal/secretkey.h"
#include "seal/valcheck.h"
#include <stdexcept>

namespace seal
{
    namespace
    {
        void require_secret_key_level(const SecretKey &key, const SEALContext &context)
        {
            if (key.parms_id() != context.key_parms_id())
            {
                throw std::logic_error("secret key is not valid for encryption parameters");
            }
        }

        void require_public_key_shape(const Ciphertext &key, const SEALContext &context)
        {
            if (key.parms_id() != context.key_parms_id() || key.size() != util::ciphertext_size_min)
            {
                throw std::logic_error("public key is not valid for encryption parameters");
            }
        }

        // A key-switching key record starts with the parameters' id and the slot count.
        constexpr std::size_t kswitch_leading_size = sizeof(parms_id_type) + 8;

        std::uint64_t read_kswitch_leading_fields(
            util::ByteReader &reader, const SEALContext &context, std::size_t max_slots, parms_id_type &parms_id)
        {
            if (!context.parameters_set())
            {
                throw std::invalid_argument("encryption parameters are not set correctly");
            }
            reader.get_u64_array(parms_id.data(), parms_id.size());
            if (parms_id != context.key_parms_id())
            {
                throw std::logic_error("key switching keys are not valid for encryption parameters");
            }
            return reader.get_count(max_slots);
        }

        // A slot holds its key count and no keys or one per prime of the first data level, each shaped as a
        // public key.
        std::size_t kswitch_slot_keys_size(const SEALContext &context)
        {
            const auto &key_parms = context.key_context_data()->parms();
            const std::size_t decomposition_count = context.first_context_data()->parms().coeff_modulus().size();
            return decomposition_count * Ciphertext::body_size(key_parms.poly_modulus_degree(),
                                                               key_parms.coeff_modulus().size(),
                                                               util::ciphertext_size_min);
        }

        template <typename Loader>
        std::streamoff load_secret_key(SecretKey &target, const SEALContext &context, Loader &&load)
        {
            SecretKey loaded;
            const std::streamoff read = load(loaded.data());
            require_secret_key_level(loaded, context);
            target = std::move(loaded);
            return read;
        }

        template <typename Loader>
        std::streamoff load_public_key(Ciphertext &target, const SEALContext &context, Loader &&load)
        {
            Ciphertext loaded;
            const std::streamoff read = load(loaded);
            require_public_key_shape(loaded, context);
            target = std::move(loaded);
            return read;
        }
    } // namespace

    std::streamoff SecretKey::save_size(compr_mode_type compr_mode) const
    {
        return sk_.save_size(compr_mode);
    }

    std::streamoff SecretKey::save(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return sk_.save(stream, compr_mode);
    }

    std::streamoff SecretKey::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return sk_.save(out, size, compr_mode);
    }

    std::streamoff SecretKey::load(const SEALContext &context, std::istream &stream)
    {
        return load_secret_key(*this, context, [&](Plaintext &p) { return p.load(context, stream); });
    }

    std::streamoff SecretKey::load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_secret_key(*this, context, [&](Plaintext &p) { return p.load(context, in, size); });
    }

    std::streamoff SecretKey::unsafe_load(const SEALContext &context, std::istream &stream)
    {
        return load_secret_key(*this, context, [&](Plaintext &p) { return p.unsafe_load(context, stream); });
    }

    std::streamoff SecretKey::unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_secret_key(*this, context, [&](Plaintext &p) { return p.unsafe_load(context, in, size); });
    }

    std::streamoff PublicKey::load(const SEALContext &context, std::istream &stream)
    {
        return load_public_key(pk_, context, [&](Ciphertext &c) { return c.load(context, stream); });
    }

    std::streamoff PublicKey::load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_public_key(pk_, context, [&](Ciphertext &c) { return c.load(context, in, size); });
    }

    std::streamoff PublicKey::unsafe_load(const SEALContext &context, std::istream &stream)
    {
        return load_public_key(pk_, context, [&](Ciphertext &c) { return c.unsafe_load(context, stream); });
    }

    std::streamoff PublicKey::unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_public_key(pk_, context, [&](Ciphertext &c) { return c.unsafe_load(context, in, size); });
    }

    std::size_t KSwitchKeys::size() const noexcept
    {
        std::size_t count = 0;
        for (const auto &slot : keys_)
        {
            count += slot.empty() ? 0 : 1;
        }
        return count;
    }

    std::vector<PublicKey> &KSwitchKeys::data(std::size_t index)
    {
        if (index >= keys_.size() || keys_[index].empty())
        {
            throw std::invalid_argument("key switching key does not exist");
        }
        return keys_[index];
    }

    const std::vector<PublicKey> &KSwitchKeys::data(std::size_t index) const
    {
        if (index >= keys_.size() || keys_[index].empty())
        {
            throw std::invalid_argument("key switching key does not exist");
        }
        return keys_[index];
    }

    void KSwitchKeys::write_body(util::ByteWriter &writer) const
    {
        writer.put_u64_array(parms_id_.data(), parms_id_.size());
        writer.put_u64(keys_.size());
        for (const auto &slot : keys_)
        {
            writer.put_u64(slot.size());
            for (const PublicKey &key : slot)
            {
                key.data().write_body(writer);
            }
        }
    }

    std::size_t KSwitchKeys::max_slot_count(const SEALContext &context) const
    {
        // Galois elements are the odd numbers below 2n.
        return context.key_context_data()->parms().poly_modulus_degree();
    }

    std::size_t KSwitchKeys::max_body_size(const SEALContext &context) const
    {
        return kswitch_leading_size + max_slot_count(context) * (8 + kswitch_slot_keys_size(context));
    }

    util::LeadingFieldsCheck KSwitchKeys::leading_fields_check(const SEALContext &context) const
    {
        const std::size_t max_slots = max_slot_count(context);
        return { kswitch_leading_size, [&context, max_slots](util::ByteReader &leading, std::uint64_t body_size) {
                    parms_id_type parms_id;
                    const std::uint64_t slot_count = read_kswitch_leading_fields(leading, context, max_slots, parms_id);
                    // The rest is the slots' key counts and a whole number of full slots, at most one per slot.
                    const std::uint64_t counts_end = kswitch_leading_size + 8 * slot_count;
                    const std::uint64_t slot_keys_size = kswitch_slot_keys_size(context);
                    if (body_size < counts_end || (body_size - counts_end) % slot_keys_size != 0 ||
                        (body_size - counts_end) / slot_keys_size > slot_count)
                    {
                        throw std::logic_error("key switching keys do not match their declared size");
                    }
                } };
    }

    void KSwitchKeys::read_body(
        util::ByteReader &reader, const SEALContext &context, bool check_data, std::size_t max_slots)
    {
        KSwitchKeys loaded;
        const std::uint64_t slot_count = read_kswitch_leading_fields(reader, context, max_slots, loaded.parms_id_);
        const std::size_t decomposition_count = context.first_context_data()->parms().coeff_modulus().size();
        // Every slot needs at least its count word: refuse before allocating.
        if (slot_count > reader.remaining() / 8)
        {
            throw std::logic_error("loaded data is truncated");
        }
        loaded.keys_.resize(static_cast<std::size_t>(slot_count));
        for (auto &slot : loaded.keys_)
        {
            const std::uint64_t key_count = reader.get_count(decomposition_count);
            if (key_count != 0 && key_count != decomposition_count)
            {
                throw std::logic_error("key switching keys are not valid for encryption parameters");
            }
            slot.resize(static_cast<std::size_t>(key_count));
            for (PublicKey &key : slot)
            {
                key.data().read_body(reader, context, check_data);
                require_public_key_shape(key.data(), context);
            }
        }
        *this = std::move(loaded);
    }

    std::streamoff KSwitchKeys::save_size(compr_mode_type compr_mode) const
    {
        return util::save_object_size([this](util::ByteWriter &w) { write_body(w); }, compr_mode);
    }

    std::streamoff KSwitchKeys::save(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return util::save_object([this](util::ByteWriter &w) { write_body(w); }, stream, compr_mode);
    }

    std::streamoff KSwitchKeys::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return util::save_object([this](util::ByteWriter &w) { write_body(w); }, out, size, compr_mode);
    }

    template <typename LoadObject>
    std::streamoff KSwitchKeys::load_with(const SEALContext &context, bool check_data, LoadObject &&load_object)
    {
        // Read into a plain KSwitchKeys, so the bounds of this object's kind are taken here.
        KSwitchKeys loaded;
        const std::size_t max_slots = max_slot_count(context);
        const auto read = load_object(
            [&](util::ByteReader &r) { loaded.read_body(r, context, check_data, max_slots); },
            max_body_size(context), leading_fields_check(context));
        *this = std::move(loaded);
        return read;
    }

    std::streamoff KSwitchKeys::load(const SEALContext &context, std::istream &stream)
    {
        return load_with(context, true, [&](const auto &read_body, std::size_t max_size, const auto &leading) {
            return util::load_object(read_body, stream, max_size, leading);
        });
    }

    std::streamoff KSwitchKeys::load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_with(context, true, [&](const auto &read_body, std::size_t max_size, const auto &leading) {
            return util::load_object(read_body, in, size, max_size, leading);
        });
    }

    std::streamoff KSwitchKeys::unsafe_load(const SEALContext &context, std::istream &stream)
    {
        return load_with(context, false, [&](const auto &read_body, std::size_t max_size, const auto &leading) {
            return util::load_object(read_body, stream, max_size, leading);
        });
    }

    std::streamoff KSwitchKeys::unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_with(context, false, [&](const auto &read_body, std::size_t max_size, const auto &leading) {
            return util::load_object(read_body, in, size, max_size, leading);
        });
    }
} // namespace seal
