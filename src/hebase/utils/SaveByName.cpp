#include "hebase/utils/SaveByName.h"

#include "hebase/FileUtils.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iomanip>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace vostrine::detail {

namespace {

int statFollowingLinks(const char* path, struct stat* info) { return ::stat(path, info); }

} // namespace

StatFunction statThroughLink = &statFollowingLinks;

namespace {

std::string randomSuffix()
{
  std::random_device device;
  std::ostringstream text;
  text << std::hex << std::setw(8) << std::setfill('0') << device();
  return text.str();
}

/// Owns an open file descriptor (or none, below 0).
class Descriptor
{
public:
  explicit Descriptor(int fd = -1) : fd(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept
  {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Descriptor()
  {
    if (fd >= 0)
      ::close(fd);
  }

  int get() const { return fd; }
  bool isOpen() const { return fd >= 0; }

  /// Closes it; false, with errno set, when close() reports an error.
  bool close() { return ::close(std::exchange(fd, -1)) == 0; }

private:
  int fd;
};

/// An output buffer over a descriptor it does not own. Every write is
/// checked; seeks work where the descriptor can seek, and asking where the
/// next byte goes costs no system call.
class DescriptorStreambuf : public std::streambuf
{
public:
  explicit DescriptorStreambuf(int fd) : fd(fd), buffer(BUFFER_SIZE)
  {
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    seekable = start >= 0;
    bufferStart = seekable ? start : 0;
    emptyBuffer();
  }

protected:
  int_type overflow(int_type c) override
  {
    if (!drain())
      return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* bytes, std::streamsize n) override
  {
    if (n > epptr() - pptr()) {
      if (!drain())
        return 0;
      if (n >= epptr() - pptr())
        return writeAll(bytes, n) ? n : 0;
    }
    std::memcpy(pptr(), bytes, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }

  int sync() override { return drain() ? 0 : -1; }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if (!seekable || !(which & std::ios_base::out))
      return pos_type(off_type(-1));
    if (off == 0 && dir == std::ios_base::cur)
      return pos_type(bufferStart + (pptr() - pbase()));
    if (!drain())
      return pos_type(off_type(-1));
    const int whence = dir == std::ios_base::beg   ? SEEK_SET
                       : dir == std::ios_base::cur ? SEEK_CUR
                                                   : SEEK_END;
    const off_t reached = ::lseek(fd, off, whence);
    if (reached < 0)
      return pos_type(off_type(-1));
    bufferStart = reached;
    return pos_type(reached);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

private:
  static constexpr size_t BUFFER_SIZE = size_t{1} << 16;

  const int fd;
  std::vector<char> buffer;
  bool seekable;
  /// The file offset of the buffer's first byte.
  off_t bufferStart;

  void emptyBuffer() { setp(buffer.data(), buffer.data() + buffer.size()); }

  /// Writes out the buffered bytes; false when the descriptor refused some.
  bool drain()
  {
    const bool written = writeAll(pbase(), pptr() - pbase());
    emptyBuffer();
    return written;
  }

  bool writeAll(const char* bytes, std::streamsize n)
  {
    while (n > 0) {
      const ssize_t put = ::write(fd, bytes, static_cast<size_t>(n));
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        return false;
      bytes += put;
      n -= put;
      bufferStart += put;
    }
    return true;
  }
};

/// Runs write on a stream into fd (stream exceptions on) and hands every
/// byte to the kernel.
std::streamoff writeThrough(int fd,
                            const std::string& fileName,
                            const std::function<std::streamoff(std::ostream&)>& write)
{
  DescriptorStreambuf buffer(fd);
  std::ostream out(&buffer);
  out.exceptions(std::ios::failbit | std::ios::badbit);
  const std::streamoff written = write(out);
  out.flush();
  if (out.fail())
    throw std::runtime_error("Failed to write file " + fileName);
  return written;
}

/// A new file beside a save's target, made with O_EXCL and written through
/// the descriptor that made it, never opened again by name. Removed when it
/// goes out of scope, unless it replaced the target.
class TempFile
{
public:
  /// Failures name fileName.
  TempFile(const std::string& target, const std::string& fileName, mode_t mode)
  {
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
      name = target + ".tmp-" + randomSuffix();
      file = Descriptor(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (file.isOpen())
        return;
      if (errno != EEXIST)
        throw std::runtime_error("Failed to open file " + fileName);
    }
    throw std::runtime_error("Failed to open file " + fileName +
                             ": no free temporary file name beside it");
  }
  ~TempFile()
  {
    if (!placed)
      ::unlink(name.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int descriptor() const { return file.get(); }

  /// Syncs the file, closes it and renames it over target.
  void replace(const std::string& target, const std::string& fileName)
  {
    if (::fsync(file.get()) != 0 || !file.close())
      throw std::runtime_error("Failed to write file " + fileName + ": " + std::strerror(errno));
    if (::rename(name.c_str(), target.c_str()) != 0)
      throw std::runtime_error("Failed to replace file " + fileName + ": " +
                               std::strerror(errno));
    placed = true;
  }

private:
  std::string name;
  Descriptor file;
  bool placed = false;
};

/// Makes a rename into path's folder durable, best effort: the file is in
/// place already.
void syncFolderOf(const std::string& path)
{
  const std::string folder = fs::path(path).parent_path().string();
  const Descriptor dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.isOpen())
    (void)::fsync(dir.get());
}

/// The kernel's bound on symbolic links followed in one lookup.
constexpr int MAX_FOLLOWED_LINKS = 40;

/// Where a save by file name goes, and how.
struct SaveTarget
{
  enum class Kind
  {
    /// Nothing there yet: a new file is made at path.
    Missing,
    /// A regular file at path, replaced with its permission bits kept.
    Regular,
    /// Anything else that can be opened for writing (a FIFO, a device, a
    /// link on procfs): written through the caller's name.
    Stream,
  };
  Kind kind;
  std::string path;
  mode_t mode = 0;
};

/// Classifies an entry that is not a symbolic link.
SaveTarget classify(const std::string& fileName, const std::string& path, const struct stat& info)
{
  if (S_ISREG(info.st_mode))
    return {SaveTarget::Kind::Regular, path, info.st_mode};
  if (S_ISDIR(info.st_mode))
    throw std::runtime_error("Cannot save to " + fileName + ": it is a directory");
  if (S_ISSOCK(info.st_mode))
    throw std::runtime_error("Cannot save to " + fileName + ": it is a socket");
  return {SaveTarget::Kind::Stream, fileName, info.st_mode};
}

/// Whether the symbolic link lives on procfs, where its text need not name
/// what it leads to (a file deleted or renamed since it was opened, a pipe).
bool isOnProcfs(const std::string& link, const std::string& fileName)
{
  const Descriptor entry(::open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct statfs info{};
  if (!entry.isOpen() || ::fstatfs(entry.get(), &info) != 0)
    throw std::runtime_error("Failed to open file " + fileName);
  return info.f_type == PROC_SUPER_MAGIC;
}

/// The path a symbolic link names, taken relative to the link's own folder.
std::string linkTarget(const std::string& link, const std::string& fileName)
{
  std::vector<char> text(PATH_MAX + 1);
  const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
  if (length < 0 || static_cast<size_t>(length) >= text.size())
    throw std::runtime_error("Failed to open file " + fileName);
  const fs::path target(std::string(text.data(), static_cast<size_t>(length)));
  if (target.is_absolute())
    return target.string();
  return (fs::path(link).parent_path() / target).string();
}

/// Follows symbolic links from fileName to the entry a save replaces. Link
/// text is read only while the final target is a regular file or missing,
/// and never on procfs: anything else is written through as it stands.
SaveTarget resolveSaveTarget(const std::string& fileName)
{
  std::string path = fileName;
  for (int followed = 0;; ++followed) {
    struct stat entry{};
    if (::lstat(path.c_str(), &entry) != 0)
      return {SaveTarget::Kind::Missing, path};
    if (!S_ISLNK(entry.st_mode))
      return classify(fileName, path, entry);
    if (isOnProcfs(path, fileName))
      return {SaveTarget::Kind::Stream, fileName};
    struct stat reached{};
    if (statThroughLink(path.c_str(), &reached) == 0) {
      if (!S_ISREG(reached.st_mode))
        return classify(fileName, path, reached);
    } else if (errno == ELOOP) {
      followed = MAX_FOLLOWED_LINKS;
    } else if (errno != ENOENT) {
      // Not a target missing: the kernel would refuse this open as well.
      throw std::runtime_error("Failed to open file " + fileName);
    }
    if (followed == MAX_FOLLOWED_LINKS)
      throw std::runtime_error("Failed to open file " + fileName + ": more than " +
                               std::to_string(MAX_FOLLOWED_LINKS) +
                               " symbolic links on the way");
    path = linkTarget(path, fileName);
  }
}

/// The permission bits set on the file that replaces target, once written:
/// a secret key's file is owner-only whatever the old mode was. None for a
/// new file, which is created with its mode.
std::optional<mode_t> replacementMode(const SaveTarget& target, unsigned fileMode)
{
  if (target.kind != SaveTarget::Kind::Regular)
    return std::nullopt;
  if (fileMode == FileUtils::SECRET_FILE_MODE)
    return static_cast<mode_t>(FileUtils::SECRET_FILE_MODE);
  return target.mode & 0777;
}

/// Writes into a FIFO, a device or a file behind a link on procfs as a
/// shell's ">" does: no temporary, no sync, no rename.
std::streamoff writeStraight(const std::string& fileName,
                             const std::function<std::streamoff(std::ostream&)>& write,
                             unsigned fileMode)
{
  Descriptor file(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                         static_cast<mode_t>(fileMode)));
  if (!file.isOpen())
    throw std::runtime_error("Failed to open file " + fileName);
  const std::streamoff written = writeThrough(file.get(), fileName, write);
  if (!file.close())
    throw std::runtime_error("Failed to write file " + fileName + ": " + std::strerror(errno));
  return written;
}

/// Writes a temporary file beside target.path that then replaces it.
std::streamoff replaceAtomically(const SaveTarget& target,
                                 const std::string& fileName,
                                 const std::function<std::streamoff(std::ostream&)>& write,
                                 unsigned fileMode)
{
  const std::optional<mode_t> mode = replacementMode(target, fileMode);
  // Owner-only while the bytes go in, so never wider than the result.
  TempFile temp(target.path, fileName,
                static_cast<mode_t>(mode ? FileUtils::SECRET_FILE_MODE : fileMode));
  const std::streamoff written = writeThrough(temp.descriptor(), fileName, write);
  // Best effort: on a filesystem without permission bits the file stays
  // as the temporary was made.
  if (mode)
    (void)::fchmod(temp.descriptor(), *mode);
  temp.replace(target.path, fileName);
  syncFolderOf(target.path);
  return written;
}

} // namespace

std::streamoff saveByName(const std::string& fileName,
                          const std::function<std::streamoff(std::ostream&)>& write,
                          unsigned fileMode)
{
  const SaveTarget target = resolveSaveTarget(fileName);
  if (target.kind == SaveTarget::Kind::Stream)
    return writeStraight(fileName, write, fileMode);
  return replaceAtomically(target, fileName, write, fileMode);
}

} // namespace vostrine::detail
