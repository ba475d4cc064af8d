/*
 * Keeps each buffer as a file in one directory and hands out streams on those files. Both open
 * methods build the path through filePathOf(), which validates the name before the file system is
 * touched, and wrap the opened stream in a Buffer that refers back to this storage.
 * onBufferClose() then receives that Buffer and closes the file stream behind it.
 */
#include "hebase/FileStorage.h"

#include "hebase/FileUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <fstream>
#include <stdexcept>

namespace vostrine {

FileStorage::FileStorage(const std::string& path, bool create) : path(path)
{
  // Creation replaces what the directory held, so opening an existing storage needs create set to
  // false.
  if (create) {
    FileUtils::createCleanDirSafely(path);
    return;
  }
  if (!FileUtils::fileExists(path))
    throw std::invalid_argument("Cannot open FileStorage with path " + path +
                                ": path doesn't exist. Create it or turn on the 'create' flag.");
}

void FileStorage::validateBufferName(const std::string& name) const
{
  const std::string shown = PrintUtils::escapeForMessage(name);
  // Both kinds of slash are refused, so a name cannot reach into another directory.
  if (FileUtils::pathHasSeparators(name))
    throw std::invalid_argument("Illegal buffer name: " + shown +
                                ": FileStorage currently doesn't support buffer names with "
                                "path seperators, slashes or backslashes.");
  // These would name the directory itself or its parent.
  if (name.empty() || name == "." || name == "..")
    throw std::invalid_argument("Illegal buffer name: " + shown +
                                ": FileStorage doesn't support an empty buffer name or the "
                                "names . and ..");
  // The file system would end the name at the NUL: "a\0x" would open "a".
  if (name.find('\0') != std::string::npos)
    throw std::invalid_argument("Illegal buffer name: " + shown +
                                ": FileStorage doesn't support buffer names with a NUL byte");
}

std::string FileStorage::filePathOf(const std::string& name) const
{
  validateBufferName(name);
  return path + "/" + name;
}

Buffer FileStorage::openForRead(const std::string& name)
{
  const std::string filePath = filePathOf(name);
  auto stream = std::make_shared<std::ifstream>();
  const std::string failure = FileUtils::openForReading(*stream, filePath, std::ios::binary);
  if (!failure.empty())
    throw std::runtime_error("FileStorage at path " + filePath + " failed to open file " + name +
                             " for reading: " + failure);
  // Readers check every read themselves and report a short buffer as truncated.
  stream->exceptions(std::ios::badbit);
  // Only the pointer type is widened to istream; the object stays an ifstream, which the cast in
  // onBufferClose() depends on.
  return Buffer(*this, name, std::shared_ptr<std::istream>(std::move(stream)));
}

Buffer FileStorage::openForWrite(const std::string& name)
{
  const std::string filePath = filePathOf(name);
  // entryExists() also sees a symbolic link whose target is missing; opening such a path for
  // writing would create the target.
  if (FileUtils::entryExists(filePath))
    throw std::invalid_argument("FileStorage at path " + filePath + " trying to write to file " +
                                name + " but file already exists.");
  auto stream = std::make_shared<std::ofstream>(filePath, std::ios::out | std::ios::binary);
  if (!stream->is_open() || !*stream)
    throw std::runtime_error("FileStorage at path " + filePath + " failed to open file " + name +
                             " for writing.");
  // Set only after the check above, so a failed open gives the message with the path, while later
  // failed writes throw from the stream itself.
  stream->exceptions(std::ios::failbit | std::ios::badbit);
  return Buffer(*this, name, std::shared_ptr<std::ostream>(std::move(stream)));
}

void FileStorage::onBufferClose(Buffer& buffer)
{
  // Exceptions are enabled on both streams, so a failed flush or close throws
  // (on the input stream only for its bad state).
  if (buffer.getMode() == Buffer::OPEN_IN) {
    // The reference cast throws std::bad_cast if the buffer holds another kind of stream.
    dynamic_cast<std::ifstream&>(buffer.in()).close();
    return;
  }
  auto& out = dynamic_cast<std::ofstream&>(buffer.out());
  // Flushing first brings a failure to write the remaining bytes to light before the file is
  // closed.
  out.flush();
  out.close();
}

} // namespace vostrine
