#include "seal/dynarray.h"
#include "seal/util/bufferpool.h"
#include <complex>
#include <cstdint>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>
#ifdef SEAL_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

using namespace seal;
using namespace seal::util;

namespace
{
    constexpr std::size_t large = BufferPool::min_pooled_bytes * 2;

    constexpr const char *not_retaining = "under AddressSanitizer the pool keeps no buffer";

    // Runs f on a thread of its own confined to cpu; false when the system refuses the CPU.
    template <typename F>
    bool runOnCpu(int cpu, const F &f)
    {
        bool pinned = false;
        std::thread thread([&] {
            cpu_set_t only;
            CPU_ZERO(&only);
            CPU_SET(cpu, &only);
            pinned = pthread_setaffinity_np(pthread_self(), sizeof(only), &only) == 0 && sched_getcpu() == cpu;
            if (pinned)
            {
                f();
            }
        });
        thread.join();
        return pinned;
    }

    // The CPUs the process may run on, in order.
    std::vector<int> allowedCpus()
    {
        cpu_set_t allowed;
        std::vector<int> cpus;
        if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
        {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            {
                if (CPU_ISSET(cpu, &allowed))
                {
                    cpus.push_back(cpu);
                }
            }
        }
        return cpus;
    }

    TEST(EngineBufferPoolTest, FreedLargeBuffersAreReusedBySize)
    {
        if (!BufferPool::retains_buffers)
        {
            GTEST_SKIP() << not_retaining;
        }
        BufferPool pool;
        void *first = pool.allocate(large);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % BufferPool::alignment, 0u);
        pool.deallocate(first, large);
        EXPECT_EQ(pool.allocate(large), first);

        // Another size never receives it.
        void *other = pool.allocate(large + 8);
        pool.deallocate(first, large);
        void *again = pool.allocate(large + 8 + 8);
        EXPECT_NE(again, first);
        pool.deallocate(other, large + 8);
        pool.deallocate(again, large + 16);
        EXPECT_EQ(pool.allocate(large), first);
        pool.deallocate(first, large);
    }

    TEST(EngineBufferPoolTest, RetainsAtMostItsLimit)
    {
        if (!BufferPool::retains_buffers)
        {
            GTEST_SKIP() << not_retaining;
        }
        BufferPool pool;
        const std::size_t bytes = BufferPool::max_retained_bytes / 2 + 1;
        void *a = pool.allocate(bytes);
        void *b = pool.allocate(bytes);
        pool.deallocate(a, bytes);
        pool.deallocate(b, bytes); // beyond the limit: back to the system
        EXPECT_EQ(pool.allocate(bytes), a);
        pool.deallocate(a, bytes);
    }

    // Whichever thread frees them, buffers go back to the CPU they were allocated (and written) on, where their
    // lines are still cached: the last one freed would otherwise go to the next thread that asks, wherever it runs.
    TEST(EngineBufferPoolTest, FreedBuffersGoBackToTheCpuTheyWereAllocatedOn)
    {
        if (!BufferPool::retains_buffers)
        {
            GTEST_SKIP() << not_retaining;
        }
        const std::vector<int> cpus = allowedCpus();
        if (cpus.size() < 2)
        {
            GTEST_SKIP() << "the process may run on one CPU only";
        }
        const int first = cpus[0];
        const int second = cpus[1];
        BufferPool pool;
        void *onFirst = nullptr;
        void *onSecond = nullptr;
        ASSERT_TRUE(runOnCpu(first, [&] { onFirst = pool.allocate(large); }));
        ASSERT_TRUE(runOnCpu(second, [&] { onSecond = pool.allocate(large); }));
        // The last one freed, and the first CPU's bin the first looked at: neither decides.
        pool.deallocate(onSecond, large);
        pool.deallocate(onFirst, large);

        void *again = nullptr;
        ASSERT_TRUE(runOnCpu(second, [&] { again = pool.allocate(large); }));
        EXPECT_EQ(again, onSecond);
        // With its own CPU's gone, a thread takes another CPU's buffer rather than the system's.
        void *stolen = nullptr;
        ASSERT_TRUE(runOnCpu(second, [&] { stolen = pool.allocate(large); }));
        EXPECT_EQ(stolen, onFirst);
        pool.deallocate(again, large);
        pool.deallocate(stolen, large);
    }

    TEST(EngineBufferPoolTest, UnderAddressSanitizerAFreedBufferIsPoisoned)
    {
#ifdef SEAL_ADDRESS_SANITIZER
        auto *buffer = static_cast<char *>(BufferPool::Global().allocate(large));
        buffer[0] = 1;
        BufferPool::Global().deallocate(buffer, large);
        // A use after free is caught: the system allocator has the buffer.
        EXPECT_TRUE(__asan_address_is_poisoned(buffer));
#else
        GTEST_SKIP() << "not built with AddressSanitizer";
#endif
    }

    TEST(EngineBufferPoolTest, ContainersFreeLargeBuffersIntoThePoolAndStartZeroed)
    {
        if (!BufferPool::retains_buffers)
        {
            GTEST_SKIP() << not_retaining;
        }
        const std::vector<int> cpus = allowedCpus();
        ASSERT_FALSE(cpus.empty());
        // On one CPU: the pool's order is that of one CPU's buffers.
        ASSERT_TRUE(runOnCpu(cpus[0], [&] {
            using Element = std::complex<long double>;
            using Values = std::vector<Element, PoolAllocator<Element>>;
            const std::size_t count = large / sizeof(Element);
            void *earlier = BufferPool::Global().allocate(large);
            Values values(count, { 1, 2 });
            const void *buffer = values.data();
            BufferPool::Global().deallocate(earlier, large);
            values = Values();

            // The pool hands out the buffer freed last: the container's, not the earlier one.
            void *next = BufferPool::Global().allocate(large);
            EXPECT_EQ(next, buffer);
            BufferPool::Global().deallocate(next, large);
            const Values fresh(count);
            EXPECT_EQ(fresh.data(), buffer);
            for (std::size_t i = 0; i < count; ++i)
            {
                ASSERT_EQ(fresh[i], Element()) << i;
            }
        }));
    }

    TEST(EngineBufferPoolTest, ArraysKeepTheirContentsThroughGrowthAndCopies)
    {
        const std::size_t count = large / sizeof(std::uint64_t);
        DynArray<std::uint64_t> array(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            EXPECT_EQ(array[i], 0u);
            array[i] = i * 3;
        }
        array.resize(2 * count);
        DynArray<std::uint64_t> copy(array);
        array.release();
        // A new array of the released size starts zeroed even if it reuses the buffer.
        DynArray<std::uint64_t> fresh(2 * count);
        for (std::size_t i = 0; i < 2 * count; ++i)
        {
            EXPECT_EQ(copy[i], i < count ? i * 3 : 0u) << i;
            EXPECT_EQ(fresh[i], 0u) << i;
        }
    }

    TEST(EngineBufferPoolTest, ConcurrentUseHandsOutDistinctBuffers)
    {
        std::vector<std::thread> threads;
        std::vector<std::vector<std::uint64_t *>> held(4);
        for (int t = 0; t < 4; ++t)
        {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i)
                {
                    auto *buffer = static_cast<std::uint64_t *>(BufferPool::Global().allocate(large));
                    buffer[0] = static_cast<std::uint64_t>(t);
                    held[t].push_back(buffer);
                    if (held[t].size() > 3)
                    {
                        EXPECT_EQ(held[t].front()[0], static_cast<std::uint64_t>(t));
                        BufferPool::Global().deallocate(held[t].front(), large);
                        held[t].erase(held[t].begin());
                    }
                }
            });
        }
        for (auto &thread : threads)
        {
            thread.join();
        }
        for (auto &buffers : held)
        {
            for (auto *buffer : buffers)
            {
                BufferPool::Global().deallocate(buffer, large);
            }
        }
    }
} // namespace
