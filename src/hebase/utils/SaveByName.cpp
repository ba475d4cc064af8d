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

int statxOfEntry(const char* path, struct statx* info)
{
  return ::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, info);
}

} // namespace

StatFunction statThroughLink = &statFollowingLinks;
StatxFunction statxEntry = &statxOfEntry;

namespace {

using WriteFunction = std::function<std::streamoff(std::ostream&)>;

/// "<what> <fileName>: <the system's reason>". what is plain text, so that
/// nothing runs between the failed call and the reading of its errno.
std::runtime_error failure(const char* what, const std::string& fileName, int error)
{
  return std::runtime_error(what + (" " + fileName) + ": " + std::strerror(error));
}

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
/// checked, and the first that fails is kept with its errno, so that the
/// save can say why; seeks work where the descriptor can seek, and asking
/// where the next byte goes costs no system call.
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

  /// Whether a write into the descriptor failed.
  bool failed() const { return writeFailed; }
  /// The errno of the first write that failed; 0 when it took no bytes
  /// without saying why.
  int error() const { return writeError; }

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
  bool writeFailed = false;
  int writeError = 0;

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
      if (put <= 0) {
        noteFailure(put < 0 ? errno : 0);
        return false;
      }
      bytes += put;
      n -= put;
      bufferStart += put;
    }
    return true;
  }

  void noteFailure(int error)
  {
    if (!writeFailed)
      writeError = error;
    writeFailed = true;
  }
};

/// "Failed to write file <fileName>: <why buffer's write failed>".
std::runtime_error writeFailure(const std::string& fileName, const DescriptorStreambuf& buffer)
{
  if (buffer.error() != 0)
    return failure("Failed to write file", fileName, buffer.error());
  return std::runtime_error("Failed to write file " + fileName +
                            (buffer.failed() ? ": no bytes were taken" : ""));
}

/// Runs write on a stream into fd (stream exceptions on) and hands every
/// byte to the kernel. A failed write is reported with the file's name and
/// the system's reason, whatever write threw for it ("I/O error", a stream
/// failure); what write throws for any other reason passes unchanged.
std::streamoff writeThrough(int fd, const std::string& fileName, const WriteFunction& write)
{
  DescriptorStreambuf buffer(fd);
  std::ostream out(&buffer);
  out.exceptions(std::ios::failbit | std::ios::badbit);
  std::streamoff written = 0;
  try {
    written = write(out);
    out.flush();
  } catch (...) {
    if (buffer.failed())
      throw writeFailure(fileName, buffer);
    throw;
  }
  if (out.fail())
    throw writeFailure(fileName, buffer);
  return written;
}

/// The folder that holds path: "." for a name without one.
std::string folderOf(const std::string& path)
{
  const std::string folder = fs::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

/// The folder's bound on the length of a name in it, in bytes.
size_t nameLimit(const std::string& folder)
{
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

/// A name for a temporary beside target: target's own name with ".tmp-" and
/// random characters added, the first part cut short (never inside a UTF-8
/// character) where the folder's name limit needs.
std::string temporaryName(const std::string& target)
{
  const size_t nameStart = target.rfind('/') + 1; // 0 without a folder
  const std::string suffix = ".tmp-" + randomSuffix();
  const size_t limit = nameLimit(folderOf(target));
  size_t kept = target.size() - nameStart;
  if (kept + suffix.size() > limit) {
    kept = limit > suffix.size() ? limit - suffix.size() : 0;
    while (kept > 0 && (static_cast<unsigned char>(target[nameStart + kept]) & 0xC0) == 0x80)
      --kept;
  }
  return target.substr(0, nameStart + kept) + suffix;
}

/// A new file beside a save's target, made with O_EXCL and written through
/// the descriptor that made it, never opened again by name. Removed when it
/// goes out of scope, unless it replaced the target.
class TempFile
{
public:
  /// When the folder refuses the file, made() is false and error() holds
  /// the errno. Failures name fileName.
  TempFile(const std::string& target, const std::string& fileName, mode_t mode)
  {
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
      name = temporaryName(target);
      file = Descriptor(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (file.isOpen())
        return;
      if (errno != EEXIST) {
        openError = errno;
        return;
      }
    }
    throw std::runtime_error("Failed to open file " + fileName +
                             ": no free temporary file name beside it");
  }
  ~TempFile()
  {
    if (made() && !placed)
      ::unlink(name.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool made() const { return openError == 0; }
  int error() const { return openError; }
  int descriptor() const { return file.get(); }

  /// Syncs the file, closes it and renames it over target.
  void replace(const std::string& target, const std::string& fileName)
  {
    if (::fsync(file.get()) != 0 || !file.close())
      throw failure("Failed to write file", fileName, errno);
    if (::rename(name.c_str(), target.c_str()) != 0)
      throw failure("Failed to replace file", fileName, errno);
    placed = true;
  }

private:
  std::string name;
  Descriptor file;
  int openError = 0;
  bool placed = false;
};

/// Makes a rename into path's folder durable, best effort: the file is in
/// place already.
void syncFolderOf(const std::string& path)
{
  const Descriptor dir(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  uid_t owner = 0;
};

/// Classifies an entry that is not a symbolic link.
SaveTarget classify(const std::string& fileName, const std::string& path, const struct stat& info)
{
  if (S_ISREG(info.st_mode))
    return {SaveTarget::Kind::Regular, path, info.st_mode, info.st_uid};
  if (S_ISDIR(info.st_mode))
    throw std::runtime_error("Cannot save to " + fileName + ": it is a directory");
  if (S_ISSOCK(info.st_mode))
    throw std::runtime_error("Cannot save to " + fileName + ": it is a socket");
  return {SaveTarget::Kind::Stream, fileName, info.st_mode, info.st_uid};
}

/// Whether the symbolic link lives on procfs, where its text need not name
/// what it leads to (a file deleted or renamed since it was opened, a pipe).
bool isOnProcfs(const std::string& link, const std::string& fileName)
{
  const Descriptor entry(::open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct statfs info{};
  if (!entry.isOpen() || ::fstatfs(entry.get(), &info) != 0)
    throw failure("Failed to open file", fileName, errno);
  return info.f_type == PROC_SUPER_MAGIC;
}

/// The path a symbolic link names, taken relative to the link's own folder.
std::string linkTarget(const std::string& link, const std::string& fileName)
{
  std::vector<char> text(PATH_MAX + 1);
  const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
  if (length < 0)
    throw failure("Failed to open file", fileName, errno);
  if (static_cast<size_t>(length) >= text.size())
    throw failure("Failed to open file", fileName, ENAMETOOLONG);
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
    if (::lstat(path.c_str(), &entry) != 0) {
      if (errno == ENOENT)
        return {SaveTarget::Kind::Missing, path};
      // A folder on the way that may not be searched, a name too long: the
      // open would fail the same way.
      throw failure("Failed to open file", fileName, errno);
    }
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
      throw failure("Failed to open file", fileName, errno);
    }
    if (followed == MAX_FOLLOWED_LINKS)
      throw std::runtime_error("Failed to open file " + fileName + ": more than " +
                               std::to_string(MAX_FOLLOWED_LINKS) +
                               " symbolic links on the way");
    path = linkTarget(path, fileName);
  }
}

/// Whether path is the root of a mount (a file bind-mounted on its own, as
/// containers do), which no rename can replace. st_dev cannot tell: a bind
/// mount from the same file system keeps it.
bool isMountRoot(const std::string& path)
{
  struct statx info{};
  return statxEntry(path.c_str(), &info) == 0 &&
         (info.stx_attributes_mask & info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

/// Refuses to rename over a file that a plain open could not write, unless
/// it is the caller's own (a read-only file of one's own is replaced): a
/// folder anyone may write would let anyone replace anyone's file.
void requireMayReplace(const SaveTarget& target, const std::string& fileName)
{
  if (target.owner != ::geteuid() &&
      ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0)
    throw failure("Failed to open file", fileName, errno);
}

/// Whether the folder's sticky bit keeps the caller from renaming over
/// target: in a folder such as /tmp only the file's owner, the folder's or a
/// privileged user may, though others may write the file itself.
bool stickyFolderForbidsRename(const SaveTarget& target)
{
  const uid_t caller = ::geteuid();
  if (caller == 0 || target.owner == caller)
    return false;
  struct stat info{};
  return ::stat(folderOf(target.path).c_str(), &info) == 0 &&
         (info.st_mode & S_ISVTX) != 0 && info.st_uid != caller;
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
                             const WriteFunction& write,
                             unsigned fileMode)
{
  Descriptor file(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                         static_cast<mode_t>(fileMode)));
  if (!file.isOpen())
    throw failure("Failed to open file", fileName, errno);
  const std::streamoff written = writeThrough(file.get(), fileName, write);
  if (!file.close())
    throw failure("Failed to write file", fileName, errno);
  return written;
}

/// Makes the open file fd, about to take a secret key, readable by its
/// owner alone: chmod 0600 where the caller owns it. Another user's file is
/// taken only when group and others have no bits already.
void requireOwnerOnly(int fd, const std::string& fileName)
{
  struct stat info{};
  if (::fstat(fd, &info) != 0)
    throw failure("Failed to open file", fileName, errno);
  if (info.st_uid == ::geteuid() &&
      (::fchmod(fd, FileUtils::SECRET_FILE_MODE) != 0 || ::fstat(fd, &info) != 0))
    throw failure("Failed to open file", fileName, errno);
  if ((info.st_mode & 077) != 0)
    throw std::runtime_error("Cannot save a secret key to " + fileName +
                             ": its group or others may read it");
}

/// Writes the existing regular file at path as a plain open does: the same
/// inode, owner and mode, no temporary; synced. Not atomic: a failure part
/// way leaves the file cut short. Truncated only once a secret key's file
/// has been found fit for it.
std::streamoff writeInPlace(const std::string& path,
                            const std::string& fileName,
                            const WriteFunction& write,
                            unsigned fileMode)
{
  // O_CREAT as in a plain open, though the file exists: the kernel then
  // refuses it where it would refuse that open (fs.protected_regular in a
  // sticky folder anyone may write).
  Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(fileMode)));
  if (!file.isOpen())
    throw failure("Failed to open file", fileName, errno);
  if (fileMode == FileUtils::SECRET_FILE_MODE)
    requireOwnerOnly(file.get(), fileName);
  if (::ftruncate(file.get(), 0) != 0)
    throw failure("Failed to write file", fileName, errno);
  const std::streamoff written = writeThrough(file.get(), fileName, write);
  if (::fsync(file.get()) != 0 || !file.close())
    throw failure("Failed to write file", fileName, errno);
  return written;
}

/// Fills temp and renames it over target.path.
std::streamoff replaceAtomically(TempFile& temp,
                                 const SaveTarget& target,
                                 const std::string& fileName,
                                 const WriteFunction& write,
                                 std::optional<mode_t> mode)
{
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

std::streamoff saveByName(const std::string& fileName, const WriteFunction& write, unsigned fileMode)
{
  if (fileName.empty())
    throw std::runtime_error("Failed to open file: the file name is empty");
  const SaveTarget target = resolveSaveTarget(fileName);
  if (target.kind == SaveTarget::Kind::Stream)
    return writeStraight(fileName, write, fileMode);
  const bool exists = target.kind == SaveTarget::Kind::Regular;
  if (exists && (isMountRoot(target.path) || stickyFolderForbidsRename(target)))
    return writeInPlace(target.path, fileName, write, fileMode);
  if (exists)
    requireMayReplace(target, fileName);

  const std::optional<mode_t> mode = replacementMode(target, fileMode);
  // Owner-only while the bytes go in, so never wider than the result.
  TempFile temp(target.path, fileName,
                static_cast<mode_t>(mode ? FileUtils::SECRET_FILE_MODE : fileMode));
  if (temp.made())
    return replaceAtomically(temp, target, fileName, write, mode);
  // A folder the caller may not write still lets a plain open write a file in it.
  if (exists && (temp.error() == EACCES || temp.error() == EPERM))
    return writeInPlace(target.path, fileName, write, fileMode);
  throw failure("Failed to open file", fileName, temp.error());
}

} // namespace vostrine::detail
