/*
 * Buffers a stream's output in memory and passes it to a file descriptor, tracking the file offset
 * itself. overflow(), xsputn() and sync() lead to writeAll(), which checks the limit, sets held
 * bytes aside and gives the rest to the kernel. bufferStart advances with the bytes taken, so the
 * buffer is drained before a seek moves it. writeThrough() runs the callback, flushes, and turns a
 * failure noted in the buffer into an error naming the file. Held bytes reach the file only
 * through a later writeHeld().
 */
#include "hebase/utils/filesave/DescriptorStreambuf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace vostrine::detail {

namespace {

const std::streambuf::pos_type NO_POSITION = std::streambuf::pos_type(std::streamoff(-1));

} // namespace

std::runtime_error fileFailure(const char* what, const std::string& fileName, int error)
{
  return std::runtime_error(what + (" " + fileName) + ": " + std::strerror(error));
}

bool writeAllAt(int fd, const char* bytes, size_t n, off_t at)
{
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, bytes, n, at);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0) {
      // A return of 0 does not set errno, so the caller would otherwise report a stale reason.
      if (put == 0)
        errno = EIO;
      return false;
    }
    bytes += put;
    n -= static_cast<size_t>(put);
    at += put;
  }
  return true;
}

DescriptorStreambuf::DescriptorStreambuf(int fd) : fd(fd), buffer(BUFFER_SIZE)
{
  // The seek doubles as a probe: on a pipe it fails, and offsets then just count bytes from 0.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  seekable = at >= 0;
  start = seekable ? at : 0;
  bufferStart = start;
  reached = start;
  emptyBuffer();
}

DescriptorStreambuf::DescriptorStreambuf(int fd, off_t sizeLimit) : DescriptorStreambuf(fd)
{
  // Made relative to start: a sizeLimit of 100 with start 30 leaves 70, and with start 120 leaves
  // 0 rather than a negative value, which would mean no limit.
  if (sizeLimit >= 0)
    limit = std::max<off_t>(sizeLimit - start, 0);
  pastLimitError = EFBIG;
}

DescriptorStreambuf::DescriptorStreambuf(int fd, size_t heldBytes, off_t limit)
    : DescriptorStreambuf(fd)
{
  held.resize(heldBytes);
  this->limit = limit;
}

bool DescriptorStreambuf::writeHeld(off_t size)
{
  // A record shorter than the held area must not gain its unused tail: with 4096 held and size
  // 100, only 100 bytes go out.
  const size_t n = std::min(held.size(), static_cast<size_t>(std::max<off_t>(size, 0)));
  return writeAllAt(fd, held.data(), n, start);
}

DescriptorStreambuf::int_type DescriptorStreambuf::overflow(int_type c)
{
  if (!drain())
    return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize DescriptorStreambuf::xsputn(const char* bytes, std::streamsize n)
{
  if (n > epptr() - pptr()) {
    if (!drain())
      return 0;
    // Bytes that would fill even the empty buffer skip it: 70000 go straight out, while 100 that
    // missed the space left are copied after the drain.
    if (n >= epptr() - pptr())
      return writeAll(bytes, n) ? n : 0;
  }
  std::memcpy(pptr(), bytes, static_cast<size_t>(n));
  pbump(static_cast<int>(n));
  return n;
}

int DescriptorStreambuf::sync() { return drain() ? 0 : -1; }

DescriptorStreambuf::pos_type DescriptorStreambuf::seekoff(off_type off,
                                                           std::ios_base::seekdir dir,
                                                           std::ios_base::openmode which)
{
  if (!seekable || !(which & std::ios_base::out))
    return NO_POSITION;
  // A plain position query is answered without draining, so asking for it does not split up the
  // buffered writes.
  if (off == 0 && dir == std::ios_base::cur)
    return pos_type(bufferStart + (pptr() - pbase()));
  if (!drain())
    return NO_POSITION;
  // The end is that of what was written, as after a truncating open.
  const off_t from = dir == std::ios_base::beg   ? 0
                     : dir == std::ios_base::cur ? bufferStart
                                                 : reached;
  const off_t target = from + off;
  if (target < start)
    return NO_POSITION;
  bufferStart = target;
  return pos_type(target);
}

DescriptorStreambuf::pos_type DescriptorStreambuf::seekpos(pos_type pos,
                                                           std::ios_base::openmode which)
{
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

bool DescriptorStreambuf::drain()
{
  const bool written = writeAll(pbase(), pptr() - pbase());
  // Emptied even after a failure, so a later flush does not send the same bytes again.
  emptyBuffer();
  return written;
}

size_t DescriptorStreambuf::hold(const char* bytes, size_t n)
{
  const off_t at = bufferStart - start;
  if (at >= static_cast<off_t>(held.size()))
    return 0;
  // With 4096 held, 200 bytes at 4000 are split: 96 stay in memory and writeAll() sends the other
  // 104 from offset 4096.
  const size_t taken = std::min(n, held.size() - static_cast<size_t>(at));
  std::memcpy(held.data() + at, bytes, taken);
  return taken;
}

bool DescriptorStreambuf::writeAll(const char* bytes, std::streamsize n)
{
  // Tested for the whole block before any of it is held or written: at 90 with limit 100, 10 bytes
  // pass and 11 are refused entirely.
  if (limit >= 0 && bufferStart - start + n > limit) {
    pastLimit = true;
    noteFailure(pastLimitError);
    return false;
  }
  const size_t heldPart = hold(bytes, static_cast<size_t>(n));
  bytes += heldPart;
  n -= static_cast<std::streamsize>(heldPart);
  bufferStart += static_cast<off_t>(heldPart);
  while (n > 0) {
    const ssize_t put = seekable ? ::pwrite(fd, bytes, static_cast<size_t>(n), bufferStart)
                                 : ::write(fd, bytes, static_cast<size_t>(n));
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
  reached = std::max(reached, bufferStart);
  return true;
}

void DescriptorStreambuf::noteFailure(int error)
{
  // Later failures may only follow from the first, so its errno is the one kept.
  if (!writeFailed)
    writeError = error;
  writeFailed = true;
}

namespace {

/// "Failed to write file <fileName>: <why buffer's write failed>".
std::runtime_error writeFailure(const std::string& fileName, const DescriptorStreambuf& buffer)
{
  // Comes before the limit test because going past a size limit sets both, and EFBIG is then the
  // right reason.
  if (buffer.error() != 0)
    return fileFailure("Failed to write file", fileName, buffer.error());
  if (buffer.wentPastLimit())
    return std::runtime_error("Failed to write file " + fileName +
                              ": the record came out longer than it was counted");
  return std::runtime_error("Failed to write file " + fileName +
                            (buffer.failed() ? ": no bytes were taken" : ""));
}

} // namespace

std::streamoff writeThrough(DescriptorStreambuf& buffer,
                            const std::string& fileName,
                            const std::function<std::streamoff(std::ostream&)>& write)
{
  std::ostream out(&buffer);
  out.exceptions(std::ios::failbit | std::ios::badbit);
  std::streamoff written = 0;
  try {
    written = write(out);
    out.flush();
  } catch (...) {
    // The buffer's own record decides, not the exception's type, since write may have thrown
    // something else over the failed write.
    if (buffer.failed())
      throw writeFailure(fileName, buffer);
    throw;
  }
  // Catches a failure whose exception write swallowed, leaving only the stream's state to show it.
  if (out.fail())
    throw writeFailure(fileName, buffer);
  return written;
}

} // namespace vostrine::detail
