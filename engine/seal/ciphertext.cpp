#include "seal/ciphertext.h"
#include "seal/valcheck.h"
#include <algorithm>
#include <stdexcept>

namespace seal
{
    void Ciphertext::reserve(const SEALContext &context, parms_id_type parms_id, std::size_t size_capacity)
    {
        if (!context.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        auto context_data = context.get_context_data(parms_id);
        if (!context_data)
        {
            throw std::invalid_argument("parms_id is not valid for encryption parameters");
        }
        if (size_capacity < util::ciphertext_size_min || size_capacity > util::ciphertext_size_max)
        {
            throw std::invalid_argument("invalid size_capacity");
        }
        const auto &parms = context_data->parms();
        const std::size_t n = parms.poly_modulus_degree();
        const std::size_t count = parms.coeff_modulus().size();
        if (parms_id_ != parms_id)
        {
            // Another level: the old data has no meaning there.
            data_.clear();
            size_ = 0;
        }
        parms_id_ = parms_id;
        poly_modulus_degree_ = n;
        coeff_modulus_size_ = count;
        data_.reserve(size_capacity * n * count);
    }

    void Ciphertext::reserve(std::size_t size_capacity)
    {
        if (size_capacity < util::ciphertext_size_min || size_capacity > util::ciphertext_size_max)
        {
            throw std::invalid_argument("invalid size_capacity");
        }
        data_.reserve(size_capacity * poly_modulus_degree_ * coeff_modulus_size_);
    }

    void Ciphertext::resize(const SEALContext &context, parms_id_type parms_id, std::size_t size)
    {
        if (!context.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        auto context_data = context.get_context_data(parms_id);
        if (!context_data)
        {
            throw std::invalid_argument("parms_id is not valid for encryption parameters");
        }
        if ((size < util::ciphertext_size_min && size != 0) || size > util::ciphertext_size_max)
        {
            throw std::invalid_argument("invalid size");
        }
        const auto &parms = context_data->parms();
        parms_id_ = parms_id;
        poly_modulus_degree_ = parms.poly_modulus_degree();
        coeff_modulus_size_ = parms.coeff_modulus().size();
        data_.resize(size * poly_modulus_degree_ * coeff_modulus_size_);
        size_ = size;
    }

    void Ciphertext::resize(std::size_t size)
    {
        if ((size < util::ciphertext_size_min && size != 0) || size > util::ciphertext_size_max)
        {
            throw std::invalid_argument("invalid size");
        }
        data_.resize(size * poly_modulus_degree_ * coeff_modulus_size_);
        size_ = size;
    }

    bool Ciphertext::is_transparent() const
    {
        if (data_.empty() || size_ < util::ciphertext_size_min)
        {
            return true;
        }
        const std::size_t poly_words = poly_modulus_degree_ * coeff_modulus_size_;
        return std::all_of(
            data_.cbegin() + poly_words, data_.cbegin() + size_ * poly_words, [](ct_coeff_type c) { return c == 0; });
    }

    Ciphertext::ct_coeff_type *Ciphertext::data(std::size_t poly_index)
    {
        const std::size_t poly_words = poly_modulus_degree_ * coeff_modulus_size_;
        if (poly_words == 0)
        {
            return nullptr;
        }
        if (poly_index >= size_)
        {
            throw std::out_of_range("poly_index must be within [0, size)");
        }
        return data_.begin() + poly_index * poly_words;
    }

    const Ciphertext::ct_coeff_type *Ciphertext::data(std::size_t poly_index) const
    {
        const std::size_t poly_words = poly_modulus_degree_ * coeff_modulus_size_;
        if (poly_words == 0)
        {
            return nullptr;
        }
        if (poly_index >= size_)
        {
            throw std::out_of_range("poly_index must be within [0, size)");
        }
        return data_.cbegin() + poly_index * poly_words;
    }

    void Ciphertext::write_body(util::ByteWriter &writer) const
    {
        writer.put_u64_array(parms_id_.data(), parms_id_.size());
        writer.put_u8(is_ntt_form_ ? 1 : 0);
        writer.put_u64(size_);
        writer.put_u64(poly_modulus_degree_);
        writer.put_u64(coeff_modulus_size_);
        writer.put_double(scale_);
        writer.put_u64_array(data_.cbegin(), size_ * poly_modulus_degree_ * coeff_modulus_size_);
    }

    std::size_t Ciphertext::body_size(std::size_t poly_modulus_degree, std::size_t coeff_modulus_size, std::size_t size)
    {
        // parms_id, NTT flag, size, degree, modulus count and scale, then the data.
        return sizeof(parms_id_type) + 1 + 3 * 8 + 8 + 8 * size * poly_modulus_degree * coeff_modulus_size;
    }

    std::size_t Ciphertext::max_body_size(const SEALContext &context, std::size_t max_size)
    {
        auto key = context.key_context_data();
        const std::size_t words = key->parms().poly_modulus_degree() * key->parms().coeff_modulus().size();
        return 80 + 8 * words * max_size;
    }

    void Ciphertext::read_body(util::ByteReader &reader, const SEALContext &context, bool check_data)
    {
        if (!context.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        parms_id_type parms_id;
        reader.get_u64_array(parms_id.data(), parms_id.size());
        const std::uint8_t ntt_flag = reader.get_u8();
        const std::uint64_t size = reader.get_count(util::ciphertext_size_max);
        const std::uint64_t degree = reader.get_count(util::poly_mod_degree_max);
        const std::uint64_t count = reader.get_count(util::coeff_mod_count_max);
        const double scale = reader.get_double();

        Ciphertext loaded(pool());
        if (parms_id == parms_id_zero)
        {
            // Only the empty ciphertext lives outside every level.
            if (size != 0 || degree != 0 || count != 0 || ntt_flag > 1)
            {
                throw std::logic_error("ciphertext data is invalid");
            }
            loaded.is_ntt_form_ = ntt_flag == 1;
            loaded.scale_ = scale;
            *this = std::move(loaded);
            return;
        }
        auto context_data = context.get_context_data(parms_id);
        if (!context_data)
        {
            throw std::logic_error("ciphertext is not valid for encryption parameters");
        }
        const auto &parms = context_data->parms();
        if (ntt_flag != 1 || size < util::ciphertext_size_min || degree != parms.poly_modulus_degree() ||
            count != parms.coeff_modulus().size() || !util::is_scale_within_bounds(scale, *context_data))
        {
            throw std::logic_error("ciphertext data is invalid");
        }
        loaded.resize(context, parms_id, static_cast<std::size_t>(size));
        reader.get_u64_array(loaded.data(), loaded.dyn_array().size());
        if (check_data && !util::residues_below_moduli(
                              loaded.data(), static_cast<std::size_t>(size), static_cast<std::size_t>(degree),
                              parms.coeff_modulus()))
        {
            throw std::logic_error("ciphertext data is invalid");
        }
        loaded.is_ntt_form_ = true;
        loaded.scale_ = scale;
        *this = std::move(loaded);
    }

    std::streamoff Ciphertext::save_size(compr_mode_type compr_mode) const
    {
        return util::save_object_size([this](util::ByteWriter &w) { write_body(w); }, compr_mode);
    }

    std::streamoff Ciphertext::save(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return util::save_object([this](util::ByteWriter &w) { write_body(w); }, stream, compr_mode);
    }

    std::streamoff Ciphertext::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return util::save_object([this](util::ByteWriter &w) { write_body(w); }, out, size, compr_mode);
    }

    std::streamoff Ciphertext::load(const SEALContext &context, std::istream &stream)
    {
        Ciphertext loaded(pool());
        const auto read = util::load_object(
            [&](util::ByteReader &r) { loaded.read_body(r, context, true); }, stream,
            max_body_size(context, util::ciphertext_size_max));
        *this = std::move(loaded);
        return read;
    }

    std::streamoff Ciphertext::load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        Ciphertext loaded(pool());
        const auto read = util::load_object(
            [&](util::ByteReader &r) { loaded.read_body(r, context, true); }, in, size,
            max_body_size(context, util::ciphertext_size_max));
        *this = std::move(loaded);
        return read;
    }

    std::streamoff Ciphertext::unsafe_load(const SEALContext &context, std::istream &stream)
    {
        Ciphertext loaded(pool());
        const auto read = util::load_object(
            [&](util::ByteReader &r) { loaded.read_body(r, context, false); }, stream,
            max_body_size(context, util::ciphertext_size_max));
        *this = std::move(loaded);
        return read;
    }

    std::streamoff Ciphertext::unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        Ciphertext loaded(pool());
        const auto read = util::load_object(
            [&](util::ByteReader &r) { loaded.read_body(r, context, false); }, in, size,
            max_body_size(context, util::ciphertext_size_max));
        *this = std::move(loaded);
        return read;
    }
} // namespace seal
