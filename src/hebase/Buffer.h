#ifndef VOSTRINE_HEBASE_BUFFER_H
#define VOSTRINE_HEBASE_BUFFER_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

namespace vostrine {

class Storage;

/// A named stream lent by a Storage. Whoever holds it closes it; closing tells
/// the storage, which then stores what was written. Not copyable; the
/// destructor closes a buffer still open but never throws.
class Buffer
{
public:
  enum Mode : int32_t
  {
    CLOSED = 0,
    OPEN_IN = 1,
    OPEN_OUT = 2
  };

  /// A buffer opened for writing.
  Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::ostream> out);

  /// A buffer opened for reading.
  Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::istream> in);

  /// Takes over the other buffer, which is left closed.
  Buffer(Buffer&& other) noexcept;

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer& operator=(Buffer&&) = delete;

  /// Closes the buffer if still open. A close failure cannot leave a
  /// destructor: it is written to standard error instead. Call close()
  /// to have such failures reported as exceptions.
  ~Buffer();

  /// The input stream; the buffer must be open for reading.
  std::istream& in();

  /// The output stream; the buffer must be open for writing.
  std::ostream& out();

  /// Hands the buffer to its storage and marks it closed. Closing a closed
  /// buffer does nothing. When the storage fails, the exception propagates and
  /// the buffer stays open.
  void close();

  const std::string& getName() const { return name; }
  Mode getMode() const { return mode; }
  Storage& getStorage() const { return storage; }

private:
  Storage& storage;
  std::string name;
  std::shared_ptr<std::ostream> outStream;
  std::shared_ptr<std::istream> inStream;
  Mode mode;
};

} // namespace vostrine

#endif
