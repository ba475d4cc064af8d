/*
 * Chooses which family of kernels the process runs and keeps that choice in one atomic value. The
 * starting value comes from the environment and is lowered until the CPU supports it; later reads
 * go through kernel_family, and set_kernel_family replaces the value after the same CPU check. The
 * stored family is therefore one the CPU can run, and callers need not test the CPU again.
 */
#include "seal/util/simd.h"
#include "seal/util/forksafestatic.h"
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace seal::util
{
    namespace
    {
        bool cpu_supports_avx512_ifma() noexcept
        {
#if defined(__GNUC__) && defined(__x86_64__)
            // Every listed extension is required, as the family is chosen as a whole. Other
            // compilers and architectures report false and so end up on scalar code.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512ifma");
#else
            return false;
#endif
        }

        bool cpu_supports_avx2_fma() noexcept
        {
#if defined(__GNUC__) && defined(__x86_64__)
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
            return false;
#endif
        }

        // Only a missing variable, an empty one and exactly "0" count as unset; "00" or "false"
        // count as set.
        bool is_set(const char *value) noexcept
        {
            return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
        }

        // The family the environment asks for; avx512 (the most) when it asks for none.
        KernelFamily requested_family() noexcept
        {
            // Checked first, so it wins over VOSTRINE_ENGINE_KERNELS.
            if (is_set(std::getenv("VOSTRINE_ENGINE_SCALAR")))
            {
                return KernelFamily::scalar;
            }
            const char *name = std::getenv("VOSTRINE_ENGINE_KERNELS");
            for (const KernelFamily family : { KernelFamily::scalar, KernelFamily::avx2 })
            {
                // The match is exact and case-sensitive. A missing or unknown name, such as
                // "AVX2", falls through to avx512 like the name "avx512" itself.
                if (name != nullptr && std::strcmp(name, kernel_family_name(family)) == 0)
                {
                    return family;
                }
            }
            return KernelFamily::avx512;
        }

        // The requested family, or the best one below it that the CPU has.
        KernelFamily initial_family() noexcept
        {
            KernelFamily family = requested_family();
            while (!cpu_supports(family))
            {
                // Relies on the enumerators being ordered from least to most demanding. The loop
                // ends at scalar at the latest, which cpu_supports accepts.
                family = static_cast<KernelFamily>(static_cast<int>(family) - 1);
            }
            return family;
        }

        std::atomic<KernelFamily> &family_switch() noexcept
        {
            static constinit ForkSafeStatic<std::atomic<KernelFamily>> family;
            return family.get([] { return initial_family(); });
        }
    } // namespace

    bool cpu_supports(KernelFamily family) noexcept
    {
        static constinit ForkSafeStatic<const bool> avx2;
        static constinit ForkSafeStatic<const bool> avx512;
        switch (family)
        {
        case KernelFamily::avx2:
            return avx2.get(cpu_supports_avx2_fma);
        case KernelFamily::avx512:
            return avx512.get(cpu_supports_avx512_ifma);
        default:
            return true;
        }
    }

    KernelFamily kernel_family() noexcept
    {
        // Relaxed order is enough because no other data is published through this value.
        return family_switch().load(std::memory_order_relaxed);
    }

    bool set_kernel_family(KernelFamily family) noexcept
    {
        // Checked before the store, so a refused request leaves the running family as it was.
        if (!cpu_supports(family))
        {
            return false;
        }
        family_switch().store(family, std::memory_order_relaxed);
        return true;
    }

    // requested_family compares the environment against these strings, so changing one also
    // changes what the variable accepts.
    const char *kernel_family_name(KernelFamily family) noexcept
    {
        switch (family)
        {
        case KernelFamily::avx2:
            return "avx2";
        case KernelFamily::avx512:
            return "avx512";
        default:
            return "scalar";
        }
    }
} // namespace seal::util
