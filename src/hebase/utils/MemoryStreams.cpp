#include "hebase/utils/MemoryStreams.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

using pos_type = std::streambuf::pos_type;
using off_type = std::streambuf::off_type;

const pos_type NO_POSITION = pos_type(off_type(-1));

constexpr size_t FIRST_CHUNK_BYTES = size_t{64} << 10;
constexpr size_t LARGEST_CHUNK_BYTES = size_t{16} << 20;

/// The position that off from dir names, for a buffer at current of size;
/// -1 when it lies outside [0, size].
off_type targetPosition(off_type off, std::ios_base::seekdir dir, off_type current, off_type size)
{
  const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? current : size;
  // Each operand is within [0, size] or a caller's offset: compare before adding.
  if (off < -base || off > size - base)
    return -1;
  return base + off;
}

/// Output positions can be told but not moved: a seek succeeds only onto the
/// current position.
pos_type tellOnly(off_type off,
                  std::ios_base::seekdir dir,
                  std::ios_base::openmode which,
                  off_type current)
{
  if ((which & std::ios_base::out) == 0)
    return NO_POSITION;
  return targetPosition(off, dir, current, current) == current ? pos_type(current) : NO_POSITION;
}

} // namespace

CountingStreambuf::CountingStreambuf(size_t keepLimit)
    : keepLimit(keepLimit), kept(std::make_unique<ChunkedMemoryOutStreambuf>(true))
{}

void CountingStreambuf::drainInto(char* destination)
{
  if (kept == nullptr)
    throw std::logic_error("The counted bytes were not kept: they passed the keep limit");
  kept->drainInto(destination);
}

std::streamsize CountingStreambuf::xsputn(const char* bytes, std::streamsize n)
{
  if (kept != nullptr) {
    if (static_cast<size_t>(written + n) <= keepLimit)
      kept->sputn(bytes, n);
    else
      kept.reset();
  }
  written += n;
  return n;
}

CountingStreambuf::int_type CountingStreambuf::overflow(int_type c)
{
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  xsputn(&byte, 1);
  return c;
}

pos_type CountingStreambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                    std::ios_base::openmode which)
{
  return tellOnly(off, dir, which, written);
}

pos_type CountingStreambuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

FixedMemoryOutStreambuf::FixedMemoryOutStreambuf(char* begin, size_t size)
{
  setp(begin, begin + size);
}

FixedMemoryOutStreambuf::int_type FixedMemoryOutStreambuf::overflow(int_type)
{
  // Reached only when the region is full.
  return traits_type::eof();
}

pos_type FixedMemoryOutStreambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                          std::ios_base::openmode which)
{
  return tellOnly(off, dir, which, written());
}

pos_type FixedMemoryOutStreambuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

ChunkedMemoryOutStreambuf::int_type ChunkedMemoryOutStreambuf::overflow(int_type c)
{
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  const size_t lastCapacity = static_cast<size_t>(epptr() - pbase());
  if (!chunks.empty()) {
    chunks.back().used = static_cast<size_t>(pptr() - pbase());
    filled += static_cast<std::streamsize>(chunks.back().used);
  }
  // Doubling keeps the chunk count logarithmic; the cap bounds the slack.
  const size_t capacity =
      chunks.empty() ? FIRST_CHUNK_BYTES : std::min(2 * lastCapacity, LARGEST_CHUNK_BYTES);
  chunks.push_back(Chunk{std::make_unique_for_overwrite<char[]>(capacity), 0});
  char* begin = chunks.back().bytes.get();
  setp(begin, begin + capacity);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

void ChunkedMemoryOutStreambuf::releaseChunks(char* destination) noexcept
{
  if (!chunks.empty())
    chunks.back().used = static_cast<size_t>(pptr() - pbase());
  for (Chunk& chunk : chunks) {
    if (destination != nullptr) {
      std::memcpy(destination, chunk.bytes.get(), chunk.used);
      destination += chunk.used;
    }
    if (wipe)
      OPENSSL_cleanse(chunk.bytes.get(), chunk.used);
    chunk.bytes.reset();
  }
  chunks.clear();
  filled = 0;
  setp(nullptr, nullptr);
}

pos_type ChunkedMemoryOutStreambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                            std::ios_base::openmode which)
{
  return tellOnly(off, dir, which, size());
}

pos_type ChunkedMemoryOutStreambuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

MemoryInStreambuf::MemoryInStreambuf(const char* begin, size_t size)
{
  // The get area is never written through: putting back a different
  // character fails (the default pbackfail).
  char* start = const_cast<char*>(begin);
  setg(start, start, start + size);
}

pos_type MemoryInStreambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                    std::ios_base::openmode which)
{
  if ((which & std::ios_base::in) == 0)
    return NO_POSITION;
  const off_type target = targetPosition(off, dir, gptr() - eback(), egptr() - eback());
  if (target < 0)
    return NO_POSITION;
  setg(eback(), eback() + target, egptr());
  return pos_type(target);
}

pos_type MemoryInStreambuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

void saveIntoExactSize(const std::function<void(std::ostream&)>& save,
                       const std::function<char*(size_t)>& allocate)
{
  CountingOstream counter(SINGLE_PASS_LIMIT);
  save(counter);
  if (!counter)
    throw std::runtime_error("Failed to save into memory: the record could not be written");
  const std::streamsize size = counter.count();
  char* destination = allocate(static_cast<size_t>(size));
  if (counter.keptAll()) {
    counter.drainInto(destination);
    return;
  }
  FixedMemoryOstream out(destination, static_cast<size_t>(size));
  save(out);
  // A record whose second writing differs from the first would leave the
  // memory short or cut; never hand that out.
  if (!out || out.written() != size)
    throw std::runtime_error("Failed to save into memory: the record's size changed from " +
                             std::to_string(size) + " bytes while it was written");
}

} // namespace vostrine
