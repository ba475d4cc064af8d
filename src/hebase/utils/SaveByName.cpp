#include "hebase/utils/SaveByName.h"

#include "hebase/FileUtils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <endian.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vostrine::detail {

namespace {

int statFollowingLinks(int folder, const char* name, struct stat* info)
{
  return ::fstatat(folder, name, info, 0);
}

int statxOfEntry(int folder, const char* name, struct statx* info)
{
  return ::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, info);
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

/// An entry of a folder, named relative to a descriptor of that folder: no
/// path longer than one the caller gave is ever made, and the folder cannot
/// change under the save.
struct Entry
{
  Descriptor folder;
  std::string name;
};

/// Opens a folder for a save: for reading where the caller may, so that a
/// rename into it can be synced; otherwise (a folder one may search but not
/// list) for lookups alone.
Descriptor openFolder(int from, const std::string& path)
{
  Descriptor folder(::openat(from, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.isOpen() && errno == EACCES)
    folder = Descriptor(::openat(from, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return folder;
}

/// The entry that path names, looked up from the folder from (AT_FDCWD:
/// the working directory; an absolute path ignores it) as the kernel looks
/// it up: its folder opened, its last component kept. A path that ends in
/// "/" names its folder itself.
Entry entryOf(int from, const std::string& path, const std::string& fileName)
{
  const size_t slash = path.rfind('/');
  std::string folderPath = ".";
  std::string name = path;
  if (slash != std::string::npos) {
    folderPath = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty()) {
    folderPath = path;
    name = ".";
  }
  Descriptor folder = openFolder(from, folderPath);
  if (!folder.isOpen())
    throw failure("Failed to open file", fileName, errno);
  return {std::move(folder), std::move(name)};
}

/// The folder's bound on the length of a name in it, in bytes.
size_t nameLimit(int folder)
{
  const long limit = ::fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

/// A name for a temporary beside the entry target: its name with ".tmp-"
/// and random characters added, the first part cut short (never inside a
/// UTF-8 character) where the folder's name limit needs.
std::string temporaryName(const Entry& target)
{
  const std::string suffix = ".tmp-" + randomSuffix();
  const size_t limit = nameLimit(target.folder.get());
  size_t kept = target.name.size();
  if (kept + suffix.size() > limit) {
    kept = limit > suffix.size() ? limit - suffix.size() : 0;
    while (kept > 0 && (static_cast<unsigned char>(target.name[kept]) & 0xC0) == 0x80)
      --kept;
  }
  return target.name.substr(0, kept) + suffix;
}

/// A new file beside a save's target, made with O_EXCL and written through
/// the descriptor that made it, never opened again by name. Removed when it
/// goes out of scope, unless it replaced the target.
class TempFile
{
public:
  /// When the folder refuses the file, made() is false and error() holds
  /// the errno. Failures name fileName.
  TempFile(const Entry& target, const std::string& fileName, mode_t mode)
      : folder(target.folder.get())
  {
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
      name = temporaryName(target);
      file = Descriptor(
          ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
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
  ~TempFile() { discard(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool made() const { return openError == 0; }
  int error() const { return openError; }
  int descriptor() const { return file.get(); }

  /// Syncs the file, closes it and renames it over target, in its folder.
  void replace(const Entry& target, const std::string& fileName)
  {
    if (::fsync(file.get()) != 0 || !file.close())
      throw failure("Failed to write file", fileName, errno);
    if (::renameat(folder, name.c_str(), folder, target.name.c_str()) != 0)
      throw failure("Failed to replace file", fileName, errno);
    placed = true;
  }

  /// Removes the file, unless it replaced the target already.
  void discard()
  {
    if (made() && !placed)
      ::unlinkat(folder, name.c_str(), 0);
    placed = true;
  }

private:
  const int folder;
  std::string name;
  Descriptor file;
  int openError = 0;
  bool placed = false;
};

/// The kernel's bound on symbolic links followed in one lookup.
constexpr int MAX_FOLLOWED_LINKS = 40;

/// Where a save by file name goes, and how.
struct SaveTarget
{
  enum class Kind
  {
    /// Nothing there yet: a new file is made at entry.
    Missing,
    /// A regular file at entry, replaced or written in place.
    Regular,
    /// Anything else that can be opened for writing (a FIFO, a device, a
    /// link on procfs): written through the caller's name.
    Stream,
  };
  Kind kind;
  Entry entry;
  /// The regular file as it was found.
  struct stat info{};
};

/// Classifies an entry that is not a symbolic link, as info shows it.
SaveTarget classify(const std::string& fileName, Entry entry, const struct stat& info)
{
  if (S_ISREG(info.st_mode))
    return {SaveTarget::Kind::Regular, std::move(entry), info};
  if (S_ISDIR(info.st_mode))
    throw std::runtime_error("Cannot save to " + fileName + ": it is a directory");
  if (S_ISSOCK(info.st_mode))
    throw std::runtime_error("Cannot save to " + fileName + ": it is a socket");
  return {SaveTarget::Kind::Stream, std::move(entry), info};
}

/// Whether the symbolic link lives on procfs, where its text need not name
/// what it leads to (a file deleted or renamed since it was opened, a pipe).
bool isOnProcfs(const Entry& link, const std::string& fileName)
{
  const Descriptor entry(
      ::openat(link.folder.get(), link.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct statfs info{};
  if (!entry.isOpen() || ::fstatfs(entry.get(), &info) != 0)
    throw failure("Failed to open file", fileName, errno);
  return info.f_type == PROC_SUPER_MAGIC;
}

/// The text of a symbolic link.
std::string linkText(const Entry& link, const std::string& fileName)
{
  std::vector<char> text(PATH_MAX + 1);
  const ssize_t length =
      ::readlinkat(link.folder.get(), link.name.c_str(), text.data(), text.size());
  if (length < 0)
    throw failure("Failed to open file", fileName, errno);
  if (static_cast<size_t>(length) >= text.size())
    throw failure("Failed to open file", fileName, ENAMETOOLONG);
  return std::string(text.data(), static_cast<size_t>(length));
}

/// Follows symbolic links from fileName to the entry a save replaces, each
/// link's text looked up from the link's own folder. Link text is read only
/// while the final target is a regular file or missing, and never on
/// procfs: anything else is written through as it stands.
SaveTarget resolveSaveTarget(const std::string& fileName)
{
  Entry entry = entryOf(AT_FDCWD, fileName, fileName);
  for (int followed = 0;; ++followed) {
    struct stat found{};
    if (::fstatat(entry.folder.get(), entry.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        return {SaveTarget::Kind::Missing, std::move(entry)};
      // A folder on the way that may not be searched, a name too long: the
      // open would fail the same way.
      throw failure("Failed to open file", fileName, errno);
    }
    if (!S_ISLNK(found.st_mode))
      return classify(fileName, std::move(entry), found);
    if (isOnProcfs(entry, fileName))
      return {SaveTarget::Kind::Stream, std::move(entry)};
    struct stat reached{};
    if (statThroughLink(entry.folder.get(), entry.name.c_str(), &reached) == 0) {
      if (!S_ISREG(reached.st_mode))
        return classify(fileName, std::move(entry), reached);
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
    entry = entryOf(entry.folder.get(), linkText(entry, fileName), fileName);
  }
}

/// Whether the entry is the root of a mount (a file bind-mounted on its
/// own, as containers do), which no rename can replace. st_dev cannot tell:
/// a bind mount from the same file system keeps it.
bool isMountRoot(const Entry& entry)
{
  struct statx info{};
  return statxEntry(entry.folder.get(), entry.name.c_str(), &info) == 0 &&
         (info.stx_attributes_mask & info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

/// Whether the calling thread holds the capability in its effective set.
bool hasEffectiveCapability(unsigned capability)
{
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, sets) != 0)
    return false;
  return (sets[capability / 32].effective & (1u << (capability % 32))) != 0;
}

/// The id the kernel shows for one that the caller's user namespace does
/// not map (overflowFile: /proc/sys/kernel/overflowuid or overflowgid).
unsigned long overflowId(const char* overflowFile)
{
  std::ifstream in(overflowFile);
  unsigned long id = 65534;
  in >> id;
  return id;
}

/// Whether a user or group id, as stat() shows it, is mapped in the
/// caller's user namespace (mapFile: /proc/self/uid_map or gid_map). An
/// unmapped id shows as the overflow id, which a namespace that maps only
/// some ids may map as well: there it counts as unmapped, so that no rename
/// that the kernel may refuse is tried. Unmapped too where the map cannot
/// be read.
bool idIsMapped(const char* mapFile, const char* overflowFile, unsigned long id)
{
  std::ifstream map(mapFile);
  unsigned long long inside = 0, outside = 0, count = 0;
  bool mapped = false;
  while (map >> inside >> outside >> count) {
    if (inside == 0 && count >= UINT32_MAX)
      return true; // every id: the initial namespace
    mapped = mapped || (id >= inside && id - inside < count);
  }
  return mapped && id != overflowId(overflowFile);
}

/// Whether the folder's sticky bit keeps the caller from renaming over
/// target, decided as the kernel decides it: in a sticky folder (/tmp) only
/// the file's owner, the folder's owner, or a caller with CAP_FOWNER in its
/// user namespace over a file whose owner and group are both mapped there
/// may. A uid of 0 alone does not: root of a user namespace (a rootless
/// container) has no power over files of users its namespace does not map.
bool stickyFolderForbidsRename(const SaveTarget& target)
{
  const uid_t caller = ::geteuid();
  if (target.info.st_uid == caller)
    return false;
  struct stat folder{};
  if (::fstat(target.entry.folder.get(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0 ||
      folder.st_uid == caller)
    return false;
  return !(hasEffectiveCapability(CAP_FOWNER) &&
           idIsMapped("/proc/self/uid_map", "/proc/sys/kernel/overflowuid", target.info.st_uid) &&
           idIsMapped("/proc/self/gid_map", "/proc/sys/kernel/overflowgid", target.info.st_gid));
}

/// Whether the existing regular file must keep its inode, as a plain open
/// keeps it, because a rename could not give the new file all it has: other
/// hard links (which would keep the old record), an owner that a caller who
/// is not root cannot give, the root of a mount, or a sticky folder that
/// forbids the rename.
bool mustKeepInode(const SaveTarget& target)
{
  return target.info.st_nlink > 1 ||
         (::geteuid() != 0 && target.info.st_uid != ::geteuid()) ||
         isMountRoot(target.entry) || stickyFolderForbidsRename(target);
}

/// Refuses to rename over a file that a plain open could not write, unless
/// it is the caller's own (a read-only file of one's own is replaced): a
/// folder anyone may write would let anyone replace anyone's file.
void requireMayReplace(const SaveTarget& target, const std::string& fileName)
{
  if (target.info.st_uid != ::geteuid() &&
      ::faccessat(target.entry.folder.get(), target.entry.name.c_str(), W_OK, AT_EACCESS) != 0)
    throw failure("Failed to open file", fileName, errno);
}

/// The attribute that holds a file's access ACL.
constexpr const char* ACL_ATTRIBUTE = "system.posix_acl_access";

/// Extended attributes, by name, with their values.
using Attributes = std::vector<std::pair<std::string, std::string>>;

/// A list or value of extended attributes that read(buffer, size) gives
/// (size 0 asks for the size), read again while it grows meanwhile; none,
/// with errno set, where read fails.
template <typename Read>
std::optional<std::string> readAttributeBytes(const Read& read)
{
  for (;;) {
    const ssize_t size = read(nullptr, 0);
    if (size <= 0)
      return size == 0 ? std::optional<std::string>("") : std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    const ssize_t got = read(bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<size_t>(got));
      return bytes;
    }
    if (errno != ERANGE)
      return std::nullopt;
  }
}

/// The value of the open file's attribute; none, with errno set, where it
/// has none (ENODATA) or it cannot be read.
std::optional<std::string> attributeValue(int fd, const std::string& name)
{
  return readAttributeBytes(
      [&](char* buffer, size_t size) { return ::fgetxattr(fd, name.c_str(), buffer, size); });
}

/// Whether an attribute is copied to the file that replaces another: user.*
/// and the ACL, except that a secret key's file gets no ACL. Other
/// namespaces are set by the system or need privileges.
bool isCopied(std::string_view name, bool secret)
{
  return name.starts_with("user.") || (!secret && name == ACL_ATTRIBUTE);
}

/// The attributes of the open file that its replacement takes over; none,
/// with errno set, where they cannot be read. A file system without
/// extended attributes has none to copy.
std::optional<Attributes> copiedAttributes(int fd, bool secret)
{
  const std::optional<std::string> names = readAttributeBytes(
      [&](char* buffer, size_t size) { return ::flistxattr(fd, buffer, size); });
  if (!names)
    return errno == ENOTSUP ? std::optional<Attributes>(Attributes{}) : std::nullopt;
  Attributes copied;
  for (size_t at = 0; at < names->size();) {
    const std::string name(names->c_str() + at);
    at += name.size() + 1;
    if (!isCopied(name, secret))
      continue;
    std::optional<std::string> value = attributeValue(fd, name);
    if (value)
      copied.emplace_back(name, std::move(*value));
    else if (errno != ENODATA) // ENODATA: removed since it was listed
      return std::nullopt;
  }
  return copied;
}

/// The attributes of the regular file found at target that its replacement
/// takes over; none where the file cannot be opened to read them (the file
/// is then written in place, as a plain open writes it) or another file
/// has taken its name since it was looked at.
std::optional<Attributes> attributesToCopy(const SaveTarget& target, bool secret)
{
  const Descriptor file(::openat(target.entry.folder.get(), target.entry.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info{};
  if (!file.isOpen() || ::fstat(file.get(), &info) != 0 || info.st_ino != target.info.st_ino ||
      info.st_dev != target.info.st_dev)
    return std::nullopt;
  return copiedAttributes(file.get(), secret);
}

/// Takes away an ACL the open file has (a folder's default ACL gives one to
/// a new file); false, with errno set, where that fails.
bool removeAcl(int fd)
{
  return ::fremovexattr(fd, ACL_ATTRIBUTE) == 0 || errno == ENODATA || errno == ENOTSUP;
}

/// Gives the temporary what the file it replaces has and a plain open
/// keeps, but the mode, set once the bytes are in: the copied attributes
/// (an ACL only where the old file had one), then owner and group. Returns
/// 0, or the errno of the step that failed.
int reproduceReplacedFile(int temp, const SaveTarget& target, const Attributes& attributes)
{
  // The ACL goes last: it may take away the owner's write permission, which
  // setting user.* attributes needs.
  for (const auto& [name, value] : attributes)
    if (name != ACL_ATTRIBUTE && ::fsetxattr(temp, name.c_str(), value.data(), value.size(), 0) != 0)
      return errno;
  const auto acl = std::find_if(attributes.begin(), attributes.end(),
                                [](const auto& attribute) { return attribute.first == ACL_ATTRIBUTE; });
  if (acl == attributes.end()
          ? !removeAcl(temp)
          : ::fsetxattr(temp, ACL_ATTRIBUTE, acl->second.data(), acl->second.size(), 0) != 0)
    return errno;
  struct stat made{};
  if (::fstat(temp, &made) != 0)
    return errno;
  if ((made.st_uid != target.info.st_uid || made.st_gid != target.info.st_gid) &&
      ::fchown(temp, target.info.st_uid, target.info.st_gid) != 0)
    return errno;
  return 0;
}

/// Whether a failure to give the temporary what the old file has means
/// that it cannot be given at all (the caller lacks the right, the file
/// system the feature) rather than that the system failed: a caller who is
/// not root may give only a group of its own, root of a user namespace only
/// ids that it maps.
bool cannotBeReproduced(int error)
{
  return error == EPERM || error == EINVAL || error == EACCES || error == ENOTSUP;
}

/// reproduceReplacedFile; false where what the old file has cannot be
/// reproduced, so that it is written in place instead. Where the system
/// fails, the save fails naming fileName.
bool matchReplacedFile(int temp,
                       const SaveTarget& target,
                       const Attributes& attributes,
                       const std::string& fileName)
{
  const int error = reproduceReplacedFile(temp, target, attributes);
  if (error != 0 && !cannotBeReproduced(error))
    throw failure("Failed to write file", fileName, error);
  return error == 0;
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
  return target.info.st_mode & 0777;
}

/// Refuses a secret key for the open file fd where anyone but its owner may
/// read it: a regular file with group or other bits, or with ACL entries
/// for other users or groups. FIFOs and devices keep nothing. Checked on the
/// descriptor, before a byte goes in; nothing is chmod'ed.
void requireOwnerOnly(int fd, const std::string& fileName)
{
  struct stat info{};
  if (::fstat(fd, &info) != 0)
    throw failure("Failed to open file", fileName, errno);
  if (!S_ISREG(info.st_mode))
    return;
  if ((info.st_mode & 077) != 0)
    throw std::runtime_error("Cannot save a secret key to " + fileName +
                             ": its group or others may read it");
  const std::optional<std::string> acl = attributeValue(fd, ACL_ATTRIBUTE);
  if (!acl && errno != ENODATA && errno != ENOTSUP)
    throw failure("Failed to open file", fileName, errno);
  for (size_t at = sizeof(posix_acl_xattr_header); acl && at < acl->size();
       at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry{};
    std::memcpy(&entry, acl->data() + at, std::min(sizeof entry, acl->size() - at));
    const unsigned tag = le16toh(entry.e_tag);
    if (tag == ACL_USER || tag == ACL_GROUP)
      throw std::runtime_error("Cannot save a secret key to " + fileName +
                               ": its ACL gives other users or groups access to it");
  }
}

/// Writes into a FIFO, a device or a file behind a link on procfs as a
/// shell's ">" does: no temporary, no sync, no rename. A regular file is
/// truncated once it is found fit for a secret key.
std::streamoff writeStraight(const std::string& fileName,
                             const WriteFunction& write,
                             unsigned fileMode)
{
  Descriptor file(
      ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(fileMode)));
  if (!file.isOpen())
    throw failure("Failed to open file", fileName, errno);
  if (fileMode == FileUtils::SECRET_FILE_MODE)
    requireOwnerOnly(file.get(), fileName);
  struct stat info{};
  if (::fstat(file.get(), &info) != 0)
    throw failure("Failed to open file", fileName, errno);
  if (S_ISREG(info.st_mode) && ::ftruncate(file.get(), 0) != 0)
    throw failure("Failed to write file", fileName, errno);
  const std::streamoff written = writeThrough(file.get(), fileName, write);
  if (!file.close())
    throw failure("Failed to write file", fileName, errno);
  return written;
}

/// Writes the existing regular file as a plain open does: the same inode,
/// owner, mode, ACL and links, no temporary; synced. Not atomic: a failure
/// part way leaves the file cut short. Truncated only once it has been
/// found fit for a secret key.
std::streamoff writeInPlace(const SaveTarget& target,
                            const std::string& fileName,
                            const WriteFunction& write,
                            unsigned fileMode)
{
  // O_CREAT as in a plain open, though the file exists: the kernel then
  // refuses it where it would refuse that open (fs.protected_regular in a
  // sticky folder anyone may write).
  Descriptor file(::openat(target.entry.folder.get(), target.entry.name.c_str(),
                           O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(fileMode)));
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

/// Fills temp and renames it over the target's entry.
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
  temp.replace(target.entry, fileName);
  // Makes the rename durable, best effort: the file is in place already
  // (and a folder opened for lookups alone cannot be synced).
  (void)::fsync(target.entry.folder.get());
  return written;
}

} // namespace

std::streamoff saveByName(const std::string& fileName, const WriteFunction& write, unsigned fileMode)
{
  if (fileName.empty())
    throw std::runtime_error("Failed to open file: the file name is empty");
  const bool secret = fileMode == FileUtils::SECRET_FILE_MODE;
  const SaveTarget target = resolveSaveTarget(fileName);
  if (target.kind == SaveTarget::Kind::Stream)
    return writeStraight(fileName, write, fileMode);
  const bool exists = target.kind == SaveTarget::Kind::Regular;
  std::optional<Attributes> attributes;
  if (exists) {
    if (mustKeepInode(target))
      return writeInPlace(target, fileName, write, fileMode);
    requireMayReplace(target, fileName);
    attributes = attributesToCopy(target, secret);
    if (!attributes)
      return writeInPlace(target, fileName, write, fileMode);
  }

  const std::optional<mode_t> mode = replacementMode(target, fileMode);
  // Owner-only while the bytes go in (but for an ACL copied), so never
  // wider than the result.
  TempFile temp(target.entry, fileName,
                static_cast<mode_t>(mode ? FileUtils::SECRET_FILE_MODE : fileMode));
  if (!temp.made()) {
    // A folder the caller may not write still lets a plain open write a file in it.
    if (exists && (temp.error() == EACCES || temp.error() == EPERM))
      return writeInPlace(target, fileName, write, fileMode);
    throw failure("Failed to open file", fileName, temp.error());
  }
  if (exists && !matchReplacedFile(temp.descriptor(), target, *attributes, fileName)) {
    temp.discard();
    return writeInPlace(target, fileName, write, fileMode);
  }
  // A new secret key's file takes no ACL from its folder's default ACL.
  if (!exists && secret && !removeAcl(temp.descriptor()))
    throw failure("Failed to write file", fileName, errno);
  return replaceAtomically(temp, target, fileName, write, mode);
}

} // namespace vostrine::detail
