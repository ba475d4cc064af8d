#ifndef VOSTRINE_HEBASE_UTILS_VOSTRINEVERSION_H
#define VOSTRINE_HEBASE_UTILS_VOSTRINEVERSION_H

#include "hebase/utils/Printable.h"

#include <cstdint>
#include <string>

namespace vostrine {

/// A four-part library version (major.minor.patch.build), one byte per part.
class VostrineVersion : public Printable
{
public:
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
  uint8_t build;

  /// Each part keeps the low 8 bits of its argument.
  constexpr VostrineVersion(int major, int minor, int patch, int build)
      : major(static_cast<uint8_t>(major)), minor(static_cast<uint8_t>(minor)),
        patch(static_cast<uint8_t>(patch)), build(static_cast<uint8_t>(build))
  {}

  /// From the packed form: major in bits 31..24, then minor, patch, build.
  explicit constexpr VostrineVersion(unsigned int packed)
      : major(static_cast<uint8_t>(packed >> 24)),
        minor(static_cast<uint8_t>(packed >> 16)),
        patch(static_cast<uint8_t>(packed >> 8)),
        build(static_cast<uint8_t>(packed))
  {}

  ~VostrineVersion() override = default;

  /// The packed 32-bit form, the inverse of the packed constructor.
  constexpr uint32_t pack() const
  {
    return (uint32_t{major} << 24) | (uint32_t{minor} << 16) |
           (uint32_t{patch} << 8) | uint32_t{build};
  }

  /// The four parts in decimal joined by ".", e.g. "1.5.4.0".
  std::string getVersionStr() const;

  /// Writes "vostrine " and the version text, whatever the title or verbosity.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  // Lexicographic over (major, minor, patch, build).
  bool operator<(const VostrineVersion& other) const { return pack() < other.pack(); }
  bool operator==(const VostrineVersion& other) const { return pack() == other.pack(); }
  bool operator<=(const VostrineVersion& other) const { return pack() <= other.pack(); }
  bool operator>(const VostrineVersion& other) const { return pack() > other.pack(); }
  bool operator>=(const VostrineVersion& other) const { return pack() >= other.pack(); }
};

} // namespace vostrine

#endif
