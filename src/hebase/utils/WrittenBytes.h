#ifndef VOSTRINE_HEBASE_UTILS_WRITTENBYTES_H
#define VOSTRINE_HEBASE_UTILS_WRITTENBYTES_H

#include <functional>
#include <ios>
#include <ostream>
#include <streambuf>

namespace vostrine {

/// Runs write with a stream that hands every byte straight on to out's
/// buffer, and returns how many bytes that buffer took: the furthest place
/// reached, so that bytes written over (a header filled in last) count once.
/// A stream that is not good is refused with std::runtime_error("I/O error")
/// before anything runs, and left as it was. When any write fails, out turns
/// bad and the same error is thrown, whatever write did with the failure.
/// Nothing is flushed that write does not flush; seeking passes through.
/// Calls made inside write reuse its stream, so nested saves cost nothing.
std::streamoff countWrittenBytes(std::ostream& out,
                                 const std::function<void(std::ostream&)>& write);

/// Throws std::runtime_error("I/O error") unless the stream is good.
void requireGoodStream(const std::ios& stream);

/// The buffer behind countWrittenBytes: passes everything on to another
/// buffer, unbuffered, and keeps the position and the furthest place reached
/// relative to where it started.
class WrittenBytesStreambuf : public std::streambuf
{
public:
  explicit WrittenBytesStreambuf(std::streambuf& target) : target(target) {}

  std::streamoff position() const { return current; }
  std::streamoff furthest() const { return reached; }

  /// Starts a nested count here; returns the furthest place of the outer one.
  std::streamoff beginNested();
  /// Ends a nested count begun at start; returns its bytes.
  std::streamoff endNested(std::streamoff start, std::streamoff outerFurthest);

protected:
  std::streamsize xsputn(const char* bytes, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
  std::streambuf& target;
  std::streamoff current = 0;
  std::streamoff reached = 0;

  void advance(std::streamsize n);
  /// Runs a seek on the target and follows it; -1 when it fails.
  pos_type follow(const std::function<pos_type()>& seek, std::ios_base::openmode which);
};

} // namespace vostrine

#endif
