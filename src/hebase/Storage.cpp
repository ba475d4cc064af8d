#include "hebase/Storage.h"

#include "hebase/utils/Saveable.h"

namespace vostrine {

// Both close explicitly so that a failure to close reaches the caller; on an
// exception the buffer's destructor closes it on the way out.
void Storage::save(Saveable& object, const std::string& name)
{
  Buffer buffer = openForWrite(name);
  object.save(buffer.out());
  buffer.close();
}

std::shared_ptr<Saveable> Storage::load(const HeContext& he, const std::string& name)
{
  Buffer buffer = openForRead(name);
  std::shared_ptr<Saveable> object = Saveable::load(he, buffer.in());
  buffer.close();
  return object;
}

} // namespace vostrine
