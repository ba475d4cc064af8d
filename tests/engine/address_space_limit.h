#pragma once

#include "exit_child.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <new>
#include <string>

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

        // Lets the address space grow by at most extra_bytes from here.
        inline bool limit_address_space(std::size_t extra_bytes)
        {
            rlimit limit{};
            const std::size_t current = address_space_size();
            if (current == 0 || getrlimit(RLIMIT_AS, &limit) != 0)
            {
                return false;
            }
            limit.rlim_cur = std::min<rlim_t>(current + extra_bytes, limit.rlim_max);
            return setrlimit(RLIMIT_AS, &limit) == 0;
        }

        [[noreturn]] inline void run_limited_child(const std::function<void()> &work, std::size_t extra_bytes)
        {
            alarm(60); // a child that hangs dies instead
            if (!limit_address_space(extra_bytes))
            {
                exit_child(no_limit);
            }
            try
            {
                work();
            }
            catch (const std::bad_alloc &)
            {
                exit_child(out_of_memory);
            }
            catch (...)
            {
                // Refusals are checked outside; only the memory matters here.
            }
            exit_child(done);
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

    // How work ended in a forked child, and the memory it took there beyond what the child had at its start
    // (everything the parent made before, a context included, is there already): the peak resident memory
    // (VmHWM) and the peak address space (VmPeak), under RLIMIT_AS at the start plus extra_bytes.
    struct ChildRun
    {
        std::string outcome; // what work returned, or how the child failed
        std::size_t peak_resident = 0;
        std::size_t peak_address_space = 0;
        bool out_of_memory = false;
    };

    namespace detail
    {
        // A /proc/self/status line's value in bytes ("VmHWM:   1234 kB").
        inline std::size_t status_bytes(const std::string &key)
        {
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);)
            {
                if (line.compare(0, key.size() + 1, key + ":") == 0)
                {
                    return std::stoul(line.substr(key.size() + 1)) * 1024;
                }
            }
            return 0;
        }

        struct ChildFigures
        {
            std::uint64_t peak_resident;
            std::uint64_t peak_address_space;
            std::uint8_t out_of_memory;
        };

        [[noreturn]] inline void measure_child(
            const std::function<std::string()> &work, std::size_t extra_bytes, int report)
        {
            alarm(60);
            const std::size_t resident = status_bytes("VmRSS");
            const std::size_t address_space = status_bytes("VmSize");
            if (address_space_limit_works && !limit_address_space(extra_bytes))
            {
                exit_child(no_limit);
            }
            std::string outcome;
            bool out_of_memory = false;
            try
            {
                outcome = work();
            }
            catch (const std::bad_alloc &)
            {
                out_of_memory = true;
                outcome = "<out of memory>";
            }
            // Both peaks start at the fork from what the child then had.
            const ChildFigures figures{ status_bytes("VmHWM") - std::min(resident, status_bytes("VmHWM")),
                                        status_bytes("VmPeak") - std::min(address_space, status_bytes("VmPeak")),
                                        out_of_memory };
            const bool sent = write(report, &figures, sizeof(figures)) == static_cast<ssize_t>(sizeof(figures)) &&
                              write(report, outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
            exit_child(sent ? done : no_limit);
        }
    } // namespace detail

    inline ChildRun run_in_limited_child(const std::function<std::string()> &work, std::size_t extra_bytes)
    {
        int ends[2];
        if (pipe(ends) != 0)
        {
            return { "<pipe failed>" };
        }
        const pid_t child = fork();
        if (child == 0)
        {
            close(ends[0]);
            detail::measure_child(work, extra_bytes, ends[1]);
        }
        close(ends[1]);
        std::string report;
        char piece[4096];
        for (ssize_t got; child != -1 && (got = read(ends[0], piece, sizeof(piece))) > 0;)
        {
            report.append(piece, static_cast<std::size_t>(got));
        }
        close(ends[0]);
        int status = 0;
        if (child == -1 || waitpid(child, &status, 0) != child)
        {
            return { "<fork failed>" };
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != detail::done || report.size() < sizeof(detail::ChildFigures))
        {
            return { "<child ended with status " + std::to_string(status) + ">" };
        }
        detail::ChildFigures figures;
        std::memcpy(&figures, report.data(), sizeof(figures));
        return { report.substr(sizeof(figures)), static_cast<std::size_t>(figures.peak_resident),
                 static_cast<std::size_t>(figures.peak_address_space), figures.out_of_memory != 0 };
    }

    // The child's peak resident memory and address space both within bound, without running out of memory.
    inline ::testing::AssertionResult peaks_within(const ChildRun &run, std::size_t bound)
    {
        ::testing::AssertionResult result = run.out_of_memory || run.peak_resident > bound || run.peak_address_space > bound
                                                ? ::testing::AssertionFailure()
                                                : ::testing::AssertionSuccess();
        return result << "peak resident " << run.peak_resident / mebibytes << " MiB, peak address space "
                      << run.peak_address_space / mebibytes << " MiB" << (run.out_of_memory ? " and out of memory" : "")
                      << ", bound " << bound / mebibytes << " MiB";
    }
} // namespace engine_test
