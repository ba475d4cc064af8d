#pragma once

#include <cstddef>
#include <cstdint>

namespace seal::util
{
    // The hand-written kernels the engine runs, one family at a time for the whole process. Each family has
    // its own kernels and leaves what they do not cover to the scalar code; all of them give the scalar
    // path's results word for word.
    enum class KernelFamily
    {
        scalar, // portable C++
        avx2,   // AVX2 + FMA, double-precision modular arithmetic (avx2.h)
        avx512  // AVX-512F/DQ/BW/VL with IFMA (ifma.h)
    };

    // Moduli below this bound take the AVX-512 IFMA kernels: lazy values below 4q fit in 52 bits.
    constexpr std::uint64_t ifma_modulus_bound = std::uint64_t(1) << 50;

    // Moduli below this bound take the AVX2 kernels: values below 4q and the halves of products are exact
    // doubles (avx2.h).
    constexpr std::uint64_t avx2_modulus_bound = std::uint64_t(1) << 50;

    // Whether this CPU can run the family (scalar always).
    bool cpu_supports(KernelFamily family) noexcept;

    // The family that runs. It starts as the best one the CPU has, or as VOSTRINE_ENGINE_KERNELS asks
    // (scalar, avx2 or avx512; a family the CPU lacks gives the best one below it); VOSTRINE_ENGINE_SCALAR
    // set to anything but "" or "0" asks for scalar.
    KernelFamily kernel_family() noexcept;

    // Switches the whole process to the family when the CPU has it and says whether it did; otherwise
    // nothing changes. Tests switch to compare the paths.
    bool set_kernel_family(KernelFamily family) noexcept;

    const char *kernel_family_name(KernelFamily family) noexcept;

    inline bool avx512_kernels() noexcept
    {
        return kernel_family() == KernelFamily::avx512;
    }

    inline bool avx2_kernels() noexcept
    {
        return kernel_family() == KernelFamily::avx2;
    }

    // The IFMA kernels serve a prime modulus q when the AVX-512 family runs and q is below ifma_modulus_bound.
    inline bool use_ifma(std::uint64_t q) noexcept
    {
        return q < ifma_modulus_bound && avx512_kernels();
    }

    // The same for a block of n words; the element-wise kernels take multiples of 8 words.
    inline bool use_ifma(std::uint64_t q, std::size_t n) noexcept
    {
        return n % 8 == 0 && use_ifma(q);
    }

    // The AVX-512 add, subtract and negate kernels need no multiplier and serve any modulus.
    inline bool use_avx512_add(std::size_t n) noexcept
    {
        return n % 8 == 0 && avx512_kernels();
    }

    // The AVX2 element-wise kernels serve blocks of a multiple of 4 words modulo q below avx2_modulus_bound
    // when the AVX2 family runs.
    inline bool use_avx2(std::uint64_t q, std::size_t n) noexcept
    {
        return n % 4 == 0 && q < avx2_modulus_bound && avx2_kernels();
    }
} // namespace seal::util
