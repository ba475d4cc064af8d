#include "circuit/EraInfo.h"

#include "hebase/utils/BinIoUtils.h"

namespace vostrine::circuit {

std::streamoff EraInfo::save(std::ostream& out) const
{
  const std::streamoff start = outPosition(out);
  BinIoUtils::writeString(out, name);
  return outPosition(out) - start;
}

std::streamoff EraInfo::load(std::istream& in)
{
  const std::streamoff start = inPosition(in);
  name = BinIoUtils::readString(in, MAX_NAME_STORED_SIZE);
  return inPosition(in) - start;
}

} // namespace vostrine::circuit
