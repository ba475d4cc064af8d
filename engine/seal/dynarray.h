/*
 * Holds a contiguous array of trivially copyable elements in memory drawn from the global buffer
 * pool, with the element count kept apart from the capacity. Growth goes through resize, which has
 * reserve move the elements to a larger block and then zeroes the new tail; shrinking the count or
 * calling clear leaves the block in place for reuse. Copies allocate a block of their own, while
 * moves hand the block over and leave the source empty. The memory pool handle is carried along
 * and reported by pool(), but allocation goes to the global pool whatever the handle is.
 */
#pragma once

#include "seal/memorymanager.h"
#include "seal/util/bufferpool.h"
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace seal
{
    // A resizable array whose capacity only grows on demand. Its storage comes from the engine's buffer pool.
    template <typename T>
    class DynArray
    {
        // Elements are copied into raw pool memory and dropped without destructor calls, which is
        // valid only for types that are trivial in both respects.
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        using Storage = std::unique_ptr<T[], util::PooledDeleter>;

    public:
        DynArray(MemoryPoolHandle pool = MemoryManager::GetPool()) : pool_(std::move(pool))
        {}

        explicit DynArray(std::size_t size, MemoryPoolHandle pool = MemoryManager::GetPool()) : pool_(std::move(pool))
        {
            resize(size);
        }

        // Reserves the larger of the two numbers, so capacity 2 with size 5 reserves 5 and the
        // resize that follows has room already.
        explicit DynArray(std::size_t capacity, std::size_t size, MemoryPoolHandle pool = MemoryManager::GetPool())
            : pool_(std::move(pool))
        {
            reserve(std::max(capacity, size));
            resize(size);
        }

        DynArray(const DynArray &copy) : pool_(copy.pool_)
        {
            // The copy gets room for exactly size_ elements, not the source's capacity. Zeroing is
            // skipped because the next line overwrites them all.
            resize(copy.size_, false);
            std::copy_n(copy.cbegin(), copy.size_, begin());
        }

        DynArray(DynArray &&source) noexcept
            : pool_(source.pool_), data_(std::move(source.data_)), capacity_(source.capacity_), size_(source.size_)
        {
            // The counts must go to zero together with the pointer: a stale capacity would let a
            // later resize write through null.
            source.capacity_ = 0;
            source.size_ = 0;
        }

        // Reuses the present block when it is large enough and keeps this array's own pool handle.
        // If a larger block cannot be allocated, the exception leaves the old contents as they
        // were.
        DynArray &operator=(const DynArray &assign)
        {
            if (this != &assign)
            {
                resize(assign.size_, false);
                std::copy_n(assign.cbegin(), assign.size_, begin());
            }
            return *this;
        }

        DynArray &operator=(DynArray &&assign) noexcept
        {
            if (this != &assign)
            {
                // Releases the previous block; the deleter, which carries the byte count of the
                // new one, moves along with the pointer. pool_ stays unchanged.
                data_ = std::move(assign.data_);
                capacity_ = assign.capacity_;
                size_ = assign.size_;
                assign.capacity_ = 0;
                assign.size_ = 0;
            }
            return *this;
        }

        T *begin() noexcept
        {
            return data_.get();
        }
        T *end() noexcept
        {
            return data_.get() + size_;
        }
        const T *begin() const noexcept
        {
            return data_.get();
        }
        const T *end() const noexcept
        {
            return data_.get() + size_;
        }
        const T *cbegin() const noexcept
        {
            return data_.get();
        }
        const T *cend() const noexcept
        {
            return data_.get() + size_;
        }
        T *data() noexcept
        {
            return data_.get();
        }
        const T *data() const noexcept
        {
            return data_.get();
        }

        // No bounds check: index must be below size(). Use at() where that is not certain.
        T &operator[](std::size_t index) noexcept
        {
            return data_[index];
        }
        const T &operator[](std::size_t index) const noexcept
        {
            return data_[index];
        }

        T &at(std::size_t index)
        {
            if (index >= size_)
            {
                throw std::out_of_range("index must be within [0, size)");
            }
            return data_[index];
        }
        const T &at(std::size_t index) const
        {
            if (index >= size_)
            {
                throw std::out_of_range("index must be within [0, size)");
            }
            return data_[index];
        }

        bool empty() const noexcept
        {
            return size_ == 0;
        }
        std::size_t size() const noexcept
        {
            return size_;
        }
        std::size_t capacity() const noexcept
        {
            return capacity_;
        }
        std::size_t max_size() const noexcept
        {
            return static_cast<std::size_t>(-1) / sizeof(T);
        }
        MemoryPoolHandle pool() const noexcept
        {
            return pool_;
        }

        // Grows to exactly the requested capacity, without headroom, so growing one element at a
        // time copies the contents each time. Pointers into the old block become invalid.
        void reserve(std::size_t capacity)
        {
            if (capacity <= capacity_)
            {
                return;
            }
            Storage grown = allocate_storage(capacity);
            std::copy_n(data_.get(), size_, grown.get());
            data_ = std::move(grown);
            capacity_ = capacity;
        }

        void shrink_to_fit()
        {
            if (capacity_ == size_)
            {
                return;
            }
            // For an empty array this is a null block, so the old memory goes back and capacity
            // becomes 0.
            Storage fitted = allocate_storage(size_);
            std::copy_n(data_.get(), size_, fitted.get());
            data_ = std::move(fitted);
            capacity_ = size_;
        }

        void release() noexcept
        {
            data_.reset();
            capacity_ = 0;
            size_ = 0;
        }

        void clear() noexcept
        {
            size_ = 0;
        }

        // New elements are zero unless fill_zero is false.
        void resize(std::size_t size, bool fill_zero = true)
        {
            if (size > capacity_)
            {
                reserve(size);
            }
            // Growing from 3 to 5 zeroes elements 3 and 4, even if the block had room already and
            // still held older values there.
            if (fill_zero && size > size_)
            {
                std::fill(data_.get() + size_, data_.get() + size, T{});
            }
            size_ = size;
        }

    private:
        static Storage allocate_storage(std::size_t count)
        {
            if (count == 0)
            {
                return Storage(nullptr, util::PooledDeleter{});
            }
            // Without this test a huge count would wrap to a small byte count below, and later
            // writes would run past the block.
            if (count > static_cast<std::size_t>(-1) / sizeof(T))
            {
                throw std::bad_alloc();
            }
            const std::size_t bytes = count * sizeof(T);
            return Storage(static_cast<T *>(util::BufferPool::Global().allocate(bytes)), util::PooledDeleter{ bytes });
        }

        MemoryPoolHandle pool_;
        Storage data_;
        // Elements the block can hold; size_ stays at or below it, and slots from size_ up have no
        // defined value.
        std::size_t capacity_ = 0;
        std::size_t size_ = 0;
    };
} // namespace seal
