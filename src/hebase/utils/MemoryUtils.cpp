/*
 * Looks up memory figures in /proc files and prints them on one line. Each figure comes from a
 * newly opened file scanned forward for one label, so lookups do not depend on each other's read
 * position.
 */
#include "hebase/utils/MemoryUtils.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace vostrine {

int MemoryUtils::extractMemInfoField(std::ifstream& in, const std::string& field)
{
  std::string word;
  while (in >> word) {
    if (word == field) {
      unsigned long long kib = 0;
      if (!(in >> kib))
        return -1;
      // The shift rounds down, so 2047 kiB gives 1; the result is then capped to fit an int.
      const unsigned long long mib = kib >> 10;
      return static_cast<int>(std::min<unsigned long long>(mib, std::numeric_limits<int>::max()));
    }
    // Skipping the rest of the line means only the first word of a line is compared with field,
    // never a value.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

int MemoryUtils::readMemInfoField(const std::string& path, const std::string& field)
{
  std::ifstream in(path);
  if (!in.is_open())
    return -1;
  return extractMemInfoField(in, field);
}

int MemoryUtils::getAvailableMemory() { return readMemInfoField(MEMINFO_FILE, "MemAvailable:"); }

int MemoryUtils::getUsedRam() { return readMemInfoField(STATUS_FILE, "VmRSS:"); }

void MemoryUtils::printMemoryStatus(const std::string& title, std::ostream& out)
{
  printMemoryStatus(title, out, STATUS_FILE, MEMINFO_FILE);
}

void MemoryUtils::printMemoryStatus(const std::string& title,
                                    std::ostream& out,
                                    const std::string& statusPath,
                                    const std::string& meminfoPath)
{
  out << "MEMORY";
  if (!title.empty())
    out << " " << title;
  out << ": Used (RSS)=" << readMemInfoField(statusPath, "VmRSS:") << " MB,"
      << " Free=" << readMemInfoField(meminfoPath, "MemAvailable:") << " MB,";
  // Unlike the lookups above, which print -1 for a file that cannot be opened, this one throws.
  std::ifstream status(statusPath);
  if (!status.is_open())
    throw std::invalid_argument("can't open " + statusPath);
  out << " Total used (virtual)=" << extractMemInfoField(status, "VmSize:") << " MB."
      << std::endl;
}

} // namespace vostrine
