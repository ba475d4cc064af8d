#include "seal/dynarray.h"
#include "seal/util/bufferpool.h"
#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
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

    constexpr std::size_t mib = std::size_t(1) << 20;

    // A freed buffer serves any size of its class, four classes to each power of two: (1, 1.25] MiB is one.
    // Another class never receives it, while the peak leaves room to keep it.
    TEST(EngineBufferPoolTest, FreedLargeBuffersAreReusedBySize)
    {
        if (!BufferPool::retains_buffers)
        {
            GTEST_SKIP() << not_retaining;
        }
        struct Case
        {
            std::size_t freed;
            std::size_t asked;
            bool reused;
        };
        const Case cases[] = {
            { mib + 1, mib + mib / 4, true },
            { mib + mib / 4, mib + 1, true },
            { mib + mib / 2, mib + mib / 4 + 1, true },
            { mib, mib + 1, false },
            { mib + 1, mib, false },
            { mib + mib / 4 + 1, mib + mib / 4, false },
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(std::to_string(c.freed) + " freed, " + std::to_string(c.asked) + " asked");
            BufferPool pool;
            // Alive beside the freed buffer and freed before it: what a miss gives back.
            void *room = pool.allocate(4 * mib);
            void *freed = write_mark(pool.allocate(c.freed));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(freed) % BufferPool::alignment, 0u);
            pool.deallocate(room, 4 * mib);
            pool.deallocate(freed, c.freed);
            void *asked = pool.allocate(c.asked);
            EXPECT_EQ(asked == freed, c.reused);
            if (!c.reused)
            {
                EXPECT_TRUE(still_held(freed));
            }
            pool.deallocate(asked, c.asked);
        }
    }

    // A size asked for again keeps its buffers up to the pool's limit, one-off sizes or not; beyond it the least
    // recently freed goes back.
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
        void *a = write_mark(pool.allocate(bytes));
        void *b = pool.allocate(bytes);
        pool.deallocate(a, bytes);
        pool.deallocate(b, bytes); // beyond the limit: a goes back to the system
        EXPECT_FALSE(still_held(a));
        EXPECT_EQ(pool.allocate(bytes), b);
        pool.deallocate(b, bytes);
    }

    // The upper ends of consecutive classes above a power of two until they add up to `total`: sizes of which
    // no two share a buffer, and that round up to nothing.
    std::vector<std::size_t> classEnds(std::size_t power_of_two, std::size_t total)
    {
        std::vector<std::size_t> ends;
        std::size_t sum = 0;
        for (std::size_t end = power_of_two + power_of_two / 4; sum < total; end += std::bit_floor(end) / 4)
        {
            ends.push_back(end);
            sum += end;
        }
        return ends;
    }

    // Allocates, marks and frees buffers of the given sizes in turn, one alive at a time; returns the size of
    // each buffer by its address.
    std::map<void *, std::size_t> useOneAtATime(BufferPool &pool, const std::vector<std::size_t> &sizes)
    {
        std::map<void *, std::size_t> used;
        for (const std::size_t bytes : sizes)
        {
            void *buffer = write_mark(pool.allocate(bytes));
            used[buffer] = bytes;
            pool.deallocate(buffer, bytes);
        }
        return used;
    }

    std::size_t heldBytes(const std::map<void *, std::size_t> &used)
    {
        std::size_t held = 0;
        for (const auto &[buffer, bytes] : used)
        {
            held += still_held(buffer) ? bytes : 0;
        }
        return held;
    }

    // A pool on TestClock, which stands still at 0 until a test moves it: no buffer goes idle by itself. Under
    // AddressSanitizer the pool keeps nothing, so there is no rule to test.
    class EngineBufferPoolRuleTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (!BufferPool::retains_buffers)
            {
                GTEST_SKIP() << not_retaining;
            }
            TestClock::ms = 0;
        }

        BufferPool pool{ TestClock::read };
    };

    // A program of changing sizes, never more than one buffer alive: the pool keeps no more than that buffer's
    // size, not one buffer of each size; sizes asked for again after the bound sent their buffers back earn
    // headroom up to as much again.
    TEST_F(EngineBufferPoolRuleTest, KeepsNoMoreThanThePeakOfWhatIsAlive)
    {
        const std::vector<std::size_t> ends = classEnds(mib / 4, 16 * mib);
        const std::size_t largest = ends.back();
        EXPECT_LE(heldBytes(useOneAtATime(pool, ends)), largest);
        // Two more rounds, the last in the opposite order.
        std::vector<std::size_t> sizes = ends;
        sizes.insert(sizes.end(), ends.rbegin(), ends.rend());
        const std::map<void *, std::size_t> used = useOneAtATime(pool, sizes);
        EXPECT_LE(heldBytes(used), 2 * largest);
        EXPECT_GT(heldBytes(used), 0u);
    }

    // An allocation beyond what is kept and alive under the peak gives back kept buffers, the least recently
    // freed first, until it fits, and takes the pages of one it gives back rather than fault new ones in.
    TEST_F(EngineBufferPoolRuleTest, AMissGivesBackTheLeastRecentlyFreedAndTakesItsPages)
    {
        void *older = write_mark(pool.allocate(mib));
        void *newer = write_mark(pool.allocate(mib));
        pool.deallocate(older, mib);
        pool.deallocate(newer, mib);
        // 2 MiB alive at the peak: 1 MiB kept leaves room for 768 KiB.
        void *other = pool.allocate(mib - mib / 4);
        EXPECT_TRUE(still_held(newer));
        EXPECT_NE(other, newer);
        EXPECT_EQ(*static_cast<const std::uint64_t *>(other), written_mark);
        pool.deallocate(other, mib - mib / 4);
    }

    // One call of an operation of two steps whose sizes peak at different times: two buffers of 1 MiB alive
    // together, then two of 1.5 MiB. Returns how many buffers were not freed ones of their step: each is marked
    // with its size, which a block of the other step's resized for it does not carry.
    std::size_t newBuffersOfTwoSteps(BufferPool &pool)
    {
        std::size_t new_buffers = 0;
        for (const std::size_t bytes : { mib, mib + mib / 2 })
        {
            void *step[2];
            for (void *&buffer : step)
            {
                buffer = pool.allocate(bytes);
                auto *mark = static_cast<std::uint64_t *>(buffer);
                new_buffers += *mark != bytes;
                *mark = bytes;
            }
            for (void *buffer : step)
            {
                pool.deallocate(buffer, bytes);
            }
        }
        return new_buffers;
    }

    // The steps of an operation beside what the program holds throughout (a context's keys): each step's
    // buffers are kept for the next call, although kept and alive bytes together then exceed the peak of alive
    // bytes (the bound sent back the first steps' buffers, and their misses earned the headroom).
    TEST_F(EngineBufferPoolRuleTest, StepsWhoseSizesPeakAtDifferentTimesKeepTheirBuffers)
    {
        void *held = pool.allocate(4 * mib);
        newBuffersOfTwoSteps(pool);
        newBuffersOfTwoSteps(pool);
        EXPECT_EQ(newBuffersOfTwoSteps(pool), 0u);
        pool.deallocate(held, 4 * mib);
    }

    // A program that holds far more than the pool's bounds of one-off sizes, frees it and makes it again takes
    // every buffer from the pool once it has asked for its sizes again.
    TEST_F(EngineBufferPoolRuleTest, WhatIsHeldAtOnceIsKeptWhole)
    {
        std::vector<std::size_t> sizes;
        for (std::size_t total = 0; total < 200 * mib; total += sizes.back())
        {
            sizes.push_back(mib + sizes.size() % 3 * (mib / 2));
        }
        // Returns how many buffers were not freed ones (which write_mark wrote): new mappings start zeroed.
        const auto make_and_free = [&] {
            std::size_t new_buffers = 0;
            std::vector<void *> buffers;
            for (const std::size_t bytes : sizes)
            {
                void *buffer = pool.allocate(bytes);
                new_buffers += *static_cast<const std::uint64_t *>(buffer) != written_mark;
                buffers.push_back(write_mark(buffer));
            }
            for (std::size_t i = 0; i < sizes.size(); ++i)
            {
                pool.deallocate(buffers[i], sizes[i]);
            }
            return new_buffers;
        };
        EXPECT_EQ(make_and_free(), sizes.size());
        // Sizes not asked for again before: beyond the one-off bound, given back.
        EXPECT_GT(make_and_free(), 0u);
        EXPECT_EQ(make_and_free(), 0u);
    }

    // A program on data of changing shapes frees buffers of sizes it never asks for again: the pool keeps at
    // most max_one_off_bytes of them and gives the rest back to the system. Once asked for again, the same
    // sizes are the steady state, and all their buffers are kept.
    TEST_F(EngineBufferPoolRuleTest, SizesNotAskedForAgainKeepAtMostTheirBound)
    {
        // Twice the bound, each size a class of its own.
        const std::vector<std::size_t> sizes = classEnds(mib, 2 * BufferPool::max_one_off_bytes);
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

    // The pool on TestClock, and a buffer of its own, always alive, through which it has the pool read it.
    class EngineBufferPoolIdleTest : public EngineBufferPoolRuleTest
    {
    protected:
        static constexpr std::size_t bytes = large;
        static constexpr std::size_t tick_bytes = BufferPool::min_pooled_bytes;

        void SetUp() override
        {
            EngineBufferPoolRuleTest::SetUp();
            if (!IsSkipped())
            {
                tick = pool.allocate(tick_bytes);
            }
        }

        void TearDown() override
        {
            pool.deallocate(tick, tick_bytes);
        }

        // Sets the time, and has the pool read it: of calls_per_clock_read calls in a row, one reads the clock.
        // Freed and taken again, the tick buffer changes neither what is kept and alive nor its peak.
        void at(std::uint64_t ms)
        {
            TestClock::ms = ms;
            for (std::uint64_t call = 0; call < BufferPool::calls_per_clock_read; call += 2)
            {
                pool.deallocate(tick, tick_bytes);
                tick = pool.allocate(tick_bytes);
            }
        }

        // The size of a thread's i-th allocation.
        static std::size_t bytes_of_call(int thread, int i)
        {
            if (i % 50 == 49)
            {
                return 3 * bytes + (static_cast<std::size_t>(thread) * 100 + static_cast<std::size_t>(i) / 50) * 4096;
            }
            return bytes * static_cast<std::size_t>(2 + i % 3) / 2;
        }

        void *tick = nullptr;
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

    // Buffers kept beyond the peak of the last idle_ms go back as it decays, the least recently freed first,
    // even when each is taken again every second: here by a thread on its CPU, one buffer alive at a time.
    TEST_F(EngineBufferPoolIdleTest, KeptBeyondTheRecentPeakGoBackAsItDecays)
    {
        const std::vector<int> cpus = allowedCpus();
        if (cpus.size() < 2)
        {
            GTEST_SKIP() << "the process may run on one CPU only";
        }
        void *first = nullptr;
        void *second = nullptr;
        // Alive together at 0 ms only.
        ASSERT_TRUE(runOnCpu(cpus[0], [&] { first = write_mark(pool.allocate(bytes)); }));
        ASSERT_TRUE(runOnCpu(cpus[1], [&] { second = write_mark(pool.allocate(bytes)); }));
        pool.deallocate(first, bytes);
        pool.deallocate(second, bytes);
        constexpr std::uint64_t idle = BufferPool::idle_ms;
        std::uint64_t ms = 0;
        for (; still_held(first) && ms <= idle + idle / 4; ms += 1000)
        {
            for (const int cpu : { cpus[0], cpus[1] })
            {
                ASSERT_TRUE(runOnCpu(cpu, [&] { pool.deallocate(pool.allocate(bytes), bytes); }));
            }
            at(ms);
        }
        EXPECT_FALSE(still_held(first));
        EXPECT_TRUE(still_held(second));
        // Not before the peak is idle_ms old.
        EXPECT_GT(ms, idle);
    }

    // The headroom that misses of buffers the bound sent back earned lapses once idle_ms pass without such a
    // miss and with kept and alive bytes within the peak: the steps' buffers then go back again between them.
    TEST_F(EngineBufferPoolIdleTest, HeadroomLapsesWhenUnused)
    {
        void *held = pool.allocate(4 * mib);
        newBuffersOfTwoSteps(pool);
        newBuffersOfTwoSteps(pool);
        ASSERT_EQ(newBuffersOfTwoSteps(pool), 0u);
        // The steps' buffers sit until they go back, then the headroom goes unused for idle_ms.
        constexpr std::uint64_t idle = BufferPool::idle_ms;
        for (std::uint64_t ms = 0; ms <= 3 * idle; ms += idle / 4)
        {
            at(ms);
        }
        newBuffersOfTwoSteps(pool);
        EXPECT_GT(newBuffersOfTwoSteps(pool), 0u);
        pool.deallocate(held, 4 * mib);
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
                    // Three classes in turn, and now and then a size of its own: the pool gives back kept buffers
                    // for it, and reads the clock.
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
