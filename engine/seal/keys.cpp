/*
 * Saves and loads secret, public and key switching keys. Each load reads into a fresh object and
 * replaces the target after the whole record has been read, so an exception on the way leaves the
 * old key in use. The load and unsafe_load forms share one path and differ in the check flag they
 * pass down. For key switching keys, write_members and read_members are a pair: a change to the
 * order or width of a field in one must be made in the other.
 */
#include "seal/kswitchkeys.h"
#include "seal/publickey.h"
#include "seal/secretkey.h"
#include "seal/util/recordio.h"
#include "seal/valcheck.h"
#include <stdexcept>

namespace seal
{
    namespace
    {
        // A public key's record is a ciphertext's of size 2 at the key level.
        template <class Source>
        void read_public_key(Source &source, const SEALContext &context, bool check_data, Ciphertext &key)
        {
            key.read_members(source, context, check_data, true);
        }
    } // namespace

    std::streamoff SecretKey::save_size(compr_mode_type compr_mode) const
    {
        return sk_.save_size(compr_mode);
    }

    std::streamoff SecretKey::save(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return sk_.save_secret(stream, compr_mode);
    }

    std::streamoff SecretKey::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return sk_.save_secret(out, size, compr_mode);
    }

    // A new key replaces this one only when the whole record is good; the old key is wiped then.
    std::streamoff SecretKey::load(const SEALContext &context, std::istream &stream)
    {
        SecretKey loaded;
        const std::streamoff read = loaded.sk_.load_secret(context, stream, true);
        *this = std::move(loaded);
        return read;
    }

    std::streamoff SecretKey::load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        SecretKey loaded;
        const std::streamoff read = loaded.sk_.load_secret(context, in, size, true);
        *this = std::move(loaded);
        return read;
    }

    // Takes the same steps as load apart from the flag given to load_secret; the old key still
    // stays until the new one has been read.
    std::streamoff SecretKey::unsafe_load(const SEALContext &context, std::istream &stream)
    {
        SecretKey loaded;
        const std::streamoff read = loaded.sk_.load_secret(context, stream, false);
        *this = std::move(loaded);
        return read;
    }

    std::streamoff SecretKey::unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        SecretKey loaded;
        const std::streamoff read = loaded.sk_.load_secret(context, in, size, false);
        *this = std::move(loaded);
        return read;
    }

    // The caller's load receives a reader callback and runs it on the source it opens. The
    // callback is generic, so one body serves both streams and buffers.
    template <class LoadRecord>
    std::streamoff PublicKey::load_with(const SEALContext &context, bool check_data, const LoadRecord &load)
    {
        // Built on the current key's pool, so the ciphertext being read allocates from the same
        // place as the one it will replace.
        Ciphertext loaded(pk_.pool());
        const std::streamoff read =
            load([&](auto &source) { read_public_key(source, context, check_data, loaded); });
        pk_ = std::move(loaded);
        return read;
    }

    std::streamoff PublicKey::load(const SEALContext &context, std::istream &stream)
    {
        return load_with(context, true, [&](const auto &read) { return util::load_record(read, stream); });
    }

    std::streamoff PublicKey::load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_with(context, true, [&](const auto &read) { return util::load_record(read, in, size); });
    }

    std::streamoff PublicKey::unsafe_load(const SEALContext &context, std::istream &stream)
    {
        return load_with(context, false, [&](const auto &read) { return util::load_record(read, stream); });
    }

    std::streamoff PublicKey::unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_with(context, false, [&](const auto &read) { return util::load_record(read, in, size); });
    }

    // Counts filled slots, not the length of keys_. Galois keys for elements 3 and 5 at n = 4096
    // have 4096 slots but a size of 2.
    std::size_t KSwitchKeys::size() const noexcept
    {
        std::size_t count = 0;
        for (const auto &slot : keys_)
        {
            count += slot.empty() ? 0 : 1;
        }
        return count;
    }

    // An index can lie past the end, or name a slot that was never filled; both count as a missing
    // key. The range test comes first, so keys_[index] is read only when it exists.
    std::vector<PublicKey> &KSwitchKeys::data(std::size_t index)
    {
        if (index >= keys_.size() || keys_[index].empty())
        {
            throw std::invalid_argument("key switching key does not exist");
        }
        return keys_[index];
    }

    // GaloisKeys::key ends here, so asking for an element without a key throws instead of
    // returning an empty vector. GaloisKeys::has_key makes the same two tests without throwing.
    const std::vector<PublicKey> &KSwitchKeys::data(std::size_t index) const
    {
        if (index >= keys_.size() || keys_[index].empty())
        {
            throw std::invalid_argument("key switching key does not exist");
        }
        return keys_[index];
    }

    // Element g has slot (g - 1) / 2, so n slots hold them all: for n = 8, elements 1 to 15 use
    // slots 0 to 7.
    std::size_t KSwitchKeys::max_slot_count(const SEALContext &context) const
    {
        // Galois elements are the odd numbers below 2n.
        return context.key_context_data()->parms().poly_modulus_degree();
    }

    // The layout is the parms id, the slot count, then for each slot its key count and that many
    // nested ciphertexts. An empty slot is written as a count of 0, because the position of a slot
    // is what ties its keys to a Galois element.
    template <class Sink>
    void KSwitchKeys::write_members(Sink &sink, const prng_seed_type *seeds) const
    {
        sink.put(parms_id_.data(), sizeof(parms_id_type));
        util::put_u64(sink, keys_.size());
        for (const auto &slot : keys_)
        {
            util::put_u64(sink, slot.size());
            for (const PublicKey &key : slot)
            {
                // One seed is used up per key, running on across slots, so the array needs as many
                // seeds as there are keys in total. With two keys each in slots 1 and 2, slot 2
                // takes seeds 2 and 3.
                const prng_seed_type *seed = seeds ? seeds++ : nullptr;
                util::put_nested(sink, [&](auto &s) { key.data().write_members(s, seed); });
            }
        }
    }

    // Each count is checked before it sizes anything, so a damaged record cannot demand storage
    // beyond the limits. Members read before a failure stay changed, which is why load_with calls
    // this on a temporary object.
    template <class Source>
    void KSwitchKeys::read_members(Source &source, const SEALContext &context, bool check_data, std::size_t max_slots)
    {
        if (!context.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        source.read(parms_id_.data(), sizeof(parms_id_type));
        if (parms_id_ != context.key_parms_id())
        {
            throw std::logic_error("key switching keys are not valid for encryption parameters");
        }
        const std::uint64_t slot_count = util::get_u64(source);
        // This bound also keeps 8 * slot_count from overflowing. At a limit of 4096 slots, at most
        // 32768 bytes are asked for below.
        if (slot_count > max_slots)
        {
            throw std::logic_error("loaded count is out of bounds");
        }
        // Every slot holds at least its key count: refused before the slots are made.
        source.require(8 * slot_count);
        const std::size_t decomposition_count = context.first_context_data()->parms().coeff_modulus().size();
        keys_.resize(static_cast<std::size_t>(slot_count));
        for (auto &slot : keys_)
        {
            const std::uint64_t key_count = util::get_u64(source);
            // A slot is empty or has one key per prime of the first data level, as
            // generate_kswitch_key makes them. With two such primes, counts 0 and 2 pass while 1
            // and 3 are refused.
            if (key_count != 0 && key_count != decomposition_count)
            {
                throw std::logic_error("key switching keys are not valid for encryption parameters");
            }
            slot.resize(static_cast<std::size_t>(key_count));
            for (PublicKey &key : slot)
            {
                util::read_nested(source, [&] { read_public_key(source, context, check_data, key.data()); });
            }
        }
    }

    // write_members advances its own copy of the seeds pointer, so every run of the callback
    // starts again at the first seed.
    std::streamoff KSwitchKeys::save_size(compr_mode_type compr_mode, const prng_seed_type *seeds) const
    {
        return util::record_save_size([&](auto &sink) { write_members(sink, seeds); }, compr_mode);
    }

    std::streamoff KSwitchKeys::save(std::ostream &stream, compr_mode_type compr_mode, const prng_seed_type *seeds) const
    {
        return util::save_record([&](auto &sink) { write_members(sink, seeds); }, stream, compr_mode);
    }

    std::streamoff KSwitchKeys::save(
        seal_byte *out, std::size_t size, compr_mode_type compr_mode, const prng_seed_type *seeds) const
    {
        return util::save_record([&](auto &sink) { write_members(sink, seeds); }, out, size, compr_mode);
    }

    // Gives the size without seeds. A buffer for a seeded save must be sized with the overload
    // that takes the same seeds.
    std::streamoff KSwitchKeys::save_size(compr_mode_type compr_mode) const
    {
        return save_size(compr_mode, nullptr);
    }

    std::streamoff KSwitchKeys::save(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return save(stream, compr_mode, nullptr);
    }

    std::streamoff KSwitchKeys::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return save(out, size, compr_mode, nullptr);
    }

    template <class LoadRecord>
    std::streamoff KSwitchKeys::load_with(const SEALContext &context, bool check_data, const LoadRecord &load)
    {
        // Read into a plain KSwitchKeys, so the bounds of this object's kind are taken here.
        KSwitchKeys loaded;
        const std::size_t max_slots = max_slot_count(context);
        const std::streamoff read =
            load([&](auto &source) { loaded.read_members(source, context, check_data, max_slots); });
        // Reached only after a complete read, so the id and the keys are replaced together or not
        // at all.
        parms_id_ = loaded.parms_id_;
        keys_ = std::move(loaded.keys_);
        return read;
    }

    std::streamoff KSwitchKeys::load(const SEALContext &context, std::istream &stream)
    {
        return load_with(context, true, [&](const auto &read) { return util::load_record(read, stream); });
    }

    std::streamoff KSwitchKeys::load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_with(context, true, [&](const auto &read) { return util::load_record(read, in, size); });
    }

    // The checks of read_members on the id and the counts still apply here; the flag only changes
    // what is passed on to each ciphertext.
    std::streamoff KSwitchKeys::unsafe_load(const SEALContext &context, std::istream &stream)
    {
        return load_with(context, false, [&](const auto &read) { return util::load_record(read, stream); });
    }

    std::streamoff KSwitchKeys::unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_with(context, false, [&](const auto &read) { return util::load_record(read, in, size); });
    }
} // namespace seal
