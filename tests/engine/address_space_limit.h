#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <exception>
#include <fstream>
#include <functional>
#include <new>

namespace engine_test
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory does not fit under RLIMIT_AS.
    constexpr bool address_space_limit_works = false;
#else
    constexpr bool address_space_limit_works = true;
#endif

    constexpr std::size_t mebibytes = std::size_t(1) << 20;

    namespace detail
    {
        enum child_status : int
        {
            done = 0,
            out_of_memory = 1,
            no_limit = 2
        };

        inline std::size_t address_space_size()
        {
            std::size_t pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        }

        [[noreturn]] inline void run_limited_child(const std::function<void()> &work, std::size_t extra_bytes)
        {
            alarm(60); // a child that hangs dies instead
            rlimit limit{};
            const std::size_t current = address_space_size();
            if (current == 0 || getrlimit(RLIMIT_AS, &limit) != 0)
            {
                _exit(no_limit);
            }
            limit.rlim_cur = std::min<rlim_t>(current + extra_bytes, limit.rlim_max);
            if (setrlimit(RLIMIT_AS, &limit) != 0)
            {
                _exit(no_limit);
            }
            try
            {
                work();
            }
            catch (const std::bad_alloc &)
            {
                _exit(out_of_memory);
            }
            catch (...)
            {
                // Refusals are checked outside; only the memory matters here.
            }
            _exit(done);
        }
    } // namespace detail

    // Runs work in a forked child whose address space may grow by at most extra_bytes beyond what it
    // has at the start. Succeeds when work returns or throws anything but std::bad_alloc there.
    // Libraries that report a failed allocation as bad data hide it: their caller must turn it into
    // std::bad_alloc for this to see it.
    inline ::testing::AssertionResult stays_within_address_space(
        const std::function<void()> &work, std::size_t extra_bytes)
    {
        const pid_t child = fork();
        if (child == -1)
        {
            return ::testing::AssertionFailure() << "fork failed";
        }
        if (child == 0)
        {
            detail::run_limited_child(work, extra_bytes);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child)
        {
            return ::testing::AssertionFailure() << "waitpid failed";
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == detail::done)
        {
            return ::testing::AssertionSuccess();
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == detail::out_of_memory)
        {
            return ::testing::AssertionFailure() << "needed more than " << extra_bytes / mebibytes
                                                 << " MiB of address space";
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == detail::no_limit)
        {
            return ::testing::AssertionFailure() << "could not limit the child's address space";
        }
        return ::testing::AssertionFailure() << "child ended with status " << status;
    }
} // namespace engine_test
