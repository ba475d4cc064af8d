#pragma once

#include <cstddef>
#include <memory>

namespace seal::util
{
    // Zeros that the optimiser cannot remove.
    void cleanse(void *pointer, std::size_t size) noexcept;

    // Wipes memory before releasing it: for buffers that held secret material.
    template <typename T>
    struct CleansingAllocator
    {
        using value_type = T;

        CleansingAllocator() = default;

        template <typename U>
        CleansingAllocator(const CleansingAllocator<U> &) noexcept
        {}

        T *allocate(std::size_t count)
        {
            return std::allocator<T>().allocate(count);
        }

        void deallocate(T *pointer, std::size_t count) noexcept
        {
            cleanse(pointer, count * sizeof(T));
            std::allocator<T>().deallocate(pointer, count);
        }

        template <typename U>
        bool operator==(const CleansingAllocator<U> &) const noexcept
        {
            return true;
        }
    };
} // namespace seal::util
