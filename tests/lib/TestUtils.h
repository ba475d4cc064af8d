#ifndef VOSTRINE_TESTS_TESTUTILS_H
#define VOSTRINE_TESTS_TESTUTILS_H

#include "hebase/utils/PrintOptions.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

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

/// Collects what is written to std::cerr while it lives.
class CerrCapture
{
public:
  CerrCapture() : previous(std::cerr.rdbuf(captured.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(previous); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;
  std::string text() const { return captured.str(); }

private:
  std::ostringstream captured;
  std::streambuf* previous;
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
  ~ScratchDir()
  {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string operator/(const std::string& name) const { return path + "/" + name; }

  const std::string path;
};

inline std::string readFile(const std::string& fileName)
{
  std::ifstream in(fileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& fileName, const std::string& content)
{
  std::ofstream(fileName, std::ios::binary) << content;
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
