#include "hebase/utils/MemoryStreams.h"

#include "SaveableTestRecord.h"
#include "TestUtils.h"

#include "hebase/HeContextLoaders.h"
#include "hebase/seal/SealCkksContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {
namespace {

using vostrine::testing::bytesOf;

std::shared_ptr<HeContext> smallSealContext()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(64, 2, 30, 10));
  return he;
}

/// A record writer and the byte count its save returns (-1 for none).
struct WriterCase
{
  std::string name;
  std::function<std::streamoff(std::ostream&)> write;
};

std::vector<WriterCase> writerCases()
{
  return {
      {"context", [](std::ostream& out) { return smallSealContext()->save(out); }},
      // Compressed: the counter must see what the compressor emits.
      {"secretKey",
       [](std::ostream& out) {
         smallSealContext()->saveSecretKey(out, false);
         return std::streamoff(-1);
       }},
      {"record",
       [](std::ostream& out) {
         testing::Record record;
         record.text = std::string(3000, 'r');
         return record.save(out);
       }},
      {"empty", [](std::ostream&) { return std::streamoff(0); }},
  };
}

class MemoryStreamsWriters : public ::testing::TestWithParam<WriterCase>
{};

// The counted size and the bytes written into a region of that size are those
// of a string stream, and the positions a save tells are the same in all three.
TEST_P(MemoryStreamsWriters, CountThenFillMatchesStringStream)
{
  const WriterCase& c = GetParam();
  std::streamoff told = -1;
  const std::string expected = bytesOf([&](std::ostream& out) { told = c.write(out); });

  CountingOstream counter;
  const std::streamoff countedTold = c.write(counter);
  ASSERT_TRUE(counter.good());
  ASSERT_EQ(counter.count(), static_cast<std::streamsize>(expected.size()));
  EXPECT_EQ(counter.tellp(), std::streampos(counter.count()));

  // One canary byte past the region shows that nothing is written beyond it.
  std::vector<char> region(expected.size() + 1, '\x5a');
  FixedMemoryOstream out(region.data(), expected.size());
  const std::streamoff filledTold = out.good() ? c.write(out) : -2;
  ASSERT_TRUE(out.good());
  EXPECT_EQ(out.written(), counter.count());
  EXPECT_EQ(std::string(region.data(), expected.size()), expected);
  EXPECT_EQ(region.back(), '\x5a');
  EXPECT_EQ(countedTold, told);
  EXPECT_EQ(filledTold, told);
}

// A counter keeps the record while it fits its limit and drops it past that;
// the count is exact either way.
TEST_P(MemoryStreamsWriters, CounterKeepsOnlyWhatFitsItsLimit)
{
  const WriterCase& c = GetParam();
  const std::string expected = bytesOf([&](std::ostream& out) { c.write(out); });
  std::vector<size_t> limits = {expected.size(), expected.size() + 4096};
  if (!expected.empty())
    limits.push_back(expected.size() - 1);
  for (size_t limit : limits) {
    SCOPED_TRACE(limit);
    CountingOstream counter(limit);
    c.write(counter);
    ASSERT_TRUE(counter.good());
    EXPECT_EQ(counter.count(), static_cast<std::streamsize>(expected.size()));
    ASSERT_EQ(counter.keptAll(), limit >= expected.size());
    if (counter.keptAll()) {
      std::string drained(expected.size(), '\0');
      counter.drainInto(drained.data());
      EXPECT_TRUE(drained == expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Records, MemoryStreamsWriters, ::testing::ValuesIn(writerCases()),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryStreams, RegionTooSmallTurnsTheStreamBadWithoutOverrun)
{
  const std::string expected = bytesOf([](std::ostream& out) { smallSealContext()->save(out); });
  std::vector<char> region(expected.size(), '\x5a');
  const size_t usable = expected.size() - 1;
  FixedMemoryOstream out(region.data(), usable);
  EXPECT_EQ(testing::messageOf([&] { smallSealContext()->save(out); }), "I/O error");
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(out.written(), static_cast<std::streamsize>(usable));
  EXPECT_EQ(std::string(region.data(), usable), expected.substr(0, usable));
  EXPECT_EQ(region.back(), '\x5a');
}

/// An output buffer under test, and how to read back what it holds.
struct SeekableOutputCase
{
  std::string name;
  std::function<std::unique_ptr<std::streambuf>()> make;
  /// The bytes held; empty for a buffer that only counts.
  std::function<std::string(std::streambuf&, std::streamsize size)> contents;
  std::function<std::streamsize(std::streambuf&)> size;
};

constexpr size_t regionSize = size_t{1} << 20;

std::vector<SeekableOutputCase> seekableOutputCases()
{
  static std::vector<char> region(regionSize);
  const auto drained = [](auto& buffer, std::streamsize size) {
    std::string bytes(static_cast<size_t>(size), '\0');
    buffer.drainInto(bytes.data());
    return bytes;
  };
  return {
      {"fixed", [] { return std::make_unique<FixedMemoryOutStreambuf>(region.data(), regionSize); },
       [](std::streambuf&, std::streamsize size) {
         return std::string(region.data(), static_cast<size_t>(size));
       },
       [](std::streambuf& b) { return static_cast<FixedMemoryOutStreambuf&>(b).written(); }},
      {"chunked", [] { return std::make_unique<ChunkedMemoryOutStreambuf>(); },
       [drained](std::streambuf& b, std::streamsize size) {
         return drained(static_cast<ChunkedMemoryOutStreambuf&>(b), size);
       },
       [](std::streambuf& b) { return static_cast<ChunkedMemoryOutStreambuf&>(b).size(); }},
      {"countingKept", [] { return std::make_unique<CountingStreambuf>(regionSize); },
       [drained](std::streambuf& b, std::streamsize size) {
         return drained(static_cast<CountingStreambuf&>(b), size);
       },
       [](std::streambuf& b) { return static_cast<CountingStreambuf&>(b).count(); }},
      {"countingOnly", [] { return std::make_unique<CountingStreambuf>(); },
       [](std::streambuf&, std::streamsize) { return std::string(); },
       [](std::streambuf& b) { return static_cast<CountingStreambuf&>(b).count(); }},
  };
}

class SeekableOutput : public ::testing::TestWithParam<SeekableOutputCase>
{};

// A writer keeps a header's place, writes on across chunk boundaries, fills the
// header in last and seeks back to the end, as a compressed record's save does.
TEST_P(SeekableOutput, WritesOverEarlierBytesAndKeepsTheFurthestEnd)
{
  const SeekableOutputCase& c = GetParam();
  const std::unique_ptr<std::streambuf> buffer = c.make();
  std::ostream out(buffer.get());
  // Past the first chunk (64 KiB) of the chunked buffer.
  std::string expected(200'000, '\0');
  for (size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<char>('a' + i % 26);
  out.write(expected.data(), static_cast<std::streamsize>(expected.size()));

  // Over the first chunk's end, then at the start.
  const std::string over = "0123456789";
  const std::streamoff at = (std::streamoff{1} << 16) - 4;
  out.seekp(at);
  out.write(over.data(), static_cast<std::streamsize>(over.size()));
  expected.replace(static_cast<size_t>(at), over.size(), over);
  EXPECT_EQ(out.tellp(), std::streampos(at + static_cast<std::streamoff>(over.size())));
  out.seekp(0);
  out.write("HEAD", 4);
  expected.replace(0, 4, "HEAD");
  // Nothing lies beyond the end: a seek there fails and moves nothing.
  out.seekp(static_cast<std::streamoff>(expected.size()) + 1);
  EXPECT_TRUE(out.fail());
  out.clear();
  EXPECT_EQ(out.tellp(), std::streampos(4));
  out.seekp(0, std::ios_base::end);
  out.write("tail", 4);
  expected += "tail";
  ASSERT_TRUE(out.good());

  const std::streamsize size = c.size(*buffer);
  ASSERT_EQ(size, static_cast<std::streamsize>(expected.size()));
  const std::string held = c.contents(*buffer, size);
  if (!held.empty()) {
    EXPECT_TRUE(held == expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, SeekableOutput, ::testing::ValuesIn(seekableOutputCases()),
                         [](const auto& info) { return info.param.name; });

/// A record of a given size whose next writing is step bytes longer.
struct ExactSizeCase
{
  std::string name;
  size_t size;
  long step;
  bool refused;
};

class SaveIntoExactSize : public ::testing::TestWithParam<ExactSizeCase>
{};

// Memory is asked for once, at the size of the first writing; a large record
// written again must come out the same size.
TEST_P(SaveIntoExactSize, FillsMemoryOfTheCountedSize)
{
  const ExactSizeCase& c = GetParam();
  size_t size = c.size;
  int writings = 0;
  const auto save = [&](std::ostream& out) {
    ++writings;
    for (size_t i = 0; i < size; ++i)
      out.put(static_cast<char>('a' + (i + size) % 26));
    size = static_cast<size_t>(static_cast<long>(size) + c.step);
  };
  std::vector<size_t> allocations;
  std::vector<char> memory;
  const auto allocate = [&](size_t n) {
    allocations.push_back(n);
    memory.assign(n + 1, '\x5a');
    return memory.data();
  };
  if (c.refused) {
    EXPECT_THROW(saveIntoExactSize(save, allocate), std::runtime_error);
  } else {
    saveIntoExactSize(save, allocate);
    std::string expected;
    for (size_t i = 0; i < c.size; ++i)
      expected.push_back(static_cast<char>('a' + (i + c.size) % 26));
    EXPECT_EQ(std::string(memory.data(), c.size), expected);
  }
  EXPECT_EQ(allocations, std::vector<size_t>{c.size});
  EXPECT_EQ(memory.back(), '\x5a');
  EXPECT_EQ(writings, c.size > SINGLE_PASS_LIMIT ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveIntoExactSize,
    ::testing::Values(ExactSizeCase{"empty", 0, 0, false},
                      ExactSizeCase{"smallChanging", 1000, 1, false},
                      ExactSizeCase{"atTheLimit", SINGLE_PASS_LIMIT, -1, false},
                      ExactSizeCase{"large", SINGLE_PASS_LIMIT + 1, 0, false},
                      ExactSizeCase{"largeGrowing", SINGLE_PASS_LIMIT + 1, 1, true},
                      ExactSizeCase{"largeShrinking", SINGLE_PASS_LIMIT + 1, -1, true}),
    [](const auto& info) { return info.param.name; });

TEST(MemoryStreams, RefusedSaveAsksForNoMemory)
{
  bool asked = false;
  EXPECT_THROW(saveIntoExactSize([](std::ostream&) { throw std::invalid_argument("refused"); },
                                 [&](size_t) -> char* {
                                   asked = true;
                                   return nullptr;
                                 }),
               std::invalid_argument);
  EXPECT_FALSE(asked);
}

// Writes of one size gathered into chunks and drained: byte order across chunk
// boundaries, the size told on the way, and reuse after a drain.
class ChunkedMemoryOutput : public ::testing::TestWithParam<size_t>
{};

TEST_P(ChunkedMemoryOutput, DrainsWhatWasWrittenInOrder)
{
  const size_t writeSize = GetParam();
  std::string expected(3 * (size_t{1} << 20) + 12345, '\0');
  for (size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<char>((i * 131) >> 3);

  ChunkedMemoryOutStreambuf chunks;
  std::ostream out(&chunks);
  for (int round = 0; round < 2; ++round) {
    for (size_t at = 0; at < expected.size(); at += writeSize) {
      const size_t n = std::min(writeSize, expected.size() - at);
      if (n == 1)
        out.put(expected[at]);
      else
        out.write(expected.data() + at, static_cast<std::streamsize>(n));
    }
    ASSERT_TRUE(out.good());
    ASSERT_EQ(chunks.size(), static_cast<std::streamsize>(expected.size()));
    EXPECT_EQ(out.tellp(), std::streampos(chunks.size()));
    std::string drained(expected.size(), '\0');
    chunks.drainInto(drained.data());
    EXPECT_TRUE(drained == expected) << "round " << round;
    EXPECT_EQ(chunks.size(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(WriteSizes, ChunkedMemoryOutput,
                         ::testing::Values(size_t{1}, size_t{7}, size_t{65536},
                                           size_t{1} << 22));

/// A seek on a 10-byte region read up to position 4.
struct SeekCase
{
  std::string name;
  std::streamoff off;
  std::ios_base::seekdir dir;
  std::streamoff expected; // -1: refused, the position stays at 4
};

class MemoryIstreamSeek : public ::testing::TestWithParam<SeekCase>
{};

TEST_P(MemoryIstreamSeek, MovesWithinTheRegionOnly)
{
  const SeekCase& c = GetParam();
  const std::string data = "0123456789";
  MemoryIstream in(data.data(), data.size());
  in.ignore(4);
  in.seekg(c.off, c.dir);
  if (c.expected < 0) {
    EXPECT_TRUE(in.fail());
    in.clear();
    EXPECT_EQ(in.tellg(), std::streampos(4));
    return;
  }
  ASSERT_TRUE(in.good());
  EXPECT_EQ(in.tellg(), std::streampos(c.expected));
  std::string rest(data.size() - c.expected, '\0');
  in.read(rest.data(), static_cast<std::streamsize>(rest.size()));
  EXPECT_EQ(rest, data.substr(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryIstreamSeek,
    ::testing::Values(SeekCase{"fromStart", 2, std::ios_base::beg, 2},
                      SeekCase{"back", -4, std::ios_base::cur, 0},
                      SeekCase{"forward", 3, std::ios_base::cur, 7},
                      SeekCase{"toEnd", 0, std::ios_base::end, 10},
                      SeekCase{"fromEnd", -10, std::ios_base::end, 0},
                      SeekCase{"beforeStart", -5, std::ios_base::cur, -1},
                      SeekCase{"pastEnd", 1, std::ios_base::end, -1},
                      SeekCase{"huge", std::numeric_limits<std::streamoff>::max(),
                               std::ios_base::cur, -1}),
    [](const auto& info) { return info.param.name; });

// The context loader reads ahead and seeks back to where the record starts,
// which here is not the region's start.
TEST(MemoryStreams, ContextLoadsInPlaceAfterOtherData)
{
  const std::string record = bytesOf([](std::ostream& out) { smallSealContext()->save(out); });
  const std::string data = "prefix" + record + "suffix";
  MemoryIstream in(data.data(), data.size());
  in.ignore(6);
  const std::shared_ptr<HeContext> loaded = loadHeContext(in);
  EXPECT_EQ(loaded->getContextId(), smallSealContext()->getContextId());
  EXPECT_EQ(in.tellg(), std::streampos(6 + record.size()));
}

TEST(MemoryStreams, CutRegionIsRefusedAndTheContextStaysUnloaded)
{
  const std::string record = bytesOf([](std::ostream& out) { smallSealContext()->save(out); });
  for (size_t length : {size_t{0}, size_t{20}, record.size() / 2, record.size() - 1}) {
    SCOPED_TRACE(length);
    const std::shared_ptr<HeContext> he = smallSealContext()->clone();
    MemoryIstream cut(record.data(), length);
    EXPECT_ANY_THROW(he->load(cut));
    EXPECT_FALSE(he->isInitialized());
    MemoryIstream whole(record.data(), record.size());
    EXPECT_EQ(he->load(whole), static_cast<std::streamoff>(record.size()));
  }
}

} // namespace
} // namespace vostrine
