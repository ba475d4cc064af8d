/*
 * Keeps an era's name as one string record; save and load both return the bytes they moved, load
 * by comparing stream positions before and after.
 */
#include "circuit/EraInfo.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/WrittenBytes.h"

namespace vostrine::circuit {

std::streamoff EraInfo::save(std::ostream& stream) const
{
  return countWrittenBytes(stream, [&](std::ostream& out) {
    BinIoUtils::writeString(out, name);
  });
}

std::streamoff EraInfo::load(std::istream& in)
{
  const std::streamoff start = inPosition(in);
  name = BinIoUtils::readString(in, MAX_NAME_STORED_SIZE);
  return inPosition(in) - start;
}

} // namespace vostrine::circuit
