#include "seal/plaintext.h"
#include "seal/valcheck.h"
#include <openssl/crypto.h>
#include <algorithm>
#include <stdexcept>

namespace seal
{
    void Plaintext::set_zero(std::size_t start_coeff, std::size_t length)
    {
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

    void Plaintext::wipe() noexcept
    {
        if (data_.capacity())
        {
            OPENSSL_cleanse(data_.begin(), data_.capacity() * sizeof(pt_coeff_type));
        }
    }

    void Plaintext::write_body(util::ByteWriter &writer) const
    {
        writer.put_u64_array(parms_id_.data(), parms_id_.size());
        writer.put_u64(coeff_count_);
        writer.put_double(scale_);
        writer.put_u64_array(data_.cbegin(), coeff_count_);
    }

    std::size_t Plaintext::max_body_size(const SEALContext &context)
    {
        auto key = context.key_context_data();
        const std::size_t words = key->parms().poly_modulus_degree() * key->parms().coeff_modulus().size();
        return 48 + 8 * words;
    }

    void Plaintext::read_body(util::ByteReader &reader, const SEALContext &context, bool check_data)
    {
        if (!context.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        parms_id_type parms_id;
        reader.get_u64_array(parms_id.data(), parms_id.size());
        const std::size_t n = context.key_context_data()->parms().poly_modulus_degree();
        std::size_t expected = 0;
        std::shared_ptr<const SEALContext::ContextData> context_data;
        if (parms_id != parms_id_zero)
        {
            context_data = context.get_context_data(parms_id);
            if (!context_data)
            {
                throw std::logic_error("plaintext is not valid for encryption parameters");
            }
            expected = n * context_data->parms().coeff_modulus().size();
        }
        const std::uint64_t coeff_count = reader.get_count(context_data ? expected : n);
        if (context_data && coeff_count != expected)
        {
            throw std::logic_error("plaintext is not valid for encryption parameters");
        }
        const double scale = reader.get_double();
        if (context_data && !util::is_scale_within_bounds(scale, *context_data))
        {
            throw std::logic_error("plaintext scale is out of bounds");
        }
        Plaintext loaded(static_cast<std::size_t>(coeff_count), pool());
        reader.get_u64_array(loaded.data(), loaded.coeff_count());
        if (check_data && context_data &&
            !util::residues_below_moduli(loaded.data(), 1, n, context_data->parms().coeff_modulus()))
        {
            loaded.wipe();
            throw std::logic_error("plaintext data is invalid");
        }
        loaded.parms_id_ = parms_id;
        loaded.scale_ = scale;
        wipe();
        *this = std::move(loaded);
    }

    std::streamoff Plaintext::save_size(compr_mode_type compr_mode) const
    {
        return util::save_object_size([this](util::ByteWriter &w) { write_body(w); }, compr_mode);
    }

    std::streamoff Plaintext::save(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return util::save_object([this](util::ByteWriter &w) { write_body(w); }, stream, compr_mode);
    }

    std::streamoff Plaintext::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return util::save_object([this](util::ByteWriter &w) { write_body(w); }, out, size, compr_mode);
    }

    namespace
    {
        // The loaded data may be a secret key: wipe it when the load fails.
        template <typename Load>
        std::streamoff load_wiping_on_failure(Plaintext &target, Load &&load)
        {
            Plaintext loaded(target.pool());
            try
            {
                const std::streamoff read = load(loaded);
                target.wipe();
                target = std::move(loaded);
                return read;
            }
            catch (...)
            {
                loaded.wipe();
                throw;
            }
        }
    } // namespace

    std::streamoff Plaintext::load(const SEALContext &context, std::istream &stream)
    {
        return load_wiping_on_failure(*this, [&](Plaintext &loaded) {
            return util::load_object(
                [&](util::ByteReader &r) { loaded.read_body(r, context, true); }, stream, max_body_size(context));
        });
    }

    std::streamoff Plaintext::load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_wiping_on_failure(*this, [&](Plaintext &loaded) {
            return util::load_object(
                [&](util::ByteReader &r) { loaded.read_body(r, context, true); }, in, size, max_body_size(context));
        });
    }

    std::streamoff Plaintext::unsafe_load(const SEALContext &context, std::istream &stream)
    {
        return load_wiping_on_failure(*this, [&](Plaintext &loaded) {
            return util::load_object(
                [&](util::ByteReader &r) { loaded.read_body(r, context, false); }, stream, max_body_size(context));
        });
    }

    std::streamoff Plaintext::unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_wiping_on_failure(*this, [&](Plaintext &loaded) {
            return util::load_object(
                [&](util::ByteReader &r) { loaded.read_body(r, context, false); }, in, size, max_body_size(context));
        });
    }
} // namespace seal
