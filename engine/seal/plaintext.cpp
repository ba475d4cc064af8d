/*
 * Holds the checks, comparisons and record format for a buffer of 64-bit coefficients with its
 * level id and scale. Saving hands write_members to a record helper, so the size and the bytes
 * come from one field order. Loading goes through load_with, where read_members fills a temporary,
 * testing the header against the context before it sizes a buffer; the temporary is moved into
 * this object once the helper has returned. The coefficient count is separate from the buffer's
 * capacity: scans stop at the count, while wipe covers the capacity.
 */
#include "seal/plaintext.h"
#include "seal/util/recordio.h"
#include "seal/valcheck.h"
#include <openssl/crypto.h>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace seal
{
    void Plaintext::set_zero(std::size_t start_coeff, std::size_t length)
    {
        // A zero length must leave first: with start 0 the sum below would wrap to the largest
        // size_t and throw, so set_zero() would fail on an empty plaintext.
        if (!length)
        {
            return;
        }
        if (start_coeff + length - 1 >= coeff_count_)
        {
            throw std::out_of_range("length must be non-negative and start_coeff + length - 1 must be within [0, coeff_count)");
        }
        std::fill_n(data_.begin() + start_coeff, length, pt_coeff_type(0));
    }

    // An empty plaintext gives null whatever the index, so callers have to expect null as well as
    // the exception.
    Plaintext::pt_coeff_type *Plaintext::data(std::size_t coeff_index)
    {
        if (coeff_count_ == 0)
        {
            return nullptr;
        }
        if (coeff_index >= coeff_count_)
        {
            throw std::out_of_range("coeff_index must be within [0, coeff_count)");
        }
        return data_.begin() + coeff_index;
    }

    const Plaintext::pt_coeff_type *Plaintext::data(std::size_t coeff_index) const
    {
        if (coeff_count_ == 0)
        {
            return nullptr;
        }
        if (coeff_index >= coeff_count_)
        {
            throw std::out_of_range("coeff_index must be within [0, coeff_count)");
        }
        return data_.cbegin() + coeff_index;
    }

    // Trailing zeros are ignored, so {3, 0, 0} equals {3} when id and scale agree. The scale is
    // compared exactly. Equal significant counts are tested before std::equal, which keeps its
    // reads inside the other plaintext's coefficients.
    bool Plaintext::operator==(const Plaintext &compare) const
    {
        const std::size_t sig = significant_coeff_count();
        const std::size_t sig_compare = compare.significant_coeff_count();
        return parms_id_ == compare.parms_id_ && scale_ == compare.scale_ && sig == sig_compare &&
               std::equal(data_.cbegin(), data_.cbegin() + sig, compare.data_.cbegin());
    }

    bool Plaintext::is_zero() const
    {
        return std::all_of(data_.cbegin(), data_.cbegin() + coeff_count_, [](pt_coeff_type c) { return c == 0; });
    }

    // Walks down from the top, so {5, 0, 7, 0} gives 3, where nonzero_coeff_count gives 2. All
    // zeros, or no coefficients, give 0.
    std::size_t Plaintext::significant_coeff_count() const
    {
        std::size_t count = coeff_count_;
        while (count > 0 && data_[count - 1] == 0)
        {
            --count;
        }
        return count;
    }

    std::size_t Plaintext::nonzero_coeff_count() const
    {
        return static_cast<std::size_t>(
            std::count_if(data_.cbegin(), data_.cbegin() + coeff_count_, [](pt_coeff_type c) { return c != 0; }));
    }

    // Covers the capacity rather than coeff_count_, since a lowered count can leave old
    // coefficients beyond it. Count, id and scale are kept.
    void Plaintext::wipe() noexcept
    {
        if (data_.capacity())
        {
            OPENSSL_cleanse(data_.begin(), data_.capacity() * sizeof(pt_coeff_type));
        }
    }

    // Must mirror read_members field by field. The count is written twice, in the header and at
    // the head of the nested record, and the reader rejects a record where the two differ.
    template <class Sink>
    void Plaintext::write_members(Sink &sink) const
    {
        sink.put(parms_id_.data(), sizeof(parms_id_type));
        util::put_u64(sink, coeff_count_);
        util::put_f64(sink, scale_);
        util::put_nested(sink, [&](auto &s) {
            util::put_u64(s, coeff_count_);
            util::put_words(s, data_.cbegin(), coeff_count_);
        });
    }

    // A throw can leave this object with a new buffer and count but its former id and scale, so
    // run it on a temporary, as load_with does.
    template <class Source>
    void Plaintext::read_members(Source &source, const SEALContext &context, bool check_data, bool key_level)
    {
        if (!context.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        parms_id_type parms_id;
        source.read(parms_id.data(), sizeof(parms_id));
        const std::uint64_t coeff_count = util::get_u64(source);
        const double scale = util::get_f64(source);

        const std::size_t n = context.key_context_data()->parms().poly_modulus_degree();
        std::shared_ptr<const SEALContext::ContextData> level;
        if (parms_id != parms_id_zero)
        {
            level = context.get_context_data(parms_id);
            // The level is tested first because the other conditions use it. Data levels are those
            // with a chain index no higher than the first data level's; a secret key must carry
            // exactly the key level's id.
            const bool allowed = level && (key_level ? parms_id == context.key_parms_id()
                                                     : level->chain_index() <= context.first_context_data()->chain_index());
            // NTT form needs one row of n words per prime: n = 4096 with 3 primes takes a count of
            // 12288 and no other.
            if (!allowed || coeff_count != n * level->parms().coeff_modulus().size())
            {
                throw std::logic_error("plaintext is not valid for encryption parameters");
            }
            if (!util::is_scale_within_bounds(scale, *level))
            {
                throw std::logic_error("plaintext scale is out of bounds");
            }
        }
        else if (key_level || coeff_count > n || (check_data && (coeff_count != 0 || !std::isfinite(scale))))
        {
            // Outside every level, a checked load takes only the empty plaintext, with a scale it can use.
            throw std::logic_error("plaintext is not valid for encryption parameters");
        }

        util::read_nested(source, [&] {
            if (util::get_u64(source) != coeff_count)
            {
                throw std::logic_error("plaintext is not valid for encryption parameters");
            }
            // The source is asked for 8 bytes per coefficient before the buffer is sized, so a
            // refusal costs no allocation.
            source.require(8 * coeff_count);
            data_.resize(static_cast<std::size_t>(coeff_count), false);
            coeff_count_ = static_cast<std::size_t>(coeff_count);
            if (!level)
            {
                source.read_words(data_.begin(), coeff_count_);
                return;
            }
            const auto &moduli = level->parms().coeff_modulus();
            bool below = true;
            for (std::size_t j = 0; j < moduli.size(); ++j)
            {
                // Row j starts at j * n. read_words stands left of && so that later rows are still
                // read after one has failed; swapped, a failure would skip them. An unchecked load
                // passes 0 in place of the prime.
                below = source.read_words(data_.begin() + j * n, n, check_data ? moduli[j].value() : 0) && below;
            }
            if (!below)
            {
                throw std::logic_error("plaintext data is invalid");
            }
        });
        parms_id_ = parms_id;
        scale_ = scale;
    }

    std::streamoff Plaintext::save_size(compr_mode_type compr_mode) const
    {
        return util::record_save_size([this](auto &sink) { write_members(sink); }, compr_mode);
    }

    std::streamoff Plaintext::save(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return util::save_record([this](auto &sink) { write_members(sink); }, stream, compr_mode);
    }

    std::streamoff Plaintext::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return util::save_record([this](auto &sink) { write_members(sink); }, out, size, compr_mode);
    }

    template <class LoadRecord>
    std::streamoff Plaintext::load_with(
        const SEALContext &context, bool check_data, bool key_level, bool secret, const LoadRecord &load)
    {
        // Built from this object's own pool, and declared outside the try block so that the
        // handler can still reach it to wipe it.
        Plaintext loaded(pool());
        try
        {
            const std::streamoff read =
                load([&](auto &source) { loaded.read_members(source, context, check_data, key_level); });
            *this = std::move(loaded);
            return read;
        }
        catch (...)
        {
            if (secret)
            {
                loaded.wipe();
            }
            throw;
        }
    }

    std::streamoff Plaintext::load(const SEALContext &context, std::istream &stream)
    {
        return load_with(context, true, false, false, [&](const auto &read) { return util::load_record(read, stream); });
    }

    std::streamoff Plaintext::load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_with(
            context, true, false, false, [&](const auto &read) { return util::load_record(read, in, size); });
    }

    // Without check_data the coefficients are not compared with the primes, and a plaintext
    // outside NTT form may hold up to n coefficients instead of none. The level, count and scale
    // tests for NTT form still apply.
    std::streamoff Plaintext::unsafe_load(const SEALContext &context, std::istream &stream)
    {
        return load_with(
            context, false, false, false, [&](const auto &read) { return util::load_record(read, stream); });
    }

    std::streamoff Plaintext::unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_with(
            context, false, false, false, [&](const auto &read) { return util::load_record(read, in, size); });
    }

    // Does not test that this plaintext is at the key level; load_secret enforces that when the
    // record is read back.
    std::streamoff Plaintext::save_secret(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return util::save_record([this](auto &sink) { write_members(sink); }, stream, compr_mode, true);
    }

    std::streamoff Plaintext::save_secret(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return util::save_record([this](auto &sink) { write_members(sink); }, out, size, compr_mode, true);
    }

    // With key_level set, a record carrying the zero id is refused even when check_data is false.
    std::streamoff Plaintext::load_secret(const SEALContext &context, std::istream &stream, bool check_data)
    {
        return load_with(
            context, check_data, true, true, [&](const auto &read) { return util::load_record(read, stream, true); });
    }

    std::streamoff Plaintext::load_secret(
        const SEALContext &context, const seal_byte *in, std::size_t size, bool check_data)
    {
        return load_with(context, check_data, true, true, [&](const auto &read) {
            return util::load_record(read, in, size, true);
        });
    }
} // namespace seal
