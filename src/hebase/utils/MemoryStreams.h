#ifndef VOSTRINE_HEBASE_UTILS_MEMORYSTREAMS_H
#define VOSTRINE_HEBASE_UTILS_MEMORYSTREAMS_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <vector>

namespace vostrine {

/// The output buffers below are seekable, as a string stream is: a position
/// within what was written can be sought and written over, so that a writer
/// may keep a header's place and fill it in last.

/// The buffers' common ground: seekpos is seekoff from the beginning.
class SeekableStreambuf : public std::streambuf
{
protected:
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

  /// Makes [begin, end) the put area, with the next byte at offset.
  void setPutAt(char* begin, char* end, size_t offset);
};

/// An output buffer for records of unknown size: bytes go into chunks that
/// grow geometrically and are never moved, so a record is copied once, when
/// it is drained into its final place.
class ChunkedMemoryOutStreambuf : public SeekableStreambuf
{
public:
  /// With wipe set, chunks are cleared before they are freed (the bytes may
  /// be a secret key).
  explicit ChunkedMemoryOutStreambuf(bool wipe = false) : wipe(wipe) {}
  ~ChunkedMemoryOutStreambuf() override { releaseChunks(nullptr); }

  ChunkedMemoryOutStreambuf(const ChunkedMemoryOutStreambuf&) = delete;
  ChunkedMemoryOutStreambuf& operator=(const ChunkedMemoryOutStreambuf&) = delete;

  /// The bytes written: the furthest position reached.
  std::streamsize size() const;

  /// Copies the bytes written, in order, to destination (size() bytes), and
  /// frees each chunk once copied; the buffer is empty afterwards.
  void drainInto(char* destination) { releaseChunks(destination); }

protected:
  int_type overflow(int_type c) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;

private:
  /// Every chunk but the last is full.
  struct Chunk
  {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
  };
  bool wipe;
  std::vector<Chunk> chunks;
  /// The chunk being written and the position of its first byte.
  size_t current = 0;
  std::streamsize currentStart = 0;

  /// Records in the current chunk how far it was written.
  void noteUsed();
  /// Makes chunk index the one being written, at offset within it.
  void enterChunk(size_t index, std::streamsize start, size_t offset);
  /// Frees every chunk, copying its bytes to destination first unless null.
  void releaseChunks(char* destination) noexcept;
};

/// An output buffer that counts the bytes written to it, so that a save can
/// learn its exact size. It may also keep them while they stay within
/// keepLimit bytes (a small record then needs no second save); past that it
/// drops what it kept and stores nothing more. Kept bytes are wiped when
/// freed (a secret key may pass through).
class CountingStreambuf : public SeekableStreambuf
{
public:
  explicit CountingStreambuf(size_t keepLimit = 0);

  std::streamsize count() const { return written; }

  /// Whether every byte written is kept.
  bool keptAll() const { return kept != nullptr; }

  /// Copies the kept bytes (count() of them) to destination; keptAll() must hold.
  void drainInto(char* destination);

protected:
  std::streamsize xsputn(const char* bytes, std::streamsize n) override;
  int_type overflow(int_type c) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;

private:
  size_t keepLimit;
  std::unique_ptr<ChunkedMemoryOutStreambuf> kept;
  /// The next byte's position, and the furthest position reached (the count).
  std::streamsize position = 0;
  std::streamsize written = 0;
};

/// An output buffer that writes into a fixed memory region the caller owns.
/// Writing past its end fails (the stream turns bad) and writes nothing more.
class FixedMemoryOutStreambuf : public SeekableStreambuf
{
public:
  FixedMemoryOutStreambuf(char* begin, size_t size);

  /// The furthest position reached.
  std::streamsize written() const { return std::max<std::streamsize>(furthest, pptr() - pbase()); }

protected:
  int_type overflow(int_type c) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;

private:
  std::streamsize furthest = 0;
};

/// An input buffer that reads a memory region in place, without copying it.
/// The region must outlive the buffer. Seeking moves within the region.
class MemoryInStreambuf : public SeekableStreambuf
{
public:
  MemoryInStreambuf(const char* begin, size_t size);

protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
};

/// A stream that only counts what it is given.
class CountingOstream : public std::ostream
{
public:
  explicit CountingOstream(size_t keepLimit = 0) : std::ostream(&buffer), buffer(keepLimit) {}

  std::streamsize count() const { return buffer.count(); }
  bool keptAll() const { return buffer.keptAll(); }
  void drainInto(char* destination) { buffer.drainInto(destination); }

private:
  CountingStreambuf buffer;
};

/// A stream that writes into a fixed memory region.
class FixedMemoryOstream : public std::ostream
{
public:
  FixedMemoryOstream(char* begin, size_t size) : std::ostream(&buffer), buffer(begin, size) {}

  std::streamsize written() const { return buffer.written(); }

private:
  FixedMemoryOutStreambuf buffer;
};

/// A stream that reads a memory region in place.
class MemoryIstream : public std::istream
{
public:
  MemoryIstream(const char* begin, size_t size) : std::istream(&buffer), buffer(begin, size) {}

private:
  MemoryInStreambuf buffer;
};

constexpr size_t SINGLE_PASS_LIMIT = size_t{4} << 20;

/// Writes a record once into memory made for it at its exact size: save runs
/// into a counter, then allocate(size) gives the destination. A record of up
/// to SINGLE_PASS_LIMIT bytes is kept while counted and copied there, so that
/// a compressed one is not compressed twice; a larger one is saved again
/// straight into place, which costs no memory beyond the record, and refused
/// (std::runtime_error) if its size changed meanwhile.
void saveIntoExactSize(const std::function<void(std::ostream&)>& save,
                       const std::function<char*(size_t)>& allocate);

} // namespace vostrine

#endif
