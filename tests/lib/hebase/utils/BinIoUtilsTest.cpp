/*
 * Pins the binary format of BinIoUtils byte for byte, and the errors its readers raise on short or
 * corrupt input. One table of cases drives two parameterized tests: the first writes a value,
 * compares the bytes and reads them back, the second gives the same reader each shorter prefix.
 * The remaining tests cover bounds on lengths, counts and values, mostly by exact message. Streams
 * are built from hex text, so a change to the stored layout or to the wording of an error shows up
 * here.
 */
#include "hebase/utils/BinIoUtils.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace vostrine;
using vostrine::testing::bytes;
using vostrine::testing::messageOf;

namespace {

/// One primitive: how it is written, the exact bytes, and a read-back check.
struct PrimitiveCase
{
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only characters that googletest accepts there.
  std::string name;
  std::function<void(std::ostream&)> write;
  // Hex text, converted by bytes() before use. It must not be empty, or the truncation test would
  // have no prefix to try.
  std::string expected;
  // Must read exactly what write produced and no more, since the stream position is checked
  // afterwards. On a short stream the read has to throw before the comparison is reached.
  std::function<void(std::istream&)> readAndCheck;
};

std::vector<PrimitiveCase> primitiveCases()
{
  using B = BinIoUtils;
  // 1.0 has the biased exponent 1023 (0x3FF) and a zero fraction, which gives 0x3FF0000000000000,
  // stored lowest byte first.
  const std::string one = "00 00 00 00 00 00 F0 3F";
  const std::string minusTwo = "00 00 00 00 00 00 00 C0";
  // 0.1 has no exact binary form. The long double case writes 0.1L and gets back the 64-bit double
  // nearest to it, so its check compares with 0.1 widened from double, not with 0.1L.
  const std::string pointOne = "9A 99 99 99 99 99 B9 3F";
  // Integers are stored lowest byte first, so 0x01050400 becomes 00 04 05 01. A string's length
  // counts its closing zero byte: "abc" is stored with length 4, and a zero byte inside the text
  // survives because the length, not the first zero, ends it. An optional starts with a one-byte
  // flag, and the number follows only when the flag is 1. Vectors start with a 32-bit count.
  return {
      {"int16", [](auto& o) { B::writeInt16(o, -2); }, "FE FF",
       [](auto& i) { EXPECT_EQ(B::readInt16(i), -2); }},
      {"int32", [](auto& o) { B::writeInt32(o, -2); }, "FE FF FF FF",
       [](auto& i) { EXPECT_EQ(B::readInt32(i), -2); }},
      {"uint32", [](auto& o) { B::writeUint32(o, 0x01050400u); }, "00 04 05 01",
       [](auto& i) { EXPECT_EQ(B::readUint32(i), 0x01050400u); }},
      {"int64", [](auto& o) { B::writeInt64(o, -3); }, "FD FF FF FF FF FF FF FF",
       [](auto& i) { EXPECT_EQ(B::readInt64(i), -3); }},
      {"uint64", [](auto& o) { B::writeUint64(o, 0x0102030405060708ull); },
       "08 07 06 05 04 03 02 01",
       [](auto& i) { EXPECT_EQ(B::readUint64(i), 0x0102030405060708ull); }},
      {"sizeT", [](auto& o) { B::writeSizeT(o, 5); }, "05 00 00 00 00 00 00 00",
       [](auto& i) { EXPECT_EQ(B::readSizeT(i), 5u); }},
      {"dimInt", [](auto& o) { B::writeDimInt(o, 7); }, "07 00 00 00",
       [](auto& i) { EXPECT_EQ(B::readDimInt(i), 7); }},
      {"resultType", [](auto& o) { B::writeResultType(o, 3); }, "03 00 00 00",
       [](auto& i) { EXPECT_EQ(B::readResultType(i), 3u); }},
      {"boolTrue", [](auto& o) { B::writeBool(o, true); }, "01",
       [](auto& i) { EXPECT_TRUE(B::readBool(i)); }},
      {"boolFalse", [](auto& o) { B::writeBool(o, false); }, "00",
       [](auto& i) { EXPECT_FALSE(B::readBool(i)); }},
      {"optionalEmpty", [](auto& o) { B::writeOptionalDimInt(o, std::nullopt); }, "00",
       [](auto& i) { EXPECT_EQ(B::readOptionalDimInt(i), std::nullopt); }},
      {"optionalSeven", [](auto& o) { B::writeOptionalDimInt(o, 7); }, "01 07 00 00 00",
       [](auto& i) { EXPECT_EQ(B::readOptionalDimInt(i), std::optional<int>(7)); }},
      {"double", [](auto& o) { B::writeDouble(o, 1.0); }, one,
       [](auto& i) { EXPECT_EQ(B::readDouble(i), 1.0); }},
      {"longDouble", [](auto& o) { B::writeLongDouble(o, 0.1L); }, pointOne,
       [](auto& i) { EXPECT_EQ(B::readLongDouble(i), static_cast<long double>(0.1)); }},
      {"complex", [](auto& o) { B::writeComplex(o, {1.0, -2.0}); }, one + " " + minusTwo,
       [](auto& i) { EXPECT_EQ(B::readComplex(i), std::complex<double>(1.0, -2.0)); }},
      {"string", [](auto& o) { B::writeString(o, "abc"); }, "04 00 00 00 61 62 63 00",
       [](auto& i) { EXPECT_EQ(B::readString(i, 10240), "abc"); }},
      {"emptyString", [](auto& o) { B::writeString(o, ""); }, "01 00 00 00 00",
       [](auto& i) { EXPECT_EQ(B::readString(i, 10240), ""); }},
      {"stringWithZeroByte", [](auto& o) { B::writeString(o, std::string("a\0b", 3)); },
       "04 00 00 00 61 00 62 00",
       [](auto& i) { EXPECT_EQ(B::readString(i, -1), std::string("a\0b", 3)); }},
      {"int32Vector", [](auto& o) { B::writeInt32Vector(o, {1, -1}); },
       "02 00 00 00 01 00 00 00 FF FF FF FF",
       [](auto& i) { EXPECT_EQ(B::readInt32Vector(i, 2), (std::vector<int>{1, -1})); }},
      {"dimIntVector", [](auto& o) { B::writeDimIntVector(o, {3}); }, "01 00 00 00 03 00 00 00",
       [](auto& i) { EXPECT_EQ(B::readDimIntVector(i, 100000), std::vector<int>{3}); }},
      {"emptyVector", [](auto& o) { B::writeDimIntVector(o, {}); }, "00 00 00 00",
       [](auto& i) { EXPECT_TRUE(B::readDimIntVector(i, 0).empty()); }},
      {"doubleVector", [](auto& o) { B::writeDoubleVector(o, {1.0}); }, "01 00 00 00 " + one,
       [](auto& i) { EXPECT_EQ(B::readDoubleVector(i, 5), std::vector<double>{1.0}); }},
      {"complexVector", [](auto& o) { B::writeComplexVector(o, {{1.0, -2.0}}); },
       "01 00 00 00 " + one + " " + minusTwo,
       [](auto& i) {
         EXPECT_EQ(B::readComplexVector(i, 5),
                   (std::vector<std::complex<double>>{{1.0, -2.0}}));
       }},
      {"uint64Vector", [](auto& o) { B::writeUint64Vector(o, {1, ~0ull}); },
       "02 00 00 00 01 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF",
       [](auto& i) {
         EXPECT_EQ(B::readUint64Vector(i, 5), (std::vector<unsigned long long>{1, ~0ull}));
       }},
      {"stringVector", [](auto& o) { B::writeStringVector(o, {"a", ""}); },
       "02 00 00 00 02 00 00 00 61 00 01 00 00 00 00",
       [](auto& i) {
         // The count 2 comes first, then "a" as length 2 with bytes 61 00, then the empty string
         // as length 1 with its lone zero byte. A count equal to the maximum is accepted.
         EXPECT_EQ(B::readStringVector(i, 2, 10), (std::vector<std::string>{"a", ""}));
       }},
  };
}

// Googletest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of PrimitiveCase.
void PrintTo(const PrimitiveCase& c, std::ostream* out) { *out << c.name; }

class BinIoPrimitiveTest : public ::testing::TestWithParam<PrimitiveCase>
{};

std::istringstream streamOf(const std::string& content) { return std::istringstream(content); }

} // namespace

TEST_P(BinIoPrimitiveTest, WritesExactBytesAndReadsThemBack)
{
  const PrimitiveCase& c = GetParam();
  std::ostringstream out;
  c.write(out);
  EXPECT_EQ(out.str(), bytes(c.expected));

  std::istringstream in = streamOf(out.str());
  c.readAndCheck(in);
  // Reading exactly to the end leaves the stream good, and tellg() returns the size. A reader that
  // tried to go further would put the stream in a failed state, and tellg() would return -1.
  EXPECT_EQ(in.tellg(), std::streampos(out.str().size())) << "the reader consumed all bytes";
}

// A short stream never reads as zeros: every proper prefix fails.
TEST_P(BinIoPrimitiveTest, EveryTruncationFails)
{
  const std::string full = bytes(GetParam().expected);
  // Starts with the empty stream. For the 15 bytes of the string vector, the cuts fall within the
  // count, the lengths and the texts in turn.
  for (size_t length = 0; length < full.size(); ++length) {
    std::istringstream in = streamOf(full.substr(0, length));
    EXPECT_THROW(GetParam().readAndCheck(in), std::runtime_error) << "prefix of " << length;
  }
}

INSTANTIATE_TEST_SUITE_P(AllPrimitives, BinIoPrimitiveTest,
                         ::testing::ValuesIn(primitiveCases()),
                         [](const auto& info) { return info.param.name; });

TEST(BinIoUtilsTest, TruncationOnAStreamWithExceptionsThrowsItsFailure)
{
  std::istringstream in(bytes("01 02"));
  in.exceptions(std::ios::failbit | std::ios::badbit);
  // With this mask the stream itself throws during the short read. The exact type matters:
  // std::ios_base::failure derives from std::runtime_error, so expecting the base class would not
  // tell the two errors apart.
  EXPECT_THROW(BinIoUtils::readInt32(in), std::ios_base::failure);
}

TEST(BinIoUtilsTest, TruncationMessageNamesTheMissingBytes)
{
  std::istringstream in(bytes("01 02"));
  // The first number is the full size of the read, 4, not the 2 bytes still lacking.
  EXPECT_EQ(messageOf([&] { BinIoUtils::readInt32(in); }),
            "Input stream is truncated: expected 4 more bytes but only 2 could be read");
}

TEST(BinIoUtilsTest, ReadStringBoundsTheStoredLength)
{
  std::ostringstream out;
  BinIoUtils::writeString(out, "abcd"); // stored length 5
  std::istringstream atLimit(out.str());
  // The limit applies to the stored length with its closing zero, so a maximum of 5 admits four
  // characters and a maximum of 4 refuses them.
  EXPECT_EQ(BinIoUtils::readString(atLimit, 5), "abcd");

  std::istringstream overLimit(out.str());
  EXPECT_EQ(messageOf([&] { BinIoUtils::readString(overLimit, 4); }),
            "Input stream is corrupt.\nAttempting to load from stream a string of size 5 "
            "where the expected maximum at current position is 4");
}

TEST(BinIoUtilsTest, ReadStringRefusesCorruptLengthsAndContent)
{
  struct Case
  {
    std::string stored;
    long long maxLength;
    // Empty when the read is expected to succeed and return the empty string.
    std::string message;
  };
  // The second case has the promised two bytes, but the last is 62 instead of the closing zero. FB
  // FF FF FF is -5 as a signed 32-bit number. The last two cases store a valid empty string, so
  // only the limit can be refused: -2 is negative without being the -1 used elsewhere, and
  // 10737418241 is one more than 10 * 2^30.
  const std::vector<Case> cases{
      {"00 00 00 00", 10, ""}, // a stored length of 0 is the empty string
      {"02 00 00 00 61 62", 10, "illegal string"},
      {"FB FF FF FF", 10,
       "Input stream is corrupt.\nAttempting to load from stream a string of negative size -5"},
      {"01 00 00 00 00", -2, "Internal error. Maximum length too large"},
      {"01 00 00 00 00", 10737418241LL, "Internal error. Maximum length too large"},
  };
  for (const Case& c : cases) {
    std::istringstream in(bytes(c.stored));
    if (c.message.empty())
      EXPECT_EQ(BinIoUtils::readString(in, c.maxLength), "");
    else
      EXPECT_EQ(messageOf([&] { BinIoUtils::readString(in, c.maxLength); }), c.message)
          << c.stored;
  }
}

// A huge stored length within the default ceiling must fail on the missing
// bytes rather than allocate gigabytes up front.
TEST(BinIoUtilsTest, HugeStoredLengthOnAShortStreamFailsWithoutAllocating)
{
  // The length reads as 0x7FFFFFFF, or 2147483647, but only three bytes follow it.
  std::istringstream in(bytes("FF FF FF 7F 61 62 63"));
  EXPECT_THROW(BinIoUtils::readString(in, -1), std::runtime_error);
}

TEST(BinIoUtilsTest, ReadInt32CheckedAcceptsOnlyTheClosedRange)
{
  for (int value : {0, 100000}) {
    std::ostringstream out;
    BinIoUtils::writeInt32(out, value);
    std::istringstream in(out.str());
    EXPECT_EQ(BinIoUtils::readInt32Checked(in, 0, 100000), value);
  }
  // One step outside each end of the range.
  for (int value : {-1, 100001}) {
    std::ostringstream out;
    BinIoUtils::writeInt32(out, value);
    std::istringstream in(out.str());
    EXPECT_EQ(messageOf([&] { BinIoUtils::readInt32Checked(in, 0, 100000); }),
              "BinIoUtils::readInt32Checked() failed: The loaded value (" +
                  std::to_string(value) +
                  ") doesn't fall in the specified valid range ([0, 100000]).");
  }
}

TEST(BinIoUtilsTest, ReadSizeTCheckedRefusesValuesAboveTheMaximum)
{
  std::ostringstream out;
  BinIoUtils::writeSizeT(out, 100000);
  // All 64 bits are set. Taken as a signed number this would be -1 and pass an upper bound, so the
  // comparison has to be unsigned.
  BinIoUtils::writeSizeT(out, std::numeric_limits<size_t>::max());
  std::istringstream in(out.str());
  // Both values share one stream: this read accepts the maximum itself and leaves the position at
  // the oversized value.
  EXPECT_EQ(BinIoUtils::readSizeTChecked(in, 100000), 100000u);
  EXPECT_EQ(messageOf([&] { BinIoUtils::readSizeTChecked(in, 100000); }),
            "BinIoUtils::readSizeTChecked() failed: the loaded value (18446744073709551615) "
            "is larger than the specified maximum (100000).");
}

TEST(BinIoUtilsTest, VectorReadersBoundTheCountBeforeReading)
{
  using Reader = std::function<void(std::istream&)>;
  const std::vector<std::pair<std::string, Reader>> readers{
      {"int32", [](auto& in) { BinIoUtils::readInt32Vector(in, 2); }},
      {"dimInt", [](auto& in) { BinIoUtils::readDimIntVector(in, 2); }},
      {"double", [](auto& in) { BinIoUtils::readDoubleVector(in, 2); }},
      {"complex", [](auto& in) { BinIoUtils::readComplexVector(in, 2); }},
      {"uint64", [](auto& in) { BinIoUtils::readUint64Vector(in, 2); }},
  };
  for (const auto& [name, read] : readers)
    for (const char* count : {"03 00 00 00", "FF FF FF FF"}) {
      // The stream holds a count and no elements, so a reader that went on to the elements before
      // checking would report truncation instead. With a maximum of 2, the count 3 is too high and
      // FF FF FF FF, read as -1, is too low.
      std::istringstream in(bytes(count));
      EXPECT_TRUE(messageOf([&, &read = read] { read(in); }).starts_with(
          "BinIoUtils::readInt32Checked() failed: The loaded value ("))
          << name << " " << count;
    }
}

TEST(BinIoUtilsTest, ReadStringVectorChecksItsLimitsAndCount)
{
  struct Case
  {
    long long maxCount, maxLength;
    std::string stored, message;
  };
  const std::string positive =
      "Internal error. Maximum number of elements and element length must be positive";
  const std::string tooLarge =
      "Internal error. Maximum number of elements and/or element length too large";
  const std::string exceeds = "Internal error. Number of elements exceeds maximum allowed";
  // The first five cases have an empty stream, so their messages show that the limits are judged
  // before anything is read. 1LL << 31 is one more than the largest signed 32-bit number. 100000
  // and 1000000 each pass alone, but their product, 10^11, is refused. In the last two cases the
  // stored counts 3 and -1 give the same message.
  const std::vector<Case> cases{
      {0, 10, "", positive},
      {10, 0, "", positive},
      {1LL << 31, 1, "", tooLarge},
      {1, 1LL << 31, "", tooLarge},
      {100000, 1000000, "", "Internal error. Maximum amount of data too large"},
      {2, 10, "03 00 00 00", exceeds},
      {2, 10, "FF FF FF FF", exceeds},
  };
  for (const Case& c : cases) {
    std::istringstream in(bytes(c.stored));
    EXPECT_EQ(messageOf([&] { BinIoUtils::readStringVector(in, c.maxCount, c.maxLength); }),
              c.message)
        << c.maxCount << " " << c.maxLength;
  }
}
