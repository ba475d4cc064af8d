/*
 * Computes SHA-256 through OpenSSL, either over bytes handed in directly or over bytes passing
 * through a wrapping stream. Each wrapping stream has a buffer that owns a hash and a 64 KiB area
 * in front of the wrapped stream's buffer. On input, bytes are hashed once the reader has consumed
 * them; on output, once the wrapped buffer has accepted them. The wrapped buffer is held by
 * reference and must outlive the wrapper.
 */
#include "hebase/utils/Sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace vostrine {

namespace {

// These EVP calls return 1 on success, so any other value is a failure.
void require(int result, const char* what)
{
  if (result != 1)
    throw std::runtime_error(std::string("SHA-256: ") + what + " failed");
}

// The caller owns the result and must put it in a unique_ptr at once.
EVP_MD_CTX* newContext()
{
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx)
    throw std::runtime_error("SHA-256: EVP_MD_CTX_new failed");
  return ctx;
}

} // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx(newContext())
{
  // The context already has its owner here, so it is freed if this throws.
  require(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

void Sha256::update(const void* data, size_t size)
{
  // An empty view may carry a null pointer, so zero bytes never reach OpenSSL.
  if (size != 0)
    require(EVP_DigestUpdate(ctx.get(), data, size), "EVP_DigestUpdate");
}

Sha256::Digest Sha256::digest() const
{
  // Finishing a copy leaves this one open for more bytes.
  std::unique_ptr<evp_md_ctx_st, Free> copy(newContext());
  require(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), "EVP_MD_CTX_copy_ex");
  Digest result;
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(copy.get(), result.data(), &length), "EVP_DigestFinal_ex");
  if (length != SIZE)
    throw std::runtime_error("SHA-256: digest of " + std::to_string(length) + " bytes");
  return result;
}

Sha256::Digest Sha256::of(std::string_view bytes)
{
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.digest();
}

// ----- Streams -----

namespace {

constexpr size_t AREA_SIZE = 1 << 16;

std::streambuf& bufferOf(std::ios& stream)
{
  if (!stream.rdbuf())
    throw std::invalid_argument("SHA-256 stream: the wrapped stream has no buffer");
  return *stream.rdbuf();
}

std::streampos failedSeek() { return std::streampos(std::streamoff(-1)); }

} // namespace

Sha256InputStream::Sha256InputStream(std::istream& source)
    : std::istream(nullptr), buffer(bufferOf(source))
{
  // The base is constructed before the buffer member exists, so it starts with a null buffer and
  // badbit set. Installing the buffer clears that state. The exception mask must come after it,
  // since setting a mask with badbit on a bad stream throws.
  rdbuf(&buffer);
  exceptions(source.exceptions());
}

Sha256InputStream::Buffer::Buffer(std::streambuf& source) : source(source), area(AREA_SIZE)
{
  // An empty get area makes the first read call underflow.
  setg(area.data(), area.data(), area.data());
  unfed = area.data();
}

// Bytes before unfed are already hashed, those from unfed to gptr are consumed but not yet hashed.
// After 10 bytes read, a digest, then 5 more, the calls feed 10 and then 5.
void Sha256InputStream::Buffer::feedConsumed()
{
  sha.update(unfed, static_cast<size_t>(gptr() - unfed));
  unfed = gptr();
}

Sha256::Digest Sha256InputStream::Buffer::digest()
{
  feedConsumed();
  return sha.digest();
}

Sha256InputStream::Buffer::int_type Sha256InputStream::Buffer::underflow()
{
  if (gptr() < egptr())
    return traits_type::to_int_type(*gptr());
  // Must run before the refill, which overwrites the area and would lose consumed bytes not yet
  // hashed.
  feedConsumed();
  const std::streamsize got = source.sgetn(area.data(), static_cast<std::streamsize>(area.size()));
  // At the end of input got is 0, which leaves an empty area, so a later digest feeds nothing
  // twice.
  setg(area.data(), area.data(), area.data() + std::max<std::streamsize>(got, 0));
  unfed = area.data();
  return got > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

Sha256InputStream::Buffer::pos_type Sha256InputStream::Buffer::seekoff(
  off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which)
{
  if (off != 0 || dir != std::ios_base::cur || !(which & std::ios_base::in))
    return failedSeek();
  const pos_type ahead = source.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (ahead == failedSeek())
    return ahead;
  // The wrapped buffer is ahead by what is still unread here: at 65536 with 65436 bytes unread,
  // the reader's position is 100.
  return ahead - off_type(egptr() - gptr());
}

Sha256InputStream::Buffer::pos_type Sha256InputStream::Buffer::seekpos(pos_type,
                                                                       std::ios_base::openmode)
{
  return failedSeek();
}

Sha256OutputStream::Sha256OutputStream(std::ostream& target)
    : std::ostream(nullptr), buffer(bufferOf(target))
{
  rdbuf(&buffer);
  exceptions(target.exceptions());
}

Sha256::Digest Sha256OutputStream::digest()
{
  // Pending bytes must be passed on first, or the digest would leave them out. badbit stays set
  // until cleared, so an earlier refused write also ends in the throw below.
  flush();
  if (bad())
    throw std::runtime_error("SHA-256 stream: the wrapped stream refused bytes");
  return buffer.digest();
}

Sha256OutputStream::Buffer::Buffer(std::streambuf& target) : target(target), area(AREA_SIZE)
{
  setp(area.data(), area.data() + area.size());
}

Sha256OutputStream::Buffer::~Buffer()
{
  // An exception leaving a destructor would end the program.
  try {
    flushArea();
  } catch (...) {
    // The stream is ending: bytes it cannot pass on are lost either way.
  }
}

// Hashes only what the target took: with 100 bytes pending and 60 accepted, 60 are hashed and the
// result is false. The area is emptied in either case, so refused bytes are not tried again.
bool Sha256OutputStream::Buffer::flushArea()
{
  const std::streamsize pending = pptr() - pbase();
  const std::streamsize written = pending > 0 ? target.sputn(pbase(), pending) : 0;
  if (written > 0)
    sha.update(pbase(), static_cast<size_t>(written));
  setp(area.data(), area.data() + area.size());
  return written == pending;
}

Sha256OutputStream::Buffer::int_type Sha256OutputStream::Buffer::overflow(int_type c)
{
  if (!flushArea())
    return traits_type::eof();
  // The flush has made room, so the character that did not fit is stored now. With eof there is
  // none to store, and not_eof below turns it into a value that means success.
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int Sha256OutputStream::Buffer::sync() { return flushArea() ? target.pubsync() : -1; }

Sha256OutputStream::Buffer::pos_type Sha256OutputStream::Buffer::seekoff(
  off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which)
{
  if (off != 0 || dir != std::ios_base::cur || !(which & std::ios_base::out))
    return failedSeek();
  const pos_type flushed = target.pubseekoff(0, std::ios_base::cur, std::ios_base::out);
  if (flushed == failedSeek())
    return flushed;
  // Bytes still waiting here count as written: a target at 1000 with 24 pending gives 1024.
  return flushed + off_type(pptr() - pbase());
}

Sha256OutputStream::Buffer::pos_type Sha256OutputStream::Buffer::seekpos(pos_type,
                                                                         std::ios_base::openmode)
{
  return failedSeek();
}

} // namespace vostrine
