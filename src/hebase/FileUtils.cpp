/*
 * Wraps file-system work: replacing directories, opening files with errors that say what failed,
 * and ordering files by extension. createCleanDirSafely() relies on checkSafeToRemoveDir(), which
 * resolves the path and compares it with the protected directories gathered by the helpers in the
 * anonymous namespace; createCleanDir() makes only the length checks. Reading starts in
 * openForReading(), which returns the reason for a failure as text, and openIfstream() turns that
 * text into an exception.
 */
#include "hebase/FileUtils.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/filesave/SaveByName.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace vostrine {

namespace {

/// A directory that must never be removed, nor any of its ancestors.
struct ProtectedDir
{
  fs::path path;
  std::string description;
};

void addIfResolvable(std::vector<ProtectedDir>& dirs, const std::string& path,
                     const std::string& description)
{
  if (path.empty())
    return;
  boost::system::error_code error;
  // Links are resolved because the candidate for removal is compared in canonical form. The weak
  // variant also accepts a path whose last parts do not exist. A path that cannot be resolved is
  // left out of the list.
  fs::path resolved = fs::weakly_canonical(fs::absolute(path), error);
  if (!error)
    dirs.push_back({resolved, description});
}

std::string homeFromPasswordDatabase()
{
  // Holds the strings that entry points to, so it must live until pw_dir has been copied into the
  // returned string.
  std::vector<char> scratch(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry yields return value 0 with found left null, so both are tested. The
  // empty result makes addIfResolvable() skip it.
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr)
    return "";
  return found->pw_dir;
}

std::vector<ProtectedDir> protectedDirs()
{
  std::vector<ProtectedDir> dirs{{fs::path("/"), "the filesystem root"}};
  boost::system::error_code error;
  const fs::path current = fs::current_path(error);
  // Without the current directory the comparison would miss one protected place, so removal is
  // refused altogether.
  if (error)
    throw std::invalid_argument("Refusing to remove directories: the current directory is "
                                "unknown (" + error.message() + ")");
  addIfResolvable(dirs, current.string(), "the current directory");
  const char* home = std::getenv("HOME");
  addIfResolvable(dirs, home == nullptr ? "" : home, "the home directory");
  // HOME can be unset or differ from the account's entry, so both places are protected.
  addIfResolvable(dirs, homeFromPasswordDatabase(), "the home directory");
  return dirs;
}

/// Whether ancestor equals descendant or lies above it (component-wise).
bool isSameOrAncestor(const fs::path& ancestor, const fs::path& descendant)
{
  // Comparing whole components keeps "/data/a" from counting as an ancestor of "/data/ab", which a
  // plain string prefix test would accept.
  auto d = descendant.begin();
  for (const fs::path& part : ancestor) {
    if (d == descendant.end() || *d != part)
      return false;
    ++d;
  }
  return true;
}

/// The path with its trailing separators removed, so that a final symbolic
/// link is looked at rather than followed.
std::string withoutTrailingSeparators(std::string path)
{
  // The size test keeps the root "/" from becoming an empty string.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

} // namespace

void FileUtils::createDir(const std::string& path) { fs::create_directory(path); }

void FileUtils::removeDir(const std::string& dirName)
{
  if (dirName.size() <= 2)
    throw std::runtime_error("dirName must contain at least 3 characters");
  // A missing directory is no error, which lets createCleanDir() call this for a path that is not
  // there yet.
  if (fs::exists(dirName))
    fs::remove_all(dirName);
}

void FileUtils::checkCleanDirName(const std::string& path)
{
  const size_t slash = path.find('/');
  // Counts everything after the first slash, or the whole string without one: "out/ab" gives 6 - 3
  // - 1 = 2 and is refused, "/tmp/x" gives 6 - 0 - 1 = 5 and passes.
  const size_t nameLength = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  if (nameLength < 3)
    throw std::runtime_error("Cannot create a clean directory " + path + " with " +
                             std::to_string(nameLength) +
                             " characters, name must contain at least 3 characters");
}

std::string FileUtils::createUniqueTempDir()
{
  const std::string dir = getUniqueTempDir();
  // Makes missing parent directories too, unlike create_directory() in the methods around it.
  boost::filesystem::create_directories(dir);
  return dir;
}

void FileUtils::createCleanDir(const std::string& path)
{
  checkCleanDirName(path);
  removeDir(path);
  fs::create_directory(path);
}

void FileUtils::createCleanDirSafely(const std::string& path)
{
  checkCleanDirName(path);
  // The resolved path is removed, so the checked directory is the one that goes.
  if (entryExists(path))
    fs::remove_all(checkSafeToRemoveDir(path));
  // Only the last component is made, so the parent directory must exist.
  fs::create_directory(path);
}

std::string FileUtils::checkSafeToRemoveDir(const std::string& path)
{
  const std::string refusal = "Refusing to remove directory " + path + ": ";
  const fs::path absolute = fs::absolute(path);
  // The status is that of the entry itself. With a trailing slash, as in "link/", the system would
  // follow the link and report its target directory, and the symbolic link test below would not
  // see it.
  const fs::file_status status =
      fs::symlink_status(withoutTrailingSeparators(absolute.string()));
  if (!fs::exists(status))
    throw std::invalid_argument(refusal + "nothing exists at that path");
  if (fs::is_symlink(status))
    throw std::invalid_argument(refusal + "it is a symbolic link");
  if (!fs::is_directory(status))
    throw std::invalid_argument(refusal + "it is not a directory");

  // Resolves links in the parent components as well, so that a path leading to a protected
  // directory by a detour is still recognised.
  const fs::path resolved = fs::canonical(absolute);
  // With "/data/run/x" as the current directory, "/data/run" is refused because it contains it,
  // while "/data/run/x/out" passes this comparison.
  for (const ProtectedDir& dir : protectedDirs())
    if (isSameOrAncestor(resolved, dir.path))
      throw std::invalid_argument(refusal + "it is or contains " + dir.description + " (" +
                                  resolved.string() + ")");
  return resolved.string();
}

int64_t FileUtils::reportFileSize(const std::string& fileName, const std::string& title)
{
  std::ifstream in = openIfstream(fileName, std::ios::binary | std::ios::ate);
  // The ate mode opens the stream at its end, so the position is the file size in bytes.
  const int64_t size = static_cast<int64_t>(in.tellg());

  constexpr int64_t kb = 1024, mb = kb * 1024, gb = mb * 1024;
  // Picks the largest unit that the size reaches: 1536 bytes print as 1.50 KB, and 1023 stay a
  // plain 1023.00 without a unit.
  const auto [unit, divisor] = size >= gb   ? std::pair{"GB", gb}
                               : size >= mb ? std::pair{"MB", mb}
                               : size >= kb ? std::pair{"KB", kb}
                                            : std::pair{"", int64_t{1}};
  // Formatting into a separate stream leaves the fixed and precision settings of std::cout
  // unchanged.
  std::ostringstream line;
  line << "Size of " << (title.empty() ? fileName : title) << ": " << std::fixed
       << std::setprecision(2)
       << static_cast<float>(static_cast<double>(size) / static_cast<double>(divisor)) << " "
       << unit << "\n";
  std::cout << line.str() << std::flush;
  return size;
}

std::string FileUtils::openForReading(std::ifstream& stream,
                                      const std::string& fileName,
                                      std::ios_base::openmode mode)
{
  // A descriptor says why it could not be opened; an ifstream does not
  // promise to keep errno. O_NONBLOCK: only the stream's own open waits for
  // a FIFO's writer.
  const int probe = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (probe < 0)
    return std::strerror(errno);
  struct stat info{};
  const bool isFolder = ::fstat(probe, &info) == 0 && S_ISDIR(info.st_mode);
  ::close(probe);
  // Opening a directory read-only succeeds on POSIX systems, so it has to be recognised by its
  // type and reported here.
  if (isFolder)
    return std::strerror(EISDIR);
  // Cleared so that a value left by an earlier call is not reported as the reason if the stream
  // fails to open.
  errno = 0;
  stream.open(fileName, mode | std::ios::in);
  if (stream.is_open() && stream)
    return "";
  // Changed since the probe opened it.
  return errno != 0 ? std::strerror(errno) : "the stream could not open it";
}

std::ifstream FileUtils::openIfstream(const std::string& fileName,
                                      std::ios_base::openmode mode,
                                      std::ios_base::iostate exceptionMask)
{
  std::ifstream stream;
  const std::string failure = openForReading(stream, fileName, mode);
  if (!failure.empty())
    throw std::runtime_error("Failed to open file " + fileName + ": " + failure);
  // The mask is set after the open has succeeded, so an open failure arrives as the runtime_error
  // naming the file and only later errors throw from the stream.
  stream.exceptions(exceptionMask);
  return stream;
}

void FileUtils::rethrowNamingFile(const std::string& fileName, const std::ios_base::failure& failure)
{
  // The standard library reports a failed read() with its errno as the code.
  const std::error_code& code = failure.code();
  // A code from the iostream category only says that a stream operation failed; another nonzero
  // code carries a system reason worth putting in the message.
  if (code.value() != 0 && code.category() != std::iostream_category())
    throw std::runtime_error("Failed to read file " + fileName + ": " + code.message());
  // Rethrows the exception being handled, so this method must be called from within a catch block;
  // without an active exception the program terminates.
  throw;
}

std::ofstream FileUtils::openOfstream(const std::string& fileName,
                                      std::ios_base::openmode mode,
                                      std::ios_base::iostate exceptionMask)
{
  // The out flag is added to the caller's mode. Unless that mode has app or in, an existing file
  // is emptied on opening.
  std::ofstream stream(fileName, mode | std::ios::out);
  if (!stream.is_open() || !stream)
    throw std::runtime_error("Failed to open file " + fileName);
  stream.exceptions(exceptionMask);
  return stream;
}

std::streamoff FileUtils::writeFileAtomically(
    const std::string& fileName,
    const std::function<std::streamoff(std::ostream&)>& write,
    unsigned fileMode)
{
  return detail::saveByName(fileName, write, fileMode);
}

bool FileUtils::fileExists(const std::string& path) { return fs::exists(path); }

bool FileUtils::entryExists(const std::string& path)
{
  // Looks at the entry without following it, so a symbolic link with a missing target counts as
  // present here but not in fileExists().
  return fs::exists(fs::symlink_status(path));
}

std::string FileUtils::extractExtension(const std::string& path)
{
  // The result includes the dot and covers only the last suffix: "a.tar.gz" gives ".gz", and a
  // name without a suffix gives an empty string.
  return fs::path(path).extension().string();
}

bool FileUtils::pathHasSeparators(const std::string& path)
{
  return path.find_first_of("/\\") != std::string::npos;
}

std::vector<std::string> FileUtils::extractFileExtensions(
    const std::vector<std::string>& files,
    const std::set<std::string>& validExtensions)
{
  std::vector<std::string> extensions;
  extensions.reserve(files.size());
  for (const std::string& file : files) {
    std::string extension = extractExtension(file);
    // An empty set accepts every extension. Entries of a filled set need the leading dot to match.
    if (!validExtensions.empty() && validExtensions.count(extension) == 0) {
      std::string valid;
      for (const std::string& e : validExtensions)
        valid += (valid.empty() ? "" : ",") + e;
      throw std::invalid_argument("The provided file named " + file +
                                  " has a name with invalid file extension. The valid "
                                  "extensions are: [" +
                                  valid + "].");
    }
    extensions.push_back(std::move(extension));
  }
  return extensions;
}

void FileUtils::rewindStreams(const std::vector<std::shared_ptr<std::istream>>& streams)
{
  for (const auto& stream : streams) {
    // The state is cleared first because seekg() does nothing useful on a stream whose fail bit is
    // set, as after reading to the end.
    stream->clear();
    stream->seekg(0, std::ios::beg);
  }
}

void FileUtils::sortByExtension(std::vector<std::shared_ptr<std::istream>>& streams,
                                std::vector<std::string>& files,
                                const std::set<std::string>& validExtensions)
{
  // The streams either pair up with the files by index or are absent; other sizes could not be
  // reordered together.
  always_assert(files.size() == streams.size() || streams.empty());
  if (files.size() < 2)
    return;
  // Extracted before anything is moved, so an invalid extension throws with both vectors still in
  // their old order.
  const std::vector<std::string> extensions = extractFileExtensions(files, validExtensions);

  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // Sorts indexes so that one order serves both vectors. Files b.txt, a.bin, c.bin give the order
  // 1, 2, 0; the stable sort keeps a.bin before c.bin because their extensions are equal.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return extensions[a] < extensions[b]; });

  std::vector<std::string> sortedFiles;
  std::vector<std::shared_ptr<std::istream>> sortedStreams;
  for (size_t i : order) {
    sortedFiles.push_back(files[i]);
    if (!streams.empty())
      sortedStreams.push_back(streams[i]);
  }
  files = std::move(sortedFiles);
  if (!streams.empty())
    streams = std::move(sortedStreams);
}

} // namespace vostrine
