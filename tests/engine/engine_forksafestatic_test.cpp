// Objects made once on first use: one object for all threads, a retry after a
// failed making, and a child forked while another thread makes one that gets
// it instead of waiting for ever.

#include "seal/util/forksafestatic.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using seal::util::ForkSafeStatic;

namespace
{
    TEST(ForkSafeStaticTest, ThreadsShareOneObjectMadeOnce)
    {
        // constinit demands constant initialisation, so no run-time construction happens before
        // the threads call get.
        static constinit ForkSafeStatic<std::string> text;
        std::atomic<int> made{ 0 };
        std::vector<const std::string *> seen(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
        {
            threads.emplace_back([&, i] {
                seen[i] = &text.get([&] {
                    made.fetch_add(1);
                    // The pause keeps the making open long enough for other threads to arrive
                    // during it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return std::string("made");
                });
            });
        }
        for (std::thread &thread : threads)
        {
            thread.join();
        }
        EXPECT_EQ(made.load(), 1);
        // The set keeps distinct addresses, so eight equal pointers leave one element.
        EXPECT_EQ(std::set<const std::string *>(seen.begin(), seen.end()).size(), 1u);
        EXPECT_EQ(*seen[0], "made");
    }

    TEST(ForkSafeStaticTest, AFailedMakingIsTriedAgain)
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "ThreadSanitizer's pthread_once keeps the flag taken when the making throws";
#endif
        static constinit ForkSafeStatic<int> value;
        // The return type is spelled out because a lambda that only throws would deduce void.
        EXPECT_THROW(value.get([]() -> int { throw std::runtime_error("not yet"); }), std::runtime_error);
        EXPECT_EQ(value.get([] { return 7; }), 7);
        // The object exists by now, so this callable is ignored and 7 stays.
        EXPECT_EQ(value.get([] { return 8; }), 7);
    }

    TEST(ForkSafeStaticTest, ChildForkedWhileAnotherThreadMakesItMakesItAgain)
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "ThreadSanitizer does not support a multi-threaded fork";
#else
        static constinit ForkSafeStatic<std::string> text;
        std::atomic<bool> making{ false };
        std::atomic<bool> forked{ false };
        std::thread maker([&] {
            text.get([&] {
                // making tells the main thread that get is under way; waiting for forked keeps it
                // unfinished across the fork.
                making = true;
                while (!forked)
                {
                    std::this_thread::yield();
                }
                return std::string("parent");
            });
        });
        while (!making)
        {
            std::this_thread::yield();
        }
        const pid_t child = fork();
        if (child == 0)
        {
            // A child that waits for the parent's maker hangs: SIGALRM ends it.
            alarm(20);
            // The maker thread does not exist in the child, so get must run this callable. _exit
            // avoids running the parent's exit handlers in the child.
            _exit(text.get([] { return std::string("child"); }) == "child" ? 0 : 1);
        }
        // The maker spins until this is set, so it must precede the join. The assertions come
        // after the join, since returning early with a joinable thread would terminate the
        // program.
        forked = true;
        maker.join();
        ASSERT_NE(child, -1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        // The child made its string in its own memory, so the parent still sees the one its maker
        // returned.
        EXPECT_EQ(text.get(), "parent");
#endif
    }
} // namespace
