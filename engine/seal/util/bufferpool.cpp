#include "seal/util/bufferpool.h"
#include <pthread.h>
#include <sched.h>
#include <atomic>
#include <new>
#include <system_error>

namespace seal::util
{
    namespace
    {
        // A pooled buffer is preceded by a header of this size that holds the bin of the CPU it was allocated
        // on; the buffer itself stays aligned.
        constexpr std::size_t header_bytes = BufferPool::alignment;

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

        // 0 when the CPU is not known, else the CPU's number plus one.
        std::size_t current_cpu_bin() noexcept
        {
            const int cpu = sched_getcpu();
            return cpu < 0 ? 0 : static_cast<std::size_t>(cpu) + 1;
        }

        std::size_t &header_of(void *block) noexcept
        {
            return *static_cast<std::size_t *>(block);
        }

        void *buffer_in(void *block) noexcept
        {
            return static_cast<char *>(block) + header_bytes;
        }

        void *block_of(void *buffer) noexcept
        {
            return static_cast<char *>(buffer) - header_bytes;
        }

        // Set once and never destroyed: buffers may be freed by static destructors of other units.
        std::atomic<BufferPool *> global_pool{ nullptr };
    } // namespace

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
                for (void *block : bin)
                {
                    system_deallocate(block);
                }
            }
        }
    }

    void *BufferPool::take(SizeBins &bins, std::size_t cpu_bin) noexcept
    {
        if (bins.count == 0)
        {
            return nullptr;
        }
        std::vector<void *> *from = nullptr;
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
        void *block = from->back();
        from->pop_back();
        --bins.count;
        return block;
    }

    void *BufferPool::allocate(std::size_t bytes)
    {
        if (!is_pooled(bytes))
        {
            return system_allocate(bytes);
        }
        const std::size_t cpu_bin = current_cpu_bin();
        void *block = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = free_.find(bytes);
            if (found != free_.end())
            {
                block = take(found->second, cpu_bin);
            }
            if (block)
            {
                retained_bytes_ -= bytes;
            }
        }
        if (!block)
        {
            if (bytes > static_cast<std::size_t>(-1) - header_bytes)
            {
                throw std::bad_alloc();
            }
            block = system_allocate(bytes + header_bytes);
        }
        header_of(block) = cpu_bin;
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
        const std::size_t cpu_bin = header_of(block);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (retained_bytes_ + bytes <= max_retained_bytes)
            {
                try
                {
                    SizeBins &bins = free_[bytes];
                    if (bins.by_cpu.size() <= cpu_bin)
                    {
                        bins.by_cpu.resize(cpu_bin + 1);
                    }
                    bins.by_cpu[cpu_bin].push_back(block);
                    ++bins.count;
                    retained_bytes_ += bytes;
                    return;
                }
                catch (...)
                {
                    // No room to remember it: give it back below.
                }
            }
        }
        system_deallocate(block);
    }
} // namespace seal::util
