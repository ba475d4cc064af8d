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

    std::size_t KSwitchKeys::max_body_size(const SEALContext &context)
    {
        auto key = context.key_context_data();
        const std::size_t n = key->parms().poly_modulus_degree();
        const std::size_t decomposition_count = key->parms().coeff_modulus().size();
        const std::size_t key_size = Ciphertext::max_body_size(context, util::ciphertext_size_min);
        return 48 + n * (8 + decomposition_count * key_size);
    }

    void KSwitchKeys::read_body(util::ByteReader &reader, const SEALContext &context, bool check_data)
    {
        if (!context.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        KSwitchKeys loaded;
        reader.get_u64_array(loaded.parms_id_.data(), loaded.parms_id_.size());
        if (loaded.parms_id_ != context.key_parms_id())
        {
            throw std::logic_error("key switching keys are not valid for encryption parameters");
        }
        const std::size_t n = context.key_context_data()->parms().poly_modulus_degree();
        const std::size_t decomposition_count = context.first_context_data()->parms().coeff_modulus().size();
        const std::uint64_t slot_count = reader.get_count(n);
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

    std::streamoff KSwitchKeys::load(const SEALContext &context, std::istream &stream)
    {
        KSwitchKeys loaded;
        const auto read = util::load_object(
            [&](util::ByteReader &r) { loaded.read_body(r, context, true); }, stream, max_body_size(context));
        *this = std::move(loaded);
        return read;
    }

    std::streamoff KSwitchKeys::load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        KSwitchKeys loaded;
        const auto read = util::load_object(
            [&](util::ByteReader &r) { loaded.read_body(r, context, true); }, in, size, max_body_size(context));
        *this = std::move(loaded);
        return read;
    }

    std::streamoff KSwitchKeys::unsafe_load(const SEALContext &context, std::istream &stream)
    {
        KSwitchKeys loaded;
        const auto read = util::load_object(
            [&](util::ByteReader &r) { loaded.read_body(r, context, false); }, stream, max_body_size(context));
        *this = std::move(loaded);
        return read;
    }

    std::streamoff KSwitchKeys::unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        KSwitchKeys loaded;
        const auto read = util::load_object(
            [&](util::ByteReader &r) { loaded.read_body(r, context, false); }, in, size, max_body_size(context));
        *this = std::move(loaded);
        return read;
    }
} // namespace seal
