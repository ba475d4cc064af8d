/*
 * Checks how memory figures are pulled out of text laid out like the kernel's /proc files, and how
 * they are joined into a one-line report. The fixture turns literal text into real files, because
 * the functions under test take paths as well as streams, and deletes them after each test. Most
 * tests therefore see fixed numbers, while the last one reads the running process and can only
 * check signs and the shape of the line.
 */
#include "hebase/utils/MemoryUtils.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace vostrine;
using vostrine::testing::messageOf;

namespace {

// Fake /proc files, named per test and process: test processes share a directory.
class MemoryUtilsTest : public ::testing::Test
{
protected:
  // Only builds a name and creates nothing, so a kind that was never passed to write() serves as a
  // missing file.
  std::string path(const std::string& kind) const
  {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(getpid()) + "_" + kind;
  }

  std::string write(const std::string& kind, const std::string& content)
  {
    const std::string file = path(kind);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(file) << content;
    written.push_back(file);
    return file;
  }

  // Also runs when an assertion in the test body fails, so the files don't pile up in the shared
  // directory.
  void TearDown() override
  {
    for (const std::string& file : written)
      std::remove(file.c_str());
  }

  std::vector<std::string> written;
};

// The values divide evenly by 1024: 10240 kB is 10 MiB and 204800 kB is 200 MiB. VmPeak stands
// before VmSize with another number, so picking the wrong line shows.
const char* const STATUS = "Name:\tvostrine\nVmPeak:\t  300000 kB\nVmSize:\t  204800 kB\n"
                           "VmRSS:\t   10240 kB\nThreads:\t1\n";
const char* const MEMINFO = "MemTotal:       4194304 kB\nMemFree:  1 kB\n"
                            "MemAvailable:   2097152 kB\n";

} // namespace

TEST_F(MemoryUtilsTest, ExtractsNamedFieldsInMebibytes)
{
  struct Case
  {
    const char* content;
    const char* field;
    int expected;
  };
  // A result of 0 means a field that was read but is under one MiB, as 1023 / 1024 truncates to 0;
  // -1 means no number was found.
  const Case cases[] = {
      {STATUS, "VmRSS:", 10},
      {STATUS, "VmSize:", 200},
      {MEMINFO, "MemAvailable:", 2048},
      {"VmRSS: 1023 kB\n", "VmRSS:", 0},       // truncated to whole MiB
      {STATUS, "VmSwap:", -1},                 // missing field
      {STATUS, "VmRSS", -1},                   // the colon is part of the name
      {"VmRSS: abc kB\n", "VmRSS:", -1},       // unreadable number
      {"VmRSS:", "VmRSS:", -1},                // no number before the end
      {"Other: VmRSS: 5\n", "VmRSS:", -1},     // only the first word of a line names a field
      {"", "VmRSS:", -1},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string file = write("case" + std::to_string(i++), c.content);
    std::ifstream in(file);
    EXPECT_EQ(MemoryUtils::extractMemInfoField(in, c.field), c.expected)
        << c.content << " / " << c.field;
    EXPECT_EQ(MemoryUtils::readMemInfoField(file, c.field), c.expected);
  }
  // Here a file that can't be opened gives the same -1 as a missing field, not an exception.
  EXPECT_EQ(MemoryUtils::readMemInfoField(path("absent"), "VmRSS:"), -1);
}

TEST_F(MemoryUtilsTest, StatusLine)
{
  const std::string status = write("status", STATUS);
  const std::string meminfo = write("meminfo", MEMINFO);
  std::ostringstream titled;
  MemoryUtils::printMemoryStatus("after load", titled, status, meminfo);
  EXPECT_EQ(titled.str(), "MEMORY after load: Used (RSS)=10 MB, Free=2048 MB, "
                          "Total used (virtual)=200 MB.\n");

  std::ostringstream untitled;
  // A missing meminfo file only shows as -1 in the line; a missing status file makes the call
  // throw.
  MemoryUtils::printMemoryStatus("", untitled, status, path("absent"));
  EXPECT_EQ(untitled.str(), "MEMORY: Used (RSS)=10 MB, Free=-1 MB, Total used (virtual)=200 MB.\n");
}

TEST_F(MemoryUtilsTest, MissingStatusFileThrowsAfterThePartialLine)
{
  const std::string meminfo = write("meminfo", MEMINFO);
  const std::string status = path("absent");
  std::ostringstream out;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { MemoryUtils::printMemoryStatus("", out, status, meminfo); }),
            "can't open " + status);
  // The first two figures are already in the stream when the exception leaves, so the text stops
  // after the second comma with no newline.
  EXPECT_EQ(out.str(), "MEMORY: Used (RSS)=-1 MB, Free=2048 MB,");
}

TEST_F(MemoryUtilsTest, ReadsThisProcess)
{
  EXPECT_GT(MemoryUtils::getUsedRam(), 0);
  EXPECT_GT(MemoryUtils::getAvailableMemory(), 0);
  std::ostringstream out;
  MemoryUtils::printMemoryStatus("now", out);
  const std::string line = out.str();
  EXPECT_TRUE(line.starts_with("MEMORY now: Used (RSS)=")) << line;
  EXPECT_NE(line.find(" Total used (virtual)="), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" MB.\n")) << line;
  // An unreadable figure would be printed as "=-1 MB", so this one search covers all three.
  EXPECT_EQ(line.find("=-1 "), std::string::npos) << line;
}
