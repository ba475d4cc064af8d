/*
 * Builds the dotted version text and prints it; std::to_string promotes each uint8_t to int, so
 * parts appear as digits, not characters.
 */
#include "hebase/utils/VostrineVersion.h"

namespace vostrine {

std::string VostrineVersion::getVersionStr() const
{
  return std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(patch) + "." + std::to_string(build);
}

void VostrineVersion::debugPrint(const std::string&, Verbosity, std::ostream& out) const
{
  out << "vostrine " << getVersionStr();
}

} // namespace vostrine
