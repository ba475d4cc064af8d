#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
    // What it keeps, and for how long:
    // - A size is asked for again when it is allocated while the pool remembers a freed buffer of it (kept or
    //   given back). Buffers of such sizes are kept, at most max_retained_bytes of them: the steady state of a
    //   program that repeats its operations takes every buffer from the pool and faults no page in.
    // - Buffers of sizes not asked for again since they were freed (a tensor of a shape seen once, a dropped
    //   context's keys) are kept only up to max_one_off_bytes; the rest goes straight back to the system, so
    //   that a program on data of changing shapes does not pile up every size it drops.
    // - A kept buffer goes back to the system once it has sat unused for idle_ms, or up to reading_spacing_ms
    //   more (10 to 12.5 s): a size the program stops asking for is given back, and the pool forgets it. The
    //   pool has no thread of its own (it stays fork-safe and free of races): its own calls read its clock,
    //   every calls_per_clock_read-th call and each allocation it has no buffer for, a buffer's idle time
    //   counts from the first reading after it was freed, and it goes back at a reading. A program that stops
    //   calling the pool keeps what was kept until its next call.
    // Buffers are mapped from the kernel and unmapped when given back: glibc would keep a freed block below
    // its dynamic mmap threshold (which every mapped block it frees raises) in its heap, still resident.
    //
    // A freed buffer goes back to the CPU it was allocated on, and an allocation takes one of its own CPU's
    // first: a buffer is written where it is allocated, so its lines are still in that CPU's caches. Handed to
    // a thread on another CPU, every line would move between caches as it is written again, which on some
    // machines makes an addition of ciphertexts several times slower when threads share a loop.
    //
    // Containers on a PoolAllocator (the library's simulated slot values and tensors) share the global pool.
    //
    // Thread-safe. A fork() waits until no thread holds the global pool's lock, so that the child finds the
    // pool whole and free. Under AddressSanitizer every buffer comes from the system and goes straight back, so
    // that a use after free is found.
    class BufferPool
    {
    public:
        // Smaller buffers come from the system allocator directly.
        static constexpr std::size_t min_pooled_bytes = std::size_t(64) << 10;
        static constexpr std::size_t max_retained_bytes = std::size_t(512) << 20;
        // Of max_retained_bytes, what buffers of sizes not asked for again may hold.
        static constexpr std::size_t max_one_off_bytes = std::size_t(32) << 20;
        // A buffer given back and asked for again faults its pages in once, which costs up to 4 ms a MiB (on a
        // virtual machine): after ten seconds unused, at most 0.04% of the time it sat, a MiB (jemalloc lets
        // unused pages decay over ten seconds too). Keeping a buffer between its uses does not raise the
        // program's peak, which its uses reach anyway.
        static constexpr std::uint64_t idle_ms = 10000;
        // A clock read costs about what a kept buffer's allocation and release do (a few nanoseconds): once in 64
        // calls it adds under 1% to them.
        static constexpr std::uint64_t calls_per_clock_read = 64;
        // Buffers are aligned for the widest vector loads.
        static constexpr std::size_t alignment = 64;
#ifdef SEAL_ADDRESS_SANITIZER
        // Under AddressSanitizer every buffer goes back to the system allocator, which poisons it: a reused
        // buffer would hide a use after free.
        static constexpr bool retains_buffers = false;
#else
        static constexpr bool retains_buffers = true;
#endif

        // Milliseconds of a monotonic clock.
        using Clock = std::uint64_t (*)() noexcept;

        static BufferPool &Global();

        // Never null; throws std::bad_alloc.
        void *allocate(std::size_t bytes);

        // bytes must be the size given to allocate.
        void deallocate(void *buffer, std::size_t bytes) noexcept;

        // On the system's monotonic clock.
        BufferPool() noexcept;
        // On the given clock (tests set the time).
        explicit BufferPool(Clock clock) noexcept;
        ~BufferPool();
        BufferPool(const BufferPool &) = delete;
        BufferPool &operator=(const BufferPool &) = delete;

    private:
        // A kept buffer's block, with the pool's count of calls when it was freed.
        struct Kept
        {
            void *block;
            std::uint64_t freed_at_call;
        };

        // The kept buffers of one size, by the CPU they were allocated on (0: unknown, then CPU n at n + 1),
        // each bin in the order they were freed.
        struct SizeBins
        {
            std::vector<std::vector<Kept>> by_cpu;
            std::size_t count = 0;
            bool asked_again = false;
            // The count of calls at the last allocation or release of this size.
            std::uint64_t last_call = 0;
        };

        // A reading of the clock, and the count of calls then: every call counted before it came before it.
        struct Reading
        {
            std::uint64_t ms = 0;
            std::uint64_t calls = 0;
        };

        // An entry of free_ and its size (0 for none).
        struct RecentSize
        {
            std::size_t bytes = 0;
            SizeBins *bins = nullptr;
        };
        static constexpr std::size_t recent_slots = 16;

        // Readings a quarter of idle_ms apart: enough to look back idle_ms and more.
        static constexpr std::uint64_t reading_spacing_ms = idle_ms / 4;
        static constexpr std::size_t readings_kept = 8;

        static void lock_global_for_fork() noexcept;
        static void unlock_global_after_fork() noexcept;

        // Counts a call; true when the call is to read the clock. Call locked, as all that follow.
        bool count_call() noexcept;

        // The slot of recent_ that may hold a size.
        RecentSize &recent_slot(std::size_t bytes) noexcept;

        // The entry of a size, if the pool has one.
        SizeBins *find_bins(std::size_t bytes) noexcept;

        // The entry of a size, made if new; throws std::bad_alloc.
        SizeBins &bins_of(std::size_t bytes);

        // A kept buffer of the size, of the given CPU's if it has one; null when none is kept.
        void *take(std::size_t bytes, std::size_t cpu_bin) noexcept;

        // Keeps a freed block unless a bound refuses it.
        bool keep(void *block, std::size_t bytes, std::size_t cpu_bin) noexcept;

        // Reads the clock; returns the blocks that have sat unused for idle_ms since, linked through their
        // headers, to be given back once the lock is released (null when none).
        void *read_clock() noexcept;

        // Notes a reading, one for each reading_spacing_ms: the latest of its span.
        void note(const Reading &reading) noexcept;

        // The count of calls of the latest reading at least idle_ms before now: a block freed before it has
        // sat unused for idle_ms at least.
        std::uint64_t idle_cut(std::uint64_t now_ms) const noexcept;

        // Takes out the blocks freed before the cut and forgets sizes unused since; returns the blocks linked.
        void *take_idle(std::uint64_t cut) noexcept;

        Clock clock_;
        std::mutex mutex_;
        std::unordered_map<std::size_t, SizeBins> free_;
        // Entries of free_ found lately, by a hash of their size: a lookup in free_ costs a division, which the
        // pool's bookkeeping of each call would otherwise add to.
        std::array<RecentSize, recent_slots> recent_{};
        std::size_t retained_bytes_ = 0;
        std::size_t one_off_bytes_ = 0;
        std::uint64_t calls_ = 0;
        std::array<Reading, readings_kept> readings_{};
        std::size_t readings_noted_ = 0;
        std::uint64_t last_cut_ = 0;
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
