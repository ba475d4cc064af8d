#include "seal/dynarray.h"
#include "seal/util/bufferpool.h"
#include <complex>
#include <numeric>
#include <cstdint>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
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

    // The time of pools made on TestClock::read, which tests set.
    struct TestClock
    {
        static inline std::atomic<std::uint64_t> ms{ 0 };

        static std::uint64_t read() noexcept
        {
            return ms.load();
        }
    };

    constexpr std::uint64_t written_mark = 0x5eedf00dcafebeef;

    void *write_mark(void *buffer)
    {
        *static_cast<std::uint64_t *>(buffer) = written_mark;
        return buffer;
    }

    // Whether the pool still holds a freed buffer that write_mark wrote: a buffer given back is unmapped, or its
    // pages belong to a later mapping, which starts zeroed.
    bool still_held(const void *buffer)
    {
        const auto page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(buffer) & ~(page_size - 1);
        unsigned char resident = 0;
        return mincore(reinterpret_cast<void *>(page), 1, &resident) == 0 &&
               *static_cast<const std::uint64_t *>(buffer) == written_mark;
    }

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

    // A size asked for again keeps its buffers up to the pool's limit, one-off sizes or not.
    TEST(EngineBufferPoolTest, RetainsAtMostItsLimit)
    {
        if (!BufferPool::retains_buffers)
        {
            GTEST_SKIP() << not_retaining;
        }
        BufferPool pool;
        const std::size_t bytes = BufferPool::max_retained_bytes / 2 + 1;
        // Freed once: beyond the bound of sizes not asked for again, but remembered.
        pool.deallocate(pool.allocate(bytes), bytes);
        void *a = pool.allocate(bytes);
        void *b = write_mark(pool.allocate(bytes));
        pool.deallocate(a, bytes);
        pool.deallocate(b, bytes); // beyond the limit: back to the system
        EXPECT_FALSE(still_held(b));
        EXPECT_EQ(pool.allocate(bytes), a);
        pool.deallocate(a, bytes);
    }

    // A program on data of changing shapes frees buffers of sizes it never asks for again: the pool keeps at
    // most max_one_off_bytes of them and gives the rest back to the system. Once asked for again, the same
    // sizes are the steady state, and all their buffers are kept.
    TEST(EngineBufferPoolTest, SizesNotAskedForAgainKeepAtMostTheirBound)
    {
        if (!BufferPool::retains_buffers)
        {
            GTEST_SKIP() << not_retaining;
        }
        // A clock that stands still: no buffer is idle.
        BufferPool pool(TestClock::read);
        TestClock::ms = 0;
        // Twice the bound, in sizes a page apart.
        std::vector<std::size_t> sizes;
        for (std::size_t total = 0; total < 2 * BufferPool::max_one_off_bytes; total += sizes.back())
        {
            sizes.push_back((std::size_t(1) << 20) + sizes.size() * 4096);
        }
        const auto allocate_all = [&] {
            std::vector<void *> buffers;
            for (const std::size_t bytes : sizes)
            {
                buffers.push_back(write_mark(pool.allocate(bytes)));
            }
            return buffers;
        };
        const auto free_all = [&](const std::vector<void *> &buffers) {
            for (std::size_t i = 0; i < sizes.size(); ++i)
            {
                pool.deallocate(buffers[i], sizes[i]);
            }
        };
        const auto kept_bytes = [&](const std::vector<void *> &buffers) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < sizes.size(); ++i)
            {
                kept += still_held(buffers[i]) ? sizes[i] : 0;
            }
            return kept;
        };

        const std::vector<void *> first = allocate_all();
        free_all(first);
        const std::size_t kept_once = kept_bytes(first);
        EXPECT_LE(kept_once, BufferPool::max_one_off_bytes);
        EXPECT_GT(kept_once, BufferPool::max_one_off_bytes / 2);

        const std::vector<void *> second = allocate_all();
        free_all(second);
        EXPECT_EQ(kept_bytes(second), std::accumulate(sizes.begin(), sizes.end(), std::size_t(0)));
        // And handed out again, each size its own buffer.
        EXPECT_EQ(allocate_all(), second);
        free_all(second);
    }

    // A pool that reads TestClock, and sizes of its own for allocations it has no buffer for, which read it.
    class EngineBufferPoolIdleTest : public ::testing::Test
    {
    protected:
        static constexpr std::size_t bytes = large;

        void SetUp() override
        {
            if (!BufferPool::retains_buffers)
            {
                GTEST_SKIP() << not_retaining;
            }
            TestClock::ms = 0;
        }

        // Sets the time, and has the pool read it.
        void at(std::uint64_t ms)
        {
            TestClock::ms = ms;
            const std::size_t fresh = bytes + ++fresh_sizes * 4096;
            pool.deallocate(pool.allocate(fresh), fresh);
        }

        // The size of a thread's i-th allocation.
        static std::size_t bytes_of_call(int thread, int i)
        {
            if (i % 50 == 49)
            {
                return bytes + (8 + static_cast<std::size_t>(thread) * 100 + static_cast<std::size_t>(i) / 50) * 4096;
            }
            return bytes + static_cast<std::size_t>(i % 3) * 4096;
        }

        BufferPool pool{ TestClock::read };
        std::size_t fresh_sizes = 0;
    };

    // A kept buffer goes back once it has sat unused for idle_ms, counted from the pool's first reading of its
    // clock after the buffer was freed; one taken and freed again starts anew.
    TEST_F(EngineBufferPoolIdleTest, GoBackToTheSystemOnceUnusedForTheirTime)
    {
        constexpr std::uint64_t idle = BufferPool::idle_ms;
        void *a = write_mark(pool.allocate(bytes));
        void *b = write_mark(pool.allocate(bytes));
        pool.deallocate(a, bytes);
        pool.deallocate(b, bytes);
        at(0);
        TestClock::ms = idle / 2;
        // Taken and freed again: b, the last freed.
        void *again = pool.allocate(bytes);
        ASSERT_EQ(again, b);
        pool.deallocate(again, bytes);
        at(idle / 2);
        at(idle - 1);
        EXPECT_TRUE(still_held(a));
        at(idle);
        EXPECT_FALSE(still_held(a));
        EXPECT_TRUE(still_held(b));
        at(idle / 2 + idle);
        EXPECT_FALSE(still_held(b));
    }

    // A buffer freed after a pause, before the pool reads its clock again, has not sat since the last reading:
    // the pause does not count towards its time.
    TEST_F(EngineBufferPoolIdleTest, FreedAfterAPauseAreNotIdleAtOnce)
    {
        constexpr std::uint64_t idle = BufferPool::idle_ms;
        pool.deallocate(pool.allocate(bytes), bytes);
        at(0);
        TestClock::ms = 10 * idle;
        // Taken and freed again with no reading between.
        void *again = write_mark(pool.allocate(bytes));
        pool.deallocate(again, bytes);
        at(10 * idle);
        EXPECT_TRUE(still_held(again));
        at(11 * idle);
        EXPECT_FALSE(still_held(again));
    }

    // Threads that take and free buffers while the clock runs on, so that the calls of each thread give back
    // buffers that others freed: every buffer handed out is still mapped and no other thread's.
    TEST_F(EngineBufferPoolIdleTest, BuffersGoBackWhileOtherThreadsUseThePool)
    {
        constexpr int thread_count = 4;
        std::atomic<int> running{ thread_count };
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t)
        {
            threads.emplace_back([&, t] {
                const auto mark = static_cast<std::uint64_t>(t) + 1;
                std::vector<std::pair<std::uint64_t *, std::size_t>> held;
                for (int i = 0; i < 3000; ++i)
                {
                    // Three sizes in turn, and now and then one of its own, which reads the clock.
                    const std::size_t bytes = bytes_of_call(t, i);
                    auto *buffer = static_cast<std::uint64_t *>(pool.allocate(bytes));
                    buffer[0] = mark;
                    buffer[bytes / sizeof(std::uint64_t) - 1] = mark;
                    held.emplace_back(buffer, bytes);
                    if (held.size() > 2)
                    {
                        auto [oldest, oldest_bytes] = held.front();
                        EXPECT_EQ(oldest[0], mark);
                        EXPECT_EQ(oldest[oldest_bytes / sizeof(std::uint64_t) - 1], mark);
                        pool.deallocate(oldest, oldest_bytes);
                        held.erase(held.begin());
                    }
                }
                for (auto [buffer, bytes] : held)
                {
                    pool.deallocate(buffer, bytes);
                }
                --running;
            });
        }
        for (std::uint64_t ms = 0; running > 0; ms += BufferPool::idle_ms / 2)
        {
            TestClock::ms = ms;
            std::this_thread::yield();
        }
        for (auto &thread : threads)
        {
            thread.join();
        }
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
