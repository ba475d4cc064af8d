#include "seal/dynarray.h"
#include "seal/util/bufferpool.h"
#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <cstring>
#include <fstream>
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

#if defined(__SANITIZE_THREAD__)
    constexpr bool thread_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    constexpr bool thread_sanitized = true;
#else
    constexpr bool thread_sanitized = false;
#endif
#else
    constexpr bool thread_sanitized = false;
#endif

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

    // A freed buffer serves any size of its class, four classes to each power of two: (1, 1.25] MiB is one; and
    // whole, any size of the classes below it down to half its bytes. A size of a larger class never receives
    // it, and its miss leaves it kept.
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
            { mib + 1, mib, true },
            { 2 * mib, mib + 1, true },
            { 2 * mib, mib, true },
            { 2 * mib + 1, mib, false },
            { mib, mib + 1, false },
            { mib + mib / 4, mib + mib / 4 + 1, false },
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(std::to_string(c.freed) + " freed, " + std::to_string(c.asked) + " asked");
            BufferPool pool;
            void *freed = write_mark(pool.allocate(c.freed));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(freed) % BufferPool::alignment, 0u);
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

    // Buffers of one size that a step of an operation holds at once.
    struct Step
    {
        std::size_t count;
        std::size_t bytes;
    };

    // Allocates and marks the buffers of each step in turn, and frees them at the step's end; returns the size
    // of each buffer by its address.
    std::map<void *, std::size_t> useInSteps(BufferPool &pool, const std::vector<Step> &steps)
    {
        std::map<void *, std::size_t> used;
        for (const Step &step : steps)
        {
            std::vector<void *> buffers(step.count);
            for (void *&buffer : buffers)
            {
                buffer = write_mark(pool.allocate(step.bytes));
                used[buffer] = step.bytes;
            }
            for (void *buffer : buffers)
            {
                pool.deallocate(buffer, step.bytes);
            }
        }
        return used;
    }

    // Buffers of the given sizes in turn, one alive at a time.
    std::map<void *, std::size_t> useOneAtATime(BufferPool &pool, const std::vector<std::size_t> &sizes)
    {
        std::vector<Step> steps;
        for (const std::size_t bytes : sizes)
        {
            steps.push_back({ 1, bytes });
        }
        return useInSteps(pool, steps);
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
    // size and kept_beyond_peak_bytes, not one buffer of each size, and once sizes come back after the bound sent
    // their buffers back, at most max_headroom_bytes more: never twice the peak. The sizes are more than twice
    // apart, so that each buffer serves its own size only.
    TEST_F(EngineBufferPoolRuleTest, KeepsNoMoreThanThePeakOfWhatIsAliveAndABudget)
    {
        const std::vector<std::size_t> sizes{ mib + mib / 2, 3 * mib + mib / 2, 8 * mib, 20 * mib, 48 * mib };
        const std::size_t largest = sizes.back();
        const std::size_t all = std::accumulate(sizes.begin(), sizes.end(), std::size_t(0));
        ASSERT_GT(all, largest + BufferPool::kept_beyond_peak_bytes + BufferPool::max_headroom_bytes);
        EXPECT_LE(heldBytes(useOneAtATime(pool, sizes)), largest + BufferPool::kept_beyond_peak_bytes);
        // Two more rounds, the last in the opposite order.
        std::vector<std::size_t> again = sizes;
        again.insert(again.end(), sizes.rbegin(), sizes.rend());
        const std::map<void *, std::size_t> used = useOneAtATime(pool, again);
        EXPECT_LE(heldBytes(used), largest + BufferPool::kept_beyond_peak_bytes + BufferPool::max_headroom_bytes);
        EXPECT_GT(heldBytes(used), 0u);
    }

    // An allocation beyond what kept and alive bytes may hold (the peak and kept_beyond_peak_bytes) gives back
    // kept buffers, the least recently freed first, until it fits, and takes the pages of one it gives back
    // rather than fault new ones in.
    TEST_F(EngineBufferPoolRuleTest, AMissGivesBackTheLeastRecentlyFreedAndTakesItsPages)
    {
        // Together more than kept_beyond_peak_bytes; one alone less.
        const std::size_t kept = BufferPool::kept_beyond_peak_bytes * 3 / 4;
        void *older = write_mark(pool.allocate(kept));
        void *newer = write_mark(pool.allocate(kept));
        pool.deallocate(older, kept);
        pool.deallocate(newer, kept);
        // More than twice a kept buffer: neither serves it.
        const std::size_t asked = 2 * kept + mib;
        void *other = pool.allocate(asked);
        EXPECT_TRUE(still_held(newer));
        EXPECT_NE(other, newer);
        EXPECT_EQ(*static_cast<const std::uint64_t *>(other), written_mark);
        pool.deallocate(other, asked);
    }

    // The pages of a buffer that are not resident: none in one whose pages were all written before it was
    // kept; all but the first in a new mapping, whose header the pool writes.
    std::size_t pagesNotResident(const void *buffer, std::size_t bytes)
    {
        const auto page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(buffer) & ~(page_size - 1);
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(buffer) + bytes;
        std::vector<unsigned char> resident((end - first + page_size - 1) / page_size);
        EXPECT_EQ(mincore(reinterpret_cast<void *>(first), end - first, resident.data()), 0);
        return static_cast<std::size_t>(
            std::count_if(resident.begin(), resident.end(), [](unsigned char page) { return (page & 1) == 0; }));
    }

    // One call of an operation of steps: each allocates its buffers, writes them whole and frees them. Returns
    // the pages of the buffers handed out that were not resident, which the writes faulted in.
    std::size_t pagesFaultedInByCall(BufferPool &pool, const std::vector<Step> &steps)
    {
        std::size_t faulted = 0;
        for (const Step &step : steps)
        {
            std::vector<void *> buffers(step.count);
            for (void *&buffer : buffers)
            {
                buffer = pool.allocate(step.bytes);
                faulted += pagesNotResident(buffer, step.bytes);
                std::memset(buffer, 1, step.bytes);
            }
            for (void *buffer : buffers)
            {
                pool.deallocate(buffer, step.bytes);
            }
        }
        return faulted;
    }

    // Programs whose sizes change within twice the smallest, with the peak of what they hold steady: after a
    // first call they take whole buffers that earlier sizes freed, and fault no page in. Buffers cut to each
    // size and grown again faulted in 641 pages a round of the first, 1667 a call of the second.
    TEST_F(EngineBufferPoolRuleTest, SizesThatChangeWithinTwiceFaultNoPageInOnceWarm)
    {
        struct Case
        {
            const char *name;
            std::vector<Step> steps;
        };
        const Case cases[] = {
            { "1 to 2 MiB in quarters, one alive at a time",
              { { 1, mib }, { 1, mib + mib / 4 }, { 1, mib + mib / 2 }, { 1, 2 * mib - mib / 4 }, { 1, 2 * mib } } },
            { "steps of 6 MiB in buffers of 1, 1.5 and 2 MiB", { { 6, mib }, { 4, mib + mib / 2 }, { 3, 2 * mib } } },
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.name);
            BufferPool fresh{ TestClock::read };
            pagesFaultedInByCall(fresh, c.steps);
            pagesFaultedInByCall(fresh, c.steps);
            EXPECT_EQ(pagesFaultedInByCall(fresh, c.steps), 0u);
        }
    }

    // Steps of 1 MiB and of 4 MiB buffers, each holding kept_beyond_peak_bytes and 4 MiB more at once: between
    // them, the other step's buffers kept exceed the peak by more than kept_beyond_peak_bytes, and neither
    // step's buffers serve the other's sizes.
    std::vector<Step> stepsBeyondTheBudget()
    {
        const std::size_t step_bytes = BufferPool::kept_beyond_peak_bytes + 4 * mib;
        return { { step_bytes / mib, mib }, { step_bytes / (4 * mib), 4 * mib } };
    }

    // The steps of an operation beside what the program holds throughout (a context's keys): each step's
    // buffers are kept for the next call, although kept and alive bytes together then exceed the peak of alive
    // bytes by more than kept_beyond_peak_bytes (the bound sent back the first steps' buffers, and their misses
    // earned the headroom).
    TEST_F(EngineBufferPoolRuleTest, StepsWhoseSizesPeakAtDifferentTimesKeepTheirBuffers)
    {
        void *held = pool.allocate(4 * mib);
        const std::vector<Step> steps = stepsBeyondTheBudget();
        pagesFaultedInByCall(pool, steps);
        pagesFaultedInByCall(pool, steps);
        EXPECT_EQ(pagesFaultedInByCall(pool, steps), 0u);
        pool.deallocate(held, 4 * mib);
    }

    // An allocation that fails (here one beyond any memory) leaves the peak of alive bytes as it was: steps that
    // each hold as much after it keep their buffers within their peak, kept_beyond_peak_bytes and the headroom,
    // not within the max_retained_bytes that a peak as large as the request would leave.
    TEST_F(EngineBufferPoolRuleTest, AFailedAllocationCountsInNoPeak)
    {
        if (thread_sanitized)
        {
            GTEST_SKIP() << "ThreadSanitizer's allocator ends the process on a request it cannot map";
        }
        if (std::ifstream("/proc/sys/vm/overcommit_memory").get() == '1')
        {
            GTEST_SKIP() << "the system grants any mapping";
        }
        // Sizes four times apart, none serving another, each asked for again: none is one-off, whose own bound
        // would send its buffers back.
        const std::vector<std::size_t> sizes{ mib, 4 * mib, 16 * mib };
        useOneAtATime(pool, sizes);
        useOneAtATime(pool, sizes);
        EXPECT_THROW(pool.allocate(std::size_t(1) << 45), std::bad_alloc);
        const std::size_t peak = 2 * (BufferPool::kept_beyond_peak_bytes + BufferPool::max_headroom_bytes);
        std::vector<Step> steps;
        for (const std::size_t bytes : sizes)
        {
            steps.push_back({ peak / bytes, bytes });
        }
        EXPECT_LE(heldBytes(useInSteps(pool, steps)),
                  peak + BufferPool::kept_beyond_peak_bytes + BufferPool::max_headroom_bytes);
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
                return BufferPool::kept_beyond_peak_bytes + 3 * bytes +
                       (static_cast<std::size_t>(thread) * 100 + static_cast<std::size_t>(i) / 50) * 4096;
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

    // Buffers kept beyond the peak of the last idle_ms and kept_beyond_peak_bytes go back as it decays, the least
    // recently freed first,
    // even when each is taken again every second: here by a thread on its CPU, one buffer alive at a time.
    TEST_F(EngineBufferPoolIdleTest, KeptBeyondTheRecentPeakGoBackAsItDecays)
    {
        const std::vector<int> cpus = allowedCpus();
        if (cpus.size() < 2)
        {
            GTEST_SKIP() << "the process may run on one CPU only";
        }
        // Two kept beside one alive exceed the peak of one by more than kept_beyond_peak_bytes.
        const std::size_t big = BufferPool::kept_beyond_peak_bytes + mib;
        void *first = nullptr;
        void *second = nullptr;
        // Alive together at 0 ms only.
        ASSERT_TRUE(runOnCpu(cpus[0], [&] { first = write_mark(pool.allocate(big)); }));
        ASSERT_TRUE(runOnCpu(cpus[1], [&] { second = write_mark(pool.allocate(big)); }));
        pool.deallocate(first, big);
        pool.deallocate(second, big);
        constexpr std::uint64_t idle = BufferPool::idle_ms;
        std::uint64_t ms = 0;
        for (; still_held(first) && ms <= idle + idle / 4; ms += 1000)
        {
            for (const int cpu : { cpus[0], cpus[1] })
            {
                ASSERT_TRUE(runOnCpu(cpu, [&] { pool.deallocate(pool.allocate(big), big); }));
            }
            at(ms);
        }
        EXPECT_FALSE(still_held(first));
        EXPECT_TRUE(still_held(second));
        // Not before the peak is idle_ms old.
        EXPECT_GT(ms, idle);
    }

    // The headroom that misses of buffers the bound sent back earned lapses once idle_ms pass without such a
    // miss and with kept and alive bytes within the peak and kept_beyond_peak_bytes: the steps' buffers then go
    // back again between them.
    TEST_F(EngineBufferPoolIdleTest, HeadroomLapsesWhenUnused)
    {
        void *held = pool.allocate(4 * mib);
        const std::vector<Step> steps = stepsBeyondTheBudget();
        pagesFaultedInByCall(pool, steps);
        pagesFaultedInByCall(pool, steps);
        ASSERT_EQ(pagesFaultedInByCall(pool, steps), 0u);
        // The steps' buffers sit until they go back, then the headroom goes unused for idle_ms.
        constexpr std::uint64_t idle = BufferPool::idle_ms;
        for (std::uint64_t ms = 0; ms <= 3 * idle; ms += idle / 4)
        {
            at(ms);
        }
        pagesFaultedInByCall(pool, steps);
        EXPECT_GT(pagesFaultedInByCall(pool, steps), 0u);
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
                    // Three classes in turn, and now and then a size beyond kept_beyond_peak_bytes: the pool gives
                    // back kept buffers for it, and reads the clock.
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
