/*
 * Builds, checks, identifies and serializes a set of CKKS encryption parameters. The constructors
 * and the setters of degree and primes end by recomputing the BLAKE2b digest that serves as the
 * identity of the set. Saving streams the members through write_members; loading runs read_members
 * on a copy, rebuilds the set through the same constructor and setters, and replaces the object
 * once the whole record has been accepted. The random generator takes no part in the digest or in
 * the record.
 */
#include "seal/encryptionparams.h"
#include "seal/util/blake2.h"
#include "seal/util/recordio.h"
#include <cstring>
#include <stdexcept>

namespace seal
{
    // Reserved to mean that no level is named; compute_parms_id refuses to produce it.
    const parms_id_type parms_id_zero = { { 0, 0, 0, 0 } };

    EncryptionParameters::EncryptionParameters(scheme_type scheme) : scheme_(scheme)
    {
        if (!is_valid_scheme(static_cast<std::uint8_t>(scheme)))
        {
            throw std::invalid_argument("unsupported scheme");
        }
        compute_parms_id();
    }

    // Takes the raw byte, as read from a record, and checks it before the cast, so scheme_ cannot
    // end up holding an unsupported value. It starts as none until the check has passed.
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
        // Without a scheme only degree 0 is accepted. Other limits on the degree are not tested
        // here.
        if (scheme_ == scheme_type::none && poly_modulus_degree)
        {
            throw std::logic_error("poly_modulus_degree is not supported for this scheme");
        }
        poly_modulus_degree_ = poly_modulus_degree;
        compute_parms_id();
    }

    // For CKKS the number of primes must lie between the two limits, both included; for the scheme
    // none, only the empty list passes. The list is stored after the check, so a refusal leaves
    // the primes and the digest as they were.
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

    // SEAL's parms_id: BLAKE2b-256 of the scheme, the degree, the primes and the plain modulus (0 for CKKS) as
    // little-endian words.
    void EncryptionParameters::compute_parms_id()
    {
        std::vector<std::uint64_t> words;
        // Three fixed words (scheme, degree and the closing zero) and one for each prime: with 4
        // primes, 7 words or 56 bytes are hashed.
        words.reserve(3 + coeff_modulus_.size());
        words.push_back(static_cast<std::uint64_t>(scheme_));
        words.push_back(poly_modulus_degree_);
        for (const Modulus &modulus : coeff_modulus_)
        {
            words.push_back(modulus.value());
        }
        words.push_back(0);
        std::uint8_t digest[util::blake2b_256_bytes];
        util::blake2b_256(words.data(), words.size() * sizeof(std::uint64_t), digest);
        static_assert(sizeof(digest) == sizeof(parms_id_type));
        std::memcpy(parms_id_.data(), digest, sizeof(digest));
        // A digest equal to the reserved value would make a valid set look like one that names no
        // level.
        if (parms_id_ == parms_id_zero)
        {
            throw std::logic_error("parms_id cannot be zero");
        }
    }

    // The order of the fields is the record format and must match read_members: scheme byte,
    // degree, prime count, each prime as a nested record, then the plain modulus.
    template <class Sink>
    void EncryptionParameters::write_members(Sink &sink) const
    {
        util::put_u8(sink, static_cast<std::uint8_t>(scheme_));
        util::put_u64(sink, poly_modulus_degree_);
        util::put_u64(sink, coeff_modulus_.size());
        for (const Modulus &modulus : coeff_modulus_)
        {
            util::put_nested(sink, [&](auto &s) { modulus.write_members(s); });
        }
        // The plain modulus, which CKKS does not have.
        const Modulus plain_modulus;
        // Written although it carries nothing, because read_members expects one more nested
        // modulus after the primes and insists that it is zero.
        util::put_nested(sink, [&](auto &s) { plain_modulus.write_members(s); });
    }

    template <class Source>
    void EncryptionParameters::read_members(Source &source)
    {
        const std::uint8_t scheme = util::get_u8(source);
        if (!is_valid_scheme(scheme))
        {
            throw std::logic_error("unsupported scheme");
        }
        const std::uint64_t degree = util::get_u64(source);
        const std::uint64_t count = util::get_u64(source);
        // Bounds the count before it sizes the vector, so a damaged record cannot ask for a huge
        // allocation. A count too small for CKKS passes here and is caught by set_coeff_modulus.
        if (degree > util::poly_mod_degree_max || count > util::coeff_mod_count_max)
        {
            throw std::logic_error("loaded encryption parameters are invalid");
        }
        std::vector<Modulus> moduli(static_cast<std::size_t>(count));
        for (Modulus &modulus : moduli)
        {
            util::read_nested(source, [&] { modulus.read_members(source); });
        }
        Modulus plain_modulus;
        util::read_nested(source, [&] { plain_modulus.read_members(source); });
        if (!plain_modulus.is_zero())
        {
            throw std::logic_error("loaded encryption parameters are invalid");
        }
        EncryptionParameters loaded(scheme);
        // The setters repeat the checks that depend on the scheme and compute the digest. They may
        // throw std::invalid_argument, which derives from std::logic_error and is therefore caught
        // below and reported under the one message for bad records.
        try
        {
            loaded.set_poly_modulus_degree(static_cast<std::size_t>(degree));
            loaded.set_coeff_modulus(moduli);
        }
        catch (const std::logic_error &)
        {
            throw std::logic_error("loaded encryption parameters are invalid");
        }
        // The record holds no generator, so the current one is carried over before the whole
        // object is replaced.
        loaded.random_generator_ = random_generator_;
        *this = std::move(loaded);
    }

    // Runs the same write_members as save, so the size follows the format without a second
    // description of it.
    std::streamoff EncryptionParameters::save_size(compr_mode_type compr_mode) const
    {
        return util::record_save_size([this](auto &sink) { write_members(sink); }, compr_mode);
    }

    std::streamoff EncryptionParameters::save(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return util::save_record([this](auto &sink) { write_members(sink); }, stream, compr_mode);
    }

    std::streamoff EncryptionParameters::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return util::save_record([this](auto &sink) { write_members(sink); }, out, size, compr_mode);
    }

    std::streamoff EncryptionParameters::load(std::istream &stream)
    {
        // Parsing works on a copy, so an exception from load_record leaves this object alone. The
        // copy starts from *this because read_members takes the random generator from the object
        // it runs on.
        EncryptionParameters loaded(*this);
        const auto read = util::load_record([&](auto &source) { loaded.read_members(source); }, stream);
        *this = std::move(loaded);
        return read;
    }

    std::streamoff EncryptionParameters::load(const seal_byte *in, std::size_t size)
    {
        EncryptionParameters loaded(*this);
        const auto read = util::load_record([&](auto &source) { loaded.read_members(source); }, in, size);
        *this = std::move(loaded);
        return read;
    }
} // namespace seal
