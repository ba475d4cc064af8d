#include "seal/util/bufferpool.h"
#include <pthread.h>
#include <atomic>
#include <new>
#include <system_error>

namespace seal::util
{
    namespace
    {
        void *system_allocate(std::size_t bytes)
        {
            return ::operator new(bytes, std::align_val_t(BufferPool::alignment));
        }

        void system_deallocate(void *buffer) noexcept
        {
            ::operator delete(buffer, std::align_val_t(BufferPool::alignment));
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
            for (void *buffer : entry.second)
            {
                system_deallocate(buffer);
            }
        }
    }

    void *BufferPool::allocate(std::size_t bytes)
    {
        if (retains_buffers && bytes >= min_pooled_bytes)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = free_.find(bytes);
            if (found != free_.end() && !found->second.empty())
            {
                void *buffer = found->second.back();
                found->second.pop_back();
                retained_bytes_ -= bytes;
                return buffer;
            }
        }
        return system_allocate(bytes);
    }

    void BufferPool::deallocate(void *buffer, std::size_t bytes) noexcept
    {
        if (!buffer)
        {
            return;
        }
        if (retains_buffers && bytes >= min_pooled_bytes)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (retained_bytes_ + bytes <= max_retained_bytes)
            {
                try
                {
                    free_[bytes].push_back(buffer);
                    retained_bytes_ += bytes;
                    return;
                }
                catch (...)
                {
                    // No room to remember it: give it back below.
                }
            }
        }
        system_deallocate(buffer);
    }
} // namespace seal::util
