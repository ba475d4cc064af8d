#ifndef VOSTRINE_MATH_BOOTSTRAP_IMPL_CACHEFILE_H
#define VOSTRINE_MATH_BOOTSTRAP_IMPL_CACHEFILE_H

// Cache files of encoded transforms: their records, then a trailer right
// after them holding a tag and the SHA-256 of the records, so that a file
// altered on disk (or written before the trailer existed) is recomputed
// instead of silently giving wrong results. Bytes after the trailer are
// not read, as bytes after the records were not before.

#include "hebase/utils/Sha256.h"

#include <functional>
#include <iosfwd>
#include <string>

namespace vostrine {

/// Tag and digest.
constexpr size_t CACHE_FILE_TRAILER_SIZE = 8 + Sha256::SIZE;

/// Writes path atomically: what writeRecords writes, then the trailer.
void storeCacheFile(const std::string& path,
                    const std::function<void(std::ostream&)>& writeRecords);

/// Reads the records of path with readRecords, then checks the trailer that
/// follows them; std::runtime_error when there is none or its digest is not
/// that of the bytes read.
void loadCacheFile(const std::string& path,
                   const std::function<void(std::istream&)>& readRecords);

} // namespace vostrine

#endif
