#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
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
    // and over in a few sizes; tensors' values) for reuse. The system allocator would hand such buffers back to
    // the kernel, and every later allocation would fault its pages in again, which costs more than the
    // arithmetic on them.
    //
    // Sizes are rounded up to classes, four to each power of two: a size in (1, 1.25], (1.25, 1.5], (1.5, 1.75]
    // or (1.75, 2] MiB gets a block of the upper end. An allocation takes a kept buffer of its class, or else
    // one of the smallest class up to twice its class's bytes that keeps one, whole: sizes that change within a
    // factor of two (tensors of changing shapes, a context's levels) share the larger buffers, where a buffer
    // cut to each size would give back pages that the next larger size faults in again. Bytes below are those
    // of the blocks; the bytes alive are those of the buffers the program holds.
    //
    // What it keeps, and for how long:
    // - Kept and alive bytes together are at most the peak of alive bytes over the last idle_ms (up to
    //   reading_spacing_ms more), kept_beyond_peak_bytes, and a headroom: what a program keeps is bounded by
    //   what it had alive, not by the sizes it has used. An allocation the pool has no buffer for first gives
    //   back kept buffers, the least recently freed first, until it fits (and takes the pages of one of them,
    //   resized, rather than map new ones); a reading of the clock gives back what no longer fits as the peak
    //   decays. An allocation that fails counts in no peak.
    // - The headroom is for steady operations whose steps need more buffers between them than that: each miss
    //   of a class whose buffer the bound sent back adds the class's bytes, up to max_headroom_bytes. It lapses
    //   once idle_ms pass with no such miss and no reading that finds kept and alive bytes beyond the peak and
    //   kept_beyond_peak_bytes. A program of changing sizes keeps its largest buffers and at most that much
    //   more, never one of each size; one that frees what it holds and makes it again keeps all of it.
    // - Within that, all kept buffers hold at most max_retained_bytes (beyond it the least recently freed go
    //   back), and those of classes not asked for again (a tensor of a shape seen once, a dropped context's
    //   keys) at most max_one_off_bytes (a freed one beyond it goes straight back to the system). A class is
    //   asked for again when it is allocated, or a kept buffer of it taken, while the pool remembers a freed
    //   buffer of it (kept or given back).
    // - A kept buffer goes back to the system once it has sat unused for idle_ms, or up to reading_spacing_ms
    //   more (10 to 12.5 s), and the pool forgets a class unused as long.
    // The pool has no thread of its own (it stays fork-safe and free of races): its own calls read its clock,
    // every calls_per_clock_read-th call and each allocation it has no buffer for. A buffer's idle time counts
    // from the first reading after it was freed; a peak until the last reading of its span is idle_ms old. A
    // program that stops calling the pool keeps what was kept until its next call.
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
    // Why a pool of its own rather than the jemalloc or mimalloc that Debian packages: the library is loaded
    // into a running CPython as a module. jemalloc needs static TLS, which a running interpreter cannot give a
    // library it loads; and both export malloc and operator new in place of the system's, which would split
    // the module's allocations between two allocators (one freeing what the other allocated). The pool takes
    // only the large buffers, beside the system allocator, and needs nothing at load time.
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
        // Of max_retained_bytes, what buffers of classes not asked for again may hold.
        static constexpr std::size_t max_one_off_bytes = std::size_t(32) << 20;
        // What kept and alive bytes may hold beyond their recent peak: the buffers of sizes that a program needs
        // in turn (a 16-tile SEAL sigmoid on 8 threads faults no page in with 8 MiB, but may with less), at the
        // cost of as much resident memory beyond the peak.
        static constexpr std::size_t kept_beyond_peak_bytes = std::size_t(8) << 20;
        // And what steady operations that need more earn by their misses (a 16-tile SEAL sigmoid earns up to
        // 13 MiB without kept_beyond_peak_bytes); tensors of ever new sizes earn all of it.
        static constexpr std::size_t max_headroom_bytes = std::size_t(16) << 20;
        // A buffer given back and asked for again faults its pages in once, which costs up to 4 ms a MiB (on a
        // virtual machine): after ten seconds unused, at most 0.04% of the time it sat, a MiB (jemalloc lets
        // unused pages decay over ten seconds too). The peak that bounds what is kept looks back as long.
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
        // Larger buffers (beyond any machine's memory) come from the system allocator.
        static constexpr int max_pooled_log2 = 46;
        static constexpr std::size_t max_pooled_bytes = std::size_t(1) << max_pooled_log2;
        // Four in each power of two above min_pooled_bytes, and min_pooled_bytes's own.
        static constexpr std::size_t class_count =
            4 * static_cast<std::size_t>(max_pooled_log2 + 1 - std::bit_width(min_pooled_bytes)) + 1;

        static constexpr bool is_pooled(std::size_t bytes) noexcept
        {
            return retains_buffers && bytes >= min_pooled_bytes && bytes <= max_pooled_bytes;
        }

        // Numbers classes in order: with bytes - 1 in [2^k, 2^(k+1)) and m its top three bits (4 to 7), the class
        // ends at (m + 1) 2^(k-2) and is numbered 4 (k - 2) + m.
        static constexpr std::size_t unshifted_class(std::size_t bytes) noexcept
        {
            const std::size_t below = bytes - 1;
            const std::size_t step_shift = static_cast<std::size_t>(std::bit_width(below)) - 3;
            return (step_shift << 2) + (below >> step_shift);
        }

        // A size's class, counted from min_pooled_bytes's.
        static constexpr std::size_t size_class(std::size_t bytes) noexcept
        {
            return unshifted_class(bytes) - unshifted_class(min_pooled_bytes);
        }

        // The upper end of a class: the bytes of its blocks.
        static constexpr std::size_t class_bytes(std::size_t size_class) noexcept
        {
            const std::size_t unshifted = size_class + unshifted_class(min_pooled_bytes);
            return ((unshifted & 3) + 5) << ((unshifted >> 2) - 1);
        }

        // A request takes a kept buffer of its class, or else one of the smallest of the next classes that keeps
        // one, up to twice its class's bytes.
        static constexpr std::size_t larger_classes_served = 4;

        // A kept buffer's block, with the pool's count of calls when it was freed.
        struct Kept
        {
            void *block;
            std::uint64_t freed_at_call;
        };

        // The kept buffers of one class, by the CPU they were allocated on (0: unknown, then CPU n at n + 1; all
        // cpu_bins_ from its first), each bin in the order they were freed. A cache line each.
        struct alignas(64) SizeClass
        {
            std::vector<std::vector<Kept>> by_cpu;
            // Of each block.
            std::size_t bytes = 0;
            std::size_t count = 0;
            // Since the class was last forgotten: a buffer of it was freed, and then one allocated again.
            enum class Use : std::uint8_t
            {
                none,
                freed,
                asked_again
            };
            Use use = Use::none;
            // The count of calls at the last allocation or release of the class.
            std::uint64_t last_call = 0;
            // Buffers that the bound on kept and alive bytes sent back, not missed since.
            std::size_t sent_back = 0;
        };

        // A block taken for an allocation, and the class it is of; null when none is kept.
        struct Taken
        {
            void *block = nullptr;
            SizeClass *of = nullptr;
        };

        // A bin as take_beyond goes through it: the count of calls when its first buffer not yet taken out was
        // freed, and how many before it were.
        struct BinFront
        {
            std::uint64_t freed_at_call;
            SizeClass *of;
            std::vector<Kept> *bin;
            std::size_t taken;
        };

        // A reading of the clock, the count of calls then (every call counted before it came before it), and
        // the most bytes alive since the reading before it.
        struct Reading
        {
            std::uint64_t ms = 0;
            std::uint64_t calls = 0;
            std::size_t peak_alive = 0;
        };

        // Readings a quarter of idle_ms apart: enough to look back idle_ms and more.
        static constexpr std::uint64_t reading_spacing_ms = idle_ms / 4;
        static constexpr std::size_t readings_kept = 8;

        static void lock_global_for_fork() noexcept;
        static void unlock_global_after_fork() noexcept;

        // Counts a call; true when the call is to read the clock. Call locked, as all that follow.
        bool count_call() noexcept;

        // Notes an allocation of the class: asked for again if a buffer of it was freed.
        void note_asked(SizeClass &asked) noexcept;

        // A kept buffer of the class, of the given CPU's if it has one; the class keeps one.
        void *take_from(SizeClass &kept, std::size_t cpu_bin) noexcept;

        // A kept buffer for an allocation of the class: of that class, else of the smallest of the
        // larger_classes_served next that keeps one.
        Taken take(std::size_t size_class, std::size_t cpu_bin) noexcept;

        // Keeps a freed block unless a bound refuses it.
        bool keep(void *block, SizeClass &kept, std::size_t cpu_bin) noexcept;

        // Counts n kept buffers of a class as taken out of it.
        void unkeep(SizeClass &kept, std::size_t n) noexcept;

        // Counts an allocation alive, and the peak since the latest reading.
        void count_alive(std::size_t bytes) noexcept;

        // Reads the clock; returns, linked through their headers, the blocks to give back once the lock is
        // released (null when none): those that have sat unused for idle_ms, and the least recently freed of the
        // rest while kept and alive bytes exceed footprint_limit. headroom_earned: a miss just added to the headroom.
        void *read_clock(bool headroom_earned = false) noexcept;

        // Notes a reading, one for each reading_spacing_ms: the latest of its span, with the span's peak.
        void note(const Reading &reading) noexcept;

        // The count of calls of the latest reading at least idle_ms before now: a block freed before it has
        // sat unused for idle_ms at least.
        std::uint64_t idle_cut(std::uint64_t now_ms) const noexcept;

        // The most bytes alive at once since the latest reading at least idle_ms before now.
        std::size_t recent_peak_alive(std::uint64_t now_ms) const noexcept;

        // The most bytes kept and alive together: the peak of alive bytes over the last idle_ms (or those alive
        // and being mapped, when more), kept_beyond_peak_bytes and the headroom.
        std::size_t footprint_limit() const noexcept;

        // Counts a miss of a class whose buffer the bound sent back into the headroom; true when it did.
        bool note_miss(SizeClass &missed) noexcept;

        // Takes out the blocks freed before the cut and forgets classes unused since; links them to given_back.
        void *take_idle(std::uint64_t cut, void *given_back) noexcept;

        // Whether kept buffers are to go back: kept, alive and mapped bytes exceed the bound, or kept bytes
        // max_retained_bytes.
        bool beyond(std::size_t bound) const noexcept;

        // Takes out the least recently freed blocks of all bins while beyond the bound; links them to given_back.
        void *take_beyond(std::size_t bound, void *given_back) noexcept;

        // A block for a buffer of the class that the pool had none for, counted alive: one of given_back
        // resized, or a new one; gives back the rest. Call unlocked.
        void *new_block_for(std::size_t size_class, void *given_back);

        // Counts a block being mapped as alive once it is, or as nothing when it failed. Call unlocked.
        void count_mapped(std::size_t bytes, bool mapped) noexcept;

        Clock clock_;
        const std::size_t cpu_bins_;
        std::mutex mutex_;
        std::array<SizeClass, class_count> classes_{};
        std::size_t kept_bytes_ = 0;
        std::size_t one_off_bytes_ = 0;
        std::size_t alive_bytes_ = 0;
        std::size_t peak_alive_since_reading_ = 0;
        // recent_peak_alive at the latest reading.
        std::size_t recent_peak_alive_ = 0;
        // Of blocks being mapped for misses: not alive yet, but kept buffers go back to make room for them.
        std::size_t mapping_bytes_ = 0;
        // The bytes of misses of buffers the bound sent back, until idle_ms pass with neither such a miss nor a
        // reading that finds kept and alive bytes beyond the peak and kept_beyond_peak_bytes.
        std::size_t headroom_ = 0;
        std::uint64_t headroom_used_ms_ = 0;
        std::uint64_t calls_ = 0;
        std::array<Reading, readings_kept> readings_{};
        std::size_t readings_noted_ = 0;
        std::uint64_t last_cut_ = 0;
        // The classes that have their bins, and room for the fronts of all their bins.
        std::size_t classes_with_bins_ = 0;
        std::vector<BinFront> bin_fronts_;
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
