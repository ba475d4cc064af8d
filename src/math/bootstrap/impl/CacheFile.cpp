/*
 * Stores and loads record files guarded by a SHA-256 digest. In both directions the caller's
 * function works on a hashing stream, so the digest covers just the bytes it writes or reads. The
 * digest is taken before the trailer is touched, which keeps the trailer out of it.
 */
#include "math/bootstrap/impl/CacheFile.h"

#include "hebase/FileUtils.h"
#include "hebase/utils/WrittenBytes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vostrine {

namespace {

constexpr char TAG[] = "VSHA256\n";
// Leaves out the terminating NUL, so eight characters are written and compared.
constexpr size_t TAG_SIZE = sizeof TAG - 1;
static_assert(TAG_SIZE + Sha256::SIZE == CACHE_FILE_TRAILER_SIZE);

/// Runs readRecords on the records of file and checks them against the
/// digest that follows them.
void readDigestedRecords(std::istream& file, const std::function<void(std::istream&)>& readRecords)
{
  Sha256InputStream records(file);
  // readRecords must consume exactly the records, as the trailer is expected at the next byte. It
  // has already run when the digest is checked, so its results must be dropped if this function
  // throws.
  readRecords(records);
  const Sha256::Digest digest = records.digest();

  // A short trailer is reported as missing, not as a stream failure.
  std::array<char, CACHE_FILE_TRAILER_SIZE> trailer{};
  records.exceptions(std::ios::goodbit);
  records.read(trailer.data(), trailer.size());
  if (records.gcount() != static_cast<std::streamsize>(trailer.size()) ||
      std::memcmp(trailer.data(), TAG, TAG_SIZE) != 0)
    throw std::runtime_error("no digest follows the records");
  if (!std::equal(digest.begin(), digest.end(),
                  reinterpret_cast<const unsigned char*>(trailer.data() + TAG_SIZE)))
    throw std::runtime_error("the records do not match their digest");
}

} // namespace

void storeCacheFile(const std::string& path,
                    const std::function<void(std::ostream&)>& writeRecords)
{
  FileUtils::writeFileAtomically(path, [&](std::ostream& file) {
    return countWrittenBytes(file, [&](std::ostream& out) {
      Sha256OutputStream records(out);
      writeRecords(records);
      const Sha256::Digest digest = records.digest();
      // Goes to out, not records: outside the digest, but inside the byte count.
      out.write(TAG, TAG_SIZE);
      out.write(reinterpret_cast<const char*>(digest.data()), digest.size());
    });
  });
}

void loadCacheFile(const std::string& path,
                   const std::function<void(std::istream&)>& readRecords)
{
  FileUtils::readFile(path, std::ios::binary, std::ios::failbit | std::ios::badbit,
                      [&](std::istream& file) { readDigestedRecords(file, readRecords); });
}

} // namespace vostrine
