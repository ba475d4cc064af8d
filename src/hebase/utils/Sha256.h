#ifndef VOSTRINE_HEBASE_UTILS_SHA256_H
#define VOSTRINE_HEBASE_UTILS_SHA256_H

#include <array>
#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace vostrine {

/// A SHA-256 digest fed piece by piece (OpenSSL's EVP interface).
class Sha256
{
public:
  static constexpr size_t SIZE = 32;
  using Digest = std::array<unsigned char, SIZE>;

  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  /// The digest of everything fed so far; feeding may go on.
  Digest digest() const;

  static Digest of(std::string_view bytes);

private:
  struct Free
  {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx;
};

/// Reads from another stream's buffer, with its exception mask, and keeps
/// the digest of the bytes consumed so far (a peek feeds nothing). It reads
/// ahead from the wrapped buffer. Position queries work; every other seek
/// fails, since it would make the digest differ from the bytes in the file.
class Sha256InputStream : public std::istream
{
public:
  explicit Sha256InputStream(std::istream& source);
  Sha256::Digest digest() { return buffer.digest(); }

private:
  class Buffer : public std::streambuf
  {
  public:
    explicit Buffer(std::streambuf& source);
    Sha256::Digest digest();

  protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

  private:
    void feedConsumed();

    std::streambuf& source;
    Sha256 sha;
    std::vector<char> area;
    const char* unfed = nullptr;
  };
  Buffer buffer;
};

/// Writes to another stream's buffer, with its exception mask, and keeps the
/// digest of the bytes written so far. Bytes reach the wrapped buffer at a
/// flush, at digest() and when this stream ends. Position queries work;
/// every other seek fails.
class Sha256OutputStream : public std::ostream
{
public:
  explicit Sha256OutputStream(std::ostream& target);
  /// Flushes first; std::runtime_error when the wrapped buffer refused bytes.
  Sha256::Digest digest();

private:
  class Buffer : public std::streambuf
  {
  public:
    explicit Buffer(std::streambuf& target);
    ~Buffer() override;
    Sha256::Digest digest() const { return sha.digest(); }

  protected:
    int_type overflow(int_type c) override;
    int sync() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

  private:
    bool flushArea();

    std::streambuf& target;
    Sha256 sha;
    std::vector<char> area;
  };
  Buffer buffer;
};

} // namespace vostrine

#endif
