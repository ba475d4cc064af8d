#include "hebase/utils/filesave/SaveByName.h"

#include "hebase/FileUtils.h"
#include "hebase/utils/WrittenBytes.h"
#include "hebase/utils/filesave/DescriptorStreambuf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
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
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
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

int reserveWithFallocate(int fd, std::int64_t length)
{
  // Not posix_fallocate: where the file system cannot reserve, it writes
  // into the file.
  return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
}

} // namespace

StatFunction statThroughLink = &statFollowingLinks;
StatxFunction statxEntry = &statxOfEntry;
ReserveFunction reserveSpace = &reserveWithFallocate;

namespace {

using WriteFunction = std::function<std::streamoff(std::ostream&)>;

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
    throw fileFailure("Failed to open file", fileName, errno);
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
      throw fileFailure("Failed to write file", fileName, errno);
    if (::renameat(folder, name.c_str(), folder, target.name.c_str()) != 0)
      throw fileFailure("Failed to replace file", fileName, errno);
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
    /// A FIFO at entry, found by name: written through the caller's name,
    /// but a secret key only where no one else can read it, opened at entry.
    Fifo,
    /// A device (only root makes one): written through the caller's name.
    Device,
    /// A link on procfs (/proc/self/fd/N, where /dev/stdout and /dev/fd/N
    /// lead): a descriptor the caller holds, written through its name as
    /// the caller chose.
    OpenDescriptor,
  };
  Kind kind;
  Entry entry;
  /// The regular file or FIFO as it was found.
  struct stat info{};
};

/// Classifies an entry that is not a symbolic link, as info shows it.
SaveTarget classify(const std::string& fileName, Entry entry, const struct stat& info)
{
  if (S_ISREG(info.st_mode))
    return {SaveTarget::Kind::Regular, std::move(entry), info};
  if (S_ISFIFO(info.st_mode))
    return {SaveTarget::Kind::Fifo, std::move(entry), info};
  if (S_ISDIR(info.st_mode))
    throw std::runtime_error("Cannot save to " + fileName + ": it is a directory");
  if (S_ISSOCK(info.st_mode))
    throw std::runtime_error("Cannot save to " + fileName + ": it is a socket");
  return {SaveTarget::Kind::Device, std::move(entry), info};
}

/// Whether links are followed to the entry itself for what stat() finds
/// through them: the entry of a regular file is replaced or written in
/// place, that of a FIFO checked before it takes a secret key (unless a
/// link on procfs leads to it).
bool followedToItsEntry(const struct stat& reached)
{
  return S_ISREG(reached.st_mode) || S_ISFIFO(reached.st_mode);
}

/// Whether the symbolic link lives on procfs, where its text need not name
/// what it leads to (a file deleted or renamed since it was opened, a pipe).
bool isOnProcfs(const Entry& link, const std::string& fileName)
{
  const Descriptor entry(
      ::openat(link.folder.get(), link.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct statfs info{};
  if (!entry.isOpen() || ::fstatfs(entry.get(), &info) != 0)
    throw fileFailure("Failed to open file", fileName, errno);
  return info.f_type == PROC_SUPER_MAGIC;
}

/// The text of a symbolic link.
std::string linkText(const Entry& link, const std::string& fileName)
{
  std::vector<char> text(PATH_MAX + 1);
  const ssize_t length =
      ::readlinkat(link.folder.get(), link.name.c_str(), text.data(), text.size());
  if (length < 0)
    throw fileFailure("Failed to open file", fileName, errno);
  if (static_cast<size_t>(length) >= text.size())
    throw fileFailure("Failed to open file", fileName, ENAMETOOLONG);
  return std::string(text.data(), static_cast<size_t>(length));
}

/// Follows symbolic links from fileName to the entry a save replaces or
/// checks, each link's text looked up from the link's own folder. Link text
/// is read only while the final target is a regular file, a FIFO or
/// missing, and never on procfs: anything else is written through as it
/// stands.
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
      throw fileFailure("Failed to open file", fileName, errno);
    }
    if (!S_ISLNK(found.st_mode))
      return classify(fileName, std::move(entry), found);
    if (isOnProcfs(entry, fileName))
      return {SaveTarget::Kind::OpenDescriptor, std::move(entry)};
    struct stat reached{};
    if (statThroughLink(entry.folder.get(), entry.name.c_str(), &reached) == 0) {
      if (!followedToItsEntry(reached))
        return classify(fileName, std::move(entry), reached);
    } else if (errno == ELOOP) {
      followed = MAX_FOLLOWED_LINKS;
    } else if (errno != ENOENT) {
      // Not a target missing: the kernel would refuse this open as well.
      throw fileFailure("Failed to open file", fileName, errno);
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
    throw fileFailure("Failed to open file", fileName, errno);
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

/// Whether two stats show the same file.
bool sameFile(const struct stat& one, const struct stat& other)
{
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

/// "Failed to open file <fileName>: ..." for a file that another took the
/// place of between the save's checks and its open.
std::runtime_error changedWhileSaved(const std::string& fileName)
{
  return std::runtime_error("Failed to open file " + fileName +
                            ": another file took its place while it was saved");
}

/// Refuses a secret key for a file that belongs to another user: root's key
/// would go where that user reads it.
void requireOwnFile(const struct stat& info, const std::string& fileName)
{
  if (info.st_uid != ::geteuid())
    throw std::runtime_error("Cannot save a secret key to " + fileName +
                             ": it belongs to another user");
}

/// The attributes of the regular file found at target that its replacement
/// takes over; none where the file cannot be opened to read them (the file
/// is then written in place, as a plain open writes it, and that open says
/// why it cannot) or another file has taken its name since it was looked
/// at. Opened with O_CREAT, as a plain open of the name would be, so that
/// the kernel refuses it where it refuses that open (fs.protected_regular:
/// another user's file in a sticky folder others may write). A secret key
/// is refused over another user's file.
std::optional<Attributes> attributesToCopy(const SaveTarget& target,
                                           const std::string& fileName,
                                           unsigned fileMode)
{
  const Descriptor file(::openat(target.entry.folder.get(), target.entry.name.c_str(),
                                 O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                 static_cast<mode_t>(fileMode)));
  struct stat info{};
  if (!file.isOpen() || ::fstat(file.get(), &info) != 0 || !sameFile(info, target.info))
    return std::nullopt;
  const bool secret = fileMode == FileUtils::SECRET_FILE_MODE;
  if (secret)
    requireOwnFile(info, fileName);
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
    throw fileFailure("Failed to write file", fileName, error);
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

/// Refuses a secret key for a file (info: its stat) where anyone but the
/// caller may read it: group or other bits, ACL entries for other users or
/// groups (readAcl() gives its ACL attribute; none, with errno set, where
/// it has none or it cannot be read), another owner. Nothing is chmod'ed.
template <typename ReadAcl>
void requireFitForSecretKey(const struct stat& info,
                            const ReadAcl& readAcl,
                            const std::string& fileName)
{
  if ((info.st_mode & 077) != 0)
    throw std::runtime_error("Cannot save a secret key to " + fileName +
                             ": its group or others may read it");
  const std::optional<std::string> acl = readAcl();
  if (!acl && errno != ENODATA && errno != ENOTSUP)
    throw fileFailure("Failed to open file", fileName, errno);
  for (size_t at = sizeof(posix_acl_xattr_header); acl && at < acl->size();
       at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry{};
    std::memcpy(&entry, acl->data() + at, std::min(sizeof entry, acl->size() - at));
    const unsigned tag = le16toh(entry.e_tag);
    if (tag == ACL_USER || tag == ACL_GROUP)
      throw std::runtime_error("Cannot save a secret key to " + fileName +
                               ": its ACL gives other users or groups access to it");
  }
  requireOwnFile(info, fileName);
}

/// requireFitForSecretKey for the open file fd (info: its fstat), checked
/// before a byte goes in.
void requireFitForSecretKey(int fd, const struct stat& info, const std::string& fileName)
{
  requireFitForSecretKey(info, [fd] { return attributeValue(fd, ACL_ATTRIBUTE); }, fileName);
}

/// The open file's fstat; the save fails naming fileName where it cannot
/// be had.
struct stat statOf(int fd, const std::string& fileName)
{
  struct stat info{};
  if (::fstat(fd, &info) != 0)
    throw fileFailure("Failed to open file", fileName, errno);
  return info;
}

/// A buffer that takes every byte and keeps none, seeking as a file does:
/// for counting a record's bytes before it is written.
class DiscardingStreambuf : public std::streambuf
{
protected:
  std::streamsize xsputn(const char*, std::streamsize n) override
  {
    advance(n);
    return n;
  }

  int_type overflow(int_type c) override
  {
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      advance(1);
    return traits_type::not_eof(c);
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
  {
    const std::streamoff from = dir == std::ios_base::beg   ? 0
                                : dir == std::ios_base::cur ? position
                                                            : end;
    if (from + off < 0)
      return pos_type(off_type(-1));
    position = from + off;
    return pos_type(position);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

private:
  std::streamoff position = 0;
  std::streamoff end = 0;

  void advance(std::streamsize n)
  {
    position += n;
    end = std::max(end, position);
  }
};

/// The size of the record that write() makes, from a pass that keeps none
/// of its bytes.
off_t countRecord(const WriteFunction& write)
{
  DiscardingStreambuf sink;
  std::ostream out(&sink);
  out.exceptions(std::ios::failbit | std::ios::badbit);
  return countWrittenBytes(out, [&](std::ostream& counted) { write(counted); });
}

/// The largest file the process may write (RLIMIT_FSIZE), or -1 for no
/// limit. Read once a save.
off_t fileSizeLimit()
{
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<off_t>::max()))
    return -1;
  return static_cast<off_t>(limit.rlim_cur);
}

/// Fails the save with EFBIG where a file of size bytes would pass the
/// process's RLIMIT_FSIZE: the kernel would refuse the writes past it.
void requireWithinFileSizeLimit(off_t size, const std::string& fileName)
{
  const off_t limit = fileSizeLimit();
  if (limit >= 0 && size > limit)
    throw fileFailure("Failed to write file", fileName, EFBIG);
}

/// File systems that write every block anew (copy on write), where an
/// overwrite needs free space however much the file has allocated.
constexpr unsigned long ZFS_SUPER_MAGIC = 0x2fc12fc1;
constexpr unsigned long BCACHEFS_SUPER_MAGIC = 0xca451a4e;

bool isCopyOnWriteFileSystem(int fd)
{
  struct statfs info{};
  if (::fstatfs(fd, &info) != 0)
    return false;
  const auto type = static_cast<unsigned long>(info.f_type);
  return type == BTRFS_SUPER_MAGIC || type == ZFS_SUPER_MAGIC || type == BCACHEFS_SUPER_MAGIC;
}

/// Whether the file shares blocks with another (a reflinked copy), which an
/// overwrite copies first. False where the file system cannot tell.
bool hasSharedExtents(int fd)
{
  constexpr unsigned EXTENTS_A_CALL = 32;
  // A struct fiemap followed by its extents, 8-byte aligned as both are.
  std::vector<std::uint64_t> request(
      (sizeof(struct fiemap) + EXTENTS_A_CALL * sizeof(struct fiemap_extent)) / 8);
  auto* map = reinterpret_cast<struct fiemap*>(request.data());
  for (__u64 next = 0;;) {
    std::fill(request.begin(), request.end(), 0);
    map->fm_start = next;
    map->fm_length = FIEMAP_MAX_OFFSET - next;
    map->fm_extent_count = EXTENTS_A_CALL;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
      return false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      if (extent.fe_flags & FIEMAP_EXTENT_SHARED)
        return true;
      if (extent.fe_flags & FIEMAP_EXTENT_LAST)
        return false;
      next = extent.fe_logical + extent.fe_length;
    }
  }
}

/// Fails the save with ENOSPC where the file system has fewer than needed
/// bytes free for the caller (its reserved blocks count for a caller with
/// CAP_SYS_RESOURCE). Goes on where it cannot tell.
void requireFreeSpace(int fd, off_t needed, const std::string& fileName)
{
  struct statvfs info{};
  if (needed <= 0 || ::fstatvfs(fd, &info) != 0)
    return;
  const fsblkcnt_t blocks = hasEffectiveCapability(CAP_SYS_RESOURCE) ? info.f_bfree : info.f_bavail;
  const long double free = static_cast<long double>(blocks) * info.f_frsize;
  if (free < static_cast<long double>(needed))
    throw fileFailure("Failed to write file", fileName, ENOSPC);
}

/// Makes sure a record of size bytes fits into the open regular file fd
/// before any byte of it changes: the file size limit, then the blocks
/// reserved (fallocate, the size kept). A failed reservation gives back
/// what it took past the end. Where blocks cannot be reserved (EOPNOTSUPP)
/// or reserved ones do not hold (copy on write, shared blocks), the file
/// system's free space is checked instead: the size, or what the file lacks
/// of it where overwrites stay in place.
void requireRoomFor(int fd, off_t size, const std::string& fileName)
{
  requireWithinFileSizeLimit(size, fileName);
  if (size == 0)
    return;
  const struct stat old = statOf(fd, fileName);
  const bool overwritesCopy = isCopyOnWriteFileSystem(fd) || hasSharedExtents(fd);
  if (reserveSpace(fd, size) != 0) {
    const int error = errno;
    if (error != EOPNOTSUPP && error != ENOSYS) {
      (void)::ftruncate(fd, old.st_size);
      throw fileFailure("Failed to write file", fileName, error);
    }
    const off_t allocated = static_cast<off_t>(old.st_blocks) * 512;
    requireFreeSpace(fd, overwritesCopy ? size : size - allocated, fileName);
  } else if (overwritesCopy) {
    requireFreeSpace(fd, size, fileName);
  }
}

/// The first bytes of a record (its magic among them), written last over
/// an old record whose own first bytes are zeroed first: a record torn part
/// way never loads as valid.
constexpr size_t HELD_BYTES = 4096;

/// Zeroes the first bytes of the open file's old record and syncs them, so
/// that no mix of the old and new records keeps the old record's start.
void zeroOldStart(int fd, const std::string& fileName)
{
  static const char zeros[HELD_BYTES] = {};
  const struct stat old = statOf(fd, fileName);
  const size_t n = static_cast<size_t>(std::min<off_t>(old.st_size, HELD_BYTES));
  if (n > 0 && (!writeAllAt(fd, zeros, n, 0) || ::fdatasync(fd) != 0))
    throw fileFailure("Failed to write file", fileName, errno);
}

/// Writes the record that write() makes over the open regular file fd,
/// which keeps its inode. The record is counted first (write() runs twice)
/// and room for it made sure of (requireRoomFor), so that a full disk, a
/// quota or the file size limit fail the save with the old record whole.
/// Then the old record's start is zeroed, the rest written and synced, the
/// file cut to the record, and its start written and synced last. A write
/// that fails part way leaves a file that starts with zeros; a record whose
/// size differs from its count fails the save.
std::streamoff overwriteRecord(int fd, const std::string& fileName, const WriteFunction& write)
{
  const off_t size = countRecord(write);
  requireRoomFor(fd, size, fileName);
  zeroOldStart(fd, fileName);
  DescriptorStreambuf buffer(fd, HELD_BYTES, size);
  const std::streamoff written = writeThrough(buffer, fileName, write);
  if (buffer.furthest() != size)
    throw std::runtime_error("Failed to write file " + fileName +
                             ": the record came out shorter than it was counted");
  if (::ftruncate(fd, size) != 0 || ::fdatasync(fd) != 0 || !buffer.writeHeld(size) ||
      ::fsync(fd) != 0)
    throw fileFailure("Failed to write file", fileName, errno);
  return written;
}

/// Opens the entry a save checked for writing, as a plain open of its name
/// would (O_CREAT, so that the kernel refuses it where it refuses that
/// open: fs.protected_regular and fs.protected_fifos in a sticky folder
/// anyone may write), but never through a symbolic link. None, with errno
/// set, where the open fails.
Descriptor openCheckedEntry(const Entry& entry, int flags, unsigned fileMode)
{
  return Descriptor(::openat(entry.folder.get(), entry.name.c_str(),
                             O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | flags,
                             static_cast<mode_t>(fileMode)));
}

/// Fails the save after openCheckedEntry failed: a symbolic link (ELOOP:
/// the name is one component) or a FIFO or socket (ENXIO, with O_NONBLOCK)
/// put in the place of the file checked says so; anything else gives the
/// system's reason.
[[noreturn]] void failedToOpenCheckedEntry(const std::string& fileName)
{
  if (errno == ELOOP || errno == ENXIO)
    throw changedWhileSaved(fileName);
  throw fileFailure("Failed to open file", fileName, errno);
}

/// requireFitForSecretKey for the entry a save found, before it is opened
/// for writing: through a descriptor that only names it, its ACL read
/// through /proc/self/fd (without /proc, the check on the descriptor opened
/// for writing alone reads it).
void requireEntryFitForSecretKey(const Entry& entry, const std::string& fileName)
{
  const Descriptor named(
      ::openat(entry.folder.get(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!named.isOpen())
    failedToOpenCheckedEntry(fileName);
  const std::string path = "/proc/self/fd/" + std::to_string(named.get());
  const auto readAcl = [&] {
    std::optional<std::string> acl = readAttributeBytes([&](char* buffer, size_t size) {
      return ::getxattr(path.c_str(), ACL_ATTRIBUTE, buffer, size);
    });
    if (!acl && errno == ENOENT)
      errno = ENODATA;
    return acl;
  };
  requireFitForSecretKey(statOf(named.get(), fileName), readAcl, fileName);
}

/// Opens the FIFO that target found by name for a secret key. The first
/// open does not wait for a reader (O_NONBLOCK), so that the kernel's
/// refusal (fs.protected_fifos) stands; where no reader is there yet it
/// fails with ENXIO, and the entry is checked before the open that waits
/// for one. The descriptor is checked again once open.
Descriptor openFifoForSecretKey(const SaveTarget& target, const std::string& fileName)
{
  constexpr unsigned mode = FileUtils::SECRET_FILE_MODE;
  Descriptor file = openCheckedEntry(target.entry, O_NONBLOCK, mode);
  if (file.isOpen()) {
    // Writes wait for the reader, as after a plain open.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      throw fileFailure("Failed to open file", fileName, errno);
    return file;
  }
  if (errno != ENXIO)
    failedToOpenCheckedEntry(fileName);
  requireEntryFitForSecretKey(target.entry, fileName);
  file = openCheckedEntry(target.entry, 0, mode);
  if (!file.isOpen())
    failedToOpenCheckedEntry(fileName);
  return file;
}

/// Opens fileName for writing as a shell's ">" does.
Descriptor openByName(const std::string& fileName, unsigned fileMode)
{
  Descriptor file(
      ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(fileMode)));
  if (!file.isOpen())
    throw fileFailure("Failed to open file", fileName, errno);
  return file;
}

/// Whether the open file (info: its fstat), reached as reachedAs, takes a
/// secret key only where requireFitForSecretKey lets it: a regular file
/// does, and a FIFO unless a link on procfs led to it (the caller holds it
/// open: its own choice). Devices keep nothing.
bool mustFitSecretKey(const struct stat& info, SaveTarget::Kind reachedAs)
{
  return S_ISREG(info.st_mode) ||
         (S_ISFIFO(info.st_mode) && reachedAs != SaveTarget::Kind::OpenDescriptor);
}

/// Writes into the open FIFO, device or file behind a link on procfs, found
/// as reachedAs, as a shell's ">" does: no temporary, no rename. A regular
/// file is overwritten as a file written in place is. A secret key goes in
/// only once mustFitSecretKey and requireFitForSecretKey let it.
std::streamoff writeStraight(Descriptor file,
                             SaveTarget::Kind reachedAs,
                             const std::string& fileName,
                             const WriteFunction& write,
                             unsigned fileMode)
{
  const struct stat info = statOf(file.get(), fileName);
  if (fileMode == FileUtils::SECRET_FILE_MODE && mustFitSecretKey(info, reachedAs))
    requireFitForSecretKey(file.get(), info, fileName);
  std::streamoff written = 0;
  if (S_ISREG(info.st_mode)) {
    written = overwriteRecord(file.get(), fileName, write);
  } else {
    DescriptorStreambuf buffer(file.get());
    written = writeThrough(buffer, fileName, write);
  }
  if (!file.close())
    throw fileFailure("Failed to write file", fileName, errno);
  return written;
}

/// Writes the existing regular file as a plain open does: the same inode,
/// owner, mode, ACL and links, no temporary (overwriteRecord says how the
/// old record is kept until the new one is sure to fit). The file opened is
/// the one that was checked: not a symbolic link, the same device and
/// inode.
std::streamoff writeInPlace(const SaveTarget& target,
                            const std::string& fileName,
                            const WriteFunction& write,
                            unsigned fileMode)
{
  // O_NONBLOCK: a FIFO put in its place does not hold the save.
  Descriptor file = openCheckedEntry(target.entry, O_NONBLOCK, fileMode);
  if (!file.isOpen())
    failedToOpenCheckedEntry(fileName);
  const struct stat info = statOf(file.get(), fileName);
  if (!sameFile(info, target.info))
    throw changedWhileSaved(fileName);
  if (fileMode == FileUtils::SECRET_FILE_MODE)
    requireFitForSecretKey(file.get(), info, fileName);
  const std::streamoff written = overwriteRecord(file.get(), fileName, write);
  if (!file.close())
    throw fileFailure("Failed to write file", fileName, errno);
  return written;
}

/// Fills temp and renames it over the target's entry. The temporary stops
/// short of RLIMIT_FSIZE, failing the save with EFBIG rather than the
/// kernel's SIGXFSZ.
std::streamoff replaceAtomically(TempFile& temp,
                                 const SaveTarget& target,
                                 const std::string& fileName,
                                 const WriteFunction& write,
                                 std::optional<mode_t> mode)
{
  DescriptorStreambuf buffer(temp.descriptor(), fileSizeLimit());
  const std::streamoff written = writeThrough(buffer, fileName, write);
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
  if (target.kind == SaveTarget::Kind::Fifo && secret)
    return writeStraight(openFifoForSecretKey(target, fileName), target.kind, fileName, write,
                         fileMode);
  if (target.kind != SaveTarget::Kind::Missing && target.kind != SaveTarget::Kind::Regular)
    return writeStraight(openByName(fileName, fileMode), target.kind, fileName, write, fileMode);
  const bool exists = target.kind == SaveTarget::Kind::Regular;
  std::optional<Attributes> attributes;
  if (exists) {
    if (mustKeepInode(target))
      return writeInPlace(target, fileName, write, fileMode);
    requireMayReplace(target, fileName);
    attributes = attributesToCopy(target, fileName, fileMode);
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
    throw fileFailure("Failed to open file", fileName, temp.error());
  }
  if (exists && !matchReplacedFile(temp.descriptor(), target, *attributes, fileName)) {
    temp.discard();
    return writeInPlace(target, fileName, write, fileMode);
  }
  // A new secret key's file takes no ACL from its folder's default ACL.
  if (!exists && secret && !removeAcl(temp.descriptor()))
    throw fileFailure("Failed to write file", fileName, errno);
  return replaceAtomically(temp, target, fileName, write, mode);
}

} // namespace vostrine::detail
