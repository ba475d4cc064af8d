#ifndef VOSTRINE_HEBASE_UTILS_FILESAVE_DESCRIPTORSTREAMBUF_H
#define VOSTRINE_HEBASE_UTILS_FILESAVE_DESCRIPTORSTREAMBUF_H

#include <functional>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vostrine::detail {

/// "<what> <fileName>: <the system's reason>". what is plain text, so that
/// nothing runs between the failed call and the reading of its errno.
std::runtime_error fileFailure(const char* what, const std::string& fileName, int error);

/// Writes all n bytes at offset at of fd; false, with errno set (EIO where
/// it took none without saying why), where the descriptor refuses them.
bool writeAllAt(int fd, const char* bytes, size_t n, off_t at);

/// An output buffer over a descriptor it does not own, from the
/// descriptor's offset at construction. Every write is checked, and the
/// first that fails is kept with its errno, so that a save can say why;
/// seeks work where the descriptor can seek (writes then go to explicit
/// offsets), and asking where the next byte goes costs no system call.
class DescriptorStreambuf : public std::streambuf
{
public:
  explicit DescriptorStreambuf(int fd);

  /// For a new file that may grow to sizeLimit bytes (-1: no limit, as
  /// RLIMIT_FSIZE gives it): a write that would make it larger fails with
  /// EFBIG before a byte of it goes in. Past the limit the kernel would
  /// fail the write too, but send SIGXFSZ first, which ends the process
  /// unless it is caught or ignored.
  DescriptorStreambuf(int fd, off_t sizeLimit);

  /// For a record written over an existing file: the bytes that land below
  /// heldBytes are kept in memory instead, for writeHeld() to put in last,
  /// and a byte at or past limit fails the write. The descriptor must seek.
  DescriptorStreambuf(int fd, size_t heldBytes, off_t limit);

  /// Whether a write into the descriptor failed.
  bool failed() const { return writeFailed; }
  /// The errno of the first write that failed: EFBIG past a size limit; 0
  /// when it took no bytes without saying why, or went past the limit of
  /// a record written over an existing file.
  int error() const { return writeError; }
  /// Whether a write went past the limit.
  bool wentPastLimit() const { return pastLimit; }
  /// The furthest offset written, relative to the start.
  off_t furthest() const { return reached - start; }

  /// Writes the held bytes in their place, those of the first size bytes;
  /// false, with errno set, when the descriptor refuses them.
  bool writeHeld(off_t size);

protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* bytes, std::streamsize n) override;
  int sync() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
  static constexpr size_t BUFFER_SIZE = size_t{1} << 16;

  const int fd;
  std::vector<char> buffer;
  bool seekable;
  /// The descriptor's offset at construction.
  off_t start;
  /// The file offset of the buffer's first byte.
  off_t bufferStart;
  off_t reached;
  std::vector<char> held;
  /// Relative to start; -1: none.
  off_t limit = -1;
  /// The errno a write past the limit fails with.
  int pastLimitError = 0;
  bool writeFailed = false;
  bool pastLimit = false;
  int writeError = 0;

  void emptyBuffer() { setp(buffer.data(), buffer.data() + buffer.size()); }

  /// Writes out the buffered bytes; false when the descriptor refused some.
  bool drain();

  bool writeAll(const char* bytes, std::streamsize n);
  /// Copies what of the bytes at bufferStart lands below the held size;
  /// returns how many.
  size_t hold(const char* bytes, size_t n);
  void noteFailure(int error);
};

/// Runs write on a stream into buffer (stream exceptions on) and hands every
/// byte to the kernel. A failed write is reported with the file's name and
/// the system's reason, whatever write threw for it ("I/O error", a stream
/// failure); what write throws for any other reason passes unchanged.
std::streamoff writeThrough(DescriptorStreambuf& buffer,
                            const std::string& fileName,
                            const std::function<std::streamoff(std::ostream&)>& write);

} // namespace vostrine::detail

#endif
