#include "seal/util/simd.h"
#include "seal/util/forksafestatic.h"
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
            static constinit ForkSafeStatic<std::atomic<bool>> enabled;
            return enabled.get([] { return cpu_supports_ifma() && !scalar_requested_by_environment(); });
        }
    } // namespace

    bool cpu_supports_ifma() noexcept
    {
#if defined(__GNUC__) && defined(__x86_64__)
        static constinit ForkSafeStatic<const bool> supported;
        return supported.get([] {
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512ifma");
        });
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
