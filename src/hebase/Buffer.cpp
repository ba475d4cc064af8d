/*
 * Ties a stream to the storage that lent it and reports back to that storage once on a successful
 * close. The mode decides which stream may be used and whether closing has work left.
 */
#include "hebase/Buffer.h"

#include "hebase/Storage.h"
#include "hebase/utils/Assert.h"

namespace vostrine {

Buffer::Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::ostream> out)
    : storage(storage), name(name), outStream(std::move(out)), mode(OPEN_OUT)
{
  always_assert(outStream != nullptr);
}

Buffer::Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::istream> in)
    : storage(storage), name(name), inStream(std::move(in)), mode(OPEN_IN)
{
  always_assert(inStream != nullptr);
}

Buffer::Buffer(Buffer&& other) noexcept
    : storage(other.storage), name(std::move(other.name)),
      outStream(std::move(other.outStream)), inStream(std::move(other.inStream)),
      mode(other.mode)
{
  // Without this the source's destructor would report the same buffer to the storage again.
  other.mode = CLOSED;
}

Buffer::~Buffer()
{
  // After an explicit close() that threw, the buffer is still open, so this tries once more.
  try {
    close();
  } catch (const std::exception& e) {
    std::cerr << "Warning: closing buffer " << name << " failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Warning: closing buffer " << name << " failed" << std::endl;
  }
}

std::istream& Buffer::in()
{
  always_assert(mode == OPEN_IN);
  return *inStream;
}

std::ostream& Buffer::out()
{
  always_assert(mode == OPEN_OUT);
  return *outStream;
}

void Buffer::close()
{
  if (mode == CLOSED)
    return;
  // The storage is called while the mode still shows how the buffer was opened.
  storage.onBufferClose(*this);
  mode = CLOSED;
}

} // namespace vostrine
