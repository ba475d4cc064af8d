#pragma once

#include <cstddef>
#include <cstdint>

namespace seal::util
{
    // Moduli below this bound take the AVX-512 IFMA kernels: lazy values below 4q fit in 52 bits.
    constexpr std::uint64_t ifma_modulus_bound = std::uint64_t(1) << 50;

    // Whether this CPU has AVX-512F/DQ/BW/VL with IFMA.
    bool cpu_supports_ifma() noexcept;

    // Whether the vector kernels run. Starts true when the CPU supports them and the environment variable
    // VOSTRINE_ENGINE_SCALAR is unset or "0"; tests may switch it to compare both paths.
    bool vector_kernels_enabled() noexcept;

    // Turns the vector kernels on or off for the whole process; on has no effect without CPU support.
    void set_vector_kernels_enabled(bool enabled) noexcept;

    // The IFMA kernels serve a prime modulus q when they run and q is below ifma_modulus_bound.
    inline bool use_ifma(std::uint64_t q) noexcept
    {
        return q < ifma_modulus_bound && vector_kernels_enabled();
    }

    // The same for a block of n words; the element-wise kernels take multiples of 8 words.
    inline bool use_ifma(std::uint64_t q, std::size_t n) noexcept
    {
        return n % 8 == 0 && use_ifma(q);
    }

    // The add, subtract and negate kernels need no multiplier and serve any modulus.
    inline bool use_vector_add(std::size_t n) noexcept
    {
        return n % 8 == 0 && vector_kernels_enabled();
    }
} // namespace seal::util
