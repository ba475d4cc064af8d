#include "seal/util/bufferpool.h"
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <atomic>
#include <bit>
#include <new>
#include <system_error>

namespace seal::util
{
    namespace
    {
        // A pooled buffer is preceded by a header of this size; the buffer itself stays aligned.
        constexpr std::size_t header_bytes = BufferPool::alignment;

        struct BlockHeader
        {
            // The bin of the CPU the buffer was allocated on.
            std::size_t cpu_bin = 0;
            // The length of the block's mapping; 0 for a block of the system allocator.
            std::size_t mapped_bytes = 0;
            // Links blocks to be given back once the pool's lock is released.
            void *next = nullptr;
        };
        static_assert(sizeof(BlockHeader) <= header_bytes);

        bool is_pooled(std::size_t bytes) noexcept
        {
            return BufferPool::retains_buffers && bytes >= BufferPool::min_pooled_bytes;
        }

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

        // 0 when the CPU is not known, else the CPU's number plus one.
        std::size_t current_cpu_bin() noexcept
        {
            const int cpu = sched_getcpu();
            return cpu < 0 ? 0 : static_cast<std::size_t>(cpu) + 1;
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
            if (bytes > static_cast<std::size_t>(-1) - header_bytes)
            {
                throw std::bad_alloc();
            }
            const std::size_t block_bytes = bytes + header_bytes;
            void *block = mmap(nullptr, block_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block != MAP_FAILED)
            {
                new (block) BlockHeader{ 0, block_bytes, nullptr };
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

        // Set once and never destroyed: buffers may be freed by static destructors of other units.
        std::atomic<BufferPool *> global_pool{ nullptr };
    } // namespace

    BufferPool::BufferPool() noexcept : BufferPool(monotonic_ms)
    {}

    BufferPool::BufferPool(Clock clock) noexcept : clock_(clock)
    {}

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
            global_pool.store(new BufferPool(), std::memory_order_release);
            if (const int error = pthread_atfork(lock_global_for_fork, unlock_global_after_fork, unlock_global_after_fork))
            {
                throw std::system_error(error, std::generic_category(), "pthread_atfork");
            }
        });
        return *global_pool.load(std::memory_order_acquire);
    }

    void BufferPool::lock_global_for_fork() noexcept
    {
        global_pool.load(std::memory_order_acquire)->mutex_.lock();
    }

    void BufferPool::unlock_global_after_fork() noexcept
    {
        global_pool.load(std::memory_order_acquire)->mutex_.unlock();
    }

    BufferPool::~BufferPool()
    {
        for (auto &entry : free_)
        {
            for (auto &bin : entry.second.by_cpu)
            {
                for (const Kept &kept : bin)
                {
                    give_back(kept.block);
                }
            }
        }
    }

    inline bool BufferPool::count_call() noexcept
    {
        return ++calls_ % calls_per_clock_read == 0;
    }

    inline BufferPool::RecentSize &BufferPool::recent_slot(std::size_t bytes) noexcept
    {
        // Fibonacci hashing: a multiplication spreads sizes that differ in any bits over the slots.
        constexpr int slot_bits = std::countr_zero(recent_slots);
        return recent_[(bytes * 0x9e3779b97f4a7c15) >> (64 - slot_bits)];
    }

    inline BufferPool::SizeBins *BufferPool::find_bins(std::size_t bytes) noexcept
    {
        RecentSize &recent = recent_slot(bytes);
        if (recent.bytes == bytes)
        {
            return recent.bins;
        }
        auto found = free_.find(bytes);
        if (found == free_.end())
        {
            return nullptr;
        }
        return (recent = { bytes, &found->second }).bins;
    }

    inline BufferPool::SizeBins &BufferPool::bins_of(std::size_t bytes)
    {
        RecentSize &recent = recent_slot(bytes);
        if (recent.bytes != bytes)
        {
            recent = { bytes, &free_[bytes] };
        }
        return *recent.bins;
    }

    inline void *BufferPool::take(std::size_t bytes, std::size_t cpu_bin) noexcept
    {
        SizeBins *found = find_bins(bytes);
        if (!found)
        {
            return nullptr;
        }
        SizeBins &bins = *found;
        bins.last_call = calls_;
        if (!bins.asked_again)
        {
            bins.asked_again = true;
            one_off_bytes_ -= bins.count * bytes;
        }
        if (bins.count == 0)
        {
            return nullptr;
        }
        std::vector<Kept> *from = nullptr;
        if (cpu_bin < bins.by_cpu.size() && !bins.by_cpu[cpu_bin].empty())
        {
            from = &bins.by_cpu[cpu_bin];
        }
        else
        {
            // Another CPU's costs its lines' moves, but no page faults.
            for (auto &bin : bins.by_cpu)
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
        --bins.count;
        retained_bytes_ -= bytes;
        return block;
    }

    inline bool BufferPool::keep(void *block, std::size_t bytes, std::size_t cpu_bin) noexcept
    {
        try
        {
            // Remembered even when refused: an allocation of the size is then one asked for again.
            SizeBins &bins = bins_of(bytes);
            bins.last_call = calls_;
            if (retained_bytes_ + bytes > max_retained_bytes ||
                (!bins.asked_again && one_off_bytes_ + bytes > max_one_off_bytes))
            {
                return false;
            }
            if (bins.by_cpu.size() <= cpu_bin)
            {
                bins.by_cpu.resize(cpu_bin + 1);
            }
            bins.by_cpu[cpu_bin].push_back({ block, calls_ });
            ++bins.count;
            retained_bytes_ += bytes;
            if (!bins.asked_again)
            {
                one_off_bytes_ += bytes;
            }
            return true;
        }
        catch (...)
        {
            // No room to remember it: given back.
            return false;
        }
    }

    void *BufferPool::read_clock() noexcept
    {
        const Reading now{ clock_(), calls_ };
        note(now);
        const std::uint64_t cut = idle_cut(now.ms);
        if (cut <= last_cut_)
        {
            return nullptr;
        }
        last_cut_ = cut;
        return take_idle(cut);
    }

    void BufferPool::note(const Reading &reading) noexcept
    {
        if (readings_noted_ > 0)
        {
            Reading &latest = readings_[(readings_noted_ - 1) % readings_kept];
            if (latest.ms / reading_spacing_ms == reading.ms / reading_spacing_ms)
            {
                latest = reading;
                return;
            }
        }
        readings_[readings_noted_ % readings_kept] = reading;
        ++readings_noted_;
    }

    std::uint64_t BufferPool::idle_cut(std::uint64_t now_ms) const noexcept
    {
        const std::size_t kept = readings_noted_ < readings_kept ? readings_noted_ : readings_kept;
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

    void *BufferPool::take_idle(std::uint64_t cut) noexcept
    {
        void *idle = nullptr;
        for (auto entry = free_.begin(); entry != free_.end();)
        {
            const std::size_t bytes = entry->first;
            SizeBins &bins = entry->second;
            for (auto &bin : bins.by_cpu)
            {
                // Freed in order: the idle ones come first.
                auto first_kept = bin.begin();
                for (; first_kept != bin.end() && first_kept->freed_at_call < cut; ++first_kept)
                {
                    header_of(first_kept->block)->next = idle;
                    idle = first_kept->block;
                }
                const auto taken = static_cast<std::size_t>(first_kept - bin.begin());
                bin.erase(bin.begin(), first_kept);
                bins.count -= taken;
                retained_bytes_ -= taken * bytes;
                if (!bins.asked_again)
                {
                    one_off_bytes_ -= taken * bytes;
                }
            }
            if (bins.count == 0 && bins.last_call < cut)
            {
                if (RecentSize &recent = recent_slot(bytes); recent.bytes == bytes)
                {
                    recent = {};
                }
                entry = free_.erase(entry);
            }
            else
            {
                ++entry;
            }
        }
        return idle;
    }

    void *BufferPool::allocate(std::size_t bytes)
    {
        if (!is_pooled(bytes))
        {
            return system_allocate(bytes);
        }
        const std::size_t cpu_bin = current_cpu_bin();
        void *block = nullptr;
        void *idle = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool clock_due = count_call();
            block = take(bytes, cpu_bin);
            // A miss maps a block, which costs far more than the clock.
            if (clock_due || !block)
            {
                idle = read_clock();
            }
        }
        give_back_all(idle);
        if (!block)
        {
            block = new_block(bytes);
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
        const std::size_t cpu_bin = header_of(block)->cpu_bin;
        bool kept = false;
        void *idle = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool clock_due = count_call();
            kept = keep(block, bytes, cpu_bin);
            if (clock_due)
            {
                idle = read_clock();
            }
        }
        if (!kept)
        {
            give_back(block);
        }
        give_back_all(idle);
    }
} // namespace seal::util
