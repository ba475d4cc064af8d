/*
 * Builds moduli with the constants their reduction needs, finds primes for them and moves them
 * through serialized records. Construction, assignment from an integer and loading all go through
 * set_value, which checks the range and recomputes bit count, Barrett words and primality
 * together, so these stay consistent with the value. CoeffModulus::Create counts how often each
 * bit size is requested, has get_primes search once per distinct size, and deals the primes out in
 * the requested order.
 */
#include "seal/modulus.h"
#include "seal/util/recordio.h"
#include "seal/util/uintarithsmallmod.h"
#include <algorithm>
#include <map>
#include <stdexcept>

namespace seal
{
    namespace
    {
        // Square-and-multiply over the bits of exponent, lowest first: exponent 5 (binary 101)
        // multiplies in base^1 and base^4. The modulus must not be zero. Both factors are reduced
        // below 2^64 before each product, so it fits in 128 bits.
        std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) noexcept
        {
            util::uint128_t result = 1;
            util::uint128_t b = base % modulus;
            while (exponent)
            {
                if (exponent & 1)
                {
                    result = (result * b) % modulus;
                }
                b = (b * b) % modulus;
                exponent >>= 1;
            }
            return static_cast<std::uint64_t>(result);
        }
    } // namespace

    namespace util
    {
        // Deterministic Miller-Rabin: these bases decide every 64-bit value.
        bool is_prime(std::uint64_t value) noexcept
        {
            if (value < 2)
            {
                return false;
            }
            constexpr std::uint64_t bases[] = { 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37 };
            for (std::uint64_t p : bases)
            {
                // Trial division settles multiples of the bases, and the bases themselves. What
                // remains is odd and above 37, so no base is 0 modulo value in the rounds below.
                if (value % p == 0)
                {
                    return value == p;
                }
            }
            // Splits value - 1 into d * 2^r with d odd; for 41 this gives d = 5 and r = 3.
            std::uint64_t d = value - 1;
            int r = 0;
            while ((d & 1) == 0)
            {
                d >>= 1;
                ++r;
            }
            // For a prime, a^d is 1 or value - 1, or one of the next r - 1 squarings reaches value
            // - 1. With 41 and base 2, 2^5 = 32 is neither, but 32^2 = 1024 is 40 modulo 41, so
            // the round passes. One failing base proves value composite.
            for (std::uint64_t a : bases)
            {
                std::uint64_t x = pow_mod(a, d, value);
                if (x == 1 || x == value - 1)
                {
                    continue;
                }
                bool composite = true;
                for (int i = 1; i < r; ++i)
                {
                    x = static_cast<std::uint64_t>((static_cast<uint128_t>(x) * x) % value);
                    if (x == value - 1)
                    {
                        composite = false;
                        break;
                    }
                }
                if (composite)
                {
                    return false;
                }
            }
            return true;
        }

        // Returns exactly count primes in descending order, or throws. Candidates are 1 modulo
        // factor when factor divides 2^bit_size, as a small enough power of two does. With factor
        // 8 and bit_size 5 the search tries 25, then 17, and stops at 9, which is not above 16: a
        // count of 1 yields 17, a count of 2 throws.
        std::vector<Modulus> get_primes(std::uint64_t factor, int bit_size, std::size_t count)
        {
            std::vector<Modulus> primes;
            const std::uint64_t top = std::uint64_t(1) << bit_size;
            const std::uint64_t lower_bound = std::uint64_t(1) << (bit_size - 1);
            if (factor >= top)
            {
                throw std::logic_error("failed to find enough qualifying primes");
            }
            std::uint64_t value = top - factor + 1;
            while (count > 0 && value > lower_bound)
            {
                if (is_prime(value))
                {
                    primes.emplace_back(value);
                    --count;
                }
                // value is unsigned, so subtracting a larger factor would wrap around to a huge
                // candidate.
                if (value < factor)
                {
                    break;
                }
                value -= factor;
            }
            if (count > 0)
            {
                throw std::logic_error("failed to find enough qualifying primes");
            }
            return primes;
        }
    } // namespace util

    template <class Sink>
    void Modulus::write_members(Sink &sink) const
    {
        util::put_u64(sink, value_);
    }

    // The record holds the value alone; set_value derives the rest again. The range is checked
    // first so that a bad record is reported as a loading error rather than as set_value's
    // std::invalid_argument.
    template <class Source>
    void Modulus::read_members(Source &source)
    {
        const std::uint64_t value = util::get_u64(source);
        // Zero stands for no modulus.
        if (value == 1 || (value >> util::internal_mod_bit_count_max) != 0)
        {
            throw std::logic_error("loaded modulus is invalid");
        }
        set_value(value);
    }

    // The template bodies are visible only here, so other translation units link against these
    // instantiations. A new sink or source type needs its own line.
    template void Modulus::write_members(util::CountingSink &) const;
    template void Modulus::write_members(util::MemorySink &) const;
    template void Modulus::write_members(util::StagedSink &) const;
    template void Modulus::read_members(util::MemorySource &);
    template void Modulus::read_members(util::StreamSource &);
    template void Modulus::read_members(util::InflateSource &);

    std::streamoff Modulus::save_size(compr_mode_type compr_mode) const
    {
        return util::record_save_size([this](auto &sink) { write_members(sink); }, compr_mode);
    }

    std::streamoff Modulus::save(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return util::save_record([this](auto &sink) { write_members(sink); }, stream, compr_mode);
    }

    std::streamoff Modulus::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return util::save_record([this](auto &sink) { write_members(sink); }, out, size, compr_mode);
    }

    // Reads into a temporary and assigns only after load_record returns, so an exception leaves
    // this object as it was.
    std::streamoff Modulus::load(std::istream &stream)
    {
        Modulus loaded;
        const auto read = util::load_record([&](auto &source) { loaded.read_members(source); }, stream);
        *this = loaded;
        return read;
    }

    std::streamoff Modulus::load(const seal_byte *in, std::size_t size)
    {
        Modulus loaded;
        const auto read = util::load_record([&](auto &source) { loaded.read_members(source); }, in, size);
        *this = loaded;
        return read;
    }

    Modulus::Modulus(std::uint64_t value)
    {
        set_value(value);
    }

    Modulus &Modulus::operator=(std::uint64_t value)
    {
        set_value(value);
        return *this;
    }

    // Sets every field or, when it throws, none, since the range check precedes the first write.
    // Zero is accepted and clears the derived fields. One is refused: its ratio 2^128 would not
    // fit in the two quotient words.
    void Modulus::set_value(std::uint64_t value)
    {
        if (value == 0)
        {
            value_ = 0;
            bit_count_ = 0;
            const_ratio_ = { { 0, 0, 0 } };
            is_prime_ = false;
            return;
        }
        if ((value >> util::internal_mod_bit_count_max) != 0 || value == 1)
        {
            throw std::invalid_argument("value can be at most 61-bit and cannot be 1");
        }
        value_ = value;
        bit_count_ = util::significant_bit_count(value);
        // floor(2^128 / value) from floor((2^128 - 1) / value).
        const util::uint128_t all_ones = ~util::uint128_t(0);
        // 2^128 itself does not fit in 128 bits, so the division starts one lower and the missing
        // 1 is added to the remainder. For 8 the remainder 7 becomes 8, which carries into the
        // quotient (2^125) and leaves 0; for 3 the remainder 0 simply becomes 1.
        util::uint128_t quotient = all_ones / value;
        util::uint128_t remainder = all_ones % value;
        if (remainder + 1 == value)
        {
            quotient += 1;
            remainder = 0;
        }
        else
        {
            remainder += 1;
        }
        const_ratio_[0] = static_cast<std::uint64_t>(quotient);
        const_ratio_[1] = static_cast<std::uint64_t>(quotient >> 64);
        const_ratio_[2] = static_cast<std::uint64_t>(remainder);
        is_prime_ = util::is_prime(value);
    }

    // A zero modulus has all-zero Barrett words, so it is rejected before they are used.
    std::uint64_t Modulus::reduce(std::uint64_t value) const
    {
        if (value_ == 0)
        {
            throw std::logic_error("cannot reduce modulo a zero modulus");
        }
        return util::barrett_reduce_64(value, *this);
    }

    std::vector<Modulus> CoeffModulus::Create(std::size_t poly_modulus_degree, std::vector<int> bit_sizes)
    {
        if (poly_modulus_degree > util::poly_mod_degree_max || poly_modulus_degree < util::poly_mod_degree_min ||
            util::get_power_of_two(poly_modulus_degree) < 0)
        {
            throw std::invalid_argument("poly_modulus_degree is invalid");
        }
        if (bit_sizes.size() > util::coeff_mod_count_max || bit_sizes.empty())
        {
            throw std::invalid_argument("bit_sizes is invalid");
        }
        for (int size : bit_sizes)
        {
            if (size < util::user_mod_bit_count_min || size > util::user_mod_bit_count_max)
            {
                throw std::invalid_argument("bit_sizes is invalid");
            }
        }

        // Repeated sizes are counted first so that one search returns them all; a separate search
        // per entry would find the same largest prime each time.
        std::map<int, std::size_t> count_table;
        for (int size : bit_sizes)
        {
            ++count_table[size];
        }
        const std::uint64_t factor = 2 * static_cast<std::uint64_t>(poly_modulus_degree);
        std::map<int, std::vector<Modulus>> prime_table;
        for (const auto &[size, count] : count_table)
        {
            prime_table[size] = util::get_primes(factor, size, count);
        }

        // Each occurrence of a size takes the smallest remaining prime of that size.
        std::vector<Modulus> result;
        // The lists are descending, so pop_back removes the smallest. For sizes 60, 40, 60 the
        // first entry gets the smaller 60-bit prime and the last the larger.
        for (int size : bit_sizes)
        {
            auto &primes = prime_table[size];
            result.push_back(primes.back());
            primes.pop_back();
        }
        return result;
    }
} // namespace seal
