#ifndef VOSTRINE_HEBASE_UTILS_MEMORYUTILS_H
#define VOSTRINE_HEBASE_UTILS_MEMORYUTILS_H

#include <fstream>
#include <iostream>
#include <ostream>
#include <string>

namespace vostrine {

/// The process's memory figures, read from the /proc files of Linux.
class MemoryUtils
{
public:
  static constexpr const char* STATUS_FILE = "/proc/self/status";
  static constexpr const char* MEMINFO_FILE = "/proc/meminfo";

  /// The value in MiB of the named field ("Name:" followed by kiB) of a
  /// /proc-style stream, or -1 when it is missing or unreadable.
  static int extractMemInfoField(std::ifstream& in, const std::string& field);

  /// As above, opening the file; -1 when it cannot be opened.
  static int readMemInfoField(const std::string& path, const std::string& field);

  /// MemAvailable of /proc/meminfo in MiB, or -1.
  static int getAvailableMemory();

  /// VmRSS of /proc/self/status in MiB, or -1.
  static int getUsedRam();

  /// One line with the resident, available and virtual memory in MiB.
  /// Throws std::invalid_argument when /proc/self/status cannot be opened.
  static void printMemoryStatus(const std::string& title = "", std::ostream& out = std::cout);

  /// As above, reading the given status and meminfo files.
  static void printMemoryStatus(const std::string& title,
                                std::ostream& out,
                                const std::string& statusPath,
                                const std::string& meminfoPath);
};

} // namespace vostrine

#endif
