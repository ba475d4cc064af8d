/*
 * Declares a modulus that carries its precomputed reduction data, and the helpers that choose
 * prime moduli for a polynomial degree. The value is the only independent state: bit count,
 * Barrett words and primality are derived from it when it is set, so the accessors just read
 * stored fields. Values enter through the constructor, integer assignment or a record. MaxBitCount
 * is a table lookup that can run at compile time, while Create searches for primes at run time.
 */
#pragma once

#include "seal/serialization.h"
#include "seal/util/defines.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace seal
{
    enum class sec_level_type : int
    {
        none = 0,
        tc128 = 128,
        tc192 = 192,
        tc256 = 256
    };

    // A modulus of at most 61 bits with its Barrett constant floor(2^128 / value).
    class Modulus
    {
    public:
        // Not explicit, so a plain integer converts to a Modulus wherever one is expected. Each
        // such conversion repeats the division and the primality test, and throws
        // std::invalid_argument for 1 or a value above 61 bits. The default, 0, means no modulus.
        Modulus(std::uint64_t value = 0);

        Modulus &operator=(std::uint64_t value);

        std::uint64_t value() const noexcept
        {
            return value_;
        }

        int bit_count() const noexcept
        {
            return bit_count_;
        }

        std::size_t uint64_count() const noexcept
        {
            return 1;
        }

        // Points into this object, at uint64_count() words, that is, one; the pointer is valid
        // only as long as the object.
        const std::uint64_t *data() const noexcept
        {
            return &value_;
        }

        // Words of floor(2^128 / value), low first, then the remainder.
        const std::array<std::uint64_t, 3> &const_ratio() const noexcept
        {
            return const_ratio_;
        }

        bool is_zero() const noexcept
        {
            return value_ == 0;
        }

        bool is_prime() const noexcept
        {
            return is_prime_;
        }

        std::uint64_t reduce(std::uint64_t value) const;

        // The comparisons look at the value alone, which is enough because the other fields are
        // functions of it.
        bool operator==(const Modulus &other) const noexcept
        {
            return value_ == other.value_;
        }
        bool operator!=(const Modulus &other) const noexcept
        {
            return value_ != other.value_;
        }
        bool operator<(const Modulus &other) const noexcept
        {
            return value_ < other.value_;
        }
        bool operator<=(const Modulus &other) const noexcept
        {
            return value_ <= other.value_;
        }
        bool operator>(const Modulus &other) const noexcept
        {
            return value_ > other.value_;
        }
        bool operator>=(const Modulus &other) const noexcept
        {
            return value_ >= other.value_;
        }

        std::streamoff save_size(compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        std::streamoff save(
            std::ostream &stream, compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        std::streamoff save(
            seal_byte *out, std::size_t size, compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        // A bad record throws std::logic_error and changes nothing.
        std::streamoff load(std::istream &stream);

        std::streamoff load(const seal_byte *in, std::size_t size);

        // The record's body, also nested in the parameters' record.
        template <class Sink>
        void write_members(Sink &sink) const;

        // Throws before touching this object when the value read is 1 or too wide.
        template <class Source>
        void read_members(Source &source);

    private:
        void set_value(std::uint64_t value);

        std::uint64_t value_ = 0;
        // Reading order matters to the reduction: for a value of 3 both quotient words are
        // 0x5555555555555555 and the remainder is 1.
        std::array<std::uint64_t, 3> const_ratio_{ { 0, 0, 0 } };
        int bit_count_ = 0;
        // Cached because the test costs up to twelve modular exponentiations; is_prime() only
        // returns it.
        bool is_prime_ = false;
    };

    class CoeffModulus
    {
    public:
        CoeffModulus() = delete;

        // Largest total coefficient-modulus bit count of the HomomorphicEncryption.org standard.
        static constexpr int MaxBitCount(
            std::size_t poly_modulus_degree, sec_level_type sec_level = sec_level_type::tc128) noexcept
        {
            // No security level means no practical limit, so the largest 32-bit int is returned
            // and a total compared with it passes.
            if (sec_level == sec_level_type::none)
            {
                return 0x7FFFFFFF;
            }
            constexpr std::size_t degrees[] = { 1024, 2048, 4096, 8192, 16384, 32768 };
            constexpr int tc128[] = { 27, 54, 109, 218, 438, 881 };
            constexpr int tc192[] = { 19, 37, 75, 152, 305, 611 };
            constexpr int tc256[] = { 14, 29, 58, 118, 237, 476 };
            // The tables run parallel to degrees, so an added degree needs an entry in each of
            // them and a larger loop bound. For degree 8192 at tc192, i is 3 and the result is
            // 152.
            for (std::size_t i = 0; i < 6; ++i)
            {
                if (degrees[i] == poly_modulus_degree)
                {
                    switch (sec_level)
                    {
                    case sec_level_type::tc128:
                        return tc128[i];
                    case sec_level_type::tc192:
                        return tc192[i];
                    case sec_level_type::tc256:
                        return tc256[i];
                    default:
                        return 0;
                    }
                }
            }
            // A degree outside the table gets 0, which leaves no room for any coefficient modulus
            // at that level.
            return 0;
        }

        // Returns one distinct prime per entry of bit_sizes, in the same order, each 1 modulo
        // twice the degree. Throws std::invalid_argument for a bad degree or size list, and
        // std::logic_error when a size has too few such primes.
        static std::vector<Modulus> Create(std::size_t poly_modulus_degree, std::vector<int> bit_sizes);
    };

    namespace util
    {
        bool is_prime(std::uint64_t value) noexcept;

        // Up to count primes = 1 mod factor of exactly bit_size bits, searched downward.
        std::vector<Modulus> get_primes(std::uint64_t factor, int bit_size, std::size_t count);
    } // namespace util
} // namespace seal
