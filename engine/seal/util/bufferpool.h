#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SEAL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEAL_ADDRESS_SANITIZER 1
#endif
#endif

namespace seal::util
{
    // Keeps freed large buffers (polynomials of a context's levels, which the engine allocates and frees over
    // and over in a few sizes) for reuse. The system allocator would hand such buffers back to the kernel, and
    // every later allocation would fault its pages in again, which costs more than the arithmetic on them.
    //
    // A freed buffer goes back to the CPU it was allocated on, and an allocation takes one of its own CPU's
    // first: a buffer is written where it is allocated, so its lines are still in that CPU's caches. Handed to
    // a thread on another CPU, every line would move between caches as it is written again, which on some
    // machines makes an addition of ciphertexts several times slower when threads share a loop.
    //
    // Containers on a PoolAllocator (the library's simulated slot values and tensors) share the global pool.
    //
    // Thread-safe; at most max_retained_bytes stay in the pool, the rest goes back to the system. A fork() waits
    // until no thread holds the global pool's lock, so that the child finds the pool whole and free. Under
    // AddressSanitizer every buffer comes from the system and goes straight back, so that a use after free is
    // found.
    class BufferPool
    {
    public:
        // Smaller buffers come from the system allocator directly.
        static constexpr std::size_t min_pooled_bytes = std::size_t(64) << 10;
        static constexpr std::size_t max_retained_bytes = std::size_t(512) << 20;
        // Buffers are aligned for the widest vector loads.
        static constexpr std::size_t alignment = 64;
#ifdef SEAL_ADDRESS_SANITIZER
        // Under AddressSanitizer every buffer goes back to the system allocator, which poisons it: a reused
        // buffer would hide a use after free.
        static constexpr bool retains_buffers = false;
#else
        static constexpr bool retains_buffers = true;
#endif

        static BufferPool &Global();

        // Never null; throws std::bad_alloc.
        void *allocate(std::size_t bytes);

        // bytes must be the size given to allocate.
        void deallocate(void *buffer, std::size_t bytes) noexcept;

        BufferPool() = default;
        ~BufferPool();
        BufferPool(const BufferPool &) = delete;
        BufferPool &operator=(const BufferPool &) = delete;

    private:
        // The freed buffers of one size, by the CPU they were allocated on (0: unknown, then CPU n at n + 1).
        struct SizeBins
        {
            std::vector<std::vector<void *>> by_cpu;
            std::size_t count = 0;
        };

        static void lock_global_for_fork() noexcept;
        static void unlock_global_after_fork() noexcept;

        // A freed buffer of bins, of the given CPU's if it has one; null when none is left. Call locked.
        static void *take(SizeBins &bins, std::size_t cpu_bin) noexcept;

        std::mutex mutex_;
        std::unordered_map<std::size_t, SizeBins> free_;
        std::size_t retained_bytes_ = 0;
    };

    // Frees a buffer of a known size into the global pool.
    struct PooledDeleter
    {
        std::size_t bytes = 0;

        void operator()(void *buffer) const noexcept
        {
            BufferPool::Global().deallocate(buffer, bytes);
        }
    };

    // A standard allocator over the global pool, for containers whose large buffers are made and dropped over
    // and over (the slot values of a simulated ciphertext). Buffers below min_pooled_bytes come from
    // std::allocator, as a plain container's would.
    template <typename T>
    class PoolAllocator
    {
        static_assert(alignof(T) <= BufferPool::alignment);

    public:
        using value_type = T;

        PoolAllocator() noexcept = default;

        template <typename U>
        PoolAllocator(const PoolAllocator<U> &) noexcept
        {}

        T *allocate(std::size_t count)
        {
            if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
            {
                throw std::bad_array_new_length();
            }
            if (!pooled(count))
            {
                return std::allocator<T>().allocate(count);
            }
            return static_cast<T *>(BufferPool::Global().allocate(count * sizeof(T)));
        }

        void deallocate(T *buffer, std::size_t count) noexcept
        {
            if (!pooled(count))
            {
                std::allocator<T>().deallocate(buffer, count);
                return;
            }
            BufferPool::Global().deallocate(buffer, count * sizeof(T));
        }

        template <typename U>
        bool operator==(const PoolAllocator<U> &) const noexcept
        {
            return true;
        }

    private:
        static bool pooled(std::size_t count) noexcept
        {
            return count * sizeof(T) >= BufferPool::min_pooled_bytes;
        }
    };
} // namespace seal::util
