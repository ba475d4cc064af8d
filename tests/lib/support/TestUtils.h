#ifndef VOSTRINE_TESTS_TESTUTILS_H
#define VOSTRINE_TESTS_TESTUTILS_H

#include "ForkedChild.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/parallel/FreeCoresMeter.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vostrine::testing {

/// Bytes from hexadecimal text such as "04 00 61".
inline std::string bytes(const std::string& hex)
{
  std::istringstream in(hex);
  std::string result;
  unsigned value;
  while (in >> std::hex >> value)
    result.push_back(static_cast<char>(value));
  return result;
}

/// The bytes that write puts into a stream.
inline std::string bytesOf(const std::function<void(std::ostream&)>& write)
{
  std::ostringstream out;
  write(out);
  return out.str();
}

/// The bytes that object.save(out) writes.
template <typename T>
std::string savedBytes(const T& object)
{
  return bytesOf([&](std::ostream& out) { object.save(out); });
}

/// The what() of the exception of type E that f throws, or a marker text.
template <typename E = std::exception, typename F>
std::string messageOf(F&& f)
{
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

/// Whether part occurs in text.
inline bool contains(const std::string& text, const std::string& part)
{
  return text.find(part) != std::string::npos;
}

/// Whether message is the always_assert text of function in the source file
/// unit (a path below src/) on condition.
inline ::testing::AssertionResult isAssertion(const std::string& message,
                                              const std::string& unit,
                                              const std::string& function,
                                              const std::string& condition)
{
  if (message.starts_with(unit + ":") &&
      message.ends_with(": " + function + ": Assertion failed: " + condition))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "message: " << message;
}

/// Expects f to fail that assertion.
inline void expectAssertion(const std::function<void()>& f,
                            const std::string& unit,
                            const std::string& function,
                            const std::string& condition)
{
  EXPECT_TRUE(isAssertion(messageOf<assert_error>(f), unit, function, condition));
}

/// Collects what is written to a standard stream while it lives.
class StreamCapture
{
public:
  explicit StreamCapture(std::ostream& stream)
      : stream(stream), previous(stream.rdbuf(captured.rdbuf()))
  {}
  ~StreamCapture() { stream.rdbuf(previous); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  std::string text() const { return captured.str(); }

private:
  std::ostream& stream;
  std::ostringstream captured;
  std::streambuf* previous;
};

/// Collects what is written to std::cerr while it lives.
class CerrCapture : public StreamCapture
{
public:
  CerrCapture() : StreamCapture(std::cerr) {}
};

/// Collects what is written to std::cout while it lives.
class CoutCapture : public StreamCapture
{
public:
  CoutCapture() : StreamCapture(std::cout) {}
};

/// A fresh directory under the tests' working directory, removed afterwards.
class ScratchDir
{
public:
  explicit ScratchDir(const std::string& name)
      : path(boost::filesystem::absolute(name + "-" + std::to_string(::getpid())).string())
  {
    boost::filesystem::remove_all(path);
    boost::filesystem::create_directories(path);
  }

  /// A fresh directory of its own under /tmp that every user may enter
  /// (mode 0755), for tests that drop to another user: the tests' working
  /// directory may lie below a folder that user cannot enter (a clone under
  /// /root or under a mktemp -d folder, both 0700). Removed afterwards by
  /// the process that made it, with whatever that user made in it.
  static ScratchDir forAnyUser(const std::string& name)
  {
    std::string pattern = "/tmp/vostrine-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0)
      throw std::runtime_error("cannot make a folder under /tmp: " + pattern);
    return ScratchDir(pattern, Made{});
  }
  ~ScratchDir()
  {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string operator/(const std::string& name) const { return path + "/" + name; }

  /// Writes a file at name below the directory, making the folders on its way.
  void write(const std::string& name, const std::string& content) const
  {
    const boost::filesystem::path file(*this / name);
    boost::filesystem::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary) << content;
  }

  /// How many files and folders it holds directly.
  size_t entryCount() const
  {
    return std::distance(boost::filesystem::directory_iterator(path),
                         boost::filesystem::directory_iterator());
  }

  const std::string path;

private:
  struct Made
  {};
  ScratchDir(std::string madePath, Made) : path(std::move(madePath)) {}
};

/// The user and group that tests running as root take for what an
/// unprivileged user does ("nobody").
inline constexpr uid_t UNPRIVILEGED_ID = 65534;

/// Makes a process that runs as root the unprivileged user, with exactly the
/// supplementary groups given (none by default); false when they cannot be
/// taken (not mapped in this user namespace, say). A process that does not
/// run as root stays as it is. Folders it works in go under
/// ScratchDir::forAnyUser, which that user can reach.
inline bool dropToUnprivilegedUser(const std::vector<gid_t>& groups = {})
{
  if (::geteuid() != 0)
    return true;
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(UNPRIVILEGED_ID) == 0 &&
         ::setuid(UNPRIVILEGED_ID) == 0;
}

/// Keeps the calling thread busy until its own CPU clock has moved by time:
/// sleeping would not move it.
inline void burnThreadCpu(std::chrono::nanoseconds time)
{
  const std::int64_t until = detail::threadCpuClockNanos() + time.count();
  while (detail::threadCpuClockNanos() < until) {
  }
}

/// Runs check in a child of fork, which exits with what it returns (0 for
/// success; it reports failures on standard error itself) or dies by SIGALRM
/// when it has not finished after seconds. Success when it exited with 0.
inline ::testing::AssertionResult childSucceeds(const std::function<int()>& check,
                                                unsigned seconds = 120)
{
  const pid_t child = forkChecking(check, seconds);
  if (child == -1)
    return ::testing::AssertionFailure() << "fork failed";
  int status = 0;
  if (::waitpid(child, &status, 0) != child)
    return ::testing::AssertionFailure() << "waitpid failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return ::testing::AssertionSuccess();
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    return ::testing::AssertionFailure() << "the child hung for " << seconds << " s";
  if (WIFSIGNALED(status))
    return ::testing::AssertionFailure() << "the child died by signal " << WTERMSIG(status);
  return ::testing::AssertionFailure() << "the child exited with " << WEXITSTATUS(status);
}

/// Why a child may not start threads of its own where other threads of the
/// parent may be at work as it forks (busy threads of a test, the helpers of a
/// loop that has just ended, which may still free its job), or null where it
/// may: ThreadSanitizer does not support it, and AddressSanitizer's allocator
/// leaves a lock that a thread of the parent held taken in the child.
#if defined(__SANITIZE_THREAD__)
inline constexpr const char* whyAChildForkedBesideBusyThreadsCannotStartThreads =
    "ThreadSanitizer does not support threads started after a multi-threaded fork";
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr const char* whyAChildForkedBesideBusyThreadsCannotStartThreads =
    "AddressSanitizer's allocator does not hold its locks across fork: a thread that the child "
    "starts can wait for ever for one that a thread of the parent held";
#else
inline constexpr const char* whyAChildForkedBesideBusyThreadsCannotStartThreads = nullptr;
#endif

inline std::string readFile(const std::string& fileName)
{
  std::ifstream in(fileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& fileName, const std::string& content)
{
  std::ofstream(fileName, std::ios::binary) << content;
}

/// The permission bits of a file; a failure when it cannot be examined.
inline unsigned fileMode(const std::string& fileName)
{
  struct stat info{};
  EXPECT_EQ(::stat(fileName.c_str(), &info), 0) << fileName;
  return info.st_mode & 0777;
}

/// Sets (or, given no value, unsets) an environment variable for one scope.
class ScopedEnv
{
public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name(name)
  {
    if (const char* old = std::getenv(name))
      previous = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv()
  {
    if (previous)
      ::setenv(name, previous->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* name;
  std::optional<std::string> previous;
};

/// Sets the OpenMP thread count of the calling thread (0: keeps it) and
/// restores the previous one when it goes out of scope.
class ThreadCount
{
public:
  explicit ThreadCount(int threads = 0) : saved(omp_get_max_threads())
  {
    if (threads > 0)
      omp_set_num_threads(threads);
  }
  ~ThreadCount() { omp_set_num_threads(saved); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

private:
  int saved;
};

/// The set of the given CPUs.
inline cpu_set_t cpuSetOf(const std::vector<int>& cpus)
{
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus)
    CPU_SET(cpu, &set);
  return set;
}

/// The CPUs of set, lowest first.
inline std::vector<int> cpusIn(const cpu_set_t& set)
{
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set))
      cpus.push_back(cpu);
  return cpus;
}

/// Restores the process-wide print options when it goes out of scope.
class PrintOptionsGuard
{
public:
  PrintOptionsGuard() : saved(getPrintOptions()) {}
  ~PrintOptionsGuard() { getPrintOptions() = saved; }
  PrintOptionsGuard(const PrintOptionsGuard&) = delete;
  PrintOptionsGuard& operator=(const PrintOptionsGuard&) = delete;

private:
  PrintOptions saved;
};

} // namespace vostrine::testing

#endif
