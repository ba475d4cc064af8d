/*
 * Checks SHA-256 hashing in three forms: one call over a whole text, an object fed piece by piece,
 * and stream wrappers that hash what passes through them. The one-call form is held against fixed
 * hex strings, and the other tests then use it as their reference. The stream tests compare
 * digests together with positions and with the bytes on the other side, so a wrapper that hashes
 * what it merely read ahead, or reports bytes that never arrived, fails here.
 */
#include "hebase/utils/Sha256.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vostrine {
namespace {

std::string hex(const Sha256::Digest& digest)
{
  std::ostringstream out;
  // The byte is printed as an int because an unsigned char would come out as a character. setw
  // lasts for one output, so it is set again for each byte; a byte of 5 gives "05".
  for (unsigned char byte : digest)
    out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte);
  return out.str();
}

TEST(Sha256Test, KnownDigests)
{
  const std::string million(1000000, 'a');
  // The third text has 56 bytes, which leaves too little of a 64-byte block for the padding byte
  // and the 8-byte length, so the padding runs into a second block. The million bytes fill 15625
  // blocks exactly.
  const std::vector<std::pair<std::string, std::string>> cases{
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.substr(0, 20));
    EXPECT_EQ(hex(Sha256::of(input)), expected);
  }
}

TEST(Sha256Test, DigestCanBeTakenMidwayAndFeedingGoesOn)
{
  Sha256 sha;
  sha.update("ab", 2);
  EXPECT_EQ(sha.digest(), Sha256::of("ab"));
  sha.update("c", 1);
  EXPECT_EQ(sha.digest(), Sha256::of("abc"));
}

TEST(Sha256Test, OutputStreamDigestsWhatReachesTheTarget)
{
  std::ostringstream target;
  target << "before ";
  const std::string large(200000, 'L');
  {
    Sha256OutputStream out(target);
    out.put('x');
    out.write("yz", 2);
    out << 42 << ' ' << 1.5;
    // The position is that of the target: the 7 bytes of "before " plus the 9 written through the
    // wrapper. The digest below covers just those 9.
    EXPECT_EQ(out.tellp(), std::streampos(16));
    EXPECT_EQ(out.digest(), Sha256::of("xyz42 1.5"));
    EXPECT_EQ(target.str(), "before xyz42 1.5");
    out << large;
    EXPECT_EQ(out.digest(), Sha256::of("xyz42 1.5" + large));
    out << "end";
  }
  // Ending the stream passes on what it still held.
  EXPECT_EQ(target.str(), "before xyz42 1.5" + large + "end");
}

// 100000 digits 0123456789 0123...: longer than the read-ahead area.
std::string digits()
{
  std::string text(100000, ' ');
  for (size_t j = 0; j < text.size(); ++j)
    text[j] = static_cast<char>('0' + j % 10);
  return text;
}

TEST(Sha256Test, InputStreamDigestsConsumedBytesOnly)
{
  const std::string text = digits();
  auto reading = [](std::streamsize n) {
    return [n](std::istream& in) {
      std::string bytes(static_cast<size_t>(n), ' ');
      in.read(bytes.data(), n);
    };
  };
  struct Case
  {
    std::string name;
    std::function<void(std::istream&)> read;
    size_t consumed;
  };
  const std::vector<Case> cases{
    {"read", reading(4), 4},
    {"peek then get", [](std::istream& in) { in.peek(); in.get(); in.peek(); }, 1},
    {"get, ignore and read",
     [&](std::istream& in) {
       in.get();
       in.ignore(3);
       reading(2)(in);
     },
     6},
    {"reads across the read-ahead area",
     [&](std::istream& in) {
       reading(65530)(in);
       reading(30000)(in);
     },
     95530},
    {"read past the end", reading(200000), 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream source(text);
    Sha256InputStream in(source);
    c.read(in);
    EXPECT_EQ(in.digest(), Sha256::of(std::string_view(text).substr(0, c.consumed)));
    // Reading past the end sets failbit, and tellg gives -1 on a failed stream, so the state has
    // to be cleared first.
    in.clear();
    EXPECT_EQ(in.tellg(), std::streampos(c.consumed));
    // The next byte is the first one not consumed.
    const int next = in.get();
    EXPECT_EQ(next, c.consumed < text.size() ? text[c.consumed] : std::char_traits<char>::eof());
  }
}

TEST(Sha256Test, SeeksAreRefusedAndStreamsGoOn)
{
  std::istringstream source("0123456789");
  Sha256InputStream in(source);
  char b[3];
  in.read(b, 3);
  in.seekg(0);
  EXPECT_TRUE(in.fail());
  in.clear();
  in.seekg(1, std::ios::cur);
  EXPECT_TRUE(in.fail());
  in.clear();
  // The refused seeks moved nothing: after "012" the next byte is '3', and the digest covers four
  // bytes.
  EXPECT_EQ(in.get(), '3');
  EXPECT_EQ(in.digest(), Sha256::of("0123"));

  std::ostringstream target;
  Sha256OutputStream out(target);
  out << "ab";
  out.seekp(0);
  EXPECT_TRUE(out.fail());
  out.clear();
  out << "c";
  EXPECT_EQ(out.digest(), Sha256::of("abc"));
  EXPECT_EQ(target.str(), "abc");
}

TEST(Sha256Test, FailuresOfTheWrappedStreamsReachTheCaller)
{
  std::istringstream source("01");
  // The wrapper takes over this exception mask, so asking it for three bytes when two exist
  // throws.
  source.exceptions(std::ios::failbit | std::ios::badbit);
  Sha256InputStream in(source);
  char b[3];
  EXPECT_THROW(in.read(b, 3), std::ios_base::failure);

  // A device that takes no byte: the digest is never of bytes not written.
  std::ofstream full("/dev/full", std::ios::binary);
  ASSERT_TRUE(full.is_open());
  Sha256OutputStream out(full);
  out << "lost";
  EXPECT_THROW(out.digest(), std::runtime_error);
  full.exceptions(std::ios::badbit);
  EXPECT_EQ(Sha256OutputStream(full).exceptions(), std::ios::badbit);

  std::istream bufferless(nullptr);
  EXPECT_THROW(Sha256InputStream{bufferless}, std::invalid_argument);
}

} // namespace
} // namespace vostrine
