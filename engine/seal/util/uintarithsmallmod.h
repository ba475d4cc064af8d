/*
 * Supplies arithmetic modulo a single-word modulus: reduction, add, subtract, multiply, power and
 * inverse. General products go through a 128-bit Barrett reduction with the ratio stored in the
 * Modulus, while multiplication by a fixed operand uses a precomputed Shoup quotient and avoids
 * the wide reduction. Both estimate the quotient slightly low and repair the remainder with one
 * conditional subtraction, which the lazy variant leaves to its caller.
 */
#pragma once

#include "seal/modulus.h"
#include "seal/util/defines.h"
#include <cstdint>
#include <stdexcept>

namespace seal::util
{
    // Barrett reduction of a value below 2^127; the result is in [0, q).
    inline std::uint64_t barrett_reduce_128(uint128_t input, const Modulus &modulus) noexcept
    {
        const std::uint64_t q = modulus.value();
        const std::uint64_t r0 = modulus.const_ratio()[0];
        const std::uint64_t r1 = modulus.const_ratio()[1];
        const std::uint64_t x0 = static_cast<std::uint64_t>(input);
        const std::uint64_t x1 = static_cast<std::uint64_t>(input >> 64);
        // Upper words of x * floor(2^128 / q), the middle carries kept.
        const uint128_t mid1 = static_cast<uint128_t>(x0) * r1 + mul_hi(x0, r0);
        const uint128_t mid2 = static_cast<uint128_t>(x1) * r0 + static_cast<std::uint64_t>(mid1);
        const std::uint64_t quotient =
            x1 * r1 + static_cast<std::uint64_t>(mid1 >> 64) + static_cast<std::uint64_t>(mid2 >> 64);
        // The estimate is at most one too small, so the remainder is below 2q and one subtraction
        // is enough. Only low words are needed here, because the wrapped parts cancel in the
        // difference.
        std::uint64_t r = x0 - quotient * q;
        r -= (r >= q) ? q : 0;
        return r;
    }

    inline std::uint64_t barrett_reduce_64(std::uint64_t input, const Modulus &modulus) noexcept
    {
        const std::uint64_t q = modulus.value();
        // The high ratio word alone is enough for a 64-bit input. For input = 7 and q = 7 the
        // estimate is 0, leaving r = 7, which the subtraction below turns into 0.
        const std::uint64_t quotient = mul_hi(input, modulus.const_ratio()[1]);
        std::uint64_t r = input - quotient * q;
        r -= (r >= q) ? q : 0;
        return r;
    }

    inline std::uint64_t multiply_uint_mod(std::uint64_t a, std::uint64_t b, const Modulus &modulus) noexcept
    {
        return barrett_reduce_128(static_cast<uint128_t>(a) * b, modulus);
    }

    // Both inputs must already be below q, since at most one q is taken off.
    inline std::uint64_t add_uint_mod(std::uint64_t a, std::uint64_t b, const Modulus &modulus) noexcept
    {
        std::uint64_t sum = a + b;
        return sum - ((sum >= modulus.value()) ? modulus.value() : 0);
    }

    inline std::uint64_t sub_uint_mod(std::uint64_t a, std::uint64_t b, const Modulus &modulus) noexcept
    {
        // Adds q before subtracting b, so the result does not go below zero: 2 - 5 modulo 7 is 2 +
        // 7 - 5 = 4.
        return (a >= b) ? a - b : a + modulus.value() - b;
    }

    inline std::uint64_t negate_uint_mod(std::uint64_t a, const Modulus &modulus) noexcept
    {
        // Zero is handled apart because q - 0 would give q, which is outside [0, q).
        return a ? modulus.value() - a : 0;
    }

    // A fixed multiplicand with its Shoup quotient floor(operand * 2^64 / q).
    struct MultiplyUIntModOperand
    {
        std::uint64_t operand = 0;
        std::uint64_t quotient = 0;

        void set_quotient(const Modulus &modulus)
        {
            // An operand below q also guarantees that the quotient fits in 64 bits.
            if (operand >= modulus.value())
            {
                throw std::invalid_argument("input must be less than modulus");
            }
            quotient = static_cast<std::uint64_t>((static_cast<uint128_t>(operand) << 64) / modulus.value());
        }

        void set(std::uint64_t new_operand, const Modulus &modulus)
        {
            operand = new_operand;
            set_quotient(modulus);
        }
    };

    // Shoup multiplication with the result in [0, 2q); x may be any 64-bit value.
    inline std::uint64_t multiply_uint_mod_lazy(
        std::uint64_t x, MultiplyUIntModOperand y, std::uint64_t q) noexcept
    {
        // Both products wrap modulo 2^64, yet their difference is exact because it is below 2q.
        // With q = 7, operand 3 and x = 7, the estimate is 2 and the result 21 - 14 = 7, not 0.
        return x * y.operand - mul_hi(x, y.quotient) * q;
    }

    inline std::uint64_t multiply_uint_mod(std::uint64_t x, MultiplyUIntModOperand y, const Modulus &modulus) noexcept
    {
        const std::uint64_t q = modulus.value();
        std::uint64_t r = multiply_uint_mod_lazy(x, y, q);
        return r - ((r >= q) ? q : 0);
    }

    // Square and multiply from the lowest bit: for exponent 5, binary 101, result takes base and
    // then base^4. Exponent 0 gives 1 mod q, even for base 0.
    inline std::uint64_t exponentiate_uint_mod(
        std::uint64_t base, std::uint64_t exponent, const Modulus &modulus) noexcept
    {
        std::uint64_t result = 1 % modulus.value();
        base = barrett_reduce_64(base, modulus);
        while (exponent)
        {
            if (exponent & 1)
            {
                result = multiply_uint_mod(result, base, modulus);
            }
            base = multiply_uint_mod(base, base, modulus);
            exponent >>= 1;
        }
        return result;
    }

    // Inverse by the extended Euclidean algorithm; false when none exists.
    inline bool try_invert_uint_mod(std::uint64_t value, std::uint64_t modulus, std::uint64_t &result) noexcept
    {
        if (modulus < 2)
        {
            return false;
        }
        value %= modulus;
        if (value == 0)
        {
            return false;
        }
        // Each step keeps r0 equal to t0 * value modulo the modulus. The t values change sign,
        // hence the signed 128-bit type. For 3 modulo 7, r0 runs 7, 3, 1 and t0 runs 0, 1, -2,
        // which becomes 5; 3 * 5 = 15 is 1 modulo 7.
        __int128 r0 = modulus, r1 = value, t0 = 0, t1 = 1;
        while (r1 != 0)
        {
            const __int128 q = r0 / r1;
            const __int128 r2 = r0 - q * r1;
            r0 = r1;
            r1 = r2;
            const __int128 t2 = t0 - q * t1;
            t0 = t1;
            t1 = t2;
        }
        // r0 is now the greatest common divisor; unless it is 1 there is no inverse, and result
        // stays untouched.
        if (r0 != 1)
        {
            return false;
        }
        if (t0 < 0)
        {
            t0 += modulus;
        }
        result = static_cast<std::uint64_t>(t0);
        return true;
    }

    inline bool try_invert_uint_mod(std::uint64_t value, const Modulus &modulus, std::uint64_t &result) noexcept
    {
        return try_invert_uint_mod(value, modulus.value(), result);
    }
} // namespace seal::util
