#include "MockupTestSupport.h"
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/WrittenBytes.h"
#include "math/DoubleTensor.h"

#include "seal/seal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

using namespace vostrine;
using vostrine::testing::messageOf;

namespace {

/// Takes the first limit bytes written and refuses every later one, as a
/// full device would. A seekable one moves its put position within what it
/// holds, as a string stream does; another keeps std::streambuf's seeks,
/// which fail.
class RefusingStreambuf : public std::streambuf
{
public:
  static constexpr std::streamsize UNLIMITED = -1;

  RefusingStreambuf(std::streamsize limit, bool seekable) : limit(limit), seekable(seekable) {}

  /// The bytes held: the furthest place written.
  const std::string& bytes() const { return held; }
  int syncs() const { return syncCount; }

protected:
  std::streamsize xsputn(const char* data, std::streamsize n) override
  {
    const std::streamsize room = limit == UNLIMITED ? n : std::max<std::streamsize>(limit - at, 0);
    const std::streamsize taken = std::min(n, room);
    if (held.size() < static_cast<size_t>(at + taken))
      held.resize(static_cast<size_t>(at + taken));
    std::copy(data, data + taken, held.begin() + at);
    at += taken;
    return taken;
  }

  int_type overflow(int_type c) override
  {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

  int sync() override
  {
    ++syncCount;
    return 0;
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if (!seekable || !(which & std::ios_base::out))
      return std::streambuf::seekoff(off, dir, which);
    const off_type base = dir == std::ios_base::beg ? 0
                          : dir == std::ios_base::cur ? at
                                                      : static_cast<off_type>(held.size());
    const off_type target = base + off;
    if (target < 0 || target > static_cast<off_type>(held.size()))
      return pos_type(off_type(-1));
    at = target;
    return pos_type(target);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

private:
  std::streamsize limit;
  bool seekable;
  std::string held;
  std::streamsize at = 0;
  int syncCount = 0;
};

/// A save of one kind; the size it returns, when it returns one.
struct Saver
{
  std::string name;
  std::function<std::optional<std::streamoff>(std::ostream&)> save;
};

template <typename Save>
std::function<std::optional<std::streamoff>(std::ostream&)> returningSize(Save save)
{
  return [save](std::ostream& out) -> std::optional<std::streamoff> { return save(out); };
}

template <typename Save>
std::function<std::optional<std::streamoff>(std::ostream&)> returningNothing(Save save)
{
  return [save](std::ostream& out) -> std::optional<std::streamoff> {
    save(out);
    return std::nullopt;
  };
}

/// What every saver needs, made once.
struct Fixtures
{
  std::shared_ptr<MockupContext> mockup = mocktest::makeMockup();
  std::shared_ptr<MockupContext> mockup16 = tttest::makeMockup16();
  CTileTensor tensor = tttest::encrypted(*mockup16,
                                         tttest::shapeOf({TTDim(4, 4), TTDim(8, 4)}),
                                         tttest::arange({4, 8}));
  std::shared_ptr<SealCkksContext> seal = makeSeal();
  seal::Ciphertext ciphertext = encryptZero(*seal);
  PTile plain = encoded(*seal);
  DoubleTensor doubles = tttest::arange({3, 5});
  HeConfigRequirement requirement = mocktest::mockupRequirement();

  static std::shared_ptr<SealCkksContext> makeSeal()
  {
    auto he = std::make_shared<SealCkksContext>();
    he->init(HeConfigRequirement::insecure(64, 2, 30, 10));
    return he;
  }

  static seal::Ciphertext encryptZero(const SealCkksContext& he)
  {
    seal::Ciphertext c;
    he.getEncryptor().encrypt_zero(c);
    return c;
  }

  static PTile encoded(const SealCkksContext& he)
  {
    PTile p(he);
    Encoder(he).encode(p, std::vector<double>{1.5, -2.25, 3.0});
    return p;
  }
};

Fixtures& fixtures()
{
  static Fixtures made;
  return made;
}

std::vector<Saver> savers()
{
  Fixtures& f = fixtures();
  const auto engineCiphertext = [&f](seal::compr_mode_type mode) {
    return returningSize([&f, mode](std::ostream& out) { return f.ciphertext.save(out, mode); });
  };
  return {
      {"mockup context", returningSize([&f](std::ostream& out) { return f.mockup->save(out); })},
      {"SEAL CKKS context", returningSize([&f](std::ostream& out) { return f.seal->save(out); })},
      {"mockup tile tensor", returningSize([&f](std::ostream& out) { return f.tensor.save(out); })},
      {"SEAL plaintext tile, compressed",
       returningSize([&f](std::ostream& out) { return f.plain.save(out); })},
      {"mockup secret key",
       returningNothing([&f](std::ostream& out) { f.mockup->saveSecretKey(out, false); })},
      {"seed-only SEAL secret key",
       returningNothing([&f](std::ostream& out) { f.seal->saveSecretKey(out, true); })},
      {"SEAL secret key",
       returningNothing([&f](std::ostream& out) { f.seal->saveSecretKey(out, false); })},
      {"DoubleTensor", returningSize([&f](std::ostream& out) { return f.doubles.save(out); })},
      {"HeConfigRequirement",
       returningSize([&f](std::ostream& out) { return f.requirement.save(out); })},
      {"engine ciphertext, uncompressed", engineCiphertext(seal::compr_mode_type::none)},
      {"engine ciphertext, zlib", engineCiphertext(seal::compr_mode_type::zlib)},
      {"engine ciphertext, zstd", engineCiphertext(seal::compr_mode_type::zstd)},
  };
}

/// The record a saver writes into a string stream.
std::string recordOf(const Saver& saver)
{
  std::ostringstream out;
  saver.save(out);
  return out.str();
}

const std::vector<bool> SEEKABILITIES = {true, false};

std::string describe(const Saver& saver, bool seekable, std::streamsize limit = -1)
{
  return saver.name + (seekable ? ", seekable" : ", not seekable") +
         (limit < 0 ? "" : ", " + std::to_string(limit) + " bytes taken");
}

} // namespace

// A save whose stream refuses any of its bytes, the first, one in the middle
// or the last, fails with "I/O error" and leaves the stream bad.
TEST(RefusedWriteTest, EverySaveFailsWhenAnyOfItsWritesIsRefused)
{
  for (const Saver& saver : savers()) {
    const std::streamsize size = static_cast<std::streamsize>(recordOf(saver).size());
    ASSERT_GT(size, 1) << saver.name;
    for (const std::streamsize limit : {std::streamsize(0), size / 3, size - 1}) {
      for (const bool seekable : SEEKABILITIES) {
        SCOPED_TRACE(describe(saver, seekable, limit));
        RefusingStreambuf buffer(limit, seekable);
        std::ostream out(&buffer);
        EXPECT_EQ(messageOf<std::runtime_error>([&] { saver.save(out); }), "I/O error");
        EXPECT_TRUE(out.bad());
        EXPECT_LE(static_cast<std::streamsize>(buffer.bytes().size()), limit);
      }
    }
  }
}

// A save that goes through returns the bytes the stream took, whether the
// stream can seek or not, and flushes nothing.
TEST(RefusedWriteTest, EverySaveReturnsTheBytesItWrote)
{
  for (const Saver& saver : savers()) {
    const std::string record = recordOf(saver);
    for (const bool seekable : SEEKABILITIES) {
      SCOPED_TRACE(describe(saver, seekable));
      RefusingStreambuf buffer(RefusingStreambuf::UNLIMITED, seekable);
      std::ostream out(&buffer);
      const std::optional<std::streamoff> size = saver.save(out);
      EXPECT_TRUE(out.good());
      if (size) {
        EXPECT_EQ(*size, static_cast<std::streamoff>(buffer.bytes().size()));
      }
      EXPECT_EQ(buffer.bytes(), record);
      EXPECT_EQ(buffer.syncs(), 0);
    }
  }
}

// Sizes count what the stream took, not positions: a stream already written
// to, or one that tells no position, gives the same count.
TEST(RefusedWriteTest, CountWrittenBytesCountsFromWhereTheStreamWas)
{
  for (const bool seekable : SEEKABILITIES) {
    SCOPED_TRACE(seekable ? "seekable" : "not seekable");
    RefusingStreambuf buffer(RefusingStreambuf::UNLIMITED, seekable);
    std::ostream out(&buffer);
    out << "before";
    std::streamoff inner = -1;
    const std::streamoff outer = countWrittenBytes(out, [&](std::ostream& counted) {
      counted << "abc";
      inner = countWrittenBytes(counted, [](std::ostream& nested) { nested << "defgh"; });
      counted << "ij";
    });
    EXPECT_EQ(inner, 5);
    EXPECT_EQ(outer, 10);
    EXPECT_EQ(buffer.bytes(), "beforeabcdefghij");
  }
}

// Bytes written over, as a header filled in last, count once; a stream that
// is not good is refused before anything runs and left as it was; a write
// refused on the way is reported even when nothing checked it.
TEST(RefusedWriteTest, CountWrittenBytesCountsTheFurthestPlaceAndRefusesABadStream)
{
  RefusingStreambuf full(2, false);
  std::ostream refusing(&full);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              countWrittenBytes(refusing, [](std::ostream& counted) { counted << "abc"; });
            }),
            "I/O error");
  EXPECT_TRUE(refusing.bad());
  EXPECT_EQ(full.bytes(), "ab");

  std::ostringstream out;
  out << "x";
  std::streamoff header = -1;
  const std::streamoff size = countWrittenBytes(out, [&](std::ostream& counted) {
    const std::streampos start = counted.tellp();
    counted << "0000body";
    counted.seekp(start);
    header = countWrittenBytes(counted, [](std::ostream& nested) { nested << "HEAD"; });
    counted.seekp(0, std::ios::end);
  });
  EXPECT_EQ(header, 4);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(out.str(), "xHEADbody");

  out.setstate(std::ios::failbit);
  bool ran = false;
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { countWrittenBytes(out, [&](std::ostream&) { ran = true; }); }),
            "I/O error");
  EXPECT_FALSE(ran);
  EXPECT_EQ(out.rdstate(), std::ios::failbit);
}
