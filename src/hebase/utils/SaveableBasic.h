#ifndef VOSTRINE_HEBASE_UTILS_SAVEABLEBASIC_H
#define VOSTRINE_HEBASE_UTILS_SAVEABLEBASIC_H

#include "hebase/utils/Printable.h"

#include <ios>
#include <iostream>

namespace vostrine {

/// An object with a bare binary form (no header). save returns the number of
/// bytes the stream took (counted, so a stream that cannot seek gives the
/// same answer) and throws std::runtime_error("I/O error") when any write
/// failed. load returns the number of bytes read: the stream position after
/// minus the position before, a failed stream's position counting as -1.
class SaveableBasic : public Printable
{
public:
  ~SaveableBasic() override = default;

  virtual std::streamoff save(std::ostream& out) const = 0;
  virtual std::streamoff load(std::istream& in) = 0;
};

} // namespace vostrine

#endif
