#ifndef VOSTRINE_HEBASE_FILESTORAGE_H
#define VOSTRINE_HEBASE_FILESTORAGE_H

#include "hebase/Storage.h"

#include <string>

namespace vostrine {

/// A storage kept in a directory, one regular file per buffer, named as the
/// buffer and holding exactly its bytes. A buffer is never overwritten.
class FileStorage : public Storage
{
public:
  /// With create, the directory is made afresh: an existing plain directory is
  /// removed with its contents, unless it is the filesystem root, the current
  /// or home directory or one of their ancestors (std::invalid_argument, nothing
  /// removed). Without create, the path must exist.
  FileStorage(const std::string& path, bool create);

  Buffer openForRead(const std::string& name) override;
  Buffer openForWrite(const std::string& name) override;
  void onBufferClose(Buffer& buffer) override;

  /// Refuses names with path separators, the empty name and the names "." and "..".
  void validateBufferName(const std::string& name) const;

  const std::string& getPath() const { return path; }

private:
  std::string path;

  std::string filePathOf(const std::string& name) const;
};

} // namespace vostrine

#endif
