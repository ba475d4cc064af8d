#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace seal::util
{
    // Keeps freed large buffers (polynomials of a context's levels, which the engine allocates and frees over
    // and over in a few sizes) for reuse. The system allocator would hand such buffers back to the kernel, and
    // every later allocation would fault its pages in again, which costs more than the arithmetic on them.
    // Thread-safe; at most max_retained_bytes stay in the pool, the rest goes back to the system. A fork() waits
    // until no thread holds the global pool's lock, so that the child finds the pool whole and free.
    class BufferPool
    {
    public:
        // Smaller buffers come from the system allocator directly.
        static constexpr std::size_t min_pooled_bytes = std::size_t(64) << 10;
        static constexpr std::size_t max_retained_bytes = std::size_t(512) << 20;
        // Buffers are aligned for the widest vector loads.
        static constexpr std::size_t alignment = 64;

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
        static void lock_global_for_fork() noexcept;
        static void unlock_global_after_fork() noexcept;

        std::mutex mutex_;
        std::unordered_map<std::size_t, std::vector<void *>> free_;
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
} // namespace seal::util
