/*
 * Compile-time limits on parameters, and stateless integer helpers for wide products, exact powers
 * of two, bit reversal and bit length, which can also run at compile time.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace seal
{
    using seal_byte = std::byte;

    namespace util
    {
        constexpr std::size_t poly_mod_degree_min = 2;
        constexpr std::size_t poly_mod_degree_max = 131072;
        constexpr std::size_t coeff_mod_count_min = 1;
        constexpr std::size_t coeff_mod_count_max = 64;
        constexpr int user_mod_bit_count_min = 2;
        constexpr int user_mod_bit_count_max = 60;
        constexpr int internal_mod_bit_count_max = 61;
        constexpr std::size_t ciphertext_size_min = 2;
        constexpr std::size_t ciphertext_size_max = 16;
        constexpr std::size_t prng_seed_uint64_count = 8;
        constexpr std::size_t prng_seed_byte_count = prng_seed_uint64_count * 8;

        using uint128_t = unsigned __int128;

        // One operand is widened before the multiplication, so the full 128-bit product exists;
        // multiplied as 64-bit values it would wrap and lose the half returned here.
        inline constexpr std::uint64_t mul_hi(std::uint64_t a, std::uint64_t b) noexcept
        {
            return static_cast<std::uint64_t>((static_cast<uint128_t>(a) * b) >> 64);
        }

        inline constexpr int get_power_of_two(std::uint64_t value) noexcept
        {
            // value & (value - 1) clears the lowest set bit, so it is zero only for zero and
            // powers of two: 8 & 7 is 0, but 6 & 5 is 4. Zero needs its own test.
            if (value == 0 || (value & (value - 1)) != 0)
            {
                return -1;
            }
            int power = 0;
            while (value > 1)
            {
                value >>= 1;
                ++power;
            }
            return power;
        }

        // Bits at bit_count and above are dropped: 6 (110) over 3 bits gives 3 (011). bit_count
        // must not exceed 32, the width of the shifted value.
        inline constexpr std::uint32_t reverse_bits(std::uint32_t value, int bit_count) noexcept
        {
            std::uint32_t result = 0;
            for (int i = 0; i < bit_count; ++i)
            {
                result = (result << 1) | ((value >> i) & 1u);
            }
            return result;
        }

        // Zero gives 0; 8 gives 4.
        inline constexpr int significant_bit_count(std::uint64_t value) noexcept
        {
            int count = 0;
            while (value)
            {
                ++count;
                value >>= 1;
            }
            return count;
        }
    } // namespace util
} // namespace seal
