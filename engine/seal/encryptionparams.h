/*
 * Describes a CKKS parameter set by scheme, degree and primes, and identifies it by a four-word
 * digest kept in step with them. The degree and the primes change through setters that recompute
 * the digest, or through load, which is why equality can compare digests alone. The hash
 * specialization at the end lets a digest serve as a key in the standard unordered containers.
 */
#pragma once

#include "seal/modulus.h"
#include "seal/randomgen.h"
#include "seal/serialization.h"
#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

namespace seal
{
    // The numbers are written as one byte into saved records and hashed into the digest, so
    // renumbering them would break both. The constructors accept none and ckks and refuse the
    // others.
    enum class scheme_type : std::uint8_t
    {
        none = 0x0,
        bfv = 0x1,
        ckks = 0x2,
        bgv = 0x3
    };

    using parms_id_type = std::array<std::uint64_t, 4>;

    extern const parms_id_type parms_id_zero;

    // The CKKS encryption parameters: degree, coefficient modulus and random generator.
    class EncryptionParameters
    {
    public:
        EncryptionParameters(scheme_type scheme = scheme_type::none);

        EncryptionParameters(std::uint8_t scheme);

        void set_poly_modulus_degree(std::size_t poly_modulus_degree);

        void set_coeff_modulus(const std::vector<Modulus> &coeff_modulus);

        // Leaves the digest alone: two sets that differ only in their generator compare equal.
        void set_random_generator(std::shared_ptr<UniformRandomGeneratorFactory> random_generator) noexcept
        {
            random_generator_ = std::move(random_generator);
        }

        scheme_type scheme() const noexcept
        {
            return scheme_;
        }

        std::size_t poly_modulus_degree() const noexcept
        {
            return poly_modulus_degree_;
        }

        // Refers to the internal vector, so a later set_coeff_modulus or load changes what the
        // caller sees through it.
        const std::vector<Modulus> &coeff_modulus() const noexcept
        {
            return coeff_modulus_;
        }

        std::shared_ptr<UniformRandomGeneratorFactory> random_generator() const noexcept
        {
            return random_generator_;
        }

        bool operator==(const EncryptionParameters &other) const noexcept
        {
            return parms_id_ == other.parms_id_;
        }

        bool operator!=(const EncryptionParameters &other) const noexcept
        {
            return parms_id_ != other.parms_id_;
        }

        std::streamoff save_size(compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        std::streamoff save(
            std::ostream &stream, compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        std::streamoff save(
            seal_byte *out, std::size_t size, compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        // A bad record throws std::logic_error and changes nothing; the random generator is kept.
        std::streamoff load(std::istream &stream);

        std::streamoff load(const seal_byte *in, std::size_t size);

        const parms_id_type &parms_id() const noexcept
        {
            return parms_id_;
        }

    private:
        static bool is_valid_scheme(std::uint8_t scheme) noexcept;

        void compute_parms_id();

        // The two member templates are defined in the .cpp file and can be instantiated only
        // there.
        template <class Sink>
        void write_members(Sink &sink) const;

        template <class Source>
        void read_members(Source &source);

        scheme_type scheme_;
        std::size_t poly_modulus_degree_ = 0;
        std::vector<Modulus> coeff_modulus_;
        std::shared_ptr<UniformRandomGeneratorFactory> random_generator_;
        // Digest of the scheme, the degree and the primes. Code that changes one of them must call
        // compute_parms_id afterwards, or equality and level lookups go wrong.
        parms_id_type parms_id_ = parms_id_zero;
    };
} // namespace seal

namespace std
{
    template <>
    struct hash<seal::parms_id_type>
    {
        std::size_t operator()(const seal::parms_id_type &parms_id) const noexcept
        {
            std::uint64_t result = 17;
            for (std::uint64_t word : parms_id)
            {
                // Wraps modulo 2^64, which is well defined for unsigned words. The words 1, 0, 0,
                // 0 give 17 * 31 + 1 = 528, then 16368, 507408 and 15729648.
                result = 31 * result + word;
            }
            return static_cast<std::size_t>(result);
        }
    };
} // namespace std
