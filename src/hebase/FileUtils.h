#ifndef VOSTRINE_HEBASE_FILEUTILS_H
#define VOSTRINE_HEBASE_FILEUTILS_H

#include <cstdint>
#include <fstream>
#include <functional>
#include <ios>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct stat;
struct statx;

namespace vostrine {

namespace detail {

/// The stat() through which saves by file name look through a symbolic
/// link, name taken in the folder open at descriptor folder. Tests replace
/// it to show failures their machine does not give.
using StatFunction = int (*)(int folder, const char* name, struct stat* info);
extern StatFunction statThroughLink;

/// The statx() (a final link not followed) by which saves by file name ask
/// whether a file, name in the folder open at descriptor folder, is the root
/// of a mount. Tests replace it to make any file look like one.
using StatxFunction = int (*)(int folder, const char* name, struct statx* info);
extern StatxFunction statxEntry;

/// The fallocate() (FALLOC_FL_KEEP_SIZE, from offset 0) by which a save that
/// writes a file in place reserves length bytes for its record, on the open
/// descriptor fd: 0, or -1 with errno set. Tests replace it to show a full
/// disk, a quota or a file system that cannot reserve.
using ReserveFunction = int (*)(int fd, std::int64_t length);
extern ReserveFunction reserveSpace;

} // namespace detail

/// File-system operations shared by the persistence code. All static, no state.
class FileUtils
{
public:
  /// Permission bits of a file that holds a secret key: owner read and write only.
  static constexpr unsigned SECRET_FILE_MODE = 0600;
  /// Permission bits of an ordinary new file, before the process umask.
  static constexpr unsigned DEFAULT_FILE_MODE = 0666;

  /// Creates one directory level; an existing directory is not an error.
  static void createDir(const std::string& path);

  /// Removes the path with everything under it, when it exists. Refuses names
  /// of fewer than 3 bytes.
  static void removeDir(const std::string& dirName);

  /// Removes the path with everything under it and creates it again, empty.
  /// Refuses short names (fewer than 3 characters after the first "/").
  static void createCleanDir(const std::string& path);

  /// As createCleanDir, but removes only a plain directory (not a symbolic link
  /// or another kind of entry) that is not the filesystem root, the current
  /// directory, the home directory or an ancestor of any of them; otherwise
  /// fails with std::invalid_argument and removes nothing.
  static void createCleanDirSafely(const std::string& path);

  /// The checks of createCleanDirSafely on an existing path; returns the path
  /// made absolute with every symbolic link resolved.
  static std::string checkSafeToRemoveDir(const std::string& path);

  /// Creates a fresh temporary directory (with any missing parents) under the
  /// base temporary directory and returns its path.
  static std::string createUniqueTempDir();

  /// Prints "Size of <title or file name>: <size> <unit>" to standard output
  /// and returns the size in bytes.
  static int64_t reportFileSize(const std::string& fileName, const std::string& title = "");

  /// Opens stream on fileName for reading (mode plus the input bit).
  /// Returns why that failed, from the failing open's own errno ("No such
  /// file or directory"; "Is a directory" for a folder, which opens but
  /// cannot be read), or an empty text once it is open.
  static std::string openForReading(std::ifstream& stream,
                                    const std::string& fileName,
                                    std::ios_base::openmode mode);

  /// Opens with mode plus the input bit, then installs exceptionMask.
  /// A file that cannot be opened fails with "Failed to open file <name>:
  /// <the system's reason>".
  static std::ifstream openIfstream(const std::string& fileName,
                                    std::ios_base::openmode mode = std::ios::binary,
                                    std::ios_base::iostate exceptionMask = std::ios::failbit |
                                                                           std::ios::badbit);

  /// Runs read on fileName opened as openIfstream opens it, and returns
  /// what read returns. A read that the system fails fails with "Failed to
  /// read file <fileName>: <the system's reason>" ("Input/output error");
  /// what read throws for any other reason passes unchanged.
  template <typename Read>
  static auto readFile(const std::string& fileName,
                       std::ios_base::openmode mode,
                       std::ios_base::iostate exceptionMask,
                       Read&& read)
  {
    std::ifstream in = openIfstream(fileName, mode, exceptionMask);
    try {
      return read(in);
    } catch (const std::ios_base::failure& failure) {
      rethrowNamingFile(fileName, failure);
    }
  }

  /// As openIfstream with the output bit (an existing file is truncated unless
  /// mode holds the append bit).
  static std::ofstream openOfstream(const std::string& fileName,
                                    std::ios_base::openmode mode = std::ios::binary,
                                    std::ios_base::iostate exceptionMask = std::ios::failbit |
                                                                           std::ios::badbit);

  /// Writes a file where a plain open of fileName would, and fails only
  /// where that open fails, saying why:
  /// - A path where nothing is gets a new file atomically: write() fills a
  ///   new temporary file in the same folder (binary, stream exceptions on,
  ///   seekable) through the descriptor that created it, made with fileMode
  ///   through the umask; it is synced and renamed to the name, and the
  ///   folder is synced, best effort. A write that would take it past
  ///   RLIMIT_FSIZE (read once a save) fails before a byte of it goes in
  ///   ("File too large"), where the kernel would send SIGXFSZ. When
  ///   write() or any step fails, the temporary is removed. The
  ///   temporary's name is cut to fit the folder's name limit; it is made,
  ///   checked and renamed relative to a descriptor
  ///   of the folder, so any path a plain open takes is taken (near PATH_MAX
  ///   too) and the folder cannot change under the save.
  /// - An existing regular file is replaced so only where the new file can
  ///   be made the same as the old in what a plain open keeps: permission
  ///   bits (set once the bytes are in; a read-only file of one's own is
  ///   replaced), the ACL and user.* extended attributes (copied, so the
  ///   caller must be able to read the file; other namespaces are the
  ///   system's or need privileges), owner and group
  ///   (the temporary is chowned to them after the copies: a caller who is
  ///   not root may give only a group of its own, so another owner's file is
  ///   never replaced by it), and a single link. The file must also be no
  ///   mount's root (a file bind-mounted into a container), and the folder's
  ///   sticky bit must let the caller rename over it as the kernel decides
  ///   it: the caller owns the file or the folder, or has CAP_FOWNER in its
  ///   user namespace and the file's owner and group are mapped there. A
  ///   file of another user is replaced only where the caller may write it
  ///   ("Permission denied" otherwise). The open that reads the old file's
  ///   attributes carries O_CREAT, as a plain open of the name would, so
  ///   that the kernel refuses the save where fs.protected_regular refuses
  ///   that open (another user's file in a sticky folder anyone may write,
  ///   unless the folder is that user's), root's too. The old file is
  ///   untouched when the save fails.
  /// - Otherwise, decided before a byte is written (and where the folder
  ///   refuses the temporary: EACCES, EPERM), an existing file is written
  ///   in place as a plain open writes it: inode, owner, mode, ACL,
  ///   attributes and links kept. It is opened with O_CREAT (so that the
  ///   kernel's fs.protected_regular applies) and O_NOFOLLOW, and must be
  ///   the file checked (device and inode), else the save fails naming it.
  ///   The old record stays whole unless the new one is sure to fit:
  ///   write() runs first into a counter (it must make the same bytes
  ///   twice: a record of another size fails the save), the size is
  ///   checked against RLIMIT_FSIZE and reserved (fallocate, the size kept;
  ///   a failed reservation cut back), so that ENOSPC, EDQUOT and EFBIG
  ///   fail the save before a byte changes. Where nothing can be reserved
  ///   (EOPNOTSUPP) or reserved blocks do not hold (copy on write: btrfs,
  ///   ZFS, bcachefs, or blocks shared with a reflinked copy, as FIEMAP
  ///   shows), the file system's free space (fstatvfs) is checked instead,
  ///   and the save goes on as it did: a disk filling meanwhile can still
  ///   fail it part way. Then the old record's first 4 KiB are zeroed and
  ///   synced, the rest of the new one written and synced, the file cut to
  ///   it and its first 4 KiB written and synced last: a record torn by a
  ///   crash or a kill starts with zeros and never loads as valid. A new
  ///   file in a folder the caller may not write fails.
  /// - A secret key (fileMode SECRET_FILE_MODE) goes only where no one else
  ///   can read it: over an existing file only where the caller owns it, in
  ///   every path ("Cannot save a secret key to <fileName>: it belongs to
  ///   another user"); a file it replaces becomes 0600 with no ACL
  ///   (owner-only wins over copying), a new file gets no ACL from its
  ///   folder, and the temporary is owner-only from the first byte. A
  ///   regular file written in place or through a stream name (below), and
  ///   a FIFO found by name, through symbolic links too, take it only
  ///   where they also have no group or other bits and no ACL entries for
  ///   other users or groups. All is checked on the open descriptor before
  ///   a byte of the file changes, and a FIFO's entry before the open that
  ///   waits for its reader too (an open that does not wait comes first,
  ///   so that the kernel's fs.protected_fifos refuses it as it refuses a
  ///   plain open); otherwise the save fails, naming the file and the
  ///   reason, and nothing is written. A FIFO that the caller holds open
  ///   (/proc/self/fd/N, /dev/stdout, /dev/fd/N) and devices take it as
  ///   they stand. Nothing is chmod'ed before it is written into.
  /// - Symbolic links are followed (at most 40) to the regular file or the
  ///   missing path they finally name, each link's text taken from the
  ///   link's own folder; that is saved in its own folder and the links stay
  ///   as they are. A link's text is followed only when stat() through it
  ///   finds a regular file or a FIFO or fails with ENOENT, and never on
  ///   procfs; any other failure (EACCES from the kernel's link protection,
  ///   say) fails the save and nothing is written.
  /// - A FIFO, a device or a link that lives on procfs (/dev/stdout,
  ///   /proc/self/fd/N: their text does not name what they lead to), directly
  ///   or through links, is written through fileName as a shell's ">" does:
  ///   opened with O_CREAT and fileMode, no temporary; a regular file
  ///   reached so is overwritten as a file written in place is.
  /// - A directory or a socket is refused, and so is an empty name, before
  ///   anything is written (write() never runs).
  /// Failures throw std::runtime_error naming fileName and the system's
  /// reason: "Failed to open file <fileName>: Permission denied", "Failed to
  /// write file <fileName>: No space left on device" (whether write() or the
  /// final flush met it, whatever write() threw for it). What write() throws
  /// for reasons of its own passes unchanged.
  /// Returns what write() returned.
  static std::streamoff writeFileAtomically(
      const std::string& fileName,
      const std::function<std::streamoff(std::ostream&)>& write,
      unsigned fileMode = DEFAULT_FILE_MODE);

  /// Whether anything exists at the path (symbolic links followed).
  static bool fileExists(const std::string& path);

  /// Whether a directory entry exists at the path, a dangling symbolic link included.
  static bool entryExists(const std::string& path);

  /// The extension of the final path component with its dot, or empty.
  static std::string extractExtension(const std::string& path);

  /// Whether the text contains "/" or "\".
  static bool pathHasSeparators(const std::string& path);

  /// The extensions of the names, in order; each must be in validExtensions
  /// unless that set is empty (std::invalid_argument).
  static std::vector<std::string> extractFileExtensions(
      const std::vector<std::string>& files,
      const std::set<std::string>& validExtensions);

  /// Positions every stream at its beginning.
  static void rewindStreams(const std::vector<std::shared_ptr<std::istream>>& streams);

  /// Stable sort of files (and their streams, when given) by extension.
  static void sortByExtension(std::vector<std::shared_ptr<std::istream>>& streams,
                              std::vector<std::string>& files,
                              const std::set<std::string>& validExtensions);

private:
  /// Rethrows the failure being handled, as "Failed to read file ..." where
  /// it carries the system's reason.
  [[noreturn]] static void rethrowNamingFile(const std::string& fileName,
                                             const std::ios_base::failure& failure);

  /// Refuses names of fewer than 3 characters after the first "/".
  static void checkCleanDirName(const std::string& path);
};

} // namespace vostrine

#endif
