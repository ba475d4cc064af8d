#include "seal/encryptionparams.h"
#include <openssl/evp.h>
#include <stdexcept>

namespace seal
{
    const parms_id_type parms_id_zero = { { 0, 0, 0, 0 } };

    EncryptionParameters::EncryptionParameters(scheme_type scheme) : scheme_(scheme)
    {
        if (!is_valid_scheme(static_cast<std::uint8_t>(scheme)))
        {
            throw std::invalid_argument("unsupported scheme");
        }
        compute_parms_id();
    }

    EncryptionParameters::EncryptionParameters(std::uint8_t scheme) : scheme_(scheme_type::none)
    {
        if (!is_valid_scheme(scheme))
        {
            throw std::invalid_argument("unsupported scheme");
        }
        scheme_ = static_cast<scheme_type>(scheme);
        compute_parms_id();
    }

    bool EncryptionParameters::is_valid_scheme(std::uint8_t scheme) noexcept
    {
        // The engine implements CKKS only.
        return scheme == static_cast<std::uint8_t>(scheme_type::none) ||
               scheme == static_cast<std::uint8_t>(scheme_type::ckks);
    }

    void EncryptionParameters::set_poly_modulus_degree(std::size_t poly_modulus_degree)
    {
        if (scheme_ == scheme_type::none && poly_modulus_degree)
        {
            throw std::logic_error("poly_modulus_degree is not supported for this scheme");
        }
        poly_modulus_degree_ = poly_modulus_degree;
        compute_parms_id();
    }

    void EncryptionParameters::set_coeff_modulus(const std::vector<Modulus> &coeff_modulus)
    {
        if (scheme_ == scheme_type::none)
        {
            if (!coeff_modulus.empty())
            {
                throw std::logic_error("coeff_modulus is not supported for this scheme");
            }
        }
        else if (coeff_modulus.size() > util::coeff_mod_count_max || coeff_modulus.size() < util::coeff_mod_count_min)
        {
            throw std::invalid_argument("coeff_modulus is invalid");
        }
        coeff_modulus_ = coeff_modulus;
        compute_parms_id();
    }

    // SHA3-256 of the scheme, degree and moduli: equal parameters share an id.
    void EncryptionParameters::compute_parms_id()
    {
        std::vector<std::uint64_t> words;
        words.reserve(3 + coeff_modulus_.size());
        words.push_back(static_cast<std::uint64_t>(scheme_));
        words.push_back(poly_modulus_degree_);
        words.push_back(coeff_modulus_.size());
        for (const Modulus &modulus : coeff_modulus_)
        {
            words.push_back(modulus.value());
        }
        unsigned char digest[32];
        unsigned int digest_size = 0;
        if (EVP_Digest(words.data(), words.size() * sizeof(std::uint64_t), digest, &digest_size, EVP_sha3_256(),
                       nullptr) != 1 ||
            digest_size != sizeof(digest))
        {
            throw std::runtime_error("failed to hash the encryption parameters");
        }
        for (std::size_t i = 0; i < 4; ++i)
        {
            std::uint64_t word = 0;
            for (int b = 7; b >= 0; --b)
            {
                word = (word << 8) | digest[8 * i + static_cast<std::size_t>(b)];
            }
            parms_id_[i] = word;
        }
        // The zero id marks plaintexts outside the NTT domain.
        if (parms_id_ == parms_id_zero)
        {
            parms_id_[0] = 1;
        }
    }

    void EncryptionParameters::write_body(util::ByteWriter &writer) const
    {
        writer.put_u8(static_cast<std::uint8_t>(scheme_));
        writer.put_u64(poly_modulus_degree_);
        writer.put_u64(coeff_modulus_.size());
        for (const Modulus &modulus : coeff_modulus_)
        {
            writer.put_u64(modulus.value());
        }
    }

    void EncryptionParameters::read_body(util::ByteReader &reader)
    {
        const std::uint8_t scheme = reader.get_u8();
        if (!is_valid_scheme(scheme))
        {
            throw std::logic_error("unsupported scheme");
        }
        const std::uint64_t degree = reader.get_count(util::poly_mod_degree_max);
        const std::uint64_t count = reader.get_count(util::coeff_mod_count_max);
        std::vector<Modulus> moduli;
        moduli.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i)
        {
            const std::uint64_t value = reader.get_u64();
            if (value == 1 || (value >> util::internal_mod_bit_count_max) != 0)
            {
                throw std::logic_error("loaded modulus is invalid");
            }
            moduli.emplace_back(value);
        }
        EncryptionParameters loaded(scheme);
        try
        {
            loaded.set_poly_modulus_degree(static_cast<std::size_t>(degree));
            loaded.set_coeff_modulus(moduli);
        }
        catch (const std::exception &)
        {
            throw std::logic_error("loaded encryption parameters are invalid");
        }
        loaded.random_generator_ = random_generator_;
        *this = std::move(loaded);
    }

    namespace
    {
        constexpr std::size_t max_parms_body = 1 + 8 + 8 + 8 * util::coeff_mod_count_max;
    }

    std::streamoff EncryptionParameters::save_size(compr_mode_type compr_mode) const
    {
        return util::save_object_size([this](util::ByteWriter &w) { write_body(w); }, compr_mode);
    }

    std::streamoff EncryptionParameters::save(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return util::save_object([this](util::ByteWriter &w) { write_body(w); }, stream, compr_mode);
    }

    std::streamoff EncryptionParameters::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return util::save_object([this](util::ByteWriter &w) { write_body(w); }, out, size, compr_mode);
    }

    std::streamoff EncryptionParameters::load(std::istream &stream)
    {
        EncryptionParameters loaded(*this);
        const auto read = util::load_object([&](util::ByteReader &r) { loaded.read_body(r); }, stream, max_parms_body);
        *this = std::move(loaded);
        return read;
    }

    std::streamoff EncryptionParameters::load(const seal_byte *in, std::size_t size)
    {
        EncryptionParameters loaded(*this);
        const auto read =
            util::load_object([&](util::ByteReader &r) { loaded.read_body(r); }, in, size, max_parms_body);
        *this = std::move(loaded);
        return read;
    }
} // namespace seal
