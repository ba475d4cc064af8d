#include "seal/util/bufferpool.h"
#include <new>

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
    } // namespace

    BufferPool &BufferPool::Global()
    {
        // Never destroyed: buffers may be freed by static destructors of other units.
        static BufferPool *pool = new BufferPool();
        return *pool;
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
        if (bytes >= min_pooled_bytes)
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
        if (bytes >= min_pooled_bytes)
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
