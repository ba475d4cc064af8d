/*
 * Supplies the fallback debug description; toString and operator<< both go through the virtual
 * debugPrint with an empty title, so overriding it changes both.
 */
#include "hebase/utils/Printable.h"

#include <sstream>

namespace vostrine {

void Printable::debugPrint(const std::string&, Verbosity, std::ostream& out) const
{
  out << "Object (detailed printing not implemented yet)";
}

std::string Printable::toString(Verbosity verbosity) const
{
  std::ostringstream s;
  debugPrint("", verbosity, s);
  return s.str();
}

std::ostream& operator<<(std::ostream& out, const Printable& p)
{
  p.debugPrint("", VERBOSITY_REGULAR, out);
  return out;
}

} // namespace vostrine
