#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContextLoaders.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The SEAL records inside the library's own records: every one, outer and nested (inside compressed payloads
// too), says version 3.6, and records the library wrote with 4.1 headers keep loading.
namespace vostrine {
namespace {

using vostrine::testing::bytesOf;
using vostrine::testing::readFile;

const std::string records41Dir = std::string(VOSTRINE_LIB_TEST_DATA) + "/records-4.1";

uint64_t u64At(const std::string& bytes, size_t at)
{
  uint64_t value;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

std::string inflateZstd(const std::string& payload)
{
  const unsigned long long size = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
    throw std::runtime_error("zstd frame without its content size");
  std::string body(size, '\0');
  const size_t written = ZSTD_decompress(body.data(), body.size(), payload.data(), payload.size());
  if (ZSTD_isError(written) || written != size)
    throw std::runtime_error("bad zstd payload");
  return body;
}

std::string inflateZlib(const std::string& payload)
{
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK)
    throw std::runtime_error("inflateInit failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  stream.avail_in = static_cast<uInt>(payload.size());
  std::string body;
  int result = Z_OK;
  while (result == Z_OK) {
    char piece[1 << 16];
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof(piece);
    result = inflate(&stream, Z_NO_FLUSH);
    body.append(piece, sizeof(piece) - stream.avail_out);
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END)
    throw std::runtime_error("bad zlib payload");
  return body;
}

// How many SEAL headers of each version ("3.6", "4.1", ...) the bytes hold. A header is the magic, the
// header size, a compression mode, a zero reserved field and a size that fits what follows: random data
// passes for one about once in 2^80 bytes. Records nested in an uncompressed body are found by going on
// through it; a compressed payload is inflated and searched in turn.
void countSealHeaders(const std::string& bytes, std::map<std::string, int>& versions)
{
  size_t at = 0;
  while ((at = bytes.find("\x5e\xa1\x10", at, 3)) != std::string::npos) {
    if (at + 16 > bytes.size() || static_cast<uint8_t>(bytes[at + 5]) > 2 || bytes[at + 6] != 0 ||
        bytes[at + 7] != 0 || u64At(bytes, at + 8) < 16 || u64At(bytes, at + 8) > bytes.size() - at) {
      ++at;
      continue;
    }
    const auto mode = static_cast<uint8_t>(bytes[at + 5]);
    ++versions[std::to_string(bytes[at + 3]) + "." + std::to_string(bytes[at + 4])];
    const uint64_t size = u64At(bytes, at + 8);
    if (mode == 0) {
      at += 16;
      continue;
    }
    const std::string payload = bytes.substr(at + 16, size - 16);
    countSealHeaders(mode == 1 ? inflateZlib(payload) : inflateZstd(payload), versions);
    at += size;
  }
}

std::map<std::string, int> sealHeaderVersions(const std::string& bytes)
{
  std::map<std::string, int> versions;
  countSealHeaders(bytes, versions);
  return versions;
}

// The values the records in records-4.1 hold (see its README).
std::vector<double> cipherValues()
{
  std::vector<double> values(64);
  for (int i = 0; i < 64; ++i)
    values[i] = (i % 10) * 0.25 - 1.0;
  return values;
}

std::vector<double> plainValues()
{
  std::vector<double> values(64);
  for (int i = 0; i < 64; ++i)
    values[i] = 0.5 - (i % 7) * 0.125;
  return values;
}

void expectValuesNear(const std::vector<double>& actual, const std::vector<double>& expected)
{
  ASSERT_GE(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-3) << i;
}

// A context with its secret key, a ciphertext tile and a plaintext tile, saved.
struct SavedRecords
{
  std::string context, secretKey, ctile, ptile;
};

SavedRecords saveAll(SealCkksContext& he, const CTile& c, const PTile& p)
{
  return {bytesOf([&](std::ostream& out) { he.save(out); }),
          bytesOf([&](std::ostream& out) { he.saveSecretKey(out, false); }),
          bytesOf([&](std::ostream& out) { c.save(out); }), bytesOf([&](std::ostream& out) { p.save(out); })};
}

SavedRecords records41()
{
  return {readFile(records41Dir + "/context.bin"), readFile(records41Dir + "/secret_key.bin"),
          readFile(records41Dir + "/ctile.bin"), readFile(records41Dir + "/ptile.bin")};
}

// Each saved record holds as many SEAL records as its 4.1 twin, which has the same structure, all 3.6.
void expectAll36(const SavedRecords& saved)
{
  const SavedRecords old = records41();
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {saved.context, old.context}, {saved.secretKey, old.secretKey}, {saved.ctile, old.ctile},
      {saved.ptile, old.ptile}};
  const char* names[] = {"context", "secret key", "ciphertext tile", "plaintext tile"};
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::map<std::string, int> before = sealHeaderVersions(pairs[i].second);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(before.begin()->first, "4.1");
    EXPECT_GE(before.begin()->second, 2);
    EXPECT_EQ(sealHeaderVersions(pairs[i].first), (std::map<std::string, int>{{"3.6", before.begin()->second}}));
  }
}

TEST(SealRecordVersionsTest, LibraryRecordsHoldOnlyVersion36Records)
{
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(64, 2, 30, 10));
  Encoder encoder(he);
  CTile c(he);
  encoder.encodeEncrypt(c, cipherValues());
  PTile p(he);
  encoder.encode(p, plainValues());
  expectAll36(saveAll(he, c, p));
}

TEST(SealRecordVersionsTest, RecordsSavedWith41HeadersLoadAndSaveAs36)
{
  const SavedRecords old = records41();
  std::istringstream contextIn(old.context);
  auto he = std::dynamic_pointer_cast<SealCkksContext>(loadHeContext(contextIn));
  ASSERT_NE(he, nullptr);
  std::istringstream keyIn(old.secretKey);
  he->loadSecretKey(keyIn, false);

  Encoder encoder(*he);
  CTile c(*he);
  std::istringstream ctileIn(old.ctile);
  c.load(ctileIn);
  expectValuesNear(encoder.decryptDecodeDouble(c), cipherValues());
  PTile p(*he);
  std::istringstream ptileIn(old.ptile);
  p.load(ptileIn);
  expectValuesNear(encoder.decodeDouble(p), plainValues());

  // The loaded keys compute: a product and a rotation.
  CTile product = c;
  product.multiply(c);
  product.rotate(1);
  std::vector<double> expected(64);
  for (int i = 0; i < 64; ++i)
    expected[i] = cipherValues()[(i + 1) % 64] * cipherValues()[(i + 1) % 64];
  expectValuesNear(encoder.decryptDecodeDouble(product), expected);

  expectAll36(saveAll(*he, c, p));
}

} // namespace
} // namespace vostrine
