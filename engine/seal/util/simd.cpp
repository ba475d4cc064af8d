#include "seal/util/simd.h"
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace seal::util
{
    namespace
    {
        bool scalar_requested_by_environment() noexcept
        {
            const char *value = std::getenv("VOSTRINE_ENGINE_SCALAR");
            return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
        }

        std::atomic<bool> &vector_switch() noexcept
        {
            static std::atomic<bool> enabled(cpu_supports_ifma() && !scalar_requested_by_environment());
            return enabled;
        }
    } // namespace

    bool cpu_supports_ifma() noexcept
    {
#if defined(__GNUC__) && defined(__x86_64__)
        static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                                      __builtin_cpu_supports("avx512ifma");
        return supported;
#else
        return false;
#endif
    }

    bool vector_kernels_enabled() noexcept
    {
        return vector_switch().load(std::memory_order_relaxed);
    }

    void set_vector_kernels_enabled(bool enabled) noexcept
    {
        vector_switch().store(enabled && cpu_supports_ifma(), std::memory_order_relaxed);
    }
} // namespace seal::util
