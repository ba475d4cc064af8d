/*
 * Provides zero-initialized heap arrays with a single owner, plus pool handles that carry nothing
 * but an initialized flag. The allocate helpers accept a handle, discard it and build a
 * util::Pointer, whose unique_ptr frees the array when the Pointer is destroyed. The choice of
 * pool therefore changes neither where memory comes from nor when it is returned. MemoryManager
 * supplies the default handle for those helpers.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace seal
{
    // Allocations come from the system allocator; a handle only names a pool.
    class MemoryPoolHandle
    {
    public:
        MemoryPoolHandle() = default;

        static MemoryPoolHandle Global() noexcept
        {
            return MemoryPoolHandle(true);
        }

        static MemoryPoolHandle ThreadLocal() noexcept
        {
            return MemoryPoolHandle(true);
        }

        static MemoryPoolHandle New(bool clear_on_destruction = false) noexcept
        {
            (void)clear_on_destruction;
            return MemoryPoolHandle(true);
        }

        explicit operator bool() const noexcept
        {
            return initialized_;
        }

        // Compares the flag alone, so handles from Global, ThreadLocal and New are equal to one
        // another and differ only from a default-constructed one.
        bool operator==(const MemoryPoolHandle &other) const noexcept
        {
            return initialized_ == other.initialized_;
        }

        bool operator!=(const MemoryPoolHandle &other) const noexcept
        {
            return !(*this == other);
        }

    private:
        explicit MemoryPoolHandle(bool initialized) noexcept : initialized_(initialized)
        {}

        bool initialized_ = false;
    };

    class MemoryManager
    {
    public:
        MemoryManager() = delete;

        static MemoryPoolHandle GetPool()
        {
            return MemoryPoolHandle::Global();
        }
    };

    namespace util
    {
        // An owning array, the pool-allocated buffer of the engine.
        template <typename T>
        class Pointer
        {
        public:
            Pointer() = default;

            // The trailing () value-initializes the elements, so integer words start at zero and
            // sums may be accumulated into them directly.
            explicit Pointer(std::size_t count) : data_(new T[count]()), count_(count)
            {}

            T *get() noexcept
            {
                return data_.get();
            }

            const T *get() const noexcept
            {
                return data_.get();
            }

            T &operator[](std::size_t index) noexcept
            {
                return data_[index];
            }

            const T &operator[](std::size_t index) const noexcept
            {
                return data_[index];
            }

            T *operator->() noexcept
            {
                return data_.get();
            }

            // Also true for an array of 0 elements, because new T[0] returns a non-null pointer;
            // false when default-constructed, released or moved from.
            explicit operator bool() const noexcept
            {
                return static_cast<bool>(data_);
            }

            bool is_set() const noexcept
            {
                return static_cast<bool>(data_);
            }

            // Frees the array at once, unlike std::unique_ptr::release, which gives up ownership
            // without freeing. Pointers obtained from get() dangle afterwards.
            void release() noexcept
            {
                data_.reset();
                count_ = 0;
            }

        private:
            std::unique_ptr<T[]> data_;
            std::size_t count_ = 0;
        };

        template <typename T>
        Pointer<T> allocate(std::size_t count, MemoryPoolHandle pool = MemoryManager::GetPool())
        {
            (void)pool;
            return Pointer<T>(count);
        }

        inline Pointer<std::uint64_t> allocate_uint(std::size_t count, MemoryPoolHandle pool = MemoryManager::GetPool())
        {
            return allocate<std::uint64_t>(count, std::move(pool));
        }

        inline Pointer<std::uint64_t> allocate_poly(
            std::size_t coeff_count, std::size_t uint64_count, MemoryPoolHandle pool = MemoryManager::GetPool())
        {
            return allocate<std::uint64_t>(coeff_count * uint64_count, std::move(pool));
        }
    } // namespace util
} // namespace seal
