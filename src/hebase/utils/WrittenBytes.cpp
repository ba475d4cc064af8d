/*
 * Runs a writer callback against a stream and returns how many bytes past its starting point the
 * output reached. The outermost call wraps the stream's buffer in a counting streambuf that
 * forwards everything to the target; a call made inside that callback finds the counter already in
 * place and reuses it. The counter keeps a current offset, which seeks may move back, and the
 * furthest offset reached, which is what gets reported. Stream failures surface as
 * std::runtime_error.
 */
#include "hebase/utils/WrittenBytes.h"

#include <algorithm>
#include <stdexcept>

namespace vostrine {

namespace {

const std::streambuf::pos_type NO_POSITION = std::streambuf::pos_type(std::streamoff(-1));

/// Marks out bad after a write through counted failed; out's own exception
/// mask does not replace the failure being reported.
void passFailure(const std::ostream& counted, std::ostream& out)
{
  if (!counted.fail())
    return;
  try {
    out.setstate(std::ios::badbit);
  } catch (const std::ios_base::failure&) {
    // The state is set before the stream throws.
  }
}

std::streamoff countNested(std::ostream& out,
                           WrittenBytesStreambuf& counter,
                           const std::function<void(std::ostream&)>& write)
{
  const std::streamoff start = counter.position();
  const std::streamoff outer = counter.beginNested();
  try {
    write(out);
  } catch (...) {
    // Restores the outer furthest offset even when the writer throws, since an enclosing count may
    // go on.
    counter.endNested(start, outer);
    throw;
  }
  const std::streamoff count = counter.endNested(start, outer);
  if (out.fail())
    throw std::runtime_error("I/O error");
  return count;
}

} // namespace

void requireGoodStream(const std::ios& stream)
{
  if (!stream.good())
    throw std::runtime_error("I/O error");
}

std::streamoff countWrittenBytes(std::ostream& out,
                                 const std::function<void(std::ostream&)>& write)
{
  requireGoodStream(out);
  if (auto* counter = dynamic_cast<WrittenBytesStreambuf*>(out.rdbuf()))
    return countNested(out, *counter, write);

  WrittenBytesStreambuf counter(*out.rdbuf());
  std::ostream counted(&counter);
  // copyfmt also copies the exception mask, so the mask has to be cleared after it, not before.
  counted.copyfmt(out);
  // Failures are reported as "I/O error" below, not by the stream.
  counted.exceptions(std::ios::goodbit);
  try {
    write(counted);
  } catch (...) {
    passFailure(counted, out);
    throw;
  }
  passFailure(counted, out);
  if (counted.fail())
    throw std::runtime_error("I/O error");
  // The furthest offset, not the current one: a writer that emits 20 bytes, then seeks back to
  // patch the first 4, still counts 20.
  return counter.furthest();
}

std::streamoff WrittenBytesStreambuf::beginNested()
{
  const std::streamoff outer = reached;
  // Lowers the mark to the current offset so that the nested count ignores bytes already written
  // further on. With current 10 and reached 50, a nested write of 8 gives 18 - 10 = 8, then
  // endNested puts 50 back.
  reached = current;
  return outer;
}

std::streamoff WrittenBytesStreambuf::endNested(std::streamoff start, std::streamoff outerFurthest)
{
  const std::streamoff count = reached - start;
  reached = std::max(reached, outerFurthest);
  return count;
}

void WrittenBytesStreambuf::advance(std::streamsize n)
{
  current += n;
  reached = std::max(reached, current);
}

std::streamsize WrittenBytesStreambuf::xsputn(const char* bytes, std::streamsize n)
{
  const std::streamsize put = target.sputn(bytes, n);
  // A short write counts only the bytes the target accepted.
  if (put > 0)
    advance(put);
  return put;
}

WrittenBytesStreambuf::int_type WrittenBytesStreambuf::overflow(int_type c)
{
  // eof means there is no character to write, so this reports success and counts nothing.
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  if (traits_type::eq_int_type(target.sputc(traits_type::to_char_type(c)), traits_type::eof()))
    return traits_type::eof();
  advance(1);
  return c;
}

int WrittenBytesStreambuf::sync() { return target.pubsync(); }

WrittenBytesStreambuf::pos_type WrittenBytesStreambuf::follow(
  const std::function<pos_type()>& seek, std::ios_base::openmode which)
{
  if (!(which & std::ios_base::out))
    return NO_POSITION;
  // Read before seeking, because only the difference between the two target positions moves the
  // offset: from 120 to 104 takes current from 20 to 4, while reached stays.
  const pos_type here = target.pubseekoff(0, std::ios_base::cur, std::ios_base::out);
  if (here == NO_POSITION)
    return NO_POSITION;
  const pos_type moved = seek();
  if (moved != NO_POSITION)
    current += std::streamoff(moved) - std::streamoff(here);
  return moved;
}

WrittenBytesStreambuf::pos_type WrittenBytesStreambuf::seekoff(off_type off,
                                                               std::ios_base::seekdir dir,
                                                               std::ios_base::openmode which)
{
  // Where the next byte goes: nothing moves.
  if (off == 0 && dir == std::ios_base::cur)
    return (which & std::ios_base::out)
             ? target.pubseekoff(0, std::ios_base::cur, std::ios_base::out)
             : NO_POSITION;
  return follow([&] { return target.pubseekoff(off, dir, which); }, which);
}

WrittenBytesStreambuf::pos_type WrittenBytesStreambuf::seekpos(pos_type pos,
                                                               std::ios_base::openmode which)
{
  return follow([&] { return target.pubseekpos(pos, which); }, which);
}

} // namespace vostrine
