/*
 * Moves records between streams and plain memory, with seeking, and can place a record in memory
 * of its exact size. For that, a save runs into a counting buffer that also keeps the bytes in
 * chunks up to a limit; the caller then supplies memory, and either the kept bytes are drained
 * there or the save runs again into the fixed region. The output buffers track the furthest
 * position reached apart from the next write position, so seeking back to fill in a header does
 * not shorten the record.
 */
#include "hebase/utils/MemoryStreams.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

using pos_type = std::streambuf::pos_type;
using off_type = std::streambuf::off_type;

// A streambuf seek reports failure with this value, and seekp or seekg then sets failbit on the
// stream.
const pos_type NO_POSITION = pos_type(off_type(-1));

constexpr size_t FIRST_CHUNK_BYTES = size_t{64} << 10;
constexpr size_t LARGEST_CHUNK_BYTES = size_t{16} << 20;

/// The position that off from dir names, for a buffer at current of size;
/// -1 when it lies outside [0, size].
off_type targetPosition(off_type off, std::ios_base::seekdir dir, off_type current, off_type size)
{
  // With current 10 and size 100, an offset of -11 from cur is refused, while 90 gives 100, the
  // end itself, which is allowed.
  const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? current : size;
  // Each operand is within [0, size] or a caller's offset: compare before adding.
  if (off < -base || off > size - base)
    return -1;
  return base + off;
}

/// How far pbump may move the put area at once.
constexpr std::streamsize LARGEST_PUT_STEP = std::numeric_limits<int>::max();

} // namespace

void SeekableStreambuf::setPutAt(char* begin, char* end, size_t offset)
{
  // setp puts the next byte back at begin, and pbump takes an int, so a large offset is covered in
  // steps: 3221225472 becomes 2147483647 and then 1073741825.
  setp(begin, end);
  for (size_t left = offset; left > 0;) {
    const size_t step = std::min(left, static_cast<size_t>(LARGEST_PUT_STEP));
    pbump(static_cast<int>(step));
    left -= step;
  }
}

// The keeping buffer exists even for a limit of 0, so an empty record still counts as kept; the
// first byte written then drops it.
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
  // The test uses where this write ends: with a limit of 4194304 and position 4194300, 4 bytes are
  // kept and 5 drop everything. Dropping is final, since the earlier bytes are gone.
  if (kept != nullptr) {
    if (static_cast<size_t>(position + n) <= keepLimit)
      kept->sputn(bytes, n);
    else
      kept.reset();
  }
  position += n;
  // Writing 8 bytes over the start of a 100-byte record leaves the count at 100.
  written = std::max(written, position);
  return n;
}

// No put area is ever set, so single characters arrive here and are counted through xsputn like
// any block.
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
  if ((which & std::ios_base::out) == 0)
    return NO_POSITION;
  const off_type target = targetPosition(off, dir, position, written);
  if (target < 0)
    return NO_POSITION;
  // The kept bytes must follow each seek, or a later overwrite would land in the wrong place. They
  // move first, so a refusal leaves position unchanged.
  if (kept != nullptr && kept->pubseekpos(pos_type(target), std::ios_base::out) != pos_type(target))
    return NO_POSITION;
  position = target;
  return pos_type(target);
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
  if ((which & std::ios_base::out) == 0)
    return NO_POSITION;
  // Must come before setPutAt: written() relies on the put pointer, which is about to move back.
  furthest = written();
  const off_type target = targetPosition(off, dir, pptr() - pbase(), furthest);
  if (target < 0)
    return NO_POSITION;
  setPutAt(pbase(), epptr(), static_cast<size_t>(target));
  return pos_type(target);
}

std::streamsize ChunkedMemoryOutStreambuf::size() const
{
  if (chunks.empty())
    return 0;
  // Every chunk before the last is full.
  const Chunk& last = chunks.back();
  std::streamsize before = 0;
  for (size_t i = 0; i + 1 < chunks.size(); ++i)
    before += static_cast<std::streamsize>(chunks[i].capacity);
  // While the last chunk is being written its used field may lag behind the put pointer; after a
  // seek to an earlier chunk, used alone is right. Chunks of 65536 and 131072 bytes with 10 in the
  // last give 65546.
  const size_t lastUsed =
      current + 1 == chunks.size() ? std::max(last.used, static_cast<size_t>(pptr() - pbase()))
                                   : last.used;
  return before + static_cast<std::streamsize>(lastUsed);
}

void ChunkedMemoryOutStreambuf::noteUsed()
{
  if (!chunks.empty())
    chunks[current].used = std::max(chunks[current].used, static_cast<size_t>(pptr() - pbase()));
}

// Callers run noteUsed first, because replacing the put area loses how far the old chunk was
// written. start must equal the sum of the capacities before index.
void ChunkedMemoryOutStreambuf::enterChunk(size_t index, std::streamsize start, size_t offset)
{
  current = index;
  currentStart = start;
  char* begin = chunks[index].bytes.get();
  setPutAt(begin, begin + chunks[index].capacity, offset);
}

ChunkedMemoryOutStreambuf::int_type ChunkedMemoryOutStreambuf::overflow(int_type c)
{
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  noteUsed();
  if (!chunks.empty() && current + 1 < chunks.size()) {
    // Writing over earlier bytes runs on into the next chunk.
    enterChunk(current + 1, currentStart + static_cast<std::streamsize>(chunks[current].capacity), 0);
  } else {
    // Capacities run 64 KiB, 128 KiB, 256 KiB and so on; the ninth chunk reaches 16 MiB and later
    // ones stay there.
    const size_t lastCapacity = chunks.empty() ? 0 : chunks.back().capacity;
    const std::streamsize start =
        chunks.empty() ? 0 : currentStart + static_cast<std::streamsize>(lastCapacity);
    // Doubling keeps the chunk count logarithmic; the cap bounds the slack.
    const size_t capacity =
        chunks.empty() ? FIRST_CHUNK_BYTES : std::min(2 * lastCapacity, LARGEST_CHUNK_BYTES);
    chunks.push_back(Chunk{std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
    enterChunk(chunks.size() - 1, start, 0);
  }
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

void ChunkedMemoryOutStreambuf::releaseChunks(char* destination) noexcept
{
  noteUsed();
  for (Chunk& chunk : chunks) {
    if (destination != nullptr) {
      std::memcpy(destination, chunk.bytes.get(), chunk.used);
      destination += chunk.used;
    }
    // OPENSSL_cleanse is used because a plain memset just before freeing may be optimised away.
    if (wipe)
      OPENSSL_cleanse(chunk.bytes.get(), chunk.used);
    chunk.bytes.reset();
  }
  chunks.clear();
  current = 0;
  currentStart = 0;
  // Without a put area the next write goes to overflow, which starts again with a first chunk.
  setp(nullptr, nullptr);
}

pos_type ChunkedMemoryOutStreambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                            std::ios_base::openmode which)
{
  if ((which & std::ios_base::out) == 0)
    return NO_POSITION;
  const off_type target = targetPosition(off, dir, currentStart + (pptr() - pbase()), size());
  if (target < 0)
    return NO_POSITION;
  if (chunks.empty())
    return pos_type(0);
  noteUsed();
  // The chunk that holds target; the end of the last chunk stays in it.
  size_t index = 0;
  std::streamsize start = 0;
  // With chunks of 65536 and 131072 bytes, target 65536 selects offset 0 of the second. If the
  // first were the only chunk, it would stay at its end and the next write would go to overflow.
  while (index + 1 < chunks.size() &&
         target >= start + static_cast<std::streamsize>(chunks[index].capacity)) {
    start += static_cast<std::streamsize>(chunks[index].capacity);
    ++index;
  }
  enterChunk(index, start, static_cast<size_t>(target - start));
  return pos_type(target);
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
  // The end is a valid target; the next read there reports end of file.
  setg(eback(), eback() + target, egptr());
  return pos_type(target);
}

void saveIntoExactSize(const std::function<void(std::ostream&)>& save,
                       const std::function<char*(size_t)>& allocate)
{
  CountingOstream counter(SINGLE_PASS_LIMIT);
  save(counter);
  if (!counter)
    throw std::runtime_error("Failed to save into memory: the record could not be written");
  const std::streamsize size = counter.count();
  // Called once, after the first save has succeeded, possibly with size 0. If the second save
  // fails, this memory has already been allocated.
  char* destination = allocate(static_cast<size_t>(size));
  if (counter.keptAll()) {
    counter.drainInto(destination);
    return;
  }
  // save runs a second time here, so it must be repeatable and write the same number of bytes.
  FixedMemoryOstream out(destination, static_cast<size_t>(size));
  save(out);
  // A record whose second writing differs from the first would leave the
  // memory short or cut; never hand that out.
  if (!out || out.written() != size)
    throw std::runtime_error("Failed to save into memory: the record's size changed from " +
                             std::to_string(size) + " bytes while it was written");
}

} // namespace vostrine
