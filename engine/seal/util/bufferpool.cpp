#include "seal/util/bufferpool.h"
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>

#if defined(__SANITIZE_THREAD__)
#define SEAL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SEAL_THREAD_SANITIZER 1
#endif
#endif
#ifdef SEAL_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace seal::util
{
    namespace
    {
        // ThreadSanitizer does not see mremap: the range a block moves out of keeps the accesses of the thread
        // that used it, and a block another thread maps there later would seem to race with them. The kernel
        // orders the two; these tell ThreadSanitizer so.
#ifdef SEAL_THREAD_SANITIZER
        char remap_order;

        void before_vacating_by_remap() noexcept
        {
            __tsan_release(&remap_order);
        }

        void after_mapping() noexcept
        {
            __tsan_acquire(&remap_order);
        }
#else
        void before_vacating_by_remap() noexcept
        {}

        void after_mapping() noexcept
        {}
#endif

        // A pooled buffer is preceded by a header of this size; the buffer itself stays aligned.
        constexpr std::size_t header_bytes = BufferPool::alignment;

        struct BlockHeader
        {
            // The bin of the CPU the buffer was allocated on.
            std::size_t cpu_bin = 0;
            // The class of the block, which an allocation of a smaller class may have taken.
            std::size_t size_class = 0;
            // The length of the block's mapping; 0 for a block of the system allocator.
            std::size_t mapped_bytes = 0;
            // Links blocks to be given back once the pool's lock is released.
            void *next = nullptr;
        };
        static_assert(sizeof(BlockHeader) <= header_bytes);

        void *system_allocate(std::size_t bytes)
        {
            return ::operator new(bytes, std::align_val_t(BufferPool::alignment));
        }

        void system_deallocate(void *buffer) noexcept
        {
            ::operator delete(buffer, std::align_val_t(BufferPool::alignment));
        }

        std::uint64_t monotonic_ms() noexcept
        {
            // The coarse clock costs a few nanoseconds where the precise one may cost tens; its ticks of a few
            // milliseconds are finer than the pool needs.
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
            return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
        }

        // A bin for each CPU the system may bring up, after one for an unknown CPU.
        std::size_t cpu_bin_count() noexcept
        {
            const long cpus = sysconf(_SC_NPROCESSORS_CONF);
            return cpus > 0 ? static_cast<std::size_t>(cpus) + 1 : 1;
        }

        // 0 when the CPU is not known, else the CPU's number plus one.
        std::size_t current_cpu_bin(std::size_t cpu_bins) noexcept
        {
            const auto bin = static_cast<std::size_t>(sched_getcpu() + 1);
            return bin < cpu_bins ? bin : 0;
        }

        BlockHeader *header_of(void *block) noexcept
        {
            return static_cast<BlockHeader *>(block);
        }

        void *buffer_in(void *block) noexcept
        {
            return static_cast<char *>(block) + header_bytes;
        }

        void *block_of(void *buffer) noexcept
        {
            return static_cast<char *>(buffer) - header_bytes;
        }

        // A block for a buffer of the given size, mapped from the kernel, so that unmapping it gives its memory
        // back; from the system allocator where no mapping is left (vm.max_map_count), as glibc would do.
        void *new_block(std::size_t bytes)
        {
            const std::size_t block_bytes = bytes + header_bytes;
            void *block = mmap(nullptr, block_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block != MAP_FAILED)
            {
                // Large blocks ask for transparent huge pages, as numpy does for its arrays: one fault then maps
                // 2 MiB instead of 4 KiB. Where the kernel gives none, the advice changes nothing.
                if (block_bytes >= (std::size_t(4) << 20))
                {
                    madvise(block, block_bytes, MADV_HUGEPAGE);
                }
                after_mapping();
                new (block) BlockHeader{ 0, 0, block_bytes, nullptr };
                return block;
            }
            block = system_allocate(block_bytes);
            new (block) BlockHeader{};
            return block;
        }

        void give_back(void *block) noexcept
        {
            if (const std::size_t mapped_bytes = header_of(block)->mapped_bytes)
            {
                munmap(block, mapped_bytes);
            }
            else
            {
                system_deallocate(block);
            }
        }

        // Gives back blocks linked through their headers.
        void give_back_all(void *blocks) noexcept
        {
            while (blocks)
            {
                void *next = header_of(blocks)->next;
                give_back(blocks);
                blocks = next;
            }
        }

        // Links a block to be given back before the others.
        void *linked(void *block, void *blocks) noexcept
        {
            header_of(block)->next = blocks;
            return block;
        }

        // Whether a mapping of `mapped` bytes, resized for `wanted`, keeps more of its pages and less of what it
        // does not need than one of `other`: one that holds it (it faults nothing in), the smallest such; else the
        // largest.
        bool fits_better(std::size_t mapped, std::size_t other, std::size_t wanted) noexcept
        {
            const bool holds = mapped >= wanted;
            if (holds != (other >= wanted))
            {
                return holds;
            }
            return holds ? mapped < other : mapped > other;
        }

        // Takes the mapped block that fits best out of blocks to be given back, resized for a buffer of the given
        // size: its pages stay resident, where a new mapping would fault them in again, and what a cut gives back
        // was to go back anyway. Null when there is none, or it cannot be resized.
        void *reshape_one(void *&blocks, std::size_t bytes) noexcept
        {
            const std::size_t block_bytes = bytes + header_bytes;
            void **best = nullptr;
            for (void **link = &blocks; *link; link = &header_of(*link)->next)
            {
                const std::size_t mapped = header_of(*link)->mapped_bytes;
                if (mapped != 0 && (!best || fits_better(mapped, header_of(*best)->mapped_bytes, block_bytes)))
                {
                    best = link;
                }
            }
            if (!best)
            {
                return nullptr;
            }
            void *block = *best;
            void *next = header_of(block)->next;
            const std::size_t mapped_bytes = header_of(block)->mapped_bytes;
            before_vacating_by_remap();
            void *resized = mremap(block, mapped_bytes, block_bytes, MREMAP_MAYMOVE);
            if (resized == MAP_FAILED)
            {
                return nullptr;
            }
            after_mapping();
            *best = next;
            header_of(resized)->mapped_bytes = block_bytes;
            return resized;
        }

        // Set once and never destroyed: buffers may be freed by static destructors of other units.
        std::atomic<BufferPool *> global_pool{ nullptr };
    } // namespace

    BufferPool::BufferPool() noexcept : BufferPool(monotonic_ms)
    {}

    BufferPool::BufferPool(Clock clock) noexcept : clock_(clock), cpu_bins_(cpu_bin_count())
    {
        // The classes as the class comment gives them.
        static_assert(size_class(max_pooled_bytes) + 1 == class_count);
        static_assert(class_bytes(size_class(min_pooled_bytes)) == min_pooled_bytes);
        static_assert(class_bytes(size_class((std::size_t(5) << 20) + 1)) == std::size_t(6) << 20);
        for (std::size_t size_class = 0; size_class < class_count; ++size_class)
        {
            classes_[size_class].bytes = class_bytes(size_class);
        }
    }

    BufferPool &BufferPool::Global()
    {
        if (BufferPool *pool = global_pool.load(std::memory_order_acquire))
        {
            return *pool;
        }
        // call_once runs on pthread_once, which a fork in the middle of it does not leave blocked in the child,
        // as it would a function-local static.
        static std::once_flag made;
        std::call_once(made, [] {
            // Its fork handlers are in place before another thread can reach it: a handler registered while
            // another thread is inside fork() does not run in that fork's child.
            auto *pool = new BufferPool();
            if (const int error = pthread_atfork(lock_global_for_fork, unlock_global_after_fork, unlock_global_after_fork))
            {
                delete pool;
                throw std::system_error(error, std::generic_category(), "pthread_atfork");
            }
            global_pool.store(pool, std::memory_order_release);
        });
        return *global_pool.load(std::memory_order_acquire);
    }

    namespace
    {
        // Made as the program loads, before its threads could fork while one of them registers the handlers.
        [[maybe_unused]] BufferPool &global_at_load = BufferPool::Global();
    } // namespace

    void BufferPool::lock_global_for_fork() noexcept
    {
        // Registered before the pool is published: a fork that comes in between waits for it.
        Global().mutex_.lock();
    }

    void BufferPool::unlock_global_after_fork() noexcept
    {
        global_pool.load(std::memory_order_acquire)->mutex_.unlock();
    }

    BufferPool::~BufferPool()
    {
        for (const SizeClass &kept : classes_)
        {
            for (const auto &bin : kept.by_cpu)
            {
                for (const Kept &buffer : bin)
                {
                    give_back(buffer.block);
                }
            }
        }
    }

    inline bool BufferPool::count_call() noexcept
    {
        return ++calls_ % calls_per_clock_read == 0;
    }

    inline void BufferPool::unkeep(SizeClass &kept, std::size_t n) noexcept
    {
        kept.count -= n;
        kept_bytes_ -= n * kept.bytes;
        if (kept.use != SizeClass::Use::asked_again)
        {
            one_off_bytes_ -= n * kept.bytes;
        }
    }

    inline void BufferPool::count_alive(std::size_t bytes) noexcept
    {
        alive_bytes_ += bytes;
        if (alive_bytes_ > peak_alive_since_reading_)
        {
            peak_alive_since_reading_ = alive_bytes_;
        }
    }

    inline void BufferPool::note_asked(SizeClass &asked) noexcept
    {
        asked.last_call = calls_;
        if (asked.use == SizeClass::Use::freed)
        {
            asked.use = SizeClass::Use::asked_again;
            one_off_bytes_ -= asked.count * asked.bytes;
        }
    }

    inline void *BufferPool::take_from(SizeClass &kept, std::size_t cpu_bin) noexcept
    {
        note_asked(kept);
        // A class with a buffer kept has all its bins.
        std::vector<Kept> *from = &kept.by_cpu[cpu_bin];
        if (from->empty())
        {
            // Another CPU's costs its lines' moves, but no page faults.
            for (auto &bin : kept.by_cpu)
            {
                if (!bin.empty())
                {
                    from = &bin;
                    break;
                }
            }
        }
        void *block = from->back().block;
        from->pop_back();
        // Asked for again by now: none of it counts as one-off.
        --kept.count;
        kept_bytes_ -= kept.bytes;
        return block;
    }

    inline BufferPool::Taken BufferPool::take(std::size_t size_class, std::size_t cpu_bin) noexcept
    {
        SizeClass &asked = classes_[size_class];
        if (asked.count != 0)
        {
            return { take_from(asked, cpu_bin), &asked };
        }
        note_asked(asked);
        const std::size_t largest = std::min(size_class + larger_classes_served, class_count - 1);
        for (std::size_t larger = size_class + 1; larger <= largest; ++larger)
        {
            if (SizeClass &kept = classes_[larger]; kept.count != 0)
            {
                return { take_from(kept, cpu_bin), &kept };
            }
        }
        return {};
    }

    inline bool BufferPool::keep(void *block, SizeClass &kept, std::size_t cpu_bin) noexcept
    {
        const std::size_t bytes = kept.bytes;
        // Remembered even when refused: an allocation of the class is then one asked for again.
        if (kept.use == SizeClass::Use::none)
        {
            kept.use = SizeClass::Use::freed;
        }
        kept.last_call = calls_;
        const bool one_off = kept.use != SizeClass::Use::asked_again;
        if (one_off && one_off_bytes_ + bytes > max_one_off_bytes)
        {
            return false;
        }
        try
        {
            if (kept.by_cpu.empty())
            {
                // Room for the fronts of its bins too, so that take_beyond need not allocate.
                bin_fronts_.reserve((classes_with_bins_ + 1) * cpu_bins_);
                kept.by_cpu.resize(cpu_bins_);
                ++classes_with_bins_;
            }
            kept.by_cpu[cpu_bin].push_back({ block, calls_ });
        }
        catch (...)
        {
            // No room to remember it: given back.
            return false;
        }
        ++kept.count;
        kept_bytes_ += bytes;
        if (one_off)
        {
            one_off_bytes_ += bytes;
        }
        return true;
    }

    inline std::size_t BufferPool::footprint_limit() const noexcept
    {
        const std::size_t peak =
            std::max({ recent_peak_alive_, peak_alive_since_reading_, alive_bytes_ + mapping_bytes_ });
        return peak + kept_beyond_peak_bytes + std::min(headroom_, max_headroom_bytes);
    }

    inline bool BufferPool::note_miss(SizeClass &missed) noexcept
    {
        if (missed.sent_back == 0)
        {
            return false;
        }
        --missed.sent_back;
        headroom_ = std::min(headroom_ + missed.bytes, max_headroom_bytes);
        return true;
    }

    inline bool BufferPool::beyond(std::size_t bound) const noexcept
    {
        return kept_bytes_ > 0 &&
               (kept_bytes_ + alive_bytes_ + mapping_bytes_ > bound || kept_bytes_ > max_retained_bytes);
    }

    void *BufferPool::read_clock(bool headroom_earned) noexcept
    {
        const Reading now{ clock_(), calls_, peak_alive_since_reading_ };
        note(now);
        recent_peak_alive_ = recent_peak_alive(now.ms);
        if (headroom_earned || kept_bytes_ + alive_bytes_ > recent_peak_alive_ + kept_beyond_peak_bytes)
        {
            headroom_used_ms_ = now.ms;
        }
        else if (now.ms >= headroom_used_ms_ + idle_ms)
        {
            headroom_ = 0;
        }
        peak_alive_since_reading_ = alive_bytes_;
        void *given_back = nullptr;
        if (const std::uint64_t cut = idle_cut(now.ms); cut > last_cut_)
        {
            last_cut_ = cut;
            given_back = take_idle(cut, given_back);
        }
        return take_beyond(footprint_limit(), given_back);
    }

    void BufferPool::note(const Reading &reading) noexcept
    {
        if (readings_noted_ > 0)
        {
            Reading &latest = readings_[(readings_noted_ - 1) % readings_kept];
            if (latest.ms / reading_spacing_ms == reading.ms / reading_spacing_ms)
            {
                latest = { reading.ms, reading.calls, std::max(latest.peak_alive, reading.peak_alive) };
                return;
            }
        }
        readings_[readings_noted_ % readings_kept] = reading;
        ++readings_noted_;
    }

    std::uint64_t BufferPool::idle_cut(std::uint64_t now_ms) const noexcept
    {
        const std::size_t kept = std::min(readings_noted_, readings_kept);
        for (std::size_t back = 1; back <= kept; ++back)
        {
            const Reading &reading = readings_[(readings_noted_ - back) % readings_kept];
            if (reading.ms + idle_ms <= now_ms)
            {
                return reading.calls;
            }
        }
        return 0;
    }

    std::size_t BufferPool::recent_peak_alive(std::uint64_t now_ms) const noexcept
    {
        // A span's peak may come from any call since the reading before it: it counts until its last reading
        // is idle_ms old.
        std::size_t peak = alive_bytes_;
        const std::size_t kept = std::min(readings_noted_, readings_kept);
        for (std::size_t back = 1; back <= kept; ++back)
        {
            const Reading &reading = readings_[(readings_noted_ - back) % readings_kept];
            if (reading.ms + idle_ms <= now_ms)
            {
                break;
            }
            peak = std::max(peak, reading.peak_alive);
        }
        return peak;
    }

    void *BufferPool::take_idle(std::uint64_t cut, void *given_back) noexcept
    {
        for (SizeClass &kept : classes_)
        {
            for (auto &bin : kept.by_cpu)
            {
                // Freed in order: the idle ones come first.
                auto first_kept = bin.begin();
                for (; first_kept != bin.end() && first_kept->freed_at_call < cut; ++first_kept)
                {
                    given_back = linked(first_kept->block, given_back);
                }
                unkeep(kept, static_cast<std::size_t>(first_kept - bin.begin()));
                bin.erase(bin.begin(), first_kept);
            }
            if (kept.count == 0 && kept.last_call < cut)
            {
                kept.use = SizeClass::Use::none;
                kept.sent_back = 0;
            }
        }
        return given_back;
    }

    void *BufferPool::take_beyond(std::size_t bound, void *given_back) noexcept
    {
        if (!beyond(bound))
        {
            return given_back;
        }
        // A heap of the bins' fronts, the least recently freed on top; each bin is in the order it was freed.
        bin_fronts_.clear();
        for (SizeClass &kept : classes_)
        {
            if (kept.count == 0)
            {
                continue;
            }
            for (auto &bin : kept.by_cpu)
            {
                if (!bin.empty())
                {
                    // Never beyond the room keep reserved.
                    bin_fronts_.push_back({ bin.front().freed_at_call, &kept, &bin, 0 });
                }
            }
        }
        const auto freed_later = [](const BinFront &a, const BinFront &b) {
            return a.freed_at_call > b.freed_at_call;
        };
        auto heap_end = bin_fronts_.end();
        std::make_heap(bin_fronts_.begin(), heap_end, freed_later);
        while (beyond(bound))
        {
            std::pop_heap(bin_fronts_.begin(), heap_end, freed_later);
            BinFront &oldest = heap_end[-1];
            given_back = linked((*oldest.bin)[oldest.taken].block, given_back);
            unkeep(*oldest.of, 1);
            ++oldest.of->sent_back;
            if (++oldest.taken < oldest.bin->size())
            {
                oldest.freed_at_call = (*oldest.bin)[oldest.taken].freed_at_call;
                std::push_heap(bin_fronts_.begin(), heap_end, freed_later);
            }
            else
            {
                --heap_end;
            }
        }
        for (const BinFront &front : bin_fronts_)
        {
            front.bin->erase(front.bin->begin(), front.bin->begin() + static_cast<std::ptrdiff_t>(front.taken));
        }
        return given_back;
    }

    void *BufferPool::new_block_for(std::size_t size_class, void *given_back)
    {
        const std::size_t bytes = classes_[size_class].bytes;
        void *block = reshape_one(given_back, bytes);
        give_back_all(given_back);
        try
        {
            if (!block)
            {
                block = new_block(bytes);
            }
        }
        catch (...)
        {
            count_mapped(bytes, false);
            throw;
        }
        header_of(block)->size_class = size_class;
        count_mapped(bytes, true);
        return block;
    }

    void BufferPool::count_mapped(std::size_t bytes, bool mapped) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mapping_bytes_ -= bytes;
        if (mapped)
        {
            count_alive(bytes);
        }
    }

    void *BufferPool::allocate(std::size_t bytes)
    {
        if (!is_pooled(bytes))
        {
            return system_allocate(bytes);
        }
        const std::size_t size_class = BufferPool::size_class(bytes);
        const std::size_t cpu_bin = current_cpu_bin(cpu_bins_);
        Taken taken;
        void *given_back = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool clock_due = count_call();
            taken = take(size_class, cpu_bin);
            if (taken.block)
            {
                count_alive(taken.of->bytes);
            }
            else
            {
                // Not alive before it is mapped, so that a failed mapping leaves no peak behind.
                mapping_bytes_ += classes_[size_class].bytes;
            }
            // A miss maps a block, which costs far more than the clock.
            if (clock_due || !taken.block)
            {
                given_back = read_clock(!taken.block && note_miss(classes_[size_class]));
            }
        }
        void *block = taken.block;
        if (!block)
        {
            block = new_block_for(size_class, given_back);
        }
        else if (given_back)
        {
            give_back_all(given_back);
        }
        header_of(block)->cpu_bin = cpu_bin;
        return buffer_in(block);
    }

    void BufferPool::deallocate(void *buffer, std::size_t bytes) noexcept
    {
        if (!buffer)
        {
            return;
        }
        if (!is_pooled(bytes))
        {
            system_deallocate(buffer);
            return;
        }
        void *block = block_of(buffer);
        // The block's, which may be above the size's: read where the header's line is read anyway.
        SizeClass &of_block = classes_[header_of(block)->size_class];
        const std::size_t cpu_bin = header_of(block)->cpu_bin;
        bool kept = false;
        void *given_back = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool clock_due = count_call();
            alive_bytes_ -= of_block.bytes;
            kept = keep(block, of_block, cpu_bin);
            if (clock_due)
            {
                given_back = read_clock();
            }
            else if (kept_bytes_ > max_retained_bytes)
            {
                given_back = take_beyond(footprint_limit(), given_back);
            }
        }
        if (!kept)
        {
            give_back(block);
        }
        give_back_all(given_back);
    }
} // namespace seal::util
